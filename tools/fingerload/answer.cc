// SPDX-License-Identifier: ISC
// Matching answers to requests: a failed receive leaves the kernel's answer
// queued, and the library would read it as the answer to the next request.
#include "answer.h"

#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <sys/socket.h>

// Datagrams that a receive fails on, in a row, before the queue is given up;
// a failure the kernel reports once (a dropped message) does not last.
static constexpr int drain_attempts = 8;

bool find_answer(const void *data, std::size_t length, std::uint32_t seq, int *error)
{
    auto *at = static_cast<const unsigned char *>(data);
    std::size_t left = length;
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > left)
            return false;
        if (header.nlmsg_type == NLMSG_ERROR && header.nlmsg_seq == seq &&
            header.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            nlmsgerr answer;
            std::memcpy(&answer, at + NLMSG_HDRLEN, sizeof answer);
            *error = -answer.error;
            return true;
        }
        std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= left)
            return false;
        at += step;
        left -= step;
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
