// Operator-precedence parser of the expression language, with two fixed
// stacks, literal folding and the list parser.
#include "expr_lex.h"

using namespace zarn_expr_detail;

namespace {

// Builds an expression tree by operator precedence: operands wait on one stack and operators on
// another, and an arriving operator first reduces the stacked ones that bind tightly enough.
// parse_one alternates between the lexer's two states, handle_operator chooses between reducing
// and pushing, and reduce turns stacked operands into a node. Operands on the stack belong to the
// parser and are freed on failure. On success one tree remains and the cursor rests on the token
// that ended it, which lets zarn_expr_list_parse go on after a comma.
constexpr int kMaxOperands = 40;
// The marker takes one slot and leaves 19: nineteen nested parentheses fit, a twentieth reports
// overflow.
constexpr int kMaxOperators = 20; // including the bottom marker
// Left-grown chains (a + b + c ...) need no stack room while parsing but
// make deep trees, and resolution and evaluation recurse over the depth.
constexpr int kMaxDepth = 1000;

// A stacked operator is reduced when the new token's in is at least the stacked one's on. Equal
// values group to the left, so a - b - c is (a - b) - c. An arriving ? has 14, below the 15 of a
// stacked colon, so a ? b : c ? d : e nests to the right.
struct prec {
    unsigned char in, on;
};

// Incoming and on-stack values by token number; lower binds tighter.
const prec kPrec[TOK_COUNT] = {
    {0, 0},   {0, 0},   {0, 0},   {0, 0},   {0, 0},   {0, 0},   // 0-5 operands
    {1, 18},  {1, 18},  {1, 1},   {1, 18},  {1, 1},             // 6-10
    {2, 3},   {2, 3},   {2, 3},   {2, 3},   {2, 18},  {2, 3},   // 11-16
    {4, 4},   {4, 4},   {5, 5},   {5, 5},   {6, 6},   {6, 6},   // 17-22
    {7, 7},   {7, 7},   {7, 7},   {7, 7},   {8, 8},   {8, 8},   // 23-28
    {9, 9},   {10, 10}, {11, 11}, {12, 12}, {13, 13},           // 29-33
    {14, 16}, {15, 15}, {17, 17}, {18, 18}, {18, 18}, {18, 18}, // 34-39
    {18, 18}, {19, 19},                                         // 40-41
};

// opnd and depth run in parallel, as do ops and opbase. Trees below nopnd are owned here, so a
// tree must leave the stack once another node holds it, or cleanup would free it twice.
struct parser {
    zarn_value_context *ctx;
    zarn_allocator *al;
    zarn_expr *opnd[kMaxOperands];
    int depth[kMaxOperands];
    int nopnd;
    int ops[kMaxOperators];
    int opbase[kMaxOperators]; // operand count when the operator was pushed
    int nops;
};

void parser_cleanup(parser *ps)
{
    for (int i = 0; i < ps->nopnd; i++)
        zarn_expr_free(ps->al, ps->opnd[i]);
    ps->nopnd = 0;
}

bool is_prefix(int tok) { return tok >= TOK_NEG && tok <= TOK_COMPL; }

int max2(int a, int b) { return a > b ? a : b; }

// Records the depth of the operand now on top; too deep is an overflow.
int set_depth(parser *ps, int d)
{
    ps->depth[ps->nopnd - 1] = d;
    return d > kMaxDepth ? ZARN_ERR_STACK_OVERFLOW : 0;
}

// A comma chain ((x, y), z) becomes the element chain x, y, z; the comma
// nodes are freed.  On memory failure the whole operand is freed.
zarn_expr *to_elements(zarn_allocator *al, zarn_expr *e, int *st)
{
    zarn_expr *first = nullptr;
    while (e) {
        // Both children are read before the comma node is freed. The right side is taken first and
        // linked at the front, which restores text order: z, then y before z, then x.
        zarn_expr *item = e, *rest = nullptr;
        if (e->op == ZARN_EXPR_COMMA) {
            item = B(e);
            rest = A(e);
            node_free(al, e);
        }
        zarn_expr *el = node_new(al, ZARN_EXPR_ELEMENT);
        if (!el) {
            zarn_expr_free(al, item);
            zarn_expr_free(al, rest);
            chain_free(al, first);
            *st = ZARN_ERR_NOMEM;
            return nullptr;
        }
        set_a(el, item);
        set_b(el, first);
        first = el;
        e = rest;
    }
    return first;
}

// Reduces the operator on top of the stack, met by token `by`.  For
// bracket openers the closer is consumed; *consumed reports it.
int reduce(parser *ps, int by, bool *consumed)
{
    int op = ps->ops[ps->nops - 1];
    int base = ps->opbase[ps->nops - 1];
    // Operands that belong to this operator: those pushed after it, plus
    // the left operand of infix operators and brackets.
    int have = ps->nopnd - base;
    zarn_allocator *al = ps->al;

    if (op == TOK_GROUP_OPEN || op == TOK_CALL_OPEN || op == TOK_INDEX_OPEN || op == TOK_LIST_OPEN) {
        int closer = (op == TOK_GROUP_OPEN || op == TOK_CALL_OPEN) ? TOK_RPAREN : TOK_RBRACKET;
        // For calls and indexes the callee or indexed operand is already counted in base, so have
        // covers the bracket content alone. It must be 1, since commas have been reduced to a
        // single tree by now. "f(a]" fails here on the closer.
        if (by != closer || have != 1)
            return ZARN_ERR_SYNTAX;
        ps->nops--;
        *consumed = true;
        zarn_expr *top = ps->opnd[ps->nopnd - 1];
        if (op == TOK_GROUP_OPEN) {
            if (top->op == ZARN_EXPR_COMMA)
                return ZARN_ERR_SYNTAX;
            if (top->op == ZARN_EXPR_TYPE)
                return 1; // the group was a cast: caller pushes the cast operator
            return 0;
        }
        int st = 0;
        // The content leaves the stack before conversion because to_elements consumes it even on
        // failure, and cleanup must not free it again.
        ps->nopnd--;
        zarn_expr *chain = to_elements(al, top, &st);
        if (st)
            return st;
        if (op == TOK_LIST_OPEN) {
            zarn_expr *l = node_new(al, ZARN_EXPR_LIST);
            if (!l) {
                chain_free(al, chain);
                return ZARN_ERR_NOMEM;
            }
            set_a(l, chain);
            int d = ps->depth[ps->nopnd];
            ps->opnd[ps->nopnd++] = l;
            return set_depth(ps, d + 1);
        }
        if (base < 1) {
            chain_free(al, chain);
            return ZARN_ERR_SYNTAX;
        }
        zarn_expr *n = node_new(al, op == TOK_CALL_OPEN ? ZARN_EXPR_CALL : ZARN_EXPR_INDEX);
        if (!n) {
            chain_free(al, chain);
            return ZARN_ERR_NOMEM;
        }
        set_a(n, ps->opnd[ps->nopnd - 1]);
        set_b(n, chain);
        ps->opnd[ps->nopnd - 1] = n;
        // nopnd now indexes the popped argument slot, whose depth is still there. f(a) gets 1 +
        // max(1, 1) = 2.
        return set_depth(ps, 1 + max2(ps->depth[ps->nopnd - 1], ps->depth[ps->nopnd]));
    }

    if (op == TOK_BOTTOM || op == TOK_QUEST)
        return ZARN_ERR_SYNTAX;

    if (is_prefix(op)) {
        if (have != 1)
            return ZARN_ERR_SYNTAX;
        ps->nops--;
        zarn_expr *x = ps->opnd[ps->nopnd - 1];
        // Unary plus leaves its operand as it is and makes no node.
        if (op == TOK_PLUS)
            return 0;
        if (is_int_lit(x)) {
            uint64_t v = zarn_expr_lit_value(x);
            if (op == TOK_NEG) {
                // Literals are folded in place with unsigned wraparound: -5 stores 2^64 - 5 and
                // becomes a signed literal, while ! and ~ give unsigned ones. !7 becomes 0 and !0
                // becomes 1.
                zarn_expr_lit_set(x, 0 - v);
                x->op = ZARN_EXPR_SLIT;
            } else if (op == TOK_NOT) {
                zarn_expr_lit_set(x, v == 0 ? 1 : 0);
                x->op = ZARN_EXPR_ULIT;
            } else {
                zarn_expr_lit_set(x, ~v);
                x->op = ZARN_EXPR_ULIT;
            }
            return 0;
        }
        uint32_t nop = op == TOK_NEG ? ZARN_EXPR_NEG : op == TOK_NOT ? ZARN_EXPR_NOT : ZARN_EXPR_COMPL;
        zarn_expr *n = node_new(al, nop);
        if (!n)
            return ZARN_ERR_NOMEM;
        set_a(n, x);
        ps->opnd[ps->nopnd - 1] = n;
        return set_depth(ps, ps->depth[ps->nopnd - 1] + 1);
    }

    if (op == TOK_CAST) {
        // The type literal sits just below the operator's own operand.
        if (have != 1 || base < 1)
            return ZARN_ERR_SYNTAX;
        ps->nops--;
        zarn_expr *n = node_new(al, ZARN_EXPR_CAST);
        if (!n)
            return ZARN_ERR_NOMEM;
        // The value goes in a and the type node in b, the reverse of their order on the stack.
        set_a(n, ps->opnd[ps->nopnd - 1]);
        set_b(n, ps->opnd[ps->nopnd - 2]);
        int d = 1 + max2(ps->depth[ps->nopnd - 1], ps->depth[ps->nopnd - 2]);
        ps->nopnd -= 2;
        ps->opnd[ps->nopnd++] = n;
        return set_depth(ps, d);
    }

    if (op == TOK_COLON) {
        // Needs "?" right below, its condition, and two branches.
        if (ps->nops < 3 || ps->ops[ps->nops - 2] != TOK_QUEST || have != 1)
            return ZARN_ERR_SYNTAX;
        // The count taken at ? includes the condition, and the first branch adds one by the time
        // of the colon. In c ? x : y, qbase is 1, base is 2 and nopnd is 3.
        int qbase = ps->opbase[ps->nops - 2];
        if (base - qbase != 1 || qbase < 1)
            return ZARN_ERR_SYNTAX;
        zarn_expr *br = node_new(al, ZARN_EXPR_BRANCHES);
        zarn_expr *c = node_new(al, ZARN_EXPR_COND);
        if (!br || !c) {
            node_free(al, br);
            node_free(al, c);
            return ZARN_ERR_NOMEM;
        }
        set_a(br, ps->opnd[ps->nopnd - 2]);
        set_b(br, ps->opnd[ps->nopnd - 1]);
        set_a(c, ps->opnd[ps->nopnd - 3]);
        set_b(c, br);
        // Two levels are added, one for the condition node and one for the branches node under it.
        int d = 2 + max2(ps->depth[ps->nopnd - 3], max2(ps->depth[ps->nopnd - 2], ps->depth[ps->nopnd - 1]));
        ps->nopnd -= 3;
        ps->opnd[ps->nopnd++] = c;
        ps->nops -= 2;
        return set_depth(ps, d);
    }

    uint32_t nop;
    switch (op) {
    case TOK_MUL: nop = ZARN_EXPR_MUL; break;
    case TOK_DIV: nop = ZARN_EXPR_DIV; break;
    case TOK_ADD: nop = ZARN_EXPR_ADD; break;
    case TOK_SUB: nop = ZARN_EXPR_SUB; break;
    case TOK_LT: nop = ZARN_EXPR_LT; break;
    case TOK_LE: nop = ZARN_EXPR_LE; break;
    case TOK_GT: nop = ZARN_EXPR_GT; break;
    case TOK_GE: nop = ZARN_EXPR_GE; break;
    case TOK_EQ: nop = ZARN_EXPR_EQ; break;
    case TOK_NE: nop = ZARN_EXPR_NE; break;
    case TOK_BAND: nop = ZARN_EXPR_BAND; break;
    case TOK_BXOR: nop = ZARN_EXPR_BXOR; break;
    case TOK_BOR: nop = ZARN_EXPR_BOR; break;
    case TOK_LAND: nop = ZARN_EXPR_LAND; break;
    case TOK_LOR: nop = ZARN_EXPR_LOR; break;
    case TOK_COMMA: nop = ZARN_EXPR_COMMA; break;
    case TOK_DOT: nop = ZARN_EXPR_FIELD; break;
    default: return ZARN_ERR_SYNTAX;
    }
    // have counts the right operand alone; the left one was on the stack when the operator was
    // pushed, so base must be at least 1.
    if (have != 1 || base < 1)
        return ZARN_ERR_SYNTAX;
    ps->nops--;
    zarn_expr *n = node_new(al, nop);
    if (!n)
        return ZARN_ERR_NOMEM;
    set_a(n, ps->opnd[ps->nopnd - 2]);
    set_b(n, ps->opnd[ps->nopnd - 1]);
    // Commas become a flat element chain and add no depth.
    int d = max2(ps->depth[ps->nopnd - 2], ps->depth[ps->nopnd - 1]) + (nop == ZARN_EXPR_COMMA ? 0 : 1);
    ps->nopnd -= 2;
    ps->opnd[ps->nopnd++] = n;
    return set_depth(ps, d);
}

int push_op(parser *ps, int tok)
{
    if (ps->nops >= kMaxOperators)
        return ZARN_ERR_STACK_OVERFLOW;
    ps->ops[ps->nops] = tok;
    // Lets reduce tell operands that came after this operator from those that were there before.
    ps->opbase[ps->nops] = ps->nopnd;
    ps->nops++;
    return 0;
}

// Steps 2-5 for one operator token.  *done is set when the expression is
// complete; *expect_operand tells the state after the token.
int handle_operator(parser *ps, int tok, bool *done, bool *expect_operand)
{
    for (;;) {
        bool consumed = false;
        // Stops at the bottom marker at the latest: its on value is 19, and tokens from the lexer
        // enter with at most 18.
        while (kPrec[tok].in >= kPrec[ps->ops[ps->nops - 1]].on) {
            int st = reduce(ps, tok, &consumed);
            if (st == 1) {
                // A group around a type literal: a cast follows.
                tok = TOK_CAST;
                // The type literal stays on the operand stack. The loop goes on with the cast's
                // own precedence, and the cast is pushed below as a prefix operator would be.
                consumed = false;
                continue;
            }
            if (st)
                return st;
            if (consumed) {
                *expect_operand = false;
                return 0;
            }
        }
        int top = ps->ops[ps->nops - 1];
        if (tok == TOK_COMMA && top != TOK_CALL_OPEN && top != TOK_INDEX_OPEN && top != TOK_LIST_OPEN) {
            // Outside call, index and list brackets a comma acts as the end token. At the bottom
            // marker that completes the expression; inside plain parentheses it meets the open
            // group and gives a syntax error.
            tok = TOK_END;
            continue;
        }
        break;
    }
    int top = ps->ops[ps->nops - 1];
    if (tok == TOK_RPAREN || tok == TOK_RBRACKET || tok == TOK_END) {
        if (top != TOK_BOTTOM)
            return ZARN_ERR_SYNTAX;
        if (ps->nopnd != 1)
            return ZARN_ERR_SYNTAX;
        *done = true;
        return 0;
    }
    int st = push_op(ps, tok);
    if (st)
        return st;
    *expect_operand = true;
    return 0;
}

int parse_one(zarn_value_context *ctx, const char **cursor, zarn_expr **out)
{
    if (!ctx || !ctx->allocator)
        return ZARN_ERR_NOMEM;
    if (!cursor || !*cursor)
        return ZARN_ERR_SYNTAX;
    parser ps;
    ps.ctx = ctx;
    ps.al = ctx->allocator;
    ps.nopnd = 0;
    ps.nops = 1;
    ps.ops[0] = TOK_BOTTOM;
    ps.opbase[0] = 0;

    const char *p = *cursor;
    bool expect_operand = true;
    for (;;) {
        p = skip_blanks(p);
        token t;
        int st;
        if (expect_operand) {
            st = lex_operand(ctx, p, &t);
            if (st) {
                parser_cleanup(&ps);
                *cursor = p;
                return st;
            }
            if (t.node) {
                if (ps.nopnd >= kMaxOperands) {
                    // The node is not on the stack yet, so cleanup would miss it.
                    zarn_expr_free(ps.al, t.node);
                    parser_cleanup(&ps);
                    *cursor = p;
                    return ZARN_ERR_STACK_OVERFLOW;
                }
                ps.depth[ps.nopnd] = 1;
                ps.opnd[ps.nopnd++] = t.node;
                expect_operand = false;
                p = t.end;
                continue;
            }
            if (t.tok == TOK_END) {
                // A missing operand: empty text, "a +", "f(" and the like.
                parser_cleanup(&ps);
                *cursor = p;
                return ZARN_ERR_SYNTAX;
            }
            // Prefix operators and openers in operand position.
            bool done = false;
            st = handle_operator(&ps, t.tok, &done, &expect_operand);
            if (st) {
                parser_cleanup(&ps);
                *cursor = p;
                return st;
            }
            expect_operand = true;
            p = t.end;
            continue;
        }
        lex_operator(p, &t);
        bool done = false;
        st = handle_operator(&ps, t.tok, &done, &expect_operand);
        if (st) {
            parser_cleanup(&ps);
            *cursor = p;
            return st;
        }
        if (done) {
            *out = ps.opnd[0];
            *cursor = p;
            return 0;
        }
        // After a closing bracket the state is still operator expected, which lets f(a)[0]
        // continue; after an infix operator it has switched to operand.
        p = t.end;
    }
}

} // namespace

extern "C" {

int zarn_expr_parse(zarn_value_context *ctx, const char **cursor, zarn_expr **out)
{
    return parse_one(ctx, cursor, out);
}

// Needs at least one expression: empty text and a trailing comma, as in "a,", both fail as a
// missing operand. When an inner parse fails, the list built so far is freed and the cursor stays
// where that parse stopped.
int zarn_expr_list_parse(zarn_value_context *ctx, const char **cursor, zarn_expr **out)
{
    if (!ctx || !ctx->allocator)
        return ZARN_ERR_NOMEM;
    zarn_allocator *al = ctx->allocator;
    zarn_expr *list = zarn_expr_new_list(al);
    if (!list)
        return ZARN_ERR_NOMEM;
    // tail is the slot for the next element, first a of the list and then b of the latest element,
    // so text order is kept without walking the chain.
    zarn_expr **tail = (zarn_expr **)&list->a;
    for (;;) {
        zarn_expr *e = nullptr;
        int st = parse_one(ctx, cursor, &e);
        if (st) {
            zarn_expr_free(al, list);
            return st;
        }
        zarn_expr *el = zarn_expr_new_element(al, e);
        if (!el) {
            zarn_expr_free(al, list);
            return ZARN_ERR_NOMEM;
        }
        *tail = el;
        tail = (zarn_expr **)&el->b;
        // The inner parse has already skipped blanks, so the comma in "a , b" is seen directly.
        if (**cursor != ',')
            break;
        (*cursor)++;
    }
    *out = list;
    return 0;
}

} // extern "C"
