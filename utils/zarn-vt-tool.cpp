// zarn-vt-tool: checks type-description strings line by line.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_types.h>

extern "C" {

typedef struct strbuf {
    char *buf;
    int len;
    unsigned cap;
    zarn_allocator *allocator;
} strbuf;

char strbuf_ephemeral[1];

void strbuf_init(strbuf *sb, zarn_allocator *allocator)
{
    sb->buf = strbuf_ephemeral;
    sb->len = 0;
    sb->cap = 0;
    sb->allocator = allocator;
}

void strbuf_release(strbuf *sb)
{
    if (sb->buf != strbuf_ephemeral && sb->allocator)
        sb->allocator->free(sb->allocator, sb->buf);
    strbuf_init(sb, sb->allocator);
}

char *strbuf_steal(strbuf *sb)
{
    char *b = sb->buf;
    if (sb->len == 0) {
        // Nothing to hand over; do not leak the storage either.
        strbuf_release(sb);
        return NULL;
    }
    strbuf_init(sb, sb->allocator);
    return b;
}

void strbuf_reset(strbuf *sb)
{
    sb->len = 0;
    if (sb->buf != strbuf_ephemeral)
        sb->buf[0] = 0;
}

static int strbuf_grow(strbuf *sb, size_t need)
{
    if (need < sb->cap)
        return 0;
    if (!sb->allocator)
        return 2;
    size_t cap = sb->cap ? sb->cap : 1;
    while (cap <= need) {
        if (cap > (size_t)0x7fffffff)
            return 2;
        cap *= 2;
    }
    char *old = sb->buf == strbuf_ephemeral ? NULL : sb->buf;
    char *n = (char *)sb->allocator->realloc(sb->allocator, old, cap);
    if (!n)
        return 2;
    if (!old)
        n[0] = 0;
    sb->buf = n;
    sb->cap = (unsigned)cap;
    return 0;
}

int strbuf_addc(strbuf *sb, int c)
{
    if (strbuf_grow(sb, (size_t)sb->len + 1))
        return 2;
    sb->buf[sb->len++] = (char)c;
    sb->buf[sb->len] = 0;
    return 0;
}

int strbuf_vfmt(strbuf *sb, const char *format, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(NULL, 0, format, ap);
    if (n <= 0) {
        va_end(again);
        return n < 0 ? 1 : 0;
    }
    if (strbuf_grow(sb, (size_t)sb->len + (size_t)n)) {
        va_end(again);
        return 2;
    }
    int m = vsnprintf(sb->buf + sb->len, (size_t)n + 1, format, again);
    va_end(again);
    if (m < n)
        return 1;
    sb->len += n;
    return 0;
}

int strbuf_fmt(strbuf *sb, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int st = strbuf_vfmt(sb, format, ap);
    va_end(ap);
    return st;
}

} // extern "C"

__attribute__((format(printf, 1, 2))) static void warn(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    if (zarn_error_cur.code) {
        zarn_error_print(&zarn_error_cur, stderr, ": ");
        zarn_error_clear(&zarn_error_cur);
        fputc('\n', stderr);
    } else {
        fputs("(untracked)\n", stderr);
    }
}

int main(int argc, char **argv)
{
    FILE *in = stdin;
    const char *display = "<stdin>";
    if (argc > 1) {
        display = argv[1];
        in = fopen(argv[1], "rb");
        if (!in) {
            fprintf(stderr, "cannot open: '%s': %s\n", argv[1], strerror(errno));
            return 1;
        }
    }
    if (zarn_lock_init() != 0)
        return 1;
    zarn_lock();
    zarn_namespace *ns;
    int st = zarn_namespace_create(zarn_stdlib_allocator, &ns);
    if (st) {
        warn("Error building test namespace: %s\n", zarn_strerror(st));
        zarn_unlock();
        return 1;
    }
    strbuf line;
    strbuf_init(&line, zarn_stdlib_allocator);
    int last = 0;
    int lineno = 1;
    int c = EOF;
    int read_err = 0, out_err = 0;
    if (!feof(in)) {
        for (;;) {
            errno = 0;
            while ((c = fgetc(in)) != EOF && c != '\n')
                if (strbuf_addc(&line, c))
                    break; // handle what we have; the character is lost
            // A failed read is no end of input: what it cut off is lost.
            if (c == EOF && ferror(in)) {
                read_err = errno ? errno : EIO;
                break;
            }
            if (line.len == 0)
                break;
            const char *cur = line.buf;
            zarn_type *t = NULL;
            // The parser stops at a NUL: the bytes after it would pass unchecked.
            const char *nul = (const char *)memchr(line.buf, 0, (size_t)line.len);
            if (nul) {
                zarn_error_set(NULL, ZARN_ERR_TYPE_STRING, "NUL byte in column %d", (int)(nul - line.buf) + 1);
                last = ZARN_ERR_TYPE_STRING;
            } else {
                last = zarn_type_parse2(ns, &cur, NULL, &t);
            }
            if (last == 0 && t)
                printf("%s:%d: %s ### size %zu, align %u.\n", display, lineno, line.buf, (size_t)t->size, t->align);
            else if (last == 0)
                printf("%s:%d: %s ### size %zu, align %u.\n", display, lineno, line.buf, (size_t)0, 0u);
            else
                warn("%s:%d: error parsing value type string: %s\n", display, lineno, zarn_strerror(last));
            lineno++;
            strbuf_reset(&line);
            // Nobody reads answers that cannot be written.
            if (ferror(stdout)) {
                out_err = errno ? errno : EIO;
                break;
            }
            if (c == EOF || feof(in))
                break;
        }
    }
    zarn_unlock();
    if (in != stdin)
        fclose(in);
    strbuf_release(&line);
    zarn_namespace_delete(ns);
    if (read_err) {
        fprintf(stderr, "cannot read: '%s': %s\n", display, strerror(read_err));
        return 1;
    }
    errno = 0;
    if ((fflush(stdout) != 0 || ferror(stdout)) && !out_err)
        out_err = errno ? errno : EIO;
    if (out_err) {
        fprintf(stderr, "cannot write standard output: %s\n", strerror(out_err));
        return 1;
    }
    return last ? 1 : 0;
}
