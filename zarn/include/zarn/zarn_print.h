/* The value printer and the line tokenizer. */
#ifndef ZARN_PRINT_H
#define ZARN_PRINT_H

#include <stdint.h>
#include <stdio.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_value_print_options {
    int32_t show_private;
    int32_t show_labels;
    int32_t radix;
    int32_t width;
    int32_t show_type;
} zarn_value_print_options;

/* Prints the value at data laid out by type.  ident supplies the natures and
 * the label (NULL: the type's own identifier); options NULL behaves as
 * {0, 0, 0, -1, 0}.  Only reads the namespace: natures that are not declared
 * in it are taken as absent. */
void zarn_value_print(FILE *stream, zarn_ident *ident, zarn_type *type, const void *data,
                      const zarn_value_print_options *options);

typedef struct zarn_tokenizer {
    uint32_t count;
    char **words;
    uint32_t words_cap;
    char *word_start;
    char *cur;
    uint32_t in_quote;
    uint32_t in_comment;
    char *buf_end;
    char *buf;
} zarn_tokenizer;

/* Results of zarn_tokenize (the tokenizer's own codes). */
enum {
    ZARN_TOKENIZE_OK = 0,
    ZARN_TOKENIZE_NOMEM = 1,
    ZARN_TOKENIZE_OPEN_QUOTE = 2,
    ZARN_TOKENIZE_BAD_ESCAPE = 3
};

int zarn_tokenizer_init(zarn_tokenizer *tokenizer);
void zarn_tokenizer_reset(zarn_tokenizer *tokenizer);
int zarn_tokenize(zarn_tokenizer *tokenizer, const char *line, zarn_allocator *allocator);
void zarn_tokenizer_release(zarn_tokenizer *tokenizer, zarn_allocator *allocator);

#ifdef __cplusplus
}
#endif

#endif
