/* The command-file line splitter of text_file_provider. */
#ifndef ZARN_TEXT_CMD_H
#define ZARN_TEXT_CMD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One line of the command file, split up; the pointers point into it. */
enum {
    TEXT_CMD_SKIP = 0,  /* comment or blank */
    TEXT_CMD_TYPE = 1,
    TEXT_CMD_EVENT = 2,
    TEXT_CMD_DELAY = 3,
    TEXT_CMD_ERROR = 4  /* prefix, arg and a line feed are the message */
};

typedef struct text_cmd {
    int kind;
    const char *label; /* type and event */
    size_t label_len;
    const char *rest;  /* the types or values after the label */
    unsigned long delay_ms;
    const char *prefix; /* error */
    const char *arg;
} text_cmd;

/* line: without its line feed. */
void text_cmd_parse(const char *line, text_cmd *out);

#ifdef __cplusplus
}
#endif

#endif
