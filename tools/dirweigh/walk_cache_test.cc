// SPDX-License-Identifier: ISC
// The descriptor cache on a chain of directories deeper than its bound:
// what stays open, what is reopened, and directories removed, swapped for
// a link or replaced between the closing and the reopening.
#include "walk_cache.h"

#include "scratch_test.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int chain_depth = 12;
constexpr unsigned bound = 3;

// Descriptors this process has open.
int open_fds()
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    int n = 0;
    while (readdir(fds) != nullptr)
        n++;
    closedir(fds);
    return n;
}

class Cache : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        if (HasFatalFailure())
            return;
        base_fds = open_fds();
        ASSERT_GT(base_fds, 0);
        cache_start(root.c_str(), bound);
        // The chain, made and examined as the walk would meet it.
        std::string path = root;
        for (int level = 0; level <= chain_depth; level++) {
            if (level > 0) {
                path += "/d";
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            }
            struct stat64 status;
            ASSERT_EQ(lstat64(path.c_str(), &status), 0);
            walk_dir *parent = level > 0 ? dirs.back() : nullptr;
            walk_dir *dir = new_dir(parent, level > 0 ? "d" : root.c_str(), path.size(), status);
            ASSERT_NE(dir, nullptr);
            if (parent != nullptr)
                keep_dir(parent);
            dirs.push_back(dir);
            paths.push_back(path);
        }
        pthread_mutex_lock(&walk_lock);
        locked = true;
    }
    void TearDown() override
    {
        // Leaves first: each release frees a directory and drops its keep
        // on the parent.
        if (!locked)
            pthread_mutex_lock(&walk_lock);
        for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir)
            release_dir(*dir);
        pthread_mutex_unlock(&walk_lock);
        EXPECT_EQ(open_fds(), base_fds);
        ScratchDir::TearDown();
    }

    // Borrows dirs[level], checks it is the directory at its path, and
    // gives it back.
    void expect_reached(int level)
    {
        int error = 0;
        walk_dir *failed = nullptr;
        bool fresh = false;
        int fd = borrow_fd(dirs[level], &error, &failed, &fresh);
        ASSERT_GE(fd, 0) << "level " << level << ": " << std::strerror(error);
        struct stat64 held, named;
        ASSERT_EQ(fstat64(fd, &held), 0);
        ASSERT_EQ(lstat64(paths[level].c_str(), &named), 0);
        EXPECT_EQ(held.st_ino, named.st_ino) << "level " << level;
        put_fd(dirs[level]);
        EXPECT_LE(open_fds(), base_fds + static_cast<int>(bound)) << "level " << level;
    }

    // Borrowing dirs[level] fails at dirs[at] with error; told says whether
    // that failure is new.
    void expect_lost(int level, int at, int error, bool told)
    {
        ASSERT_LT(dirs[level]->fd, 0) << "level " << level << " is open";
        int got = 0;
        walk_dir *failed = nullptr;
        bool fresh = !told;
        EXPECT_EQ(borrow_fd(dirs[level], &got, &failed, &fresh), -1);
        EXPECT_EQ(got, error) << std::strerror(got);
        EXPECT_EQ(failed, dirs[at]);
        EXPECT_EQ(fresh, told);
        EXPECT_LE(open_fds(), base_fds + static_cast<int>(bound));
    }

    // Walks down the chain, which leaves all but the last few closed.
    void walk_down()
    {
        for (int level = 0; level <= chain_depth; level++)
            expect_reached(level);
        ASSERT_LT(dirs[chain_depth / 2]->fd, 0);
    }

    int base_fds = 0;
    bool locked = false;
    std::vector<walk_dir *> dirs;
    std::vector<std::string> paths;
};

TEST_F(Cache, ChainDeeperThanTheBoundIsReopened)
{
    walk_down();
    // Back up and down again: each closed directory is reopened from its
    // nearest open ancestor, or from the start by its path.
    for (int level : {1, chain_depth - 1, 4, 0, chain_depth})
        expect_reached(level);
}

TEST_F(Cache, AncestorSwappedForALink)
{
    walk_down();
    std::string moved = paths[3] + ".moved";
    ASSERT_EQ(rename(paths[3].c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink("d.moved", paths[3].c_str()), 0);
    expect_lost(8, 3, ENOTDIR, true);
    // Told once, however many directories below it try.
    expect_lost(9, 3, ENOTDIR, false);
    expect_lost(4, 3, ENOTDIR, false);
    // A failure that passes loses nothing more.
    ASSERT_EQ(unlink(paths[3].c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), paths[3].c_str()), 0);
    expect_reached(9);
}

TEST_F(Cache, AncestorRemoved)
{
    walk_down();
    ASSERT_EQ(rename(paths[5].c_str(), (root + "/elsewhere").c_str()), 0);
    expect_lost(7, 5, ENOENT, true);
    // A directory that fails itself, no ancestor on the way to another, is
    // told each time it is borrowed.
    ASSERT_EQ(rename((root + "/elsewhere").c_str(), paths[5].c_str()), 0);
    ASSERT_EQ(rename(paths[6].c_str(), (root + "/elsewhere").c_str()), 0);
    expect_lost(6, 6, ENOENT, true);
    expect_lost(6, 6, ENOENT, true);
}

TEST_F(Cache, AncestorReplacedByAnotherDirectory)
{
    walk_down();
    ASSERT_EQ(rename(paths[2].c_str(), (root + "/old").c_str()), 0);
    ASSERT_EQ(mkdir(paths[2].c_str(), 0755), 0);
    // The new one has no "d" below, but the old one is what was counted.
    expect_lost(8, 2, ENOENT, true);
}

}  // namespace
