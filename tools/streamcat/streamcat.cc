// SPDX-License-Identifier: ISC
// packcat and legacycat: decompress .xz (packcat) or legacy .lzma (legacycat) inputs
// to standard output. Files are never written, replaced or deleted.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

#include "decode.h"
#include "standard_streams.h"

static const char *const program_summary =
    legacy_format ? "Decompress files in the .lzma format to standard output."
                  : "Decompress files in the .xz format to standard output.";

// 2 at start; each -q lowers it, and at 0 no error message is printed.
static int error_verbosity = 2;

static const struct option long_options[] = {
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"keep", no_argument, nullptr, 'k'},
    {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"quiet", no_argument, nullptr, 'q'},
    {"no-warn", no_argument, nullptr, 'Q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

__attribute__((format(printf, 1, 2)))
static void report_error(const char *format, ...)
{
    if (error_verbosity == 0)
        return;
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", program_invocation_name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Ends a run whose work is done: the output is the product, so it counts
// only if it could be written and closed.
[[noreturn]] static void finish_output(int verbosity)
{
    bool had_error = std::ferror(stdout) != 0;
    bool close_failed = std::fclose(stdout) != 0;
    int close_errno = errno;
    if (had_error || close_failed) {
        if (verbosity != 0)
            std::fprintf(stderr, "%s: %s: %s\n", program_invocation_name,
                         "Writing to standard output failed",
                         close_failed ? std::strerror(close_errno) : "Unknown error");
        std::exit(1);
    }
    if (std::ferror(stderr) || std::fclose(stderr) != 0)
        std::exit(1);
    std::exit(0);
}

static void print_help()
{
    std::printf("Usage: %s [OPTION]... [FILE]...\n", program_invocation_name);
    std::printf("%s\n", program_summary);
    std::printf("\n");
    std::printf("  -d, --decompress   (ignored, only decompression is supported)\n");
    std::printf("  -k, --keep         (ignored, files are never deleted)\n");
    std::printf("  -c, --stdout       (ignored, output is always written to standard output)\n");
    std::printf("  -q, --quiet        specify *twice* to suppress errors\n");
    std::printf("  -Q, --no-warn      (ignored, the exit status 2 is never used)\n");
    std::printf("  -h, --help         display this help and exit\n");
    std::printf("  -V, --version      display the version number and exit\n");
    std::printf("\n");
    std::printf("With no FILE, or when FILE is -, read standard input.\n");
    std::printf("\n");
    std::printf("Report bugs to <%s> (in English or Finnish).\n", BUG_ADDRESS);
    std::printf("Kestrel home page: <%s>\n", HOME_PAGE);
}

static void print_version()
{
    std::printf(legacy_format ? "legacycat (Kestrel) " VERSION "\nliblzma %s\n"
                              : "packcat (Kestrel) " VERSION "\nliblzma %s\n",
                lzma_version_string());
}

// Decodes one input to standard output; any failure ends the whole run.
static void decode_file(lzma_stream *stream, std::FILE *input, const char *display_name,
                        std::uint32_t threads)
{
    decode_result result = decode_input(stream, input, stdout, threads);
    switch (result.status) {
    case decode_status::done:
        return;
    case decode_status::init_failed:
        report_error("%s", init_message(result.ret));
        break;
    case decode_status::read_failed:
        report_error("%s: Error reading input file: %s", display_name,
                     std::strerror(result.error));
        break;
    case decode_status::write_failed:
        report_error("Cannot write to standard output: %s", std::strerror(result.error));
        break;
    case decode_status::decoder_failed:
        report_error("%s: %s", display_name, decoder_message(result.ret));
        break;
    case decode_status::trailing_data:
        report_error("%s: %s", display_name, decoder_message(LZMA_DATA_ERROR));
        break;
    }
    std::exit(1);
}

int main(int argc, char **argv)
{
    program_invocation_name = argv[0];
    wait_on_standard_streams();

    // Options act as they are met: -h and -V end the run on the spot.
    int option;
    while ((option = getopt_long(argc, argv, "cdkM:hqQV", long_options, nullptr)) != -1) {
        switch (option) {
        case 'c':
        case 'd':
        case 'k':
        case 'Q':
            break;
        case 'q':
            if (error_verbosity > 0)
                error_verbosity--;
            break;
        case 'h':
            print_help();
            finish_output(error_verbosity);
        case 'V':
            print_version();
            finish_output(error_verbosity);
        case 'M':
            // Ends the run without a word, by design: no memory limit is
            // offered, and the option is not reported as unknown.
            std::exit(1);
        default:
            // getopt_long has already complained about anything unknown.
            std::exit(1);
        }
    }

    lzma_stream stream = LZMA_STREAM_INIT;
    std::uint32_t threads = decode_threads();

    if (optind >= argc)
        decode_file(&stream, stdin, "(stdin)", threads);
    for (; optind < argc; optind++) {
        const char *operand = argv[optind];
        if (std::strcmp(operand, "-") == 0) {
            // Standard input stays open: "-" may come again.
            decode_file(&stream, stdin, "(stdin)", threads);
            continue;
        }
        std::FILE *input = std::fopen(operand, "rb");
        if (input == nullptr) {
            report_error("%s: %s", operand, std::strerror(errno));
            std::exit(1);
        }
        decode_file(&stream, input, operand, threads);
        std::fclose(input);
    }

    finish_output(error_verbosity);
}
