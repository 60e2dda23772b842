// SPDX-License-Identifier: ISC
// fingerload: adds the passive OS fingerprints of a file to the kernel's
// netfilter OS-fingerprint table, or removes them, one request per line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <libnfnetlink/libnfnetlink.h>

#include "answer.h"
#include "fingerprint.h"
#include "log.h"
#include "openfile.h"
#include "reader.h"

// Message types and the record's attribute in the OS-fingerprint subsystem.
enum : std::uint16_t {
    osf_msg_add = 0,
    osf_msg_remove = 1,
};
static constexpr int osf_attr_finger = 1;

// The status of a run whose log could not be written: whatever the lines
// gave, nobody has read it.
static constexpr int log_failed_status = -EIO;

// One request: netlink header, netfilter header, one attribute holding the
// record. libnfnetlink fills it in place; the layout only fixes the size.
struct osf_request {
    nlmsghdr header;
    nfgenmsg generic;
    nfattr attribute;
    osf_record record;
};

static_assert(sizeof(nlmsghdr) == 16 && sizeof(nfgenmsg) == 4 && sizeof(nfattr) == 4);
static_assert(offsetof(osf_request, generic) == NLMSG_ALIGN(sizeof(nlmsghdr)));
static_assert(offsetof(osf_request, attribute) == NFNL_HEADER_LEN);
static_assert(offsetof(osf_request, record) == NFNL_HEADER_LEN + NFA_LENGTH(0));
static_assert(sizeof(osf_request) == 616);
static_assert(NFNL_HEADER_LEN + NFA_ALIGN(NFA_LENGTH(sizeof(osf_record))) == 616);

static nfnl_handle *netlink;
static nfnl_subsys_handle *osf_subsystem;

[[noreturn]] static void usage(const char *name)
{
    std::fprintf(stderr, "Usage: %s -f fingerprints [-d]\n", name);
    std::exit(-1);
}

// Sends one record and waits for the kernel's answer: 0 when it was taken,
// otherwise non-zero with errno set to the kernel's error.
static int send_record(const osf_record &record, bool remove)
{
    alignas(osf_request) unsigned char request[sizeof(osf_request)];
    std::memset(request, 0, sizeof request);
    auto *header = reinterpret_cast<nlmsghdr *>(request);
    if (remove)
        nfnl_fill_hdr(osf_subsystem, header, 0, AF_UNSPEC, 0, osf_msg_remove,
                      NLM_F_REQUEST | NLM_F_ACK);
    else
        nfnl_fill_hdr(osf_subsystem, header, 0, AF_UNSPEC, 0, osf_msg_add,
                      NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    if (nfnl_addattr_l(header, sizeof request, osf_attr_finger, &record, sizeof record) != 0)
        return -1;
    int result = nfnl_query(netlink, header);
    if (result == 0)
        return 0;
    // When it was the receive that failed, the kernel's answer is still
    // queued: it is this request's answer, not the next one's.
    int error = errno;
    int answer = 0;
    if (drain_answers(nfnl_fd(netlink), header->nlmsg_seq, &answer)) {
        if (answer == 0)
            return 0;
        error = answer;
        result = -1;
    }
    errno = error;
    return result;
}

// Parses one selected line and sends its record: 0 when it was taken,
// otherwise the line's code with errno set to the reason.
static int load_line(char *line, int line_number, bool remove)
{
    osf_record record;
    char option_text[option_text_size];
    std::memset(&record, 0, sizeof record);
    log_stamped("Loading '%s'.\n", line);

    parse_report report;
    switch (parse_line(line, &record, option_text, &report)) {
    case parse_ok:
        return send_record(record, remove);
    case parse_wrong_colon_count:
        log_stamped("Wrong input line '%s': cnt: %d, must be 8, i: %d, must be %d.\n",
                    line, report.colons, report.examined, report.length);
        break;
    case parse_too_many_options:
        log_stamped("Too many options in line %d: %d, must be at most %d.\n",
                    line_number, report.options, osf_max_options);
        break;
    }
    // No call has failed, so errno would name some stale error.
    errno = EINVAL;
    return -EINVAL;
}

// Opens the fingerprints file, or says why not.
static FILE *open_file(const char *path)
{
    open_result opened = open_fingerprints(path);
    switch (opened.status) {
    case open_done:
        break;
    case open_failed:
        log_plain("Failed to open file '%s': %s [%d].\n", path, std::strerror(opened.error),
                  opened.error);
        return nullptr;
    case open_not_regular:
        log_plain("Failed to open file '%s': not a regular file.\n", path);
        return nullptr;
    case open_link_refused:
        log_plain("Failed to open file '%s': a symbolic link in its path belongs to user %u.\n",
                  path, static_cast<unsigned>(opened.link_owner));
        return nullptr;
    }
    FILE *file = fdopen(opened.fd, "r");
    if (file == nullptr) {
        int error = errno;
        close(opened.fd);
        log_plain("Failed to open file '%s': %s [%d].\n", path, std::strerror(error), error);
    }
    return file;
}

// Reads the file line by line and sends each fingerprint line. Returns 0
// when every line was taken, otherwise the code of the last failed line;
// -1 when the file cannot be opened or read.
static int load_file(const char *path, bool remove)
{
    FILE *file = open_file(path);
    if (file == nullptr)
        return -1;

    char line[line_buffer_size];
    int result = 0;
    int line_number = 0;
    line_read kind;
    while ((kind = read_line(file, line)) != line_end) {
        line_number++;
        // An overlong comment stays a comment to its end.
        if (!select_line(line))
            continue;
        int code;
        if (kind == line_overlong) {
            // Nothing of it is sent: a line cut short is not the line written.
            log_stamped("Line %d is too long: more than %zu characters.\n", line_number,
                        line_buffer_size - 1);
            errno = EINVAL;
            code = -EINVAL;
        } else {
            code = load_line(line, line_number, remove);
            if (code == 0)
                continue;
        }

        int error = errno;
        if (remove && error == ENOENT)
            continue;
        log_plain("Failed to load line %d: %s [%d].\n", line_number, std::strerror(error), error);
        result = code;
    }
    // A read error must not pass for the end of a file that was loaded
    // whole (a directory, for one, opens but cannot be read).
    if (std::ferror(file)) {
        log_plain("Failed to read file '%s': %s [%d].\n", path, std::strerror(errno), errno);
        result = -1;
    }
    std::fclose(file);
    return result;
}

// Opens the connection and the subsystem, loads the file and closes both
// again. Returns the run's status.
static int run_loader(const char *path, bool remove)
{
    if (path == nullptr) {
        log_stamped("Missing fingerprints file argument.\n");
        return -2;
    }

    netlink = nfnl_open();
    if (netlink == nullptr) {
        log_plain("Failed to create nfnl handler: %s [%d].\n", std::strerror(errno), errno);
        return -EINVAL;
    }
    osf_subsystem = nfnl_subsys_open(netlink, NFNL_SUBSYS_OSF, 2, 0);
    if (osf_subsystem == nullptr) {
        // "Faied" is the required text of this message, not a slip.
        log_plain("Faied to create nfnl subsystem: %s [%d].\n", std::strerror(errno), errno);
        nfnl_close(netlink);
        return -EINVAL;
    }

    int status = load_file(path, remove);

    nfnl_subsys_close(osf_subsystem);
    nfnl_close(netlink);
    return status;
}

int main(int argc, char **argv)
{
    const char *path = nullptr;
    bool remove = false;
    int option;
    while ((option = getopt(argc, argv, "f:dh")) != -1) {
        switch (option) {
        case 'f':
            path = optarg;
            break;
        case 'd':
            remove = true;
            break;
        default:
            usage(argv[0]);
        }
    }

    int status = run_loader(path, remove);
    int error = log_finish();
    if (error != 0) {
        std::fprintf(stderr, "%s: Failed to write the log to standard output: %s [%d].\n",
                     argv[0], std::strerror(error), error);
        status = log_failed_status;
    }
    return status;
}
