// Script reader: lines, words with quoting, escapes, comments and
// continuation, $N arguments, the statement table and the source statement.
#include <ctype.h>
#include <errno.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zarn/zarn_error.h>

#include "script_internal.h"

struct zs_source_ops {
    const char *(*name)(zs_source *s);
    int (*getc_)(zs_source *s);
    void (*ungetc_)(zs_source *s, int c);
    int (*eof)(zs_source *s);
    int (*line)(zs_source *s);
    // 1 with a line (possibly without its newline at the end of input), 0 at the end.
    int (*getline_)(zs_source *s, zarn_allocator *a, char **buf, size_t *len, size_t *got);
};

struct zs_source {
    const zs_source_ops *ops;
    char name[ZS_PATH_MAX];
    int lines;
    int pushed; // -1 none
    int at_end;
    int stream_done;  // the file's end or a NUL byte was read
    int read_err;     // errno of a failed read, which ended the input
    FILE *stream;     // file source
    int have_id;      // a file source: its device and inode
    uint64_t dev;
    uint64_t ino;
    char *text;       // text source, private copy
    size_t pos;
};

namespace {

const char *src_name(zs_source *s) { return s->name; }
int src_line(zs_source *s) { return s->lines; }
int src_eof(zs_source *s) { return s->at_end; }
void src_ungetc(zs_source *s, int c) { s->pushed = c; s->at_end = 0; }

int file_getc(zs_source *s)
{
    if (s->pushed >= 0) {
        int c = s->pushed;
        s->pushed = -1;
        return c;
    }
    // A NUL byte ends the input as the end of the file does: nothing after
    // it is read.
    errno = 0;
    int c = s->stream_done ? EOF : fgetc(s->stream);
    if (c == EOF && !s->stream_done && ferror(s->stream))
        s->read_err = errno ? errno : EIO;
    if (c == EOF || c == 0) {
        s->stream_done = 1;
        s->at_end = 1;
        return 0;
    }
    return c;
}

int text_getc(zs_source *s)
{
    if (s->pushed >= 0) {
        int c = s->pushed;
        s->pushed = -1;
        return c;
    }
    unsigned char c = (unsigned char)s->text[s->pos];
    if (c == 0) {
        s->at_end = 1;
        return 0;
    }
    s->pos++;
    return c;
}

int src_getline(zs_source *s, zarn_allocator *a, char **buf, size_t *len, size_t *got)
{
    if (!*buf || *len == 0) {
        char *p = static_cast<char *>(a->realloc(a, *buf, 1));
        if (!p)
            return -1;
        *buf = p;
        *len = 1;
    }
    size_t i = 0;
    for (;;) {
        int c = s->ops->getc_(s);
        if (c == 0)
            break;
        if (i + 1 >= *len) {
            size_t nl = *len * 2 + 1;
            char *p = static_cast<char *>(a->realloc(a, *buf, nl));
            if (!p)
                return -1;
            *buf = p;
            *len = nl;
        }
        (*buf)[i++] = (char)c;
        if (c == '\n') {
            (*buf)[i] = 0;
            s->lines++;
            *got = i;
            return 1;
        }
    }
    (*buf)[i] = 0;
    *got = i;
    // What a failed read cut off is no line.
    if (s->read_err)
        return 0;
    // A last line without its newline is still a line.
    if (i > 0) {
        s->lines++;
        return 1;
    }
    return 0;
}

const zs_source_ops file_ops = {src_name, file_getc, src_ungetc, src_eof, src_line, src_getline};
const zs_source_ops text_ops = {src_name, text_getc, src_ungetc, src_eof, src_line, src_getline};

void vreport(zarn_script_ctx *ctx, const char *file, int line, const char *fmt, va_list ap)
{
    ctx->errors++;
    zarn_script_report_fn fn = ctx->report ? ctx->report : zs_default_report;
    fn(ctx, ctx->user_data, file ? file : "", line, fmt, ap);
}

// The statement being built: word texts in one buffer, by offset.
struct stmt {
    char *buf;
    size_t len, cap;
    int n;
    size_t start[ZS_MAX_WORDS];
    int line[ZS_MAX_WORDS];
    bool in_word;     // characters stored for the current word
    bool empty_quote; // the current word is a closed "" so far
    bool too_many;
};

bool put(zarn_script_ctx *ctx, stmt *st, char c)
{
    if (st->len + 1 >= st->cap) {
        size_t nc = st->cap ? st->cap * 2 : 1;
        while (st->len + 1 >= nc)
            nc *= 2;
        char *p = static_cast<char *>(ctx->allocator->realloc(ctx->allocator, st->buf, nc));
        if (!p) {
            zs_nomem(ctx);
            zs_error_here(ctx, "out of memory!");
            return false;
        }
        st->buf = p;
        st->cap = nc;
    }
    st->buf[st->len++] = c;
    return true;
}

bool begin_word(zarn_script_ctx *ctx, stmt *st)
{
    if (st->in_word)
        return true;
    if (st->n >= ZS_MAX_WORDS) {
        if (!st->too_many)
            zs_error_here(ctx, "too many words in one statement (at most %d)", ZS_MAX_WORDS);
        st->too_many = true;
        return false;
    }
    st->start[st->n] = st->len;
    st->in_word = true;
    return true;
}

// Ends the current word; the empty quoted word counts too.
bool end_word(zarn_script_ctx *ctx, stmt *st)
{
    if (!st->in_word && !st->empty_quote)
        return true;
    if (!st->in_word && !begin_word(ctx, st)) {
        st->empty_quote = false;
        return false;
    }
    st->empty_quote = false;
    st->in_word = false;
    if (!put(ctx, st, 0))
        return false;
    st->line[st->n] = zs_source_name(ctx->source) ? ctx->source->ops->line(ctx->source) : 0;
    st->n++;
    return true;
}

struct row {
    const char *keyword;
    bool ends_create;
    bool replace;
    zs_handler handler;
};

const row table[] = {
    {"action", false, false, zs_stmt_action},   {"connect", true, true, zs_stmt_connect},
    {"create", true, true, zs_stmt_create},     {"enable", false, true, zs_stmt_enable},
    {"set", false, true, zs_stmt_set},          {"source", false, true, zs_stmt_source},
    {"table", false, true, zs_stmt_table},      {"typedef", false, false, zs_stmt_typedef},
    {"type", false, false, zs_stmt_typedef},
};

// Returns 0 to go on, 1 to stop reading.
int dispatch(zarn_script_ctx *ctx, stmt *st, int argc, char **argv)
{
    zs_word words[ZS_MAX_WORDS];
    const char *file = zs_source_name(ctx->source);
    for (int i = 0; i < st->n; i++) {
        words[i].text = st->buf + st->start[i];
        words[i].line = st->line[i];
        words[i].file = file;
    }
    const row *r = nullptr;
    for (const row &x : table)
        if (strcmp(x.keyword, words[0].text) == 0) {
            r = &x;
            break;
        }
    if (!r) {
        zs_error(ctx, words[0].file, words[0].line, "'%s': unknown command", words[0].text);
        return 1;
    }
    if (r->ends_create)
        ctx->current_create = nullptr;
    if (r->replace) {
        for (int i = 1; i < st->n; i++) {
            const char *t = words[i].text;
            if (t[0] != '$')
                continue;
            const char *d = t + 1;
            bool digits = *d != 0;
            for (const char *p = d; *p; p++)
                if (!isdigit((unsigned char)*p))
                    digits = false;
            if (!*d || digits) {
                // Leading zeros count for nothing; past nine digits more
                // arguments than any command line holds.
                while (d[0] == '0' && d[1])
                    d++;
                long long v = *d ? strtoll(d, nullptr, 10) : 0;
                if (v < 1 || v > argc || strlen(d) > 9) {
                    zs_error(ctx, words[i].file, words[i].line, "argument not supplied for '%s'", t);
                    break;
                }
                words[i].text = argv[v - 1];
            }
        }
    }
    if (ctx->on_statement)
        ctx->on_statement(ctx->on_statement_arg, st->n, words);
    int rc = r->handler(ctx, st->n - 1, words + 1);
    return rc != 0 || ctx->errors != 0;
}

int read_source(zarn_script_ctx *ctx, zs_source *src, int argc, char **argv)
{
    zs_source *prev = ctx->source;
    ctx->source = src;
    zarn_allocator *a = ctx->allocator;
    char *line = nullptr;
    size_t linecap = 0, got = 0;
    stmt st;
    memset(&st, 0, sizeof st);
    bool stop = false;
    while (!stop) {
        int lr = src->ops->getline_(src, a, &line, &linecap, &got);
        if (lr < 0) {
            zs_nomem(ctx);
            break;
        }
        if (lr == 0) {
            // A statement continued onto a line that never came ends here,
            // as it does when the file's last line has no line feed.
            if (st.n > 0)
                dispatch(ctx, &st, argc, argv);
            break;
        }
        bool quoted = false, comment = false, cont = false, bad = false;
        bool quote_opened_empty = false; // last char opened a quote on an empty word
        for (size_t i = 0; i <= got && !bad; i++) {
            char c = i < got ? line[i] : '\n';
            if (c == '\n' || c == '\r' || c == 0) {
                if (quoted) {
                    zs_error_here(ctx, "quoted word not terminated");
                    bad = true;
                    st.in_word = false;
                    st.empty_quote = false;
                    break;
                }
                if (!end_word(ctx, &st))
                    bad = true;
                break;
            }
            if (comment)
                continue;
            if (!quoted && isspace((unsigned char)c)) {
                if (!end_word(ctx, &st))
                    bad = true;
                quote_opened_empty = false;
                continue;
            }
            if (!quoted && c == '#') {
                if (!end_word(ctx, &st))
                    bad = true;
                comment = true;
                continue;
            }
            if (c == '"') {
                if (!quoted) {
                    quote_opened_empty = !st.in_word;
                    quoted = true;
                } else {
                    quoted = false;
                    if (quote_opened_empty && !st.in_word)
                        st.empty_quote = true;
                    quote_opened_empty = false;
                }
                continue;
            }
            quote_opened_empty = false;
            if (c == '\\') {
                char n = i + 1 < got ? line[i + 1] : '\n';
                if (n == '"' || n == '\\') {
                    i++;
                    if (!begin_word(ctx, &st) || !put(ctx, &st, n))
                        bad = true;
                    st.empty_quote = false;
                    continue;
                }
                if (n == '\n' || n == '\r') {
                    // The continuation mark: the statement goes on with the next line.
                    cont = true;
                    if (quoted) {
                        zs_error_here(ctx, "quoted word not terminated");
                        bad = true;
                        break;
                    }
                    if (!end_word(ctx, &st))
                        bad = true;
                    break;
                }
                zs_error_here(ctx, "illegal escaped character");
                bad = true;
                if (st.in_word)
                    end_word(ctx, &st);
                break;
            }
            if (st.empty_quote) // "" followed by more text is no empty word
                st.empty_quote = false;
            if (!begin_word(ctx, &st) || !put(ctx, &st, c))
                bad = true;
        }
        if (bad) {
            st.in_word = false;
            st.empty_quote = false;
            cont = false;
            if (st.too_many) {
                st.n = 0;
                st.too_many = false;
            }
        }
        if (cont && !src->ops->eof(src))
            continue;
        if (st.n > 0) {
            if (dispatch(ctx, &st, argc, argv))
                stop = true;
        }
        if (ctx->errors)
            stop = true;
        st.n = 0;
        st.len = 0;
        st.in_word = false;
        st.empty_quote = false;
        st.too_many = false;
    }
    a->free(a, st.buf);
    a->free(a, line);
    ctx->source = prev;
    return ctx->errors != 0;
}

zs_source *new_source(zarn_script_ctx *ctx, const zs_source_ops *ops, const char *name)
{
    zarn_allocator *a = ctx->allocator;
    auto *s = static_cast<zs_source *>(a->alloc(a, sizeof(zs_source)));
    if (!s)
        return nullptr;
    memset(s, 0, sizeof *s);
    s->ops = ops;
    s->pushed = -1;
    snprintf(s->name, sizeof s->name, "%s", name);
    if (!ctx->sources.push(a, s)) {
        a->free(a, s);
        return nullptr;
    }
    return s;
}

} // namespace

const char *zs_source_name(zs_source *s) { return s ? s->ops->name(s) : ""; }

bool zs_source_file_id(zs_source *s, uint64_t *dev, uint64_t *ino)
{
    if (!s || !s->have_id)
        return false;
    *dev = s->dev;
    *ino = s->ino;
    return true;
}

void zs_error(zarn_script_ctx *ctx, const char *file, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(ctx, file, line, fmt, ap);
    va_end(ap);
}

void zs_error_here(zarn_script_ctx *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zs_source *s = ctx->source;
    vreport(ctx, zs_source_name(s), s ? s->ops->line(s) : 0, fmt, ap);
    va_end(ap);
}

void zs_nomem(zarn_script_ctx *ctx)
{
    zs_error(ctx, zs_source_name(ctx->source), -1, "out of memory!");
}

char *zs_strdup(zarn_script_ctx *ctx, const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(ctx->allocator->alloc(ctx->allocator, n));
    if (p)
        memcpy(p, s, n);
    else
        zs_nomem(ctx);
    return p;
}

bool zs_copy_word(zarn_script_ctx *ctx, const zs_word &w, zs_word *out)
{
    out->line = w.line;
    out->file = w.file;
    out->text = zs_strdup(ctx, w.text);
    return out->text != nullptr;
}

void zs_default_report(zarn_script_ctx *, void *, const char *, int line, const char *format,
                       va_list ap)
{
    if (line == -1)
        fputc(' ', stderr);
    else
        fprintf(stderr, "line %d: ", line);
    vfprintf(stderr, format, ap);
    if (zarn_error_cur.code != 0) {
        fputs(": ", stderr);
        zarn_error_print(&zarn_error_cur, stderr, ": ");
        zarn_error_clear(&zarn_error_cur);
    }
    fputc('\n', stderr);
    fflush(stderr);
}

int zs_read_text(zarn_script_ctx *ctx, const char *text, int argc, char **argv)
{
    zs_source *s = new_source(ctx, &text_ops, "");
    if (!s) {
        zs_nomem(ctx);
        return 2;
    }
    s->text = zs_strdup(ctx, text);
    if (!s->text)
        return 2;
    int rc = read_source(ctx, s, argc, argv);
    // The private copy goes right after reading.
    ctx->allocator->free(ctx->allocator, s->text);
    s->text = nullptr;
    return rc;
}

int zs_read_file(zarn_script_ctx *ctx, FILE *stream, const char *path, int argc, char **argv)
{
    bool opened = false;
    if (!stream) {
        stream = fopen(path, "r");
        if (!stream) {
            zs_error_here(ctx, "cannot open '%s': %s", path, strerror(errno));
            return 1;
        }
        opened = true;
    }
    zs_source *s = new_source(ctx, &file_ops, path);
    if (!s) {
        if (opened)
            fclose(stream);
        return 2;
    }
    s->stream = stream;
    struct stat sb;
    if (fstat(fileno(stream), &sb) == 0) {
        s->have_id = 1;
        s->dev = sb.st_dev;
        s->ino = sb.st_ino;
    }
    int rc = 1;
    // Both paths on the heap: two path buffers on the stack would spread
    // every read below them over fresh stack pages.
    zarn_allocator *a = ctx->allocator;
    char *cwd = static_cast<char *>(a->alloc(a, ZS_PATH_MAX));
    char *dir = cwd ? zs_strdup(ctx, path) : nullptr;
    if (!dir) {
        if (!cwd)
            zs_nomem(ctx);
        rc = 2;
    } else if (!getcwd(cwd, ZS_PATH_MAX)) {
        zs_error_here(ctx, "cannot get current working directory: %s", strerror(errno));
    } else {
        char *d = dirname(dir);
        if (!d) {
            zs_error_here(ctx, "dirname() error: %s", strerror(errno));
        } else if (chdir(d) != 0) {
            zs_error_here(ctx, "chdir failed: %s", strerror(errno));
        } else {
            ctx->depth++;
            rc = read_source(ctx, s, argc, argv);
            ctx->depth--;
            if (s->read_err) {
                zs_error_here(ctx, "cannot read '%s': %s", path, strerror(s->read_err));
                rc = 1;
            }
            if (chdir(cwd) != 0) {
                zs_error_here(ctx, "chdir failed: %s", strerror(errno));
                rc = 1;
            }
        }
    }
    if (dir)
        a->free(a, dir);
    if (cwd)
        a->free(a, cwd);
    if (opened)
        fclose(stream);
    s->stream = nullptr;
    return rc;
}

int zs_stmt_source(zarn_script_ctx *ctx, int n, zs_word *w)
{
    if (n < 1) {
        zs_error_here(ctx, "not enough arguments for 'source'");
        return 1;
    }
    if (strlen(w[0].text) >= ZS_PATH_MAX - 1) {
        zs_error_here(ctx, "filename too long");
        return 1;
    }
    if (ctx->depth >= ZS_MAX_DEPTH) {
        zs_error_here(ctx, "source nesting too deep (at most %d)", ZS_MAX_DEPTH);
        return 1;
    }
    char path[ZS_PATH_MAX];
    snprintf(path, sizeof path, "%s", w[0].text);
    if (n == 1)
        return zs_read_file(ctx, nullptr, path, 0, nullptr) != 0;
    // The words live in the statement buffer, which the nested read does not touch,
    // but copies keep the arguments independent of it.
    zarn_allocator *a = ctx->allocator;
    int argc = n - 1;
    auto **argv = static_cast<char **>(a->alloc(a, sizeof(char *) * (size_t)argc));
    if (!argv) {
        zs_nomem(ctx);
        return 1;
    }
    int made = 0;
    for (; made < argc; made++) {
        argv[made] = zs_strdup(ctx, w[made + 1].text);
        if (!argv[made])
            break;
    }
    int rc = 1;
    if (made == argc)
        rc = zs_read_file(ctx, nullptr, path, argc, argv) != 0;
    for (int i = 0; i < made; i++)
        a->free(a, argv[i]);
    a->free(a, argv);
    return rc;
}

const char *zs_main_name(zarn_script_ctx *ctx)
{
    return ctx->sources.n ? zs_source_name(ctx->sources.data[0]) : "";
}
