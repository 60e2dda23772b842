// SPDX-License-Identifier: ISC
// Matching answers to requests: a failed receive leaves the kernel's answer
// queued, and the library would read it as the answer to the next request.
#include "answer.h"

#include <cerrno>

#include <linux/netlink.h>
#include <sys/socket.h>

// Datagrams that a receive fails on, in a row, before the queue is given up;
// a failure the kernel reports once (a dropped message) does not last.
static constexpr int drain_attempts = 8;

bool find_answer(const void *data, std::size_t length, std::uint32_t seq, int *error)
{
    auto *message = static_cast<const nlmsghdr *>(data);
    int left = static_cast<int>(length);
    for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_seq != seq ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            continue;
        *error = -static_cast<const nlmsgerr *>(NLMSG_DATA(message))->error;
        return true;
    }
    return false;
}

bool drain_answers(int fd, std::uint32_t seq, int *error)
{
    alignas(nlmsghdr) unsigned char buffer[8192];
    bool found = false;
    int failures = 0;
    while (failures < drain_attempts) {
        sockaddr_nl sender{};
        socklen_t size = sizeof sender;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&sender), &size);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            failures++;
            continue;
        }
        failures = 0;
        // Only the kernel answers requests.
        if (sender.nl_pid != 0 || found)
            continue;
        found = find_answer(buffer, static_cast<std::size_t>(n), seq, error);
    }
    return found;
}
