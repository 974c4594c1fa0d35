// What the value printers read of a type's identifiers: natures, labels
// and default widths.
#ifndef ZARN_PRINT_NATURES_H
#define ZARN_PRINT_NATURES_H

#include <stddef.h>

#include <zarn/zarn_types.h>

namespace zarn_print_detail {

// The nature of that full name carried by the identifier, its attribute
// type or what it is based on; NULL when it has none.
zarn_nature_node *find_nature(zarn_ident *ident, const char *name);

struct label_text {
    const char *text;
    size_t len;
};

// The "zarn.LABEL" text, else the identifier's name ("" without one).
label_text label_of(zarn_ident *ident);

zarn_type *elem_type_of(const zarn_type *t);
int default_width(const zarn_type *type);
bool is_private(zarn_ident *id);
bool is_member_attr(const zarn_attr *a);
zarn_type *attr_type(const zarn_attr *a);

} // namespace zarn_print_detail

#endif
