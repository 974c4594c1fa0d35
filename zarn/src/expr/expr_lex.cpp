// Tokens of the expression language: literals, identifiers, arguments,
// type literals and operators.
#include "expr_lex.h"

#include <errno.h>
#include <stdlib.h>

namespace zarn_expr_detail {

namespace {

// Turns the text at a position into one token, read differently depending on whether the parser
// expects an operand or an operator: "-" is negation in the first state and subtraction in the
// second. Operand tokens carry a newly allocated node that passes to the caller, while openers and
// prefix operators carry none. String literals are walked twice, once to measure and once to
// decode. A character that starts no token becomes a zero-length end token, and the parser decides
// whether the text may end there.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Walks a string literal body starting after the opening quote.  With
// out NULL only measures.  Returns the position after the closing quote
// or NULL on a malformed literal.
const char *string_body(const char *p, char *out, size_t *len)
{
    size_t n = 0;
    for (;;) {
        char c = *p;
        if (c == 0)
            return nullptr;
        if (c == '"')
            break;
        if (c == '\\') {
            char e = p[1];
            char v;
            if (e == 'n') {
                v = 10;
                p += 2;
            } else if (e == 'r') {
                v = 13;
                p += 2;
            } else if (e == 'x') {
                int h = hexval(p[2]);
                // The second digit is read only if the first is valid, so text ending in \x is not
                // read past its terminating zero. \x41 gives 4 * 16 + 1 = 65.
                int l = h < 0 ? -1 : hexval(p[3]);
                if (h < 0 || l < 0)
                    return nullptr;
                v = (char)(h * 16 + l);
                p += 4;
            } else {
                // Other escapes are refused, among them \" and \\; a quote inside a literal has to
                // be written \x22.
                return nullptr;
            }
            if (out)
                out[n] = v;
        } else {
            if (out)
                out[n] = c;
            p++;
        }
        // Counts decoded bytes, not source characters: a\x41 is five characters and gives 2.
        n++;
    }
    *len = n;
    return p + 1;
}

int builtin(zarn_value_context *ctx, unsigned kind, zarn_type **t)
{
    *t = nullptr;
    // Without a namespace literals still parse, with a null type and status 0.
    if (!ctx->ns)
        return 0;
    return zarn_builtin_type(ctx->ns, kind, t);
}

// len is the decoded length, so for an escaped string it must come from the measuring pass of
// string_body. The buffer has one extra byte for a terminating zero, but readers need the stored
// length, as \x00 can put a zero inside the text. The node takes over the buffer.
int text_node(zarn_value_context *ctx, uint32_t op, const char *src, size_t len, bool escaped,
              zarn_expr **out)
{
    zarn_allocator *al = ctx->allocator;
    char *buf = (char *)ex_alloc(al, len + 1);
    if (!buf)
        return ZARN_ERR_NOMEM;
    if (escaped) {
        size_t n2;
        string_body(src, buf, &n2);
    } else {
        memcpy(buf, src, len);
    }
    buf[len] = 0;
    zarn_expr *e = node_new(al, op);
    if (!e) {
        ex_free(al, buf);
        return ZARN_ERR_NOMEM;
    }
    e->a = len;
    set_b(e, buf);
    *out = e;
    return 0;
}

} // namespace

int lex_operand(zarn_value_context *ctx, const char *p, token *t)
{
    zarn_allocator *al = ctx->allocator;
    t->start = p;
    t->node = nullptr;
    char c = *p;
    if (is_digit(c)) {
        char *end;
        // strtoull reports overflow through errno and does not clear it on success, so it is reset
        // first. Base 0 accepts 0x1f and reads 010 as 8; from 08 it takes the 0 and leaves the 8,
        // which then ends the expression.
        errno = 0;
        unsigned long long v = strtoull(p, &end, 0);
        if (end == p || errno != 0)
            return ZARN_ERR_SYNTAX;
        zarn_type *q;
        // The type is looked up before the node is made, so a failure here has no node to free.
        int st = builtin(ctx, ZARN_KIND_U64, &q);
        if (st)
            return st;
        zarn_expr *e = node_new(al, ZARN_EXPR_ULIT);
        if (!e)
            return ZARN_ERR_NOMEM;
        zarn_expr_lit_set(e, v);
        e->type = q;
        t->tok = TOK_INT;
        t->node = e;
        t->end = end;
        return 0;
    }
    if (c == '"') {
        size_t len;
        const char *end = string_body(p + 1, nullptr, &len);
        if (!end)
            return ZARN_ERR_SYNTAX;
        zarn_type *s;
        int st = builtin(ctx, ZARN_KIND_STRING, &s);
        if (st)
            return st;
        st = text_node(ctx, ZARN_EXPR_STRING, p + 1, len, true, &t->node);
        if (st)
            return st;
        t->node->type = s;
        t->tok = TOK_STRING;
        t->end = end;
        return 0;
    }
    if (is_alpha(c) || (c == '^' && is_alpha(p[1]))) {
        const char *s = c == '^' ? p + 1 : p;
        const char *e = s;
        while (is_alpha(*e) || is_digit(*e))
            e++;
        // A leading caret is skipped and not stored: ^abc and abc give the same text.
        int st = text_node(ctx, ZARN_EXPR_IDENT, s, (size_t)(e - s), false, &t->node);
        if (st)
            return st;
        t->tok = TOK_IDENT;
        t->end = e;
        return 0;
    }
    if (c == '$') {
        char *end;
        errno = 0;
        unsigned long long v = strtoull(p + 1, &end, 0);
        // $0 is refused because the stored index is v - 1, which would wrap. $1 is stored as 0.
        if (end == p + 1 || errno != 0 || v < 1 || v > 0xffffffffull)
            return ZARN_ERR_SYNTAX;
        zarn_expr *e = node_new(al, ZARN_EXPR_ARG);
        if (!e)
            return ZARN_ERR_NOMEM;
        e->a = (uintptr_t)(v - 1);
        t->tok = TOK_ARG;
        t->node = e;
        t->end = end;
        return 0;
    }
    if (c == '{') {
        if (!ctx->ns)
            return ZARN_ERR_SYNTAX;
        const char *q = p + 1;
        zarn_ident *id = nullptr;
        int st = zarn_type_ref_parse(ctx->ns, &q, &id);
        if (st)
            return st;
        if (*q != '}' || !id)
            return ZARN_ERR_SYNTAX;
        zarn_expr *e = node_new(al, ZARN_EXPR_TYPE);
        if (!e)
            return ZARN_ERR_NOMEM;
        set_a(e, id);
        t->tok = TOK_TYPE;
        t->node = e;
        t->end = q + 1;
        return 0;
    }
    if (c == '[') {
        const char *q = skip_blanks(p + 1);
        // An empty list needs this look ahead: after an ordinary opener the parser expects an
        // operand, and a lone ] there is a syntax error.
        if (*q == ']') {
            zarn_expr *e = node_new(al, ZARN_EXPR_LIST);
            if (!e)
                return ZARN_ERR_NOMEM;
            t->tok = TOK_EMPTY_LIST;
            t->node = e;
            t->end = q + 1;
            return 0;
        }
        t->tok = TOK_LIST_OPEN;
        t->end = p + 1;
        return 0;
    }
    t->end = p + 1;
    switch (c) {
    case '(':
        t->tok = TOK_GROUP_OPEN;
        break;
    case '-':
        t->tok = TOK_NEG;
        break;
    case '+':
        t->tok = TOK_PLUS;
        break;
    case '!':
        t->tok = TOK_NOT;
        break;
    case '~':
        t->tok = TOK_COMPL;
        break;
    default:
        // The end token has zero length, so the cursor stays on the character that did not fit.
        t->tok = TOK_END;
        t->end = p;
        break;
    }
    return 0;
}

void lex_operator(const char *p, token *t)
{
    t->start = p;
    t->node = nullptr;
    t->end = p + 1;
    char c = p[0], d = c ? p[1] : 0;
    switch (c) {
    case '(': t->tok = TOK_CALL_OPEN; return;
    case '[': t->tok = TOK_INDEX_OPEN; return;
    case '.': t->tok = TOK_DOT; return;
    case '*': t->tok = TOK_MUL; return;
    case '/': t->tok = TOK_DIV; return;
    case '+': t->tok = TOK_ADD; return;
    case '-': t->tok = TOK_SUB; return;
    case '?': t->tok = TOK_QUEST; return;
    case ':': t->tok = TOK_COLON; return;
    case ',': t->tok = TOK_COMMA; return;
    case ')': t->tok = TOK_RPAREN; return;
    case ']': t->tok = TOK_RBRACKET; return;
    case '<':
        t->tok = d == '=' ? TOK_LE : TOK_LT;
        t->end = p + (d == '=' ? 2 : 1);
        return;
    case '>':
        t->tok = d == '=' ? TOK_GE : TOK_GT;
        t->end = p + (d == '=' ? 2 : 1);
        return;
    // A lone = drops out to the end token, so in "a = b" the expression is a and the cursor stays
    // on the =.
    case '=':
        if (d == '=') {
            t->tok = TOK_EQ;
            t->end = p + 2;
            return;
        }
        break;
    case '!':
        if (d == '=') {
            t->tok = TOK_NE;
            t->end = p + 2;
            return;
        }
        break;
    case '&':
        t->tok = d == '&' ? TOK_LAND : TOK_BAND;
        t->end = p + (d == '&' ? 2 : 1);
        return;
    case '|':
        t->tok = d == '|' ? TOK_LOR : TOK_BOR;
        t->end = p + (d == '|' ? 2 : 1);
        return;
    default:
        break;
    }
    t->tok = TOK_END;
    t->end = p;
}

} // namespace zarn_expr_detail
