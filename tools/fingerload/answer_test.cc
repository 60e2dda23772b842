// SPDX-License-Identifier: ISC
// Finding a request's answer among the messages left on the connection.
#include "answer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An acknowledgement of request seq with the kernel's error (0: taken),
// the original header only, as the kernel caps it.
std::vector<unsigned char> ack(std::uint32_t seq, int error, std::uint16_t type = NLMSG_ERROR)
{
    std::vector<unsigned char> data(NLMSG_LENGTH(sizeof(nlmsgerr)));
    auto *header = reinterpret_cast<nlmsghdr *>(data.data());
    header->nlmsg_len = static_cast<std::uint32_t>(data.size());
    header->nlmsg_type = type;
    header->nlmsg_seq = seq;
    auto *body = static_cast<nlmsgerr *>(NLMSG_DATA(header));
    body->error = -error;
    return data;
}

TEST(FindAnswer, OnlyTheAcknowledgementOfThatRequest)
{
    int error = -1;
    auto one = ack(7, EPERM);
    EXPECT_TRUE(find_answer(one.data(), one.size(), 7, &error));
    EXPECT_EQ(error, EPERM);
    EXPECT_FALSE(find_answer(one.data(), one.size(), 8, &error));

    // Several messages in one datagram; another type with the same number
    // is no answer.
    auto two = ack(9, 0, NLMSG_DONE);
    auto taken = ack(9, 0);
    two.insert(two.end(), taken.begin(), taken.end());
    error = -1;
    EXPECT_TRUE(find_answer(two.data(), two.size(), 9, &error));
    EXPECT_EQ(error, 0);

    // A message cut short, or a header claiming more than the datagram.
    EXPECT_FALSE(find_answer(one.data(), one.size() - 1, 7, &error));
    auto *header = reinterpret_cast<nlmsghdr *>(one.data());
    header->nlmsg_len = NLMSG_LENGTH(2);
    EXPECT_FALSE(find_answer(one.data(), one.size(), 7, &error));
}

TEST(DrainAnswers, ReadsEveryQueuedMessageAndOnlyTheKernelsAnswer)
{
    // Two netlink sockets of our own: messages between them come from a
    // process, not from the kernel, and answer nothing.
    int a = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    if (a < 0)
        GTEST_SKIP() << "no netlink sockets: " << std::strerror(errno);
    int b = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    ASSERT_GE(b, 0);
    sockaddr_nl here{};
    here.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(a, reinterpret_cast<sockaddr *>(&here), sizeof here), 0);
    socklen_t size = sizeof here;
    ASSERT_EQ(getsockname(a, reinterpret_cast<sockaddr *>(&here), &size), 0);
    for (std::uint32_t seq : {5U, 6U}) {
        auto message = ack(seq, 0);
        ASSERT_EQ(sendto(b, message.data(), message.size(), 0,
                         reinterpret_cast<sockaddr *>(&here), sizeof here),
                  static_cast<ssize_t>(message.size()));
    }
    int error = -1;
    EXPECT_FALSE(drain_answers(a, 5, &error));
    EXPECT_EQ(error, -1);
    // The queue is empty now: a receive would find nothing.
    char byte;
    EXPECT_EQ(recv(a, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(a);
    close(b);

    // A descriptor that is no socket fails every receive: given up.
    EXPECT_FALSE(drain_answers(-1, 5, &error));
}

} // namespace
