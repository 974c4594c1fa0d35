// Splits one line into words: double quotes, backslash escapes, "#" comments.
#include <ctype.h>
#include <stddef.h>
#include <string.h>

#include <zarn/zarn_print.h>

namespace {

// Grows the buffer and moves every pointer into it along.
int grow_buffer(zarn_tokenizer *t, zarn_allocator *a)
{
    if (!a)
        return ZARN_TOKENIZE_NOMEM;
    size_t size = (size_t)(t->buf_end - t->buf);
    size_t want = t->buf ? size * 2 : 32;
    if (want < size)
        return ZARN_TOKENIZE_NOMEM;
    size_t start_off = t->word_start ? (size_t)(t->word_start - t->buf) : 0;
    size_t cur_off = t->cur ? (size_t)(t->cur - t->buf) : 0;
    // Offsets, not pointer arithmetic on a freed block.
    for (uint32_t i = 0; i < t->count; i++)
        t->words[i] = (char *)(uintptr_t)(t->words[i] - t->buf);
    char *nb = (char *)a->realloc(a, t->buf, want);
    char *base = nb ? nb : t->buf;
    for (uint32_t i = 0; i < t->count; i++)
        t->words[i] = base + (uintptr_t)t->words[i];
    if (!nb)
        return ZARN_TOKENIZE_NOMEM;
    t->buf = nb;
    t->buf_end = nb + want;
    t->word_start = nb + start_off;
    t->cur = nb + cur_off;
    return ZARN_TOKENIZE_OK;
}

int end_word(zarn_tokenizer *t, zarn_allocator *a)
{
    *t->cur = 0;
    if (t->cur == t->word_start)
        return ZARN_TOKENIZE_OK;
    uint32_t need = t->count + 2;
    if (need > t->words_cap) {
        if (!a)
            return ZARN_TOKENIZE_NOMEM;
        uint32_t cap = t->words_cap ? need * 2 : need;
        char **nw = (char **)a->realloc(a, t->words, cap * sizeof(char *));
        if (!nw)
            return ZARN_TOKENIZE_NOMEM;
        t->words = nw;
        t->words_cap = cap;
    }
    t->words[t->count++] = t->word_start;
    t->words[t->count] = NULL;
    t->cur++;
    t->word_start = t->cur;
    return ZARN_TOKENIZE_OK;
}

} // namespace

extern "C" int zarn_tokenizer_init(zarn_tokenizer *t)
{
    memset(t, 0, sizeof *t);
    return 0;
}

extern "C" void zarn_tokenizer_reset(zarn_tokenizer *t)
{
    t->count = 0;
    if (t->words)
        t->words[0] = NULL;
    t->word_start = t->buf;
    t->cur = t->buf;
    t->in_quote = 0;
    t->in_comment = 0;
}

extern "C" int zarn_tokenize(zarn_tokenizer *t, const char *line, zarn_allocator *a)
{
    if (!t->cur) {
        t->cur = t->buf;
        t->word_start = t->buf;
    }
    for (const char *p = line;; p++) {
        if (t->cur == t->buf_end) {
            int rc = grow_buffer(t, a);
            if (rc)
                return rc;
        }
        char c = *p;
        if (c == 0) {
            if (t->in_quote)
                return ZARN_TOKENIZE_OPEN_QUOTE;
            return end_word(t, a);
        }
        if (t->in_comment)
            continue;
        if (!t->in_quote && isspace((unsigned char)c)) {
            int rc = end_word(t, a);
            if (rc)
                return rc;
            continue;
        }
        if (!t->in_quote && c == '#') {
            t->in_comment = 1;
            continue;
        }
        if (c == '\\') {
            char n = p[1];
            if (n == '"' || n == '\\')
                *t->cur++ = n;
            else if (n == '\n' || n == '\r')
                *t->cur++ = '\\';
            else
                return ZARN_TOKENIZE_BAD_ESCAPE;
            p++;
            continue;
        }
        if (c == '"') {
            t->in_quote = !t->in_quote;
            continue;
        }
        *t->cur++ = c;
    }
}

extern "C" void zarn_tokenizer_release(zarn_tokenizer *t, zarn_allocator *a)
{
    if (!a)
        return;
    a->free(a, t->words);
    a->free(a, t->buf);
    t->words = NULL;
    t->buf = NULL;
    t->buf_end = NULL;
    t->cur = NULL;
    t->word_start = NULL;
    t->words_cap = 0;
    t->count = 0;
}
