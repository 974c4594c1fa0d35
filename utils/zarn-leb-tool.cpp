// zarn-leb-tool: checks the LEB128 codec by hand.  Encodes numbers read one
// per line, or decodes bytes (hexadecimal, one per line) into numbers.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_leb128.h>

#define LINE_MAX_CHARS 2048

static int out_errno; // why standard output failed, seen before a read

// The next input line; false at the end of input, after a failed read
// and once the output cannot be written (nobody sees the answers).
static bool next_line(char *line, int size)
{
    if (ferror(stdout)) {
        out_errno = errno ? errno : EIO;
        return false;
    }
    errno = 0;
    return fgets(line, size, stdin) != NULL;
}

// False, with the reason on standard error, when output was lost.
static bool output_written(void)
{
    errno = 0;
    if ((fflush(stdout) != 0 || ferror(stdout)) && !out_errno)
        out_errno = errno ? errno : EIO;
    if (!out_errno)
        return true;
    fprintf(stderr, "cannot write standard output: %s\n", strerror(out_errno));
    return false;
}

static void usage(const char *prog)
{
    printf("Usage: %s [-s] [-e]\n", prog);
}

static void print_bytes(const uint8_t *buf, int n)
{
    for (int i = 0; i < n; i++)
        printf("%hhx  ", buf[i]);
    printf(" (%d bytes)\n", n);
}

static void encode_signed(void)
{
    char line[LINE_MAX_CHARS];
    printf("Encoding input to signed leb128 stream\nEnter one number per line:\n");
    while (next_line(line, sizeof line)) {
        errno = 0;
        long long v = strtoll(line, NULL, 0);
        if ((v == LLONG_MAX || v == LLONG_MIN) && errno == ERANGE) {
            printf("Value out of range; too big or too small\n");
            continue;
        }
        uint8_t buf[10];
        print_bytes(buf, zarn_leb128_mwrite_ll(buf, v));
    }
}

static void encode_unsigned(void)
{
    char line[LINE_MAX_CHARS];
    printf("Encoding input to unsigned leb128 stream\nEnter one number per line:\n");
    while (next_line(line, sizeof line)) {
        errno = 0;
        unsigned long long v = strtoull(line, NULL, 0);
        if (v == ULLONG_MAX && errno == ERANGE) {
            printf("Value out of range; too big or too small\n");
            continue;
        }
        uint8_t buf[10];
        print_bytes(buf, zarn_leb128_mwrite_ull(buf, v));
    }
}

// A 64-bit value holds ten groups; an eleventh would shift past its width.
static int shift_exhausted(uint64_t *v, unsigned *s)
{
    if (*s < 64)
        return 0;
    printf("Value out of range; more than 64 bits\n");
    *v = 0;
    *s = 0;
    return 1;
}

static void decode_unsigned(void)
{
    char line[LINE_MAX_CHARS];
    uint64_t v = 0;
    unsigned s = 0;
    printf("Parsing input as an unsigned leb128 stream\nEnter one byte per line:\n");
    while (next_line(line, sizeof line)) {
        if (shift_exhausted(&v, &s))
            continue;
        // strtoul is 32-bit on i386: widen before shifting.
        uint64_t b = strtoul(line, NULL, 16);
        v |= (b & 0x7f) << s;
        if (b & 0x80) {
            s += 7;
            printf("(%llx)\n", (unsigned long long)v);
        } else {
            printf("Complete: %llx (%llu)\n", (unsigned long long)v, (unsigned long long)v);
            v = 0;
            s = 0;
        }
    }
}

static void decode_signed(void)
{
    char line[LINE_MAX_CHARS];
    uint64_t v = 0;
    unsigned s = 0;
    printf("Parsing input as a signed leb128 stream\nEnter one byte per line:\n");
    while (next_line(line, sizeof line)) {
        if (shift_exhausted(&v, &s))
            continue;
        uint64_t b = strtoul(line, NULL, 16);
        if (b & 0x80) {
            v |= (b & 0x7f) << s;
            s += 7;
            printf("(%llx)\n", (unsigned long long)v);
        } else {
            if (b & 0x40)
                b |= ~(uint64_t)0x3f;
            v |= b << s;
            printf("Complete: %llx (%lld)\n", (unsigned long long)v, (long long)v);
            v = 0;
            s = 0;
        }
    }
}

int main(int argc, char **argv)
{
    int encode = 0, is_signed = 0;
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        for (const char *p = argv[i] + 1; *p; p++) {
            switch (*p) {
            case 'e':
                encode = 1;
                break;
            case 's':
                is_signed = 1;
                break;
            case 'h':
            case '?':
                usage(argv[0]);
                return output_written() ? 0 : 1;
            default:
                printf("illegal command line switch '%c'\n", *p);
                usage(argv[0]);
                return 1;
            }
        }
    }
    if (encode)
        is_signed ? encode_signed() : encode_unsigned();
    else
        is_signed ? decode_signed() : decode_unsigned();
    int rc = 0;
    if (ferror(stdin)) {
        fprintf(stderr, "cannot read standard input: %s\n", strerror(errno ? errno : EIO));
        rc = 1;
    }
    return output_written() ? rc : 1;
}
