// SPDX-License-Identifier: ISC
// The walk that opens the fingerprints file: what it follows, what it
// refuses, and that it never waits.
#include "openfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets its own directory from mkdtemp, removed with everything in it afterwards; file
// and link make entries inside it by name.
struct Walk : testing::Test {
    std::string dir;

    void SetUp() override
    {
        char name[] = "/tmp/fingerload-open.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string file(const std::string &name, const char *text = "x\n")
    {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0);
        // Exactly two bytes are written whatever text is, so each text must be at least two
        // characters long; contents reads back the same two.
        EXPECT_EQ(write(fd, text, 2), 2);
        close(fd);
        return path;
    }
    std::string link(const std::string &target, const std::string &name)
    {
        std::string path = dir + "/" + name;
        // The target is stored as given, so a relative one is later resolved from the link's own
        // directory: sub/up with ../a leads to dir/a.
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
        return path;
    }
};

// Reads the two bytes the walk's descriptor leads to and closes it.
std::string contents(const open_result &opened)
{
    EXPECT_EQ(opened.status, open_done);
    if (opened.status != open_done)
        return "";
    // The three zeroed bytes leave a NUL after the two read, so text ends as a C string.
    char text[3] = "";
    EXPECT_EQ(read(opened.fd, text, 2), 2);
    close(opened.fd);
    return text;
}

TEST_F(Walk, RegularFilesThroughOwnLinks)
{
    file("a", "a\n");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    file("sub/b", "b\n");
    link("a", "rel");
    link(dir + "/sub", "abs");
    link("../a", "sub/up");
    link("rel", "chain");
    EXPECT_EQ(contents(open_fingerprints((dir + "/a").c_str())), "a\n");
    EXPECT_EQ(contents(open_fingerprints((dir + "/rel").c_str())), "a\n");
    EXPECT_EQ(contents(open_fingerprints((dir + "/abs/b").c_str())), "b\n");
    // abs leads into sub, where up's ../a is resolved from sub, not from the directory abs lies
    // in, and so reaches a.
    EXPECT_EQ(contents(open_fingerprints((dir + "/abs/up").c_str())), "a\n");
    // sub/./.. comes back to dir before chain is followed through rel to a.
    EXPECT_EQ(contents(open_fingerprints((dir + "//sub/./../chain").c_str())), "a\n");

    // A relative path starts at the working directory.
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    open_result opened = open_fingerprints("abs/up");
    // The working directory is restored before the descriptor is read; the open file stays
    // reachable through it.
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(contents(opened), "a\n");
}

TEST_F(Walk, WhatIsNoRegularFileIsRefusedWithoutWaiting)
{
    // The FIFO has no writer, so an open that waited on it would hang the test.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    link("fifo", "to-fifo");
    for (const std::string &name : {dir + "/fifo", dir + "/to-fifo", dir, dir + "/",
                                    std::string("/dev/null"), std::string("/")}) {
        open_result opened = open_fingerprints(name.c_str());
        EXPECT_EQ(opened.status, open_not_regular) << name;
        EXPECT_EQ(opened.fd, -1);
    }
}

TEST_F(Walk, SystemErrorsOnTheWay)
{
    std::string a = file("a");
    link("loop", "loop");
    // The target is kept under PATH_MAX so that symlink accepts it; resolving it leads to names
    // far over the limits, which must give ENAMETOOLONG.
    link(std::string(PATH_MAX - 10, 'x') + "/y", "long");
    struct {
        std::string path;
        int error;
    } cases[] = {
        {"", ENOENT},
        {dir + "/missing", ENOENT},
        {dir + "/missing/a", ENOENT},
        {a + "/", ENOTDIR},
        {a + "/b", ENOTDIR},
        {dir + "/loop", ELOOP},
        {dir + "/long/" + std::string(100, 'z'), ENAMETOOLONG},
        {"/" + std::string(PATH_MAX, 'p'), ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        open_result opened = open_fingerprints(c.path.c_str());
        EXPECT_EQ(opened.status, open_failed) << c.path;
        EXPECT_EQ(opened.error, c.error) << c.path;
    }
}

TEST_F(Walk, LinksOfOtherUsersAndHardLinkedLinksAreRefused)
{
    file("a");
    std::string link_path = link("a", "mine");
    std::string hard = dir + "/hard";
    // With flags 0 linkat does not follow mine, so hard is a second name of the symbolic link
    // itself, owned by the effective user yet refused.
    ASSERT_EQ(linkat(AT_FDCWD, link_path.c_str(), AT_FDCWD, hard.c_str(), 0), 0);
    open_result opened = open_fingerprints(hard.c_str());
    EXPECT_EQ(opened.status, open_link_refused);
    EXPECT_EQ(opened.link_owner, geteuid());

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    std::string theirs = link(dir, "theirs");
    // Only root may give the link to another user; 65534 is a uid other than root's.
    ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
    // The link is refused as the last name, in the middle of the path, and before a trailing
    // slash.
    for (const std::string &name : {theirs, theirs + "/a", theirs + "/"}) {
        opened = open_fingerprints(name.c_str());
        EXPECT_EQ(opened.status, open_link_refused) << name;
        EXPECT_EQ(opened.link_owner, 65534U);
    }
}

} // namespace
