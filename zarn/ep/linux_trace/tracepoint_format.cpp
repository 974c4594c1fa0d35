// Tracepoint format files into linux_event descriptions and type texts.
#include "tracepoint_format.h"

#include "linux_trace_internal.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_bbuf.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_types.h>

namespace {

const size_t line_max = 1024;

struct line_list {
    zarn_allocator *a;
    char **lines = nullptr;
    size_t n = 0, cap = 0;
    explicit line_list(zarn_allocator *alloc) : a(alloc) {}
    ~line_list()
    {
        for (size_t i = 0; i < n; i++)
            a->free(a, lines[i]);
        if (lines)
            a->free(a, lines);
    }
    bool push(char *s)
    {
        if (n == cap) {
            size_t nc = cap ? cap * 2 : 16;
            char **p = static_cast<char **>(a->realloc(a, lines, nc * sizeof *p));
            if (!p)
                return false;
            lines = p;
            cap = nc;
        }
        lines[n++] = s;
        return true;
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// "key:" and a number (base 0) at p; the position after the number, or NULL.
const char *item(const char *p, const char *key, unsigned long *value)
{
    p = skip_blanks(p);
    size_t k = strlen(key);
    if (strncmp(p, key, k) != 0)
        return nullptr;
    p += k;
    if (!isdigit((unsigned char)*p))
        return nullptr;
    char *end;
    *value = strtoul(p, &end, 0);
    if (*value > UINT32_MAX)
        return nullptr;
    return end;
}

uint32_t kind_for(unsigned long elem, bool is_signed)
{
    switch (elem) {
    case 1:
        return is_signed ? ZARN_KIND_C8 : ZARN_KIND_U8;
    case 2:
        return is_signed ? ZARN_KIND_S16 : ZARN_KIND_U16;
    case 4:
        return is_signed ? ZARN_KIND_S32 : ZARN_KIND_U32;
    case 8:
        return is_signed ? ZARN_KIND_S64 : ZARN_KIND_U64;
    default:
        return UINT32_MAX;
    }
}

// One field line into f; false when the line is not a field line.  Only a
// declaration that starts with "char" is a character or a string, so
// "unsigned char" takes its kind from size and sign.  A pointer takes the
// unsigned kind of its stated size, which is what the kernel writes.
bool parse_field(zarn_allocator *a, const char *line, linux_event_field *f)
{
    const char *p = skip_blanks(line);
    if (strncmp(p, "field:", 6) != 0)
        return false;
    p += 6;
    const char *semi = strchr(p, ';');
    if (!semi)
        return false;
    // The name is the last word outside brackets.
    const char *name = nullptr;
    int depth = 0;
    bool pointer = false;
    for (const char *q = p; q < semi; q++) {
        if (*q == '[')
            depth++;
        else if (*q == ']' && depth > 0)
            depth--;
        else if (*q == '*' && depth == 0)
            pointer = true;
        if (depth == 0 && (is_blank(*q) || *q == '*') && q + 1 < semi && !is_blank(q[1]) && q[1] != '*')
            name = q + 1;
    }
    if (!name || depth != 0)
        return false;
    bool is_char = strncmp(p, "char", 4) == 0 && (is_blank(p[4]) || p[4] == '[');
    bool loc_text = false;
    if (strncmp(p, "__data_loc", 10) == 0 && is_blank(p[10])) {
        const char *t = skip_blanks(p + 10);
        loc_text = strncmp(t, "char[]", 6) == 0 && is_blank(t[6]);
    }
    size_t nlen = (size_t)(semi - name);
    const char *br = static_cast<const char *>(memchr(name, '[', nlen));
    size_t cut = br ? (size_t)(br - name) : nlen;
    if (cut == 0)
        return false;
    f->name = static_cast<char *>(a->alloc(a, cut + 1));
    if (!f->name)
        return false;
    memcpy(f->name, name, cut);
    f->name[cut] = 0;
    f->count = 0;
    bool string = false;
    if (br && !pointer) {
        if (is_char)
            string = true;
        else if (isdigit((unsigned char)br[1]))
            f->count = (uint32_t)strtoul(br + 1, nullptr, 10);
    }
    unsigned long offset, size, sign = 0;
    const char *q = item(semi + 1, "offset:", &offset);
    if (!q || *q != ';')
        goto bad;
    q = item(q + 1, "size:", &size);
    if (!q || *q != ';')
        goto bad;
    {
        const char *s = item(q + 1, "signed:", &sign);
        if (s)
            q = s;
    }
    f->offset = (uint32_t)offset;
    f->size = (uint32_t)size;
    f->data_loc = false;
    if (loc_text && size == 4) {
        f->kind = ZARN_KIND_STRING;
        f->data_loc = true;
        return true;
    }
    if (string) {
        // An open char array (size 0) decodes as an empty string.
        f->kind = ZARN_KIND_STRING;
        return true;
    }
    if (is_char && !pointer && size == 1) {
        f->kind = ZARN_KIND_C8;
        return true;
    }
    {
        unsigned long elem = size;
        if (f->count) {
            if (size % f->count)
                goto bad;
            elem = size / f->count;
        }
        f->kind = kind_for(elem, !pointer && sign != 0);
        if (f->kind == UINT32_MAX)
            goto bad;
    }
    return true;
bad:
    a->free(a, f->name);
    f->name = nullptr;
    return false;
}

// The rest of a line, without its newline, in a new block; NULL at end of
// file, for a line of line_max or more characters, or without memory.
char *read_line(zarn_allocator *a, FILE *file)
{
    char buf[line_max];
    size_t n = 0;
    for (;;) {
        int c = getc_unlocked(file); // the stream is the parser's alone
        if (c == EOF)
            return nullptr;
        if (c == '\n' || c == 0)
            break;
        if (n == line_max - 1)
            return nullptr;
        buf[n++] = (char)c;
    }
    char *s = static_cast<char *>(a->alloc(a, n + 1));
    if (s) {
        memcpy(s, buf, n);
        s[n] = 0;
    }
    return s;
}

void free_line(zarn_allocator *a, char *s)
{
    if (s)
        a->free(a, s);
}

} // namespace

int expect_string(const char *literal, FILE *file, int with_nul)
{
    size_t n = strlen(literal) + (with_nul ? 1 : 0);
    for (size_t i = 0; i < n; i++) {
        int c = getc_unlocked(file); // the stream is the parser's alone
        if (c == EOF || (char)c != literal[i]) {
            // The position asked only on failure: each ftell is a seek.
            long at = ftell(file);
            at = at < 0 ? 0 : at - (long)i - (c == EOF ? 0 : 1);
            lt_report(LT_PLAIN, "Failed to find expected string \"%s\" at 0x%lx\n", literal, at < 0 ? 0L : at);
            return 1;
        }
    }
    return 0;
}

char *read_string(FILE *file) { return read_line(zarn_stdlib_allocator, file); }

void release_linux_event(linux_event *event)
{
    if (!event)
        return;
    zarn_allocator *a = event->allocator;
    for (uint32_t i = 0; i < event->nfields; i++)
        free_line(a, event->fields[i].name);
    free_line(a, event->name);
    a->free(a, event);
}

linux_event *parse_event_format(const char *subsystem, FILE *file, zarn_allocator *a)
{
    if (!subsystem || !file || expect_string("name: ", file, 0) != 0)
        return nullptr;
    char *ename = read_line(a, file);
    if (!ename)
        return nullptr;
    char *idline = nullptr, *fmt = nullptr;
    linux_event *ev = nullptr;
    line_list fields(a);
    unsigned long id = 0;
    char *end;
    if (expect_string("ID: ", file, 0) != 0 || !(idline = read_line(a, file)))
        goto out;
    id = strtoul(idline, &end, 10);
    if (end == idline || *end || id > UINT32_MAX)
        goto out;
    if (!(fmt = read_line(a, file)) || strcmp(fmt, "format:") != 0)
        goto out;
    // The two blocks of field lines; the print format after them is not read.
    for (int block = 0; block < 2;) {
        char *line = read_line(a, file);
        if (!line) {
            if (block == 1 && !feof(file))
                goto out;
            if (block == 0)
                goto out;
            break;
        }
        if (*line == 0) {
            free_line(a, line);
            block++;
            continue;
        }
        if (block == 0 && strstr(line, "common_type")) {
            free_line(a, line);
            continue;
        }
        if (!fields.push(line)) {
            free_line(a, line);
            goto out;
        }
    }
    {
        size_t size = sizeof(linux_event) + fields.n * sizeof(linux_event_field);
        ev = static_cast<linux_event *>(a->alloc(a, size));
        if (!ev)
            goto out;
        memset(ev, 0, size);
    }
    ev->allocator = a;
    ev->id = (uint32_t)id;
    for (size_t i = 0; i < fields.n; i++) {
        if (!parse_field(a, fields.lines[i], &ev->fields[i])) {
            release_linux_event(ev);
            ev = nullptr;
            goto out;
        }
        ev->nfields++;
    }
    {
        bool core = isdigit((unsigned char)subsystem[0]);
        size_t len = strlen(subsystem) + strlen(ename) + 6;
        ev->name = static_cast<char *>(a->alloc(a, len));
        if (!ev->name) {
            release_linux_event(ev);
            ev = nullptr;
            goto out;
        }
        snprintf(ev->name, len, core ? "core%s.%s" : "%s.%s", subsystem, ename);
        for (char *c = ev->name; *c; c++)
            if (*c == '-')
                *c = '_';
    }
out:
    free_line(a, ename);
    free_line(a, idline);
    free_line(a, fmt);
    return ev;
}

namespace {

int append_natures(bbuf *b, const zarn_ptr_array *list)
{
    for (uint32_t i = 0; list && i < list->count; i++)
        if (int rc = bbuf_append_str(b, static_cast<const char *>(list->buf[i])))
            return rc;
    return 0;
}

const zarn_ptr_array *field_natures(const zarn_ptr_array *fields, const char *name)
{
    for (uint32_t i = 0; fields && i < fields->count; i++) {
        auto *fa = static_cast<const linux_field_annotation *>(fields->buf[i]);
        if (strcmp(fa->name, name) == 0)
            return fa->natures.count ? &fa->natures : nullptr;
    }
    return nullptr;
}

} // namespace

int trace_event_valuetype(const linux_event *event, char **out, const zarn_ptr_array *natures,
                          const zarn_ptr_array *fields)
{
    static const char letters[] = "cChHiIlLqQs";
    bbuf b;
    bbuf_init(&b, zarn_stdlib_allocator);
    int rc = bbuf_printf(&b, "S[%s", event->name);
    uint32_t gaps = 0;
    if (rc == 0 && event->nfields)
        rc = bbuf_append_str(&b, ",");
    for (uint32_t i = 0; rc == 0 && i < event->nfields; i++) {
        const linux_event_field *f = &event->fields[i];
        if (i) {
            const linux_event_field *p = &event->fields[i - 1];
            uint32_t d = f->offset - (p->offset + p->size);
            for (uint32_t bit = 0; rc == 0 && d >> bit; bit++) {
                if (!((d >> bit) & 1))
                    continue;
                uint32_t bytes = 1u << bit;
                if (bytes >= 16) {
                    lt_report(LT_PLAIN, "Gap too large: %u\n", bytes);
                    rc = 1;
                    break;
                }
                const char kl = "chiq"[bit];
                // Past 'Z' a gap takes its decimal number, so every name
                // stays an identifier.
                if (gaps < 10)
                    rc = bbuf_printf(&b, "v[gap%c,%c]", '0' + gaps, kl);
                else if (gaps < 36)
                    rc = bbuf_printf(&b, "v[gap%c,%c]", 'A' + (gaps - 10), kl);
                else
                    rc = bbuf_printf(&b, "v[gap%u,%c]", gaps, kl);
                gaps++;
            }
            if (rc)
                break;
        }
        if (f->kind > ZARN_KIND_STRING) {
            lt_report(LT_PLAIN, "Unknown type %u\n", f->kind);
            rc = 1;
            break;
        }
        if (f->count)
            rc = bbuf_printf(&b, "v[%s,a[%c,%u]", f->name, letters[f->kind], f->count);
        else
            rc = bbuf_printf(&b, "v[%s,%c", f->name, letters[f->kind]);
        if (const zarn_ptr_array *fn = rc ? nullptr : field_natures(fields, f->name)) {
            rc = bbuf_append_str(&b, ",");
            if (rc == 0)
                rc = append_natures(&b, fn);
        }
        if (rc == 0)
            rc = bbuf_append_str(&b, "]");
    }
    if (rc == 0 && natures && natures->count) {
        rc = bbuf_append_str(&b, ",");
        if (rc == 0)
            rc = append_natures(&b, natures);
    }
    if (rc == 0)
        rc = bbuf_append_str(&b, "]");
    if (rc == 0)
        rc = bbuf_terminate(&b);
    if (rc != 0) {
        bbuf_release(&b);
        return rc == 1 ? 1 : ZARN_ERR_NOMEM;
    }
    *out = b.buf;
    return 0;
}
