// Records and helpers shared by the script reader, statements, linking,
// instantiation and the TCF-shell writer.
#ifndef ZARN_SCRIPT_INTERNAL_H
#define ZARN_SCRIPT_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <zarn/zarn_array.h>
#include <zarn/zarn_script.h>

#define ZS_MAX_WORDS 128
#define ZS_MAX_ENABLE 32
#define ZS_MAX_DEPTH 32
#define ZS_PATH_MAX 4096

struct zs_word {
    char *text;
    int line;
    const char *file;
};

// A growable array of T from the parse allocator.
template <typename T>
struct zs_vec {
    T *data;
    uint32_t n;
    uint32_t cap;

    bool push(zarn_allocator *a, const T &v)
    {
        if (n == cap) {
            uint32_t nc = cap ? cap * 2 : 4;
            void *p = a->realloc(a, data, sizeof(T) * nc);
            if (!p)
                return false;
            data = static_cast<T *>(p);
            cap = nc;
        }
        data[n++] = v;
        return true;
    }
    void release(zarn_allocator *a)
    {
        a->free(a, data);
        data = nullptr;
        n = cap = 0;
    }
};

struct zs_create;

struct zs_enable {
    int kind; // 1: types of one event; 2: "for" creates
    uint32_t count;
    zs_word words[ZS_MAX_ENABLE];
};

struct zs_connect {
    zs_word source;
    zs_word sink;
    zs_create *source_create;
    zs_create *sink_create;
};

struct zs_action {
    zs_word trigger;
    zs_word filter; // text NULL when absent
    char *cell;     // "" for "-"
    zs_word operation;
    zs_word arguments; // text NULL when absent
};

struct zs_edge {
    zs_create *source;
    zs_create *sink;
};

struct zs_create {
    int mark;
    zs_word spec_word;
    zs_word name;
    zs_vec<zs_enable *> enables;
    zarn_ep_spec *spec;
    zarn_ep_inst *instance;
    zs_vec<zs_edge *> in_edges;
    zs_vec<zs_edge *> out_edges;
    zarn_type *workarea_type;
    bool parsed;
    zs_vec<zarn_ep_setting> settings;
    zs_vec<uint32_t> setting_kinds;
    zs_vec<zs_action *> actions;
    zs_vec<zs_word> tables;
};

struct zs_source;

struct zarn_script_ctx {
    zs_vec<zs_create *> creates;
    zs_vec<zs_connect *> connects;
    zs_vec<zs_source *> sources;
    zarn_allocator *allocator;
    int errors;
    zarn_instrument *instrument;
    zs_create *current_create;
    zarn_script_report_fn report;
    void *user_data;
    char message[512];
    zs_source *source;
    zs_vec<zs_create *> ordered;
    zs_vec<zs_word> typedefs;
    int depth;
    // The named creates in statement order, with a hash index over them
    // (positions + 1), so that names are found in O(1).
    zs_vec<zs_create *> named;
    uint32_t *name_slots;
    uint32_t name_capacity;
    // Test hook: sees every statement about to be dispatched.
    void (*on_statement)(void *arg, int n, const zs_word *words);
    void *on_statement_arg;
};

// Reader.
void zs_error(zarn_script_ctx *ctx, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// At the current source's name and line.
void zs_error_here(zarn_script_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zs_nomem(zarn_script_ctx *ctx);
const char *zs_source_name(zs_source *s);
// The device and inode of a file source; false for a text source.
bool zs_source_file_id(zs_source *s, uint64_t *dev, uint64_t *ino);
// The name of the first source read (the script itself), or "".
const char *zs_main_name(zarn_script_ctx *ctx);
int zs_read_file(zarn_script_ctx *ctx, FILE *stream, const char *path, int argc, char **argv);
int zs_read_text(zarn_script_ctx *ctx, const char *text, int argc, char **argv);
void zs_default_report(zarn_script_ctx *ctx, void *user_data, const char *file, int line,
                       const char *format, va_list ap) __attribute__((format(printf, 5, 0)));
char *zs_strdup(zarn_script_ctx *ctx, const char *s);
// Copies a word's text; false (reported) on no memory.
bool zs_copy_word(zarn_script_ctx *ctx, const zs_word &w, zs_word *out);

// Statements: handlers take the words after the keyword.
typedef int (*zs_handler)(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_stmt_create(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_stmt_set(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_stmt_enable(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_stmt_connect(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_stmt_typedef(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_stmt_table(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_stmt_action(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_stmt_source(zarn_script_ctx *ctx, int n, zs_word *w);
int zs_parse_spec_types(zarn_script_ctx *ctx, zs_create *c);
// The kind of a workarea attribute's own type (typedefs not looked through).
uint32_t zs_attr_kind(zarn_attr *attr);

// The first create of that name, or NULL.
zs_create *zs_find_create(zarn_script_ctx *ctx, const char *name);
// Indexes a create by its (just set) name; false (reported) on no memory.
bool zs_index_create(zarn_script_ctx *ctx, zs_create *c);

// The table and action calls when c creates the processor that handed
// them over, else NULL.
struct zarn_script_table_calls;
const zarn_script_table_calls *zs_table_calls(const zs_create *c);

// Linking, instantiation, freeing.
int zs_link(zarn_script_ctx *ctx);
int zs_instantiate(zarn_script_ctx *ctx);
void zs_free_parse(zarn_script_ctx *ctx);
// A stream writer whose file is one the run reads (an instance's input,
// the script or a file it sources) is refused: 1 (reported), else 0.
int zs_check_file_clash(zarn_script_ctx *ctx);

// TCF-shell writer: 0 not asked, 1 written, -1 could not open (reported).
int zs_write_tcfsh(zarn_script_ctx *ctx);

#endif
