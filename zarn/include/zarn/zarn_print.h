/* The value printer and the line tokenizer. */
#ifndef ZARN_PRINT_H
#define ZARN_PRINT_H

#include <stddef.h>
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

/* What zarn_value_print prints for values of one type with one ident and
 * options, compiled once: numbers, booleans, floats, strings and structs
 * of them (labels and natures looked up at creation).  NULL for anything
 * else (zarn_value_print then serves it) or without memory. */
typedef struct zarn_value_printer zarn_value_printer;
zarn_value_printer *zarn_value_printer_create(zarn_ident *ident, zarn_type *type,
                                              const zarn_value_print_options *options,
                                              zarn_allocator *allocator);
void zarn_value_printer_delete(zarn_value_printer *printer);
/* Bytes the value at data prints at most (0 for a NULL printer). */
size_t zarn_value_printer_need(const zarn_value_printer *printer, const void *data);
/* Writes the text of the value at data (NULL prints as NULL) at out, which
 * has room for what it needs; the end of the text. */
char *zarn_value_printer_put(const zarn_value_printer *printer, const void *data, char *out);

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
