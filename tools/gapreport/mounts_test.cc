// SPDX-License-Identifier: ISC
// The mount table lookup: a table read to its end answers, a table that
// cannot be read is an error, never "not mounted".
#include "mounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets a fresh directory under /tmp, made in SetUp and removed with rm -rf in TearDown;
// write places its files there and returns their full paths.
struct Table : testing::Test {
    std::string dir;

    void SetUp() override
    {
        char name[] = "/tmp/gapreport-mounts.XXXXXX";
        // mkdtemp rewrites the XXXXXX in name itself, so name then holds the path of the directory
        // it created.
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::FILE *f = std::fopen(path.c_str(), "w");
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value; the path is returned even when the file could not be made.
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        return path;
    }
};

// Some block device of this machine, or "" when /dev has none.
std::string some_block_device()
{
    DIR *dev = opendir("/dev");
    if (dev == nullptr)
        return "";
    std::string found;
    while (dirent *entry = readdir(dev)) {
        std::string path = std::string("/dev/") + entry->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            found = path;
            break;
        }
    }
    closedir(dev);
    return found;
}

TEST_F(Table, UnreadableTableOrDeviceIsAnError)
{
    std::string image = write("image", "x");
    bool mounted = true;
    char point[64] = "";
    // A directory opens as a table but fails on the first read, so the answer is the read's EISDIR
    // and not "not mounted"; *mounted is still cleared first.
    EXPECT_EQ(find_mount(dir.c_str(), image.c_str(), &mounted, point, sizeof point), EISDIR);
    EXPECT_FALSE(mounted);
    EXPECT_EQ(find_mount((dir + "/none").c_str(), image.c_str(), &mounted, point, sizeof point),
              ENOENT);
    std::string table = write("table", "");
    // A device that does not exist fails its stat before the table is opened at all.
    EXPECT_EQ(find_mount(table.c_str(), (dir + "/gone").c_str(), &mounted, point, sizeof point),
              ENOENT);
}

TEST_F(Table, WholeTableWithoutTheDeviceIsNotMounted)
{
    std::string image = write("image", "x");
    // None of these sources matches the image: "proc" is not a block device, the image itself is a
    // regular file, and /dev/null is a character device.
    std::string table = write("table", "proc /proc proc rw 0 0\n" + image + " /x ext4 rw 0 0\n"
                                       "/dev/null /y ext4 rw 0 0\n");
    bool mounted = true;
    char point[64] = "";
    // An image file is mounted only through a loop device backed by it.
    EXPECT_EQ(find_mount(table.c_str(), image.c_str(), &mounted, point, sizeof point), 0);
    EXPECT_FALSE(mounted);
}

TEST_F(Table, BlockDeviceFoundByItsNumber)
{
    std::string device = some_block_device();
    if (device.empty())
        GTEST_SKIP() << "no block device in /dev";
    // Another name for the same device matches too.
    std::string alias = dir + "/alias";
    ASSERT_EQ(symlink(device.c_str(), alias.c_str()), 0);
    // The alias entry comes first and wins, so /second is never reported; getmntent decodes the
    // \040 escape into a space.
    std::string table = write("table", "proc /proc proc rw 0 0\n" + alias +
                                           " /mnt/with\\040space ext4 rw 0 0\n" + device +
                                           " /second ext4 rw 0 0\n");
    bool mounted = false;
    char point[64] = "";
    EXPECT_EQ(find_mount(table.c_str(), device.c_str(), &mounted, point, sizeof point), 0);
    EXPECT_TRUE(mounted);
    EXPECT_STREQ(point, "/mnt/with space");
    // A 5-byte buffer keeps 4 characters and the terminating NUL, so the point is cut to "/mnt".
    char short_point[5] = "";
    EXPECT_EQ(find_mount(table.c_str(), device.c_str(), &mounted, short_point, sizeof short_point),
              0);
    EXPECT_STREQ(short_point, "/mnt");
}

} // namespace
