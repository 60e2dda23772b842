// SPDX-License-Identifier: ISC
// dirweigh: estimates how many megabytes a filesystem of a given block size
// and log needs to hold each directory tree named on the command line.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libintl.h>
#include <unistd.h>

#include "walk.h"
#include "weigh.h"

#define _(text) dcgettext(nullptr, text, LC_MESSAGES)

constexpr char text_domain[] = "marlin";
// Required as it stands, apart from the suite's version: scripts that check
// what -V prints have always been given 5.9.0.
constexpr char version_number[] = "5.9.0";

// The run's settings, from the options.
static u64 opt_blocksize = default_blocksize;
static u64 opt_logsize;
static unsigned opt_internal_log;
static unsigned opt_external_log;
static unsigned opt_verbose;
static unsigned opt_debug;

// Usage and version name the program by its base name, complaints by
// argv[0] as getopt does.
static const char *program_name;
static int run_status;

[[noreturn]] static void usage()
{
    std::fprintf(stderr,
                 _("Usage: %s [opts] directory [directory ...]\n"
                   "\t-b blocksize (fundamental filesystem blocksize)\n"
                   "\t-i logsize (internal log size)\n"
                   "\t-e logsize (external log size)\n"
                   "\t-v prints more verbose messages\n"
                   "\t-V prints version and exits\n"
                   "\t-h prints this usage message\n"
                   "\n"
                   "Note:\tblocksize may have 'k' appended to indicate x1024\n"
                   "\tlogsize may also have 'm' appended to indicate (1024 x 1024)\n"),
                 program_name);
    std::exit(1);
}

// Ends the run. The estimates are the product, so a successful run still
// fails when they could not all be written out.
[[noreturn]] static void end_run(int status)
{
    bool had_error = std::ferror(stdout) != 0;
    bool close_failed = std::fclose(stdout) != 0;
    if (had_error || close_failed) {
        const char *why = close_failed ? std::strerror(errno) : _("Unknown error");
        std::fprintf(stderr, "%s: %s: %s\n", program_invocation_name,
                     _("Writing to standard output failed"), why);
        std::exit(1);
    }
    std::exit(status);
}

// A name as complaints show it, so that one complaint stays one line:
// backslash, newline and tab as \\, \n and \t, every other control byte as
// a backslash and three octal digits. The text is in *shown, to be freed;
// without memory for it, as much as fits a fixed buffer, then "...".
static const char *shown_name(const char *name, char **shown)
{
    static char fallback[1024];
    std::size_t length = std::strlen(name);
    *shown = static_cast<char *>(std::malloc(4 * length + 1));
    char *out = *shown != nullptr ? *shown : fallback;
    std::size_t room = *shown != nullptr ? 4 * length + 1 : sizeof fallback - 3;
    std::size_t at = 0;
    for (; *name != '\0'; name++) {
        unsigned char c = static_cast<unsigned char>(*name);
        char piece[5] = {static_cast<char>(c), '\0'};
        if (c == '\\' || c == '\n' || c == '\t')
            std::snprintf(piece, sizeof piece, "\\%c", c == '\n' ? 'n' : c == '\t' ? 't' : '\\');
        else if (c < 0x20 || c == 0x7f)
            std::snprintf(piece, sizeof piece, "\\%03o", c);
        std::size_t n = std::strlen(piece);
        if (at + n >= room) {
            std::memcpy(out + at, "...", 3);
            at += 3;
            break;
        }
        std::memcpy(out + at, piece, n);
        at += n;
    }
    out[at] = '\0';
    return out;
}

// Called by the walk, one call at a time, from any of its threads.
static void warn_failure(const char *path, int error, walk_failure failure)
{
    char *shown;
    const char *name = shown_name(path, &shown);
    // Keeps the order when both streams go to one file.
    std::fflush(stdout);
    if (failure == failure_listing_cut)
        // TRANSLATORS: the program, a directory inside a tree, the system's
        // reason; the entries listed before the failure are counted.
        std::fprintf(stderr, _("%s: cannot list all of %s: %s\n"), program_invocation_name,
                     name, std::strerror(error));
    else if (failure == failure_reopen)
        // TRANSLATORS: the program, a directory inside a tree that was listed
        // before, the system's reason; the directories found in it could not
        // be reached again.
        std::fprintf(stderr, _("%s: cannot reopen %s: %s\n"), program_invocation_name, name,
                     std::strerror(error));
    else
        // TRANSLATORS: the program, an entry inside a tree, the system's reason.
        std::fprintf(stderr, _("%s: cannot read %s: %s\n"), program_invocation_name, name,
                     std::strerror(error));
    std::free(shown);
    run_status = 1;
}

static void print_debug(const weigh_counters &c)
{
    std::printf(_("dirsize=%llu\n"), c.dirsize);
    std::printf(_("fullblocks=%llu\n"), c.fullblocks);
    std::printf(_("isize=%llu\n"), c.isize);
    std::printf(_("%llu regular files\n"), c.regular_count);
    std::printf(_("%llu symbolic links\n"), c.symlink_count);
    std::printf(_("%llu directories\n"), c.directory_count);
    std::printf(_("%llu special files\n"), c.special_count);
}

static void weigh_operand(const char *operand)
{
    weigh_counters counters;
    int error = weigh_tree(operand, opt_blocksize, &counters, warn_failure);
    if (error != 0) {
        // The estimate below still covers whatever the walk could count.
        char *shown;
        const char *name = shown_name(operand, &shown);
        std::fflush(stdout);
        // TRANSLATORS: the program, a directory operand, the system's reason.
        std::fprintf(stderr, _("%s: cannot walk %s: %s\n"), program_invocation_name, name,
                     std::strerror(error));
        std::free(shown);
        run_status = 1;
    }
    if (opt_debug)
        print_debug(counters);

    u64 blocks = estimate_blocks(counters, opt_blocksize, opt_internal_log != 0, opt_logsize);
    double megabytes = estimate_megabytes(blocks, opt_blocksize);
    if (opt_verbose) {
        // The name column shows at most the first 39 bytes.
        char name[40];
        std::size_t length = std::strlen(operand);
        if (length > sizeof name - 1)
            length = sizeof name - 1;
        std::memcpy(name, operand, length);
        name[length] = '\0';
        std::printf(_("%-39s %5llu %8llu %10.1fMB %10llu\n"), name, opt_blocksize, blocks,
                    megabytes, opt_logsize);
        return;
    }
    std::printf(_("%s will take about %.1f megabytes\n"), operand, megabytes);
    if (opt_external_log) {
        std::printf(_("\twith the external log using %llu blocks "),
                    opt_logsize / opt_blocksize);
        std::printf(_("or about %.1f megabytes\n"), bytes_megabytes(opt_logsize));
    }
}

int main(int argc, char **argv)
{
    program_invocation_name = argv[0];
    const char *slash = std::strrchr(argv[0], '/');
    program_name = slash != nullptr ? slash + 1 : argv[0];
    std::setlocale(LC_ALL, "");
    bindtextdomain(text_domain, LOCALEDIR);
    textdomain(text_domain);

    int option;
    while ((option = getopt(argc, argv, "b:hdve:i:V")) != -1) {
        switch (option) {
        case 'b':
            opt_blocksize = parse_size(optarg);
            if (opt_blocksize == 0) {
                std::fprintf(stderr, _("blocksize %llu too small\n"), opt_blocksize);
                usage();
            }
            if (opt_blocksize > max_blocksize) {
                std::fprintf(stderr, _("blocksize %llu too large\n"), opt_blocksize);
                usage();
            }
            break;
        case 'i':
            if (opt_external_log) {
                std::fputs(_("already have external log noted, can't have both\n"), stderr);
                usage();
            }
            opt_logsize = parse_size(optarg);
            opt_internal_log++;
            break;
        case 'e':
            if (opt_internal_log) {
                std::fputs(_("already have internal log noted, can't have both\n"), stderr);
                usage();
            }
            opt_logsize = parse_size(optarg);
            opt_external_log++;
            break;
        case 'v':
            opt_verbose++;
            break;
        case 'd':
            opt_debug++;
            break;
        case 'V':
            std::printf(_("%s version %s\n"), program_name, version_number);
            end_run(0);
        case 'h':
        default:
            usage();
        }
    }
    if (optind == argc)
        usage();
    // The default log follows the final block size, whatever the option order.
    if (!opt_internal_log && !opt_external_log) {
        opt_logsize = opt_blocksize * default_log_blocks;
        opt_internal_log = 1;
    }

    if (opt_verbose)
        std::fputs(_("directory                               bsize   blocks    megabytes"
                     "    logsize\n"),
                   stdout);
    for (int i = optind; i < argc; i++)
        weigh_operand(argv[i]);
    end_run(run_status);
}
