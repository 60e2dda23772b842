// SPDX-License-Identifier: ISC
// xz_blocks BLOCK-SIZE CHECK [PRESET]: compresses standard input to standard
// output as one .xz stream with liblzma's threaded encoder, which starts a
// new block every BLOCK-SIZE bytes and records both sizes in each block
// header. CHECK is the lzma_check number (0 none, 1 CRC32, 4 CRC64,
// 10 SHA-256). Test inputs for the threaded decoder.
#include <stdio.h>
#include <stdlib.h>

#include <lzma.h>

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s BLOCK-SIZE CHECK [PRESET]\n", argv[0]);
        return 2;
    }
    lzma_mt options = {0};
    options.threads = 2;
    options.block_size = strtoull(argv[1], NULL, 0);
    options.check = (lzma_check)atoi(argv[2]);
    options.preset = argc == 4 ? (uint32_t)atoi(argv[3]) : 1;
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_stream_encoder_mt(&stream, &options);
    if (ret != LZMA_OK) {
        fprintf(stderr, "%s: encoder set-up failed (%d)\n", argv[0], (int)ret);
        return 1;
    }
    static uint8_t in[1 << 16], out[1 << 16];
    lzma_action action = LZMA_RUN;
    stream.next_out = out;
    stream.avail_out = sizeof out;
    for (;;) {
        if (stream.avail_in == 0 && action == LZMA_RUN) {
            stream.next_in = in;
            stream.avail_in = fread(in, 1, sizeof in, stdin);
            if (ferror(stdin))
                return 1;
            if (feof(stdin))
                action = LZMA_FINISH;
        }
        ret = lzma_code(&stream, action);
        if (stream.avail_out == 0 || ret != LZMA_OK) {
            size_t n = sizeof out - stream.avail_out;
            if (fwrite(out, 1, n, stdout) != n)
                return 1;
            stream.next_out = out;
            stream.avail_out = sizeof out;
        }
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK) {
            fprintf(stderr, "%s: encoding failed (%d)\n", argv[0], (int)ret);
            return 1;
        }
    }
    lzma_end(&stream);
    return fclose(stdout) == 0 ? 0 : 1;
}
