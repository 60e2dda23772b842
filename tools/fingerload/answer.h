// SPDX-License-Identifier: ISC
// The kernel's answer to one request, found among the messages left on the
// connection after a receive that failed.
#ifndef FINGERLOAD_ANSWER_H
#define FINGERLOAD_ANSWER_H

#include <cstddef>
#include <cstdint>

// Looks through one datagram of netlink messages for the acknowledgement of
// the request numbered seq. Returns true and stores the kernel's error (0
// when the request was taken) in *error when it is there.
bool find_answer(const void *data, std::size_t length, std::uint32_t seq, int *error);

// Reads every message still queued on the netlink socket fd without
// waiting, so that none of them is taken for the answer to a later
// request. Returns true when the answer to request seq was among them,
// with the kernel's error in *error.
bool drain_answers(int fd, std::uint32_t seq, int *error);

#endif
