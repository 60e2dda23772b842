// SPDX-License-Identifier: ISC
// The descriptor budget, the thread count for a budget, and the disk
// rules read from sysfs trees made here.
#include "walk_size.h"

#include "scratch_test.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

TEST(DescriptorBudget, HalfOfWhatTheLimitLeaves)
{
    EXPECT_EQ(descriptor_budget_for(0), 2u);
    EXPECT_EQ(descriptor_budget_for(3), 2u);
    EXPECT_EQ(descriptor_budget_for(8), 2u);
    EXPECT_EQ(descriptor_budget_for(9), 3u);
    EXPECT_EQ(descriptor_budget_for(1024), 256u);
    EXPECT_EQ(descriptor_budget_for(515), 256u);
    EXPECT_EQ(descriptor_budget_for(514), 255u);
    EXPECT_EQ(descriptor_budget_for(RLIM_INFINITY), max_open);
}

TEST(DescriptorBudget, FollowsTheProcessLimit)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = {21, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    unsigned budget = descriptor_budget();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(budget, 9u);
}

TEST(ThreadCount, ForABudget)
{
    // One thread fewer than the budget: each may hold one descriptor while
    // it waits for another.
    EXPECT_EQ(threads_for(8, false, 2), 1u);
    EXPECT_EQ(threads_for(8, false, 10), 9u);
    EXPECT_EQ(threads_for(2, false, 256), 2 * threads_per_cpu);
    EXPECT_EQ(threads_for(0, false, 256), threads_per_cpu);
    EXPECT_EQ(threads_for(1000, false, 256), max_threads);
    // A disk that seeks is walked in one place at a time.
    EXPECT_EQ(threads_for(8, true, 256), 1u);
}

// A sysfs tree in a temporary directory: block devices under devices/,
// reached through the links of dev/block/ as in the real one.
class Sysfs : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(mkdir((root + "/dev").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/dev/block").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/devices").c_str(), 0755), 0);
    }
    // A disk (or, with parent, a partition of it) as block device number,
    // with its rotational flag and the driver its device link names.
    void add_disk(const std::string &name, dev_t dev, const char *flag,
                  const char *driver = nullptr, const std::string &parent = "")
    {
        std::string where = "devices/" + (parent.empty() ? "" : parent + "/") + name;
        ASSERT_EQ(mkdir((root + "/" + where).c_str(), 0755), 0);
        if (flag != nullptr) {
            ASSERT_EQ(mkdir((root + "/" + where + "/queue").c_str(), 0755), 0);
            int fd = open((root + "/" + where + "/queue/rotational").c_str(),
                          O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, flag, 2), 2);
            close(fd);
        }
        if (driver != nullptr) {
            std::string device = root + "/" + where + "/device";
            ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
            ASSERT_EQ(symlink((std::string("../../../bus/drivers/") + driver).c_str(),
                              (device + "/driver").c_str()),
                      0);
        }
        std::string number = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
        ASSERT_EQ(symlink(("../../" + where).c_str(), (root + "/dev/block/" + number).c_str()),
                  0);
    }
};

TEST_F(Sysfs, TheFlagOfTheDiskOrOfThePartitionsDisk)
{
    add_disk("sda", makedev(8, 0), "1\n");
    add_disk("sda1", makedev(8, 1), nullptr, nullptr, "sda");
    add_disk("nvme0n1", makedev(259, 0), "0\n");
    add_disk("nvme0n1p1", makedev(259, 1), nullptr, nullptr, "nvme0n1");
    EXPECT_TRUE(rotational(root.c_str(), makedev(8, 0)));
    EXPECT_TRUE(rotational(root.c_str(), makedev(8, 1)));
    EXPECT_FALSE(rotational(root.c_str(), makedev(259, 0)));
    EXPECT_FALSE(rotational(root.c_str(), makedev(259, 1)));
    // No block device (a memory filesystem), or none known.
    EXPECT_FALSE(rotational(root.c_str(), makedev(0, 42)));
    EXPECT_FALSE(rotational((root + "/none").c_str(), makedev(8, 0)));
}

TEST_F(Sysfs, AVirtioDiskSaysNothing)
{
    add_disk("vda", makedev(253, 0), "1\n", "virtio_blk");
    add_disk("vda1", makedev(253, 1), nullptr, nullptr, "vda");
    // Another driver's flag counts.
    add_disk("sdb", makedev(8, 16), "1\n", "sd");
    EXPECT_FALSE(rotational(root.c_str(), makedev(253, 0)));
    EXPECT_FALSE(rotational(root.c_str(), makedev(253, 1)));
    EXPECT_TRUE(rotational(root.c_str(), makedev(8, 16)));
}

TEST_F(Sysfs, DeviceMapperDevicesTellByTheirOwnFlag)
{
    // A mapped device has a queue of its own and no device link: its flag
    // is what the kernel derived from the disks below it.
    add_disk("dm-0", makedev(254, 0), "1\n");
    add_disk("dm-1", makedev(254, 1), "0\n");
    EXPECT_TRUE(rotational(root.c_str(), makedev(254, 0)));
    EXPECT_FALSE(rotational(root.c_str(), makedev(254, 1)));
}

TEST(ThreadCount, ForThisProcess)
{
    // Whatever the disk under /, never more than the budget allows.
    struct stat status;
    ASSERT_EQ(stat("/", &status), 0);
    unsigned n = thread_count(status.st_dev, 3);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 2u);
    // A memory filesystem's device has no disk: one thread per allowed CPU
    // share at most, at least one.
    EXPECT_EQ(thread_count(makedev(0, 1), 2), 1u);
}

}  // namespace
