// The memory-map state: address spaces, their generations and mappings.
// Everything is allocated from the state's allocator.
#ifndef ZARN_SYMRESOLVE_STATE_H
#define ZARN_SYMRESOLVE_STATE_H

#include <stdint.h>

#include <zarn/zarn_array.h>
#include <zarn/zarn_hashtbl.h>
#include <zarn/zarn_symresolve.h>
#include <zarn/zarn_types.h>

namespace zarn_symresolve {

// Start addresses of the length-0 marker mappings.
enum : uint64_t { MARK_CLEARED = 3, MARK_DELETED = 4 };

// An entry of the object table.  Nothing adds entries; the table exists so
// reset and delete have one shape to free.
struct mm_object {
    char *name;
    zarn_ptr_array symbols;
    zarn_ptr_array lineinfo;
};

struct mm_mapping {
    uint64_t start;
    uint64_t length;       // 0: a marker, the generation's only entry
    uint64_t file_offset;  // of a cleared marker: the parent space id
    char *file_name;       // owned; may be NULL
    mm_object *object;     // not owned
};

struct mm_generation {
    uint64_t number;
    uint64_t parent;  // space id the maps derive from
    uint64_t base;    // the parent's generation they derive from
    bool closed;      // referred to: never changed again
    bool emitted;     // written as delta entries
    zarn_array mappings;  // mm_mapping, sorted by start, no overlaps
};

struct mm_space {
    uint64_t id;          // the hash key points here
    zarn_array gens;      // mm_generation, oldest first
};

// Where the fields of one "zarn.mm_delta_entry" lie in a delta list.
struct delta_layout {
    zarn_type *delta_type;     // "zarn.mm_delta"
    zarn_type *list_type;      // its delta_list, a dynamic array
    uint32_t list_offset;
    uint32_t entry_size;
    uint32_t start_off, len_off, offset_off, name_off;
};

struct placeholder {
    bool made;
    uint64_t address;
    uint64_t index;
};

} // namespace zarn_symresolve

struct symresolve_state {
    zarn_allocator *allocator;
    zarn_type *delta_table_type;
    zarn_type *no_delta_table_type;
    zarn_type *delta_entry_type;   // NULL for a "zarn.mm_no_delta" state
    zarn_symresolve::delta_layout layout;
    zarn_dict *symindex;
    zarn_dict *lineinfoindex;
    zarn_hashtbl *spaces;   // u64 id -> mm_space
    zarn_hashtbl *objects;  // name -> mm_object
    symresolve_errhandler_fn errhandler;
    void *errhandler_arg;
    zarn_symresolve::placeholder unmapped;
    uint64_t next_symbol_index;
};

namespace zarn_symresolve {

inline bool is_marker_gen(const mm_generation *g)
{
    return g->mappings.count && static_cast<const mm_mapping *>(g->mappings.buf)[0].length == 0;
}
inline bool is_marker_gen(const mm_generation *g, uint64_t mark)
{
    return is_marker_gen(g) && static_cast<const mm_mapping *>(g->mappings.buf)[0].start == mark;
}
inline mm_mapping *mappings_of(mm_generation *g) { return static_cast<mm_mapping *>(g->mappings.buf); }
inline mm_generation *gens_of(mm_space *s) { return static_cast<mm_generation *>(s->gens.buf); }
inline mm_generation *newest_gen(mm_space *s) { return s->gens.count ? &gens_of(s)[s->gens.count - 1] : nullptr; }

// S + L beyond 2^64 - 1 cannot be a range.
inline bool range_overflows(uint64_t start, uint64_t length) { return length > UINT64_MAX - start; }

char *copy_name(zarn_allocator *a, const char *name);
void free_mapping(zarn_allocator *a, mm_mapping *m);

// Spaces and generations (address_space.cpp).
mm_space *space_find(symresolve_state *st, uint64_t id);
// 0 or 2; *out the existing or new space.
int space_get(symresolve_state *st, uint64_t id, mm_space **out);
void space_remove(symresolve_state *st, mm_space *s);
void space_free(zarn_allocator *a, mm_space *s);
// Appends a generation numbered after the newest; 0 or 2.
int gen_new(mm_space *s, mm_generation **out);
void gen_free(zarn_allocator *a, mm_generation *g);
// Copies src's mappings (nothing from a marker generation); 0, or 2 with
// dst as it was.
int gen_copy_mappings(zarn_allocator *a, mm_generation *dst, const mm_generation *src);
// Appends a marker as the generation's only entry; 0 or 2.
int gen_add_marker(zarn_allocator *a, mm_generation *g, uint64_t mark, uint64_t file_offset);
// Frees the newest generation.
void gen_pop(zarn_allocator *a, mm_space *s);
void drop_open_gens(zarn_allocator *a, mm_space *s);

// Inserts [start, start + length) into a generation without markers;
// 0, 1 for an empty or overflowing range, or 2 (the generation unchanged).
int insert_mapping(zarn_allocator *a, mm_generation *g, uint64_t start, uint64_t length,
                   uint64_t file_offset, const char *file_name);

} // namespace zarn_symresolve

// The operations, in slot order (symresolve_ops.cpp builds the table).
int symresolve_actions_create(zarn_type *table_type, zarn_allocator *allocator, symresolve_state **out);
void symresolve_actions_delete(symresolve_state *st);
void symresolve_set_symindex(symresolve_state *st, zarn_dict *symindex);
void symresolve_set_lineinfoindex(symresolve_state *st, zarn_dict *lineinfoindex);
void symresolve_set_errhandler(symresolve_state *st, symresolve_errhandler_fn fn, void *arg);
void symresolve_actions_reset(symresolve_state *st);
int symresolve_mm_update(symresolve_state *st, uint64_t space, uint64_t start, uint64_t length,
                         uint64_t file_offset, const char *file_name);
int symresolve_mm_delta(symresolve_state *st, const void *delta);
int symresolve_mm_flush(symresolve_state *st);
int symresolve_address_space_clone(symresolve_state *st, uint64_t source, uint64_t space);
int symresolve_address_space_clear(symresolve_state *st, uint64_t space, uint64_t parent);
int symresolve_address_space_delete(symresolve_state *st, uint64_t space);
int symresolve_mm_current_gen(symresolve_state *st, uint64_t space, uint64_t *generation);
int symresolve_callstack(symresolve_state *st, uint64_t generation, uint64_t space, const zarn_dynarray *frames,
                         zarn_type *record_type, zarn_dynarray *records);
int symresolve_mm_gen_delta(symresolve_state *st, void *delta);
void symresolve_mm_clear_delta(symresolve_state *st, void *delta);

#endif
