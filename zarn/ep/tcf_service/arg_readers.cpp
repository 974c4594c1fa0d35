// The argument readers of the configuration service (worker thread).
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_bbuf.h>

#include "arg_readers.h"
#include "service.h"

bbuf config_text_buf = {nullptr, 0, 0, nullptr};

namespace {

void fail(int *status, int code)
{
    if (*status == 0)
        *status = code;
}

bbuf *text_buf()
{
    if (!config_text_buf.allocator)
        bbuf_init(&config_text_buf, zarn_stdlib_allocator);
    config_text_buf.len = 0;
    return &config_text_buf;
}

int peek_nonspace(InputStream *inp)
{
    for (;;) {
        int ch = peek_stream(inp);
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r')
            return ch;
        read_stream(inp);
    }
}

// The rest of a literal whose first character was peeked.
bool read_literal(InputStream *inp, const char *word)
{
    for (const char *p = word; *p; p++)
        if (read_stream(inp) != (unsigned char)*p)
            return false;
    return true;
}

// Reads a JSON string after its opening quote, appending the decoded bytes
// through put; false on a bad escape or the end of the stream.
template <typename Put>
bool read_chars(InputStream *inp, int *status, Put put)
{
    for (;;) {
        int ch = read_stream(inp);
        if (ch < 0) {
            fail(status, ERR_JSON_SYNTAX);
            return false;
        }
        if (ch == '"')
            return true;
        if (ch != '\\') {
            if (!put((char)ch))
                return false;
            continue;
        }
        char bytes[4];
        int n = arg_read_escape(inp, bytes, status);
        if (n == 0)
            return false;
        for (int i = 0; i < n; i++)
            if (!put(bytes[i]))
                return false;
    }
}

void report(const char *fn, unsigned line, const char *reason)
{
    printf("%s: %s (%s: %u)\n", errno_to_str(ERR_JSON_SYNTAX), reason, fn, line);
}

double read_double(InputStream *inp, int *status)
{
    Trap trap;
    volatile double d = 0;
    if (set_trap(&trap)) {
        d = json_read_double(inp);
        clear_trap(&trap);
    } else {
        fail(status, ERR_JSON_SYNTAX);
    }
    return d;
}

uint64_t read_integer(InputStream *inp, unsigned kind, int *status)
{
    bool wide = kind == ZARN_KIND_S64 || kind == ZARN_KIND_U64;
    bool is_signed = kind % 2 == 0;
    peek_nonspace(inp);
    bool neg = false;
    if (peek_stream(inp) == '-') {
        read_stream(inp);
        neg = true;
    }
    uint64_t v = 0;
    int digits = 0;
    for (int ch = peek_stream(inp); ch >= '0' && ch <= '9'; ch = peek_stream(inp)) {
        read_stream(inp);
        v = v * 10 + (uint64_t)(ch - '0');
        if (!wide)
            v = (uint32_t)v;
        digits++;
    }
    if (digits == 0) {
        fail(status, ERR_JSON_SYNTAX);
        return 0;
    }
    if (neg)
        v = wide ? (uint64_t)0 - v : (uint32_t)(0u - (uint32_t)v);
    if (!wide)
        v = is_signed ? (uint64_t)(int64_t)(int32_t)(uint32_t)v : (uint64_t)(uint32_t)v;
    return v;
}

struct dynarray_ctx {
    zarn_type *array_type;
    zarn_type *element_type;
    zarn_dynarray array;
};

zarn_type *element_type(zarn_type *dyntype)
{
    return dyntype->base ? dyntype->base->type : nullptr;
}

}  // namespace

zarn_type *config_attr_type(const zarn_attr *attr)
{
    zarn_ident *ti = attr && attr->ident ? attr->ident->children : nullptr;
    return ti ? ti->type : nullptr;
}

int arg_read_hex_digit(InputStream *inp, int *status)
{
    int ch = read_stream(inp);
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    fail(status, ERR_JSON_SYNTAX);
    return 0;
}

namespace {

// Four hexadecimal digits; false (status set) on a bad one.
bool read_hex4(InputStream *inp, unsigned *v, int *status)
{
    int st = 0;
    *v = 0;
    for (int i = 0; i < 4; i++)
        *v = *v * 16 + (unsigned)arg_read_hex_digit(inp, &st);
    if (st)
        fail(status, st);
    return st == 0;
}

// The code point of a \u escape: an escaped surrogate pair is one code
// point; a lone surrogate has no UTF-8 form and is a format error.
bool read_code_point(InputStream *inp, unsigned *cp, int *status)
{
    if (!read_hex4(inp, cp, status))
        return false;
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
        fail(status, ERR_JSON_SYNTAX);
        return false;
    }
    if (*cp < 0xD800 || *cp > 0xDBFF)
        return true;
    unsigned lo;
    if (read_stream(inp) != '\\' || read_stream(inp) != 'u') {
        fail(status, ERR_JSON_SYNTAX);
        return false;
    }
    if (!read_hex4(inp, &lo, status))
        return false;
    if (lo < 0xDC00 || lo > 0xDFFF) {
        fail(status, ERR_JSON_SYNTAX);
        return false;
    }
    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (lo - 0xDC00);
    return true;
}

}  // namespace

int arg_read_escape(InputStream *inp, char out[4], int *status)
{
    int ch = read_stream(inp);
    switch (ch) {
    case '"': case '/': case '\\': out[0] = (char)ch; return 1;
    case 'b': out[0] = '\b'; return 1;
    case 'f': out[0] = '\f'; return 1;
    case 'n': out[0] = '\n'; return 1;
    case 'r': out[0] = '\r'; return 1;
    case 't': out[0] = '\t'; return 1;
    case 'u': {
        unsigned cp;
        if (!read_code_point(inp, &cp, status))
            return 0;
        if (cp < 0x80) {
            out[0] = (char)cp;
            return 1;
        }
        if (cp < 0x800) {
            out[0] = (char)(0xC0 | (cp >> 6));
            out[1] = (char)(0x80 | (cp & 0x3F));
            return 2;
        }
        if (cp < 0x10000) {
            out[0] = (char)(0xE0 | (cp >> 12));
            out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
            out[2] = (char)(0x80 | (cp & 0x3F));
            return 3;
        }
        out[0] = (char)(0xF0 | (cp >> 18));
        out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[3] = (char)(0x80 | (cp & 0x3F));
        return 4;
    }
    default:
        fail(status, ERR_JSON_SYNTAX);
        return 0;
    }
}

void arg_read_fixed_string(InputStream *inp, char *buf, size_t size, int *status)
{
    size_t len = 0;
    buf[0] = 0;
    int ch = peek_nonspace(inp);
    if (ch == 'n') {
        if (!read_literal(inp, "null"))
            fail(status, ERR_JSON_SYNTAX);
        return;
    }
    if (ch != '"') {
        fail(status, ERR_JSON_SYNTAX);
        return;
    }
    read_stream(inp);
    bool split = false, cut = false;
    read_chars(inp, status, [&](char c) {
        if (len + 1 < size)
            buf[len++] = c;
        else if (!cut) {
            cut = true;
            split = ((unsigned char)c & 0xC0) == 0x80;
        }
        return true;
    });
    // A character the cut went through goes whole: the text stays UTF-8
    // for the peers it is sent back to.
    if (split) {
        while (len > 0 && ((unsigned char)buf[len - 1] & 0xC0) == 0x80)
            len--;
        if (len > 0 && (unsigned char)buf[len - 1] >= 0xC0)
            len--;
    }
    buf[len] = 0;
}

char *arg_read_alloc_string(InputStream *inp, int *status)
{
    int ch = peek_nonspace(inp);
    if (ch == 'n') {
        if (!read_literal(inp, "null"))
            fail(status, ERR_JSON_SYNTAX);
        return nullptr;
    }
    if (ch != '"') {
        fail(status, ERR_JSON_SYNTAX);
        return nullptr;
    }
    read_stream(inp);
    bbuf *b = text_buf();
    bool ok = read_chars(inp, status, [&](char c) {
        if (bbuf_append_char(b, c) != 0) {
            fail(status, ERR_JSON_SYNTAX);
            return false;
        }
        return true;
    });
    if (!ok || bbuf_append_char(b, 0) != 0) {
        fail(status, ERR_JSON_SYNTAX);
        return nullptr;
    }
    char *s = static_cast<char *>(loc_alloc((size_t)b->len));
    memcpy(s, b->buf, (size_t)b->len);
    return s;
}

int arg_read_array(InputStream *inp, arg_element_reader reader, void *arg, int *status)
{
    int ch = peek_nonspace(inp);
    if (ch == 'n') {
        if (!read_literal(inp, "null"))
            fail(status, ERR_JSON_SYNTAX);
        return 0;
    }
    if (ch != '[') {
        fail(status, ERR_PROTOCOL);
        return 1;
    }
    read_stream(inp);
    if (peek_nonspace(inp) == ']') {
        read_stream(inp);
        return 1;
    }
    for (;;) {
        reader(inp, arg, status);
        if (*status)
            return 1;
        peek_nonspace(inp);
        ch = read_stream(inp);
        if (ch == ']')
            return 1;
        if (ch != ',') {
            fail(status, ERR_JSON_SYNTAX);
            return 1;
        }
    }
}

char **arg_read_string_array(InputStream *inp, int *count, int *status)
{
    *count = 0;
    int ch = peek_nonspace(inp);
    if (ch == 'n') {
        if (!read_literal(inp, "null"))
            fail(status, ERR_JSON_SYNTAX);
        return nullptr;
    }
    if (ch != '[') {
        fail(status, ERR_PROTOCOL);
        return nullptr;
    }
    read_stream(inp);
    bbuf *b = text_buf();
    size_t cap = 256, n = 0;
    auto *lens = static_cast<size_t *>(loc_alloc(cap * sizeof(size_t)));
    bool ok = true;
    if (peek_nonspace(inp) == ']') {
        read_stream(inp);
    } else {
        for (;;) {
            int start = b->len;
            ch = peek_nonspace(inp);
            if (ch == 'n') {
                ok = read_literal(inp, "null");
            } else if (ch == '"') {
                read_stream(inp);
                ok = read_chars(inp, status, [&](char c) { return bbuf_append_char(b, c) == 0; });
            } else {
                ok = false;
            }
            if (!ok || bbuf_append_char(b, 0) != 0) {
                ok = false;
                break;
            }
            if (n == cap) {
                cap *= 2;
                lens = static_cast<size_t *>(loc_realloc(lens, cap * sizeof(size_t)));
            }
            lens[n++] = (size_t)(b->len - start);
            peek_nonspace(inp);
            ch = read_stream(inp);
            if (ch == ']')
                break;
            if (ch != ',') {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        fail(status, ERR_JSON_SYNTAX);
        loc_free(lens);
        return nullptr;
    }
    size_t ptrs = (n + 1) * sizeof(char *);
    auto **block = static_cast<char **>(loc_alloc(ptrs + (size_t)b->len));
    char *text = reinterpret_cast<char *>(block) + ptrs;
    if (b->len)
        memcpy(text, b->buf, (size_t)b->len);
    for (size_t i = 0; i < n; i++) {
        block[i] = text;
        text += lens[i];
    }
    block[n] = nullptr;
    loc_free(lens);
    *count = (int)n;
    return block;
}

void arg_read_separator(InputStream *inp, int *status)
{
    peek_nonspace(inp);
    if (read_stream(inp) != 0)
        fail(status, ERR_JSON_SYNTAX);
}

int arg_read_setting_value(InputStream *inp, zarn_type *type, zarn_slot *slot, int *status)
{
    zarn_type *t = zarn_type_skip_typedefs(type);
    memset(slot, 0, sizeof *slot);
    if (!t)
        return 0;
    switch (t->kind) {
    case ZARN_KIND_C8: case ZARN_KIND_U8: case ZARN_KIND_S16: case ZARN_KIND_U16:
    case ZARN_KIND_S32: case ZARN_KIND_U32: case ZARN_KIND_LONG: case ZARN_KIND_ULONG:
    case ZARN_KIND_S64: case ZARN_KIND_U64:
        zarn_slot_set_u64(slot, read_integer(inp, t->kind, status));
        return 1;
    case ZARN_KIND_STRING:
        zarn_slot_set_ptr(slot, 0, arg_read_alloc_string(inp, status));
        return 1;
    case ZARN_KIND_BOOL: {
        int ch = peek_nonspace(inp);
        if (ch == 't' && read_literal(inp, "true"))
            zarn_slot_set_u64(slot, 1);
        else if (ch == 'f' && read_literal(inp, "false"))
            zarn_slot_set_u64(slot, 0);
        else
            fail(status, ERR_JSON_SYNTAX);
        return 1;
    }
    case ZARN_KIND_FLOAT: case ZARN_KIND_DOUBLE:
        zarn_slot_set_double(slot, read_double(inp, status));
        return 1;
    case ZARN_KIND_DYNARRAY: {
        dynarray_ctx ctx = {t, element_type(t), {0, 0, nullptr}};
        if (!ctx.element_type) {
            fail(status, ERR_JSON_SYNTAX);
            return 1;
        }
        arg_read_array(inp, read_dynarray, &ctx, status);
        slot->w[0] = ctx.array.capacity;
        slot->w[1] = ctx.array.count;
        zarn_slot_set_ptr(slot, 2, ctx.array.elements);
        return 1;
    }
    default:
        return 0;
    }
}

void read_dynarray(InputStream *inp, void *arg, int *status)
{
    auto *ctx = static_cast<dynarray_ctx *>(arg);
    zarn_slot tmp;
    if (!arg_read_setting_value(inp, ctx->element_type, &tmp, status)) {
        fail(status, ERR_JSON_SYNTAX);
        printf("%s: %s (%s: %u)\n", errno_to_str(*status), "unhandled setting type", "read_dynarray", 912u);
        return;
    }
    if (*status == 0) {
        uint32_t n = ctx->array.count;
        int st = zarn_vm_dynarray_set_size(&ctx->array, n + 1, ctx->array_type);
        if (st != 0) {
            fail(status, st);
            printf("%s: %s (%s: %u)\n", errno_to_str(*status), "unable to resize dynamic array",
                   "read_dynarray", 917u);
        } else {
            void *elem;
            st = zarn_vm_dynarray_elem_get(&ctx->array, ctx->array_type, n, &elem);
            if (st == 0)
                st = zarn_value_store_type(ctx->element_type, elem, &tmp,
                                           zarn_type_allocator(ctx->element_type));
            if (st != 0)
                fail(status, st);
        }
    }
    setting_value_release(ctx->element_type, &tmp);
}

void read_settings(InputStream *inp, void *arg, int *status)
{
    auto *v = static_cast<config_settings *>(arg);
    if (peek_nonspace(inp) != '[') {
        fail(status, ERR_JSON_SYNTAX);
        report("read_settings", 1124, "missing open bracket");
        return;
    }
    read_stream(inp);
    char *name = arg_read_alloc_string(inp, status);
    if (*status) {
        loc_free(name);
        return;
    }
    zarn_attr *at = name && v->workarea_type ? zarn_type_attr_by_name(v->workarea_type, name) : nullptr;
    if (at && (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K))
        at = nullptr;
    if (at && v->settings_only && !zarn_find_nature_str(at->ident, "N[zarn.setting]"))
        at = nullptr;
    if (!at) {
        fail(status, ERR_JSON_SYNTAX);
        char reason[320];
        snprintf(reason, sizeof reason, "unrecognized parameter name (%.256s)", name ? name : "(null)");
        report("read_settings", 1140, reason);
        loc_free(name);
        return;
    }
    peek_nonspace(inp);
    if (read_stream(inp) != ',') {
        fail(status, ERR_JSON_SYNTAX);
        report("read_settings", 1143, "missing comma");
        loc_free(name);
        return;
    }
    zarn_type *type = config_attr_type(at);
    zarn_slot slot;
    if (!arg_read_setting_value(inp, type, &slot, status)) {
        fail(status, ERR_JSON_SYNTAX);
        report("read_settings", 1147, "unhandled setting type");
        loc_free(name);
        return;
    }
    if (*status == 0) {
        peek_nonspace(inp);
        if (read_stream(inp) != ']') {
            fail(status, ERR_JSON_SYNTAX);
            report("read_settings", 1151, "missing end bracket");
        }
    }
    if (*status) {
        setting_value_release(type, &slot);
        loc_free(name);
        return;
    }
    if (v->count == v->capacity) {
        v->capacity = v->capacity ? v->capacity * 2 : 8;
        v->entries = static_cast<zarn_ep_setting *>(loc_realloc(v->entries, v->capacity * sizeof(zarn_ep_setting)));
    }
    v->entries[v->count].name = name;
    v->entries[v->count].value = slot;
    v->count++;
}

int spec_types_parse(const char *types, const char *workarea, zarn_namespace *ns, zarn_type **out)
{
    *out = nullptr;
    if (!workarea)
        return 0;
    if (types) {
        const char *cur = types;
        zarn_type *t = nullptr;
        int rc = zarn_type_parse2(ns, &cur, nullptr, &t);
        if (rc != 0)
            return rc;
    }
    const char *cur = workarea;
    int rc = zarn_type_parse2(ns, &cur, nullptr, out);
    if (rc == 0 && !*out)
        rc = ZARN_ERR_LOGIC;
    return rc;
}

void setting_value_release(zarn_type *type, zarn_slot *slot)
{
    zarn_type *t = zarn_type_skip_typedefs(type);
    if (!t)
        return;
    if (t->kind == ZARN_KIND_STRING) {
        loc_free(zarn_slot_get_ptr(slot, 0));
        zarn_slot_set_ptr(slot, 0, nullptr);
    } else if (t->kind == ZARN_KIND_DYNARRAY) {
        zarn_dynarray d = {(uint32_t)slot->w[0], (uint32_t)slot->w[1], zarn_slot_get_ptr(slot, 2)};
        zarn_vm_dynarray_set_size(&d, 0, t);
        memset(slot, 0, sizeof *slot);
    }
}

void settings_release(zarn_type *workarea_type, uint32_t count, zarn_ep_setting *entries)
{
    for (uint32_t i = 0; i < count; i++) {
        zarn_attr *at = workarea_type ? zarn_type_attr_by_name(workarea_type, entries[i].name) : nullptr;
        if (at)
            setting_value_release(config_attr_type(at), &entries[i].value);
        loc_free(entries[i].name);
    }
    loc_free(entries);
}
