// SPDX-License-Identifier: ISC
// headpeek: prints what the header of legacy .lzma files says, without
// decompressing them.
#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <libintl.h>

#include "header.h"
#include "standard_streams.h"

#define _(text) dcgettext(nullptr, text, LC_MESSAGES)

static const char text_domain[] = "osprey";

static const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Ends the run. A run that already failed ends at once; a successful one
// still fails if its report could not be written out.
[[noreturn]] static void end_run(int status)
{
    if (status == 1)
        std::exit(1);
    bool had_error = std::ferror(stdout) != 0;
    bool close_failed = std::fclose(stdout) != 0;
    if (had_error || close_failed) {
        const char *why = close_failed ? std::strerror(errno) : _("Unknown error");
        std::fprintf(stderr, "%s: %s: %s\n", program_invocation_name,
                     _("Writing to standard output failed"), why);
        std::exit(1);
    }
    if (std::ferror(stderr) || std::fclose(stderr) != 0)
        std::exit(1);
    std::exit(0);
}

static void print_help()
{
    std::printf(_("Usage: %s [--help] [--version] [FILE]...\n"
                  "Show information stored in the .lzma file header"),
                program_invocation_name);
    std::printf("%s", _("\nWith no FILE, or when FILE is -, read standard input.\n"));
    std::putchar('\n');
    // TRANSLATORS: %s is the maintainers' e-mail address.
    std::printf(_("Report bugs to <%s> (in English or Finnish).\n"), BUG_ADDRESS);
    // TRANSLATORS: the first %s is the project's name, the second its web address.
    std::printf(_("%s home page: <%s>\n"), "Kestrel", HOME_PAGE);
}

// Prints the report for one input, or one error line. Returns true when the
// input failed; ends the process on liblzma failures that no input causes.
static bool show_header(const char *display_name, FILE *input)
{
    std::uint8_t bytes[lzma_header_size];
    if (std::fread(bytes, 1, sizeof bytes, input) < sizeof bytes) {
        const char *why = std::ferror(input) ? std::strerror(errno)
                                             : _("File is too small to be a .lzma file");
        std::fprintf(stderr, "%s: %s: %s\n", program_invocation_name, display_name, why);
        return true;
    }

    lzma_header header;
    switch (decode_lzma_header(bytes, &header)) {
    case LZMA_OK:
        break;
    case LZMA_MEM_ERROR:
        std::fprintf(stderr, "%s: %s\n", program_invocation_name, std::strerror(ENOMEM));
        std::exit(1);
    case LZMA_OPTIONS_ERROR:
        std::fprintf(stderr, "%s: %s: %s\n", program_invocation_name, display_name,
                     _("Not a .lzma file"));
        return true;
    default:
        std::fprintf(stderr, "%s: %s\n", program_invocation_name, _("Internal error (bug)"));
        std::exit(1);
    }

    if (input != stdin)
        std::puts(display_name);
    std::printf("Uncompressed size:             ");
    if (header.uncompressed_size == unknown_size)
        std::printf("Unknown");
    else
        std::printf("%" PRIu64 " MB (%" PRIu64 " bytes)",
                    size_megabytes(header.uncompressed_size), header.uncompressed_size);
    std::printf("\nDictionary size:               %" PRIu64 " MB (2^%" PRIu32 " bytes)\n"
                "Literal context bits (lc):     %" PRIu32 "\n"
                "Literal pos bits (lp):         %" PRIu32 "\n"
                "Number of pos bits (pb):       %" PRIu32 "\n",
                dict_megabytes(header.dict_size), dict_exponent(header.dict_size),
                header.lc, header.lp, header.pb);
    return false;
}

int main(int argc, char **argv)
{
    program_invocation_name = argv[0];
    wait_on_standard_streams();
    std::setlocale(LC_ALL, "");
    bindtextdomain(text_domain, LOCALEDIR);
    textdomain(text_domain);

    // The first option found decides the whole run.
    switch (getopt_long(argc, argv, "", long_options, nullptr)) {
    case -1:
        break;
    case 'h':
        print_help();
        end_run(0);
    case 'V':
        std::puts("headpeek (Kestrel) " VERSION);
        end_run(0);
    default:
        std::exit(1);
    }

    if (optind == argc)
        end_run(show_header("(stdin)", stdin) ? 1 : 0);

    int status = 0;
    std::putchar('\n');
    for (; optind < argc; optind++) {
        const char *operand = argv[optind];
        if (std::strcmp(operand, "-") == 0) {
            if (show_header("(stdin)", stdin))
                status = 1;
            continue;
        }
        FILE *input = std::fopen(operand, "r");
        if (input == nullptr) {
            std::fprintf(stderr, "%s: %s: %s\n", program_invocation_name, operand,
                         std::strerror(errno));
            status = 1;
            continue;
        }
        if (show_header(operand, input))
            status = 1;
        std::putchar('\n');
        std::fclose(input);
    }
    end_run(status);
}
