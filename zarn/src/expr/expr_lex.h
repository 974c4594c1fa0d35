// Tokenizer of the expression parser: two states, operand expected or
// operator expected.
#ifndef ZARN_EXPR_LEX_H
#define ZARN_EXPR_LEX_H

#include "expr_internal.h"

namespace zarn_expr_detail {

// Token numbers index the precedence table.
enum {
    TOK_INT = 0,
    TOK_STRING = 1,
    TOK_IDENT = 2,
    TOK_ARG = 4,
    TOK_TYPE = 5,
    TOK_CALL_OPEN = 6,
    TOK_INDEX_OPEN = 7,
    TOK_DOT = 8,
    TOK_LIST_OPEN = 9,
    TOK_EMPTY_LIST = 10,
    TOK_NEG = 11,
    TOK_PLUS = 12,
    TOK_NOT = 13,
    TOK_COMPL = 14,
    TOK_GROUP_OPEN = 15,
    TOK_CAST = 16,
    TOK_MUL = 17,
    TOK_DIV = 18,
    TOK_ADD = 19,
    TOK_SUB = 20,
    TOK_LT = 23,
    TOK_LE = 24,
    TOK_GT = 25,
    TOK_GE = 26,
    TOK_EQ = 27,
    TOK_NE = 28,
    TOK_BAND = 29,
    TOK_BXOR = 30,
    TOK_BOR = 31,
    TOK_LAND = 32,
    TOK_LOR = 33,
    TOK_QUEST = 34,
    TOK_COLON = 35,
    TOK_COMMA = 36,
    TOK_RPAREN = 37,
    TOK_RBRACKET = 38,
    TOK_END = 40,
    TOK_BOTTOM = 41,
    TOK_COUNT = 42
};

struct token {
    int tok;
    zarn_expr *node; // operands only
    const char *start;
    const char *end; // first character after the token
};

inline bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// Reads a token at p (blanks already skipped).  In the operand state an
// operand token carries its new node.  Returns a status.
int lex_operand(zarn_value_context *ctx, const char *p, token *t);
void lex_operator(const char *p, token *t);

} // namespace zarn_expr_detail

#endif
