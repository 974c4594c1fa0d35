// The type-description parser.
#include <errno.h>
#include <stdlib.h>

#include "types_internal.h"

using namespace zarn_types_detail;

namespace {

enum { ST_SYNTAX = ZARN_ERR_TYPE_STRING };

// State shared by one run of the parser. The cursor is passed separately, so the entry points can
// leave the caller's cursor alone until the parse has succeeded.
struct parser {
    zarn_namespace *ns;
    // Identifiers whose types still need a layout; layout_types goes through them after the text
    // has been read.
    zarn_ptr_array *created;
};

zarn_allocator *palloc(parser *P) { return P->ns->allocator; }

// The format must use exactly one string argument, so messages with nothing to show end in "%s"
// and pass "". Returning the status lets callers report and leave in one statement.
__attribute__((format(printf, 1, 0))) int fail_msg(const char *fmt, const char *at)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    zarn_error_set(NULL, ST_SYNTAX, fmt, at);
#pragma GCC diagnostic pop
    return ST_SYNTAX;
}

// The cursor moves only on a match, so after a failure it still points at the text the message
// shows.
int expect_open(const char **c)
{
    if (**c != '[')
        return fail_msg("expected '[' before '%s'", *c);
    (*c)++;
    return 0;
}

int expect_close(const char **c)
{
    if (**c != ']')
        return fail_msg("expected ']' before '%s'", *c);
    (*c)++;
    return 0;
}

zarn_value_context *new_ctx(parser *P, zarn_ident *expected)
{
    zarn_value_context *ctx = zarn_value_context_create(palloc(P));
    if (ctx) {
        ctx->ns = P->ns;
        ctx->expected = expected;
        ctx->index_mode = 0;
    }
    return ctx;
}

// Keeps the list free of duplicates. A derived type that is used twice in one text, before any
// layout has run, arrives here twice.
int add_created(parser *P, zarn_ident *id)
{
    for (uint32_t i = 0; i < P->created->count; i++)
        if (P->created->buf[i] == id)
            return 0;
    return zarn_ptr_array_append(P->created, id);
}

int parse_one(parser *P, const char **c, bool decl, zarn_ident **out);

// Reads a single expression, or a list of them, in a context that lives just for this call. The
// expected identifier is what the expression is meant to fit.
int parse_expr(parser *P, const char **c, zarn_ident *expected, zarn_expr **out, bool list)
{
    zarn_value_context *ctx = new_ctx(P, expected);
    if (!ctx)
        return ZARN_ERR_NOMEM;
    int st = list ? zarn_expr_list_parse(ctx, c, out) : zarn_expr_parse(ctx, c, out);
    zarn_value_context_delete(ctx);
    return st;
}

// NATURES after the comma that introduces them.
int parse_natures(parser *P, const char **c, zarn_nature_node **out)
{
    // New nodes go after any the list already has. Nodes linked before an error stay in the list,
    // and it is up to the caller to free them.
    zarn_nature_node **tail = out;
    while (*tail)
        tail = &(*tail)->next;
    // Any other character ends the list without an error, so an empty list is valid and the caller
    // decides what may follow.
    while (**c == 'n') {
        (*c)++;
        if (**c != '[')
            return fail_msg("Expected '[' in nature list%s", "");
        (*c)++;
        zarn_ident *id;
        int st = zarn_ident_resolve(P->ns, *c, &id, c);
        if (st)
            return st == ZARN_ERR_NOMEM ? st : ST_SYNTAX;
        zarn_expr *args = nullptr;
        if (**c == ',') {
            (*c)++;
            if (parse_expr(P, c, id, &args, true))
                return ST_SYNTAX;
        }
        if (**c != ']') {
            zarn_expr_free(palloc(P), args);
            return fail_msg("Expected ']' in nature list%s", "");
        }
        (*c)++;
        zarn_nature_node *n = (zarn_nature_node *)za_zalloc(palloc(P), sizeof *n);
        if (!n) {
            zarn_expr_free(palloc(P), args);
            zarn_error_set(NULL, ZARN_ERR_NOMEM, "creating nature list");
            return ST_SYNTAX;
        }
        n->ident = id;
        // From here the node owns the arguments; the error paths above free them directly because
        // no node holds them yet.
        n->args = args;
        *tail = n;
        tail = &n->next;
    }
    return 0;
}

void free_attrs(parser *P, zarn_array *attrs)
{
    zarn_attr *a = (zarn_attr *)attrs->buf;
    for (uint32_t i = 0; i < attrs->count; i++)
        if (a[i].ident)
            zarn_ident_free(P->ns, a[i].ident);
    zarn_array_release(attrs);
}

// The -1 for an unknown letter also ends the loop in parse_attrs, which is how the ',' or ']'
// after the attributes is found.
int attr_kind_of(char ch)
{
    switch (ch) {
    case 'v': return ZARN_ATTR_V;
    case 'k': return ZARN_ATTR_K;
    case 'K': return ZARN_ATTR_KK;
    case 'p': return ZARN_ATTR_P;
    default: return -1;
    }
}

// Reads attributes that follow each other directly, each made of a name and then an optional type,
// natures and default, in that order. Whatever was read before an error stays in attrs for the
// caller to free.
int parse_attrs(parser *P, const char **c, zarn_array *attrs)
{
    int kind;
    while ((kind = attr_kind_of(**c)) >= 0) {
        (*c)++;
        if (**c != '[')
            return ST_SYNTAX;
        (*c)++;
        size_t len;
        if (zarn_ident_scan(*c, &len))
            return ST_SYNTAX;
        zarn_ident *ai = zarn_ident_new(P->ns, ZARN_IDENT_ATTR, *c, len);
        if (!ai) {
            zarn_error_set(NULL, ZARN_ERR_NOMEM, "Building new identifier");
            return ZARN_ERR_NOMEM;
        }
        zarn_attr entry = {};
        entry.kind = (uint32_t)kind;
        entry.ident = ai;
        entry.index = attrs->count;
        // Stored before the rest is parsed, so later errors can return without freeing the
        // identifier. The array holds a pointer to it, so filling it in through ai still works
        // after the array grows.
        if (zarn_array_append(attrs, &entry)) {
            zarn_ident_free(P->ns, ai);
            return ZARN_ERR_NOMEM;
        }
        *c += len;
        if (**c == ',') {
            (*c)++;
            zarn_ident *tid;
            int st = parse_one(P, c, false, &tid);
            if (st) {
                zarn_error_set(NULL, st, "Error building type at '%s'", *c);
                return ST_SYNTAX;
            }
            ai->children = tid;
            // The natures have their own slot before the default, and it can be empty: in
            // "p[n,t[q],,5]" parse_natures stops at once at the second comma and 5 is read as the
            // default.
            if (**c == ',') {
                (*c)++;
                st = parse_natures(P, c, &ai->natures);
                if (st)
                    return st;
                if (**c == ',') {
                    (*c)++;
                    if (parse_expr(P, c, tid, &ai->expr, false))
                        return ST_SYNTAX;
                    // Layout replaces the default with its resolved form. The copy keeps it as
                    // parsed, for comparing redeclarations and for filling in instance settings.
                    ai->raw_expr = zarn_expr_copy(palloc(P), ai->expr);
                    if (!ai->raw_expr)
                        return ZARN_ERR_NOMEM;
                }
            }
        }
        int st = expect_close(c);
        if (st)
            return st;
    }
    return 0;
}

const zarn_expr *raw_default(const zarn_ident *ai) { return ai->raw_expr ? ai->raw_expr : ai->expr; }

// Defaults are compared as parsed. A repeated declaration has not been resolved yet, so comparing
// it with the resolved form could make equal texts look different.
bool same_attrs(const zarn_type *t, const zarn_attr *na, uint32_t count)
{
    if (t->count != count)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        const zarn_attr &x = t->attrs[i], &y = na[i];
        if (x.kind != y.kind || strcmp(x.ident->name, y.ident->name) != 0 ||
            x.ident->children != y.ident->children ||
            !zarn_nature_list_same(x.ident->natures, y.ident->natures) ||
            !zarn_expr_same(raw_default(x.ident), raw_default(y.ident)))
            return false;
    }
    return true;
}

// Reads the whole body before touching the identifier, so a syntax error does not leave it half
// declared. Repeating an identical declaration is accepted and returns the existing identifier;
// any difference gives ZARN_ERR_REDECLARATION.
int parse_struct(parser *P, const char **c, uint32_t kind, zarn_ident **out)
{
    int st = expect_open(c);
    if (st)
        return st;
    zarn_ident *id;
    st = zarn_ident_resolve(P->ns, *c, &id, c);
    if (st)
        return st;
    zarn_array attrs;
    zarn_array_init(&attrs, palloc(P), sizeof(zarn_attr));
    zarn_nature_node *natures = nullptr;
    if (**c == ',') {
        (*c)++;
        st = parse_attrs(P, c, &attrs);
        if (!st && **c == ',') {
            (*c)++;
            st = parse_natures(P, c, &natures);
        }
    }
    if (!st)
        st = expect_close(c);
    if (!st && id->type) {
        bool same = id->type->kind == kind && same_attrs(id->type, (zarn_attr *)attrs.buf, attrs.count) &&
                    zarn_nature_list_same(id->natures, natures);
        st = same ? 0 : ZARN_ERR_REDECLARATION;
        if (same)
            *out = id;
    } else if (!st) {
        st = add_created(P, id);
        zarn_type *t = st ? nullptr : zarn_type_new(P->ns, id, kind);
        if (!t) {
            st = ZARN_ERR_NOMEM;
        } else {
            t->attrs = (zarn_attr *)attrs.buf;
            t->count = attrs.count;
            // The type has taken over the buffer, so the array is made empty for the shared
            // cleanup below. The natures are set to null for the same reason.
            zarn_array_init(&attrs, palloc(P), sizeof(zarn_attr));
            zarn_nature_list_free(palloc(P), id->natures);
            id->natures = natures;
            natures = nullptr;
            *out = id;
        }
    }
    // Frees what was not handed over: everything after an error or an identical redeclaration,
    // nothing after a new declaration.
    free_attrs(P, &attrs);
    zarn_nature_list_free(palloc(P), natures);
    return st;
}

// Would a typedef of id with this base loop back to itself?
bool typedef_loops(zarn_ident *id, zarn_ident *base)
{
    // If a is already a typedef of b, declaring b as a typedef of a walks from a to b and finds
    // id. A base without a type ends the walk with no loop, since that name is checked in turn
    // when it is declared. Containers end it too; a loop through one is caught by the layout
    // passes, where it stays pending.
    for (int hops = 0; base; hops++) {
        if (base == id || hops > max_hops)
            return true;
        zarn_type *t = base->type;
        if (!t || (t->kind != ZARN_KIND_TYPEDEF && t->kind != ZARN_KIND_INSTANCE))
            return false;
        base = t->base;
    }
    return false;
}

// A typedef names exactly one base, followed by optional natures. As with structs, repeating it is
// accepted only with the same base and the same natures.
int parse_typedef(parser *P, const char **c, zarn_ident **out)
{
    int st = expect_open(c);
    if (st)
        return st;
    zarn_ident *id;
    st = zarn_ident_resolve(P->ns, *c, &id, c);
    if (st)
        return st;
    if (**c != ',')
        return fail_msg("expected ',' before '%s'", *c);
    (*c)++;
    zarn_ident *base;
    // The false keeps declarations out of this place: the base may be a reference or a derived
    // form, but not an S, N or T form.
    st = parse_one(P, c, false, &base);
    if (st)
        return st;
    zarn_nature_node *natures = nullptr;
    if (**c == ',') {
        (*c)++;
        st = parse_natures(P, c, &natures);
    }
    if (!st)
        st = expect_close(c);
    if (!st && id->type) {
        bool same = id->type->kind == ZARN_KIND_TYPEDEF && id->type->base == base &&
                    zarn_nature_list_same(id->natures, natures);
        st = same ? 0 : ZARN_ERR_REDECLARATION;
        if (same)
            *out = id;
    } else if (!st) {
        // Checked before the type exists, so a refused typedef leaves the name undeclared.
        if (typedef_loops(id, base)) {
            st = ZARN_ERR_UNRESOLVED;
        } else {
            st = add_created(P, id);
            zarn_type *t = st ? nullptr : zarn_type_new(P->ns, id, ZARN_KIND_TYPEDEF);
            if (!t) {
                st = ZARN_ERR_NOMEM;
            } else {
                t->base = base;
                zarn_nature_list_free(palloc(P), id->natures);
                id->natures = natures;
                natures = nullptr;
                *out = id;
            }
        }
    }
    zarn_nature_list_free(palloc(P), natures);
    return st;
}

// Returns the identifier for a container or instance, creating its type on first use. The argument
// list is taken over only when a new type is made, and the caller's pointer is then cleared. In
// all other cases, including errors, the caller still has to free it.
int derived_type(parser *P, uint32_t kind, uint32_t n, zarn_ident *base, zarn_expr **args,
                 zarn_ident **out)
{
    zarn_ident *id;
    int st = zarn_ident_derive(P->ns, kind, n, base, args ? *args : nullptr, &id);
    if (st)
        return st;
    if (id->type) {
        // An earlier reference-only parse may have left it unlaid.
        if (id->type->align == 0 && (st = add_created(P, id)) != 0)
            return st;
        *out = id;
        return 0;
    }
    if ((st = add_created(P, id)) != 0)
        return st;
    zarn_type *t = zarn_type_new(P->ns, id, kind);
    if (!t)
        return ZARN_ERR_NOMEM;
    t->base = base;
    // Only a fixed array gets its count here. For a dict the layout step fills in the number of
    // keys.
    if (kind == ZARN_KIND_FIXARRAY)
        t->count = n;
    if (args) {
        id->expr = *args;
        *args = nullptr;
    }
    *out = id;
    return 0;
}

// Reads "D[elem]", "a[elem]" and "a[elem,n]", where the presence of a length is what makes an
// array fixed. A dict takes no length, so a comma there fails at the closing bracket.
int parse_container(parser *P, const char **c, char form, zarn_ident **out)
{
    int st = expect_open(c);
    if (st)
        return st;
    zarn_ident *elem;
    if ((st = parse_one(P, c, false, &elem)) != 0)
        return st;
    uint32_t kind = form == 'D' ? ZARN_KIND_DICT : ZARN_KIND_DYNARRAY;
    uint32_t n = 0;
    if (form == 'a' && **c == ',') {
        (*c)++;
        // A length is digits only: no sign, no blanks, and it fits 32 bits.
        if (!(**c >= '0' && **c <= '9'))
            return ST_SYNTAX;
        char *end;
        // strtoull reports overflow through errno and never resets it, so an old value would look
        // like a failure. Base 0 means that "16" and "0x10" both give 16, while "010" gives 8.
        errno = 0;
        unsigned long long v = strtoull(*c, &end, 0);
        if (errno || end == *c || v > UINT32_MAX)
            return ST_SYNTAX;
        *c = end;
        n = (uint32_t)v;
        kind = ZARN_KIND_FIXARRAY;
    }
    if ((st = expect_close(c)) != 0)
        return st;
    return derived_type(P, kind, n, elem, nullptr, out);
}

// Frees the settings gathered so far, so callers must not use the list afterwards.
int settings_fail(zarn_allocator *a, zarn_expr *list)
{
    zarn_expr_free(a, list);
    zarn_error_set(NULL, ST_SYNTAX, "error building settings for instance reference");
    return ST_SYNTAX;
}

// Reads a struct name and one setting for each of its parameter attributes, in order. An empty or
// absent setting takes the attribute's default: with two parameters, "P[s,,7]" uses the default
// for the first and 7 for the second, and "P[s,7]" does the reverse.
int parse_instance(parser *P, const char **c, zarn_ident **out)
{
    zarn_allocator *a = palloc(P);
    if (**c != '[')
        return fail_msg("Expected '[' in instance reference%s", "");
    (*c)++;
    zarn_ident *sid;
    // Unlike a t[...] reference this cannot point forward, because the struct's attributes are
    // needed at once to know which settings to expect.
    if (zarn_ident_resolve(P->ns, *c, &sid, c) || !sid->type || sid->type->kind != ZARN_KIND_STRUCT)
        return ST_SYNTAX;
    if (**c != ',' && **c != ']')
        return fail_msg("Expected ']' in instance reference%s", "");
    if (**c == ',')
        (*c)++;
    zarn_type *st_type = sid->type;
    zarn_expr *list = nullptr, *tail = nullptr;
    for (uint32_t i = 0; i < st_type->count; i++) {
        zarn_attr *at = &st_type->attrs[i];
        if (at->kind != ZARN_ATTR_P)
            continue;
        if (!list && !(list = zarn_expr_new_list(a)))
            return settings_fail(a, list);
        zarn_expr *setting = nullptr;
        if (**c == ']' || **c == ',') {
            const zarn_expr *def = raw_default(at->ident);
            // A parameter without a default must be given a setting. The copy is taken from the
            // default as parsed, so this also works before the struct has been laid out.
            if (!def || !(setting = zarn_expr_copy(a, def)))
                return settings_fail(a, list);
        } else {
            if (parse_expr(P, c, at->ident->children, &setting, false))
                return settings_fail(a, list);
            // A setting given in the text must be a literal that fits: an integer for integer
            // kinds, a string for string and blob kinds. Typedefs of these are looked through
            // first.
            zarn_type *lt = zarn_type_look_through(ident_type(at->ident->children));
            bool ok = lt && ((is_int_kind(lt->kind) &&
                              (setting->op == ZARN_EXPR_ULIT || setting->op == ZARN_EXPR_SLIT)) ||
                             ((lt->kind == ZARN_KIND_STRING || lt->kind == ZARN_KIND_BLOB) &&
                              setting->op == ZARN_EXPR_STRING));
            if (!ok) {
                zarn_expr_free(a, setting);
                return settings_fail(a, list);
            }
        }
        zarn_expr *el = zarn_expr_new_element(a, setting);
        if (!el)
            return settings_fail(a, list);
        // The list points to its first element through a, and each element to the next through b.
        if (tail)
            tail->b = (uintptr_t)el;
        else
            list->a = (uintptr_t)el;
        tail = el;
        if (**c == ',')
            (*c)++;
    }
    // Surplus settings are caught here: for a struct with one parameter, "P[s,1,2]" stops in front
    // of the 2.
    if (**c != ']') {
        zarn_expr_free(a, list);
        return fail_msg("expected ']' before '%s'", *c);
    }
    (*c)++;
    int st = derived_type(P, ZARN_KIND_INSTANCE, 0, sid, &list, out);
    // The pointer is null if a new type took the list. Otherwise an equal instance already existed
    // or the call failed, and the list has to go.
    zarn_expr_free(a, list);
    return st;
}

// The expression is parsed first, which is the way to find where it ends. Its source text then
// becomes the name, so "F[a>b]" is stored as "filter<a>b>", and append_type_ref recovers the
// reference from that name.
int parse_filter(parser *P, const char **c, zarn_ident **out)
{
    if (**c != '[')
        return fail_msg("Expected '[' in filter definition%s", "");
    (*c)++;
    const char *start = *c;
    zarn_expr *e = nullptr;
    int st = parse_expr(P, c, nullptr, &e, false);
    if (st) {
        zarn_error_set(NULL, st, "error parsing filter definition expression");
        return ST_SYNTAX;
    }
    if (**c != ']') {
        zarn_expr_free(palloc(P), e);
        return fail_msg("Expected ']' in filter definition%s", "");
    }
    bbuf b;
    st = bbuf_init_cap(&b, palloc(P), 128);
    if (!st) {
        st |= bbuf_append_str(&b, "filter<");
        st |= bbuf_append(&b, start, (size_t)(*c - start));
        st |= bbuf_append_char(&b, '>');
    }
    zarn_ident *id = st ? nullptr : zarn_ident_new(P->ns, ZARN_IDENT_NAMED, b.buf, (size_t)b.len);
    bbuf_release(&b);
    if (id && zarn_ident_append(P->ns, nullptr, id)) {
        za_free(palloc(P), id);
        id = nullptr;
    }
    if (!id) {
        zarn_expr_free(palloc(P), e);
        zarn_error_set(NULL, ZARN_ERR_NOMEM, "Building new identifier");
        return ZARN_ERR_NOMEM;
    }
    // The expression now belongs to the identifier; up to this point each error path frees it.
    id->expr = e;
    zarn_type *t = zarn_type_new(P->ns, id, ZARN_KIND_FILTER);
    if (!t)
        return ZARN_ERR_NOMEM;
    // A nonzero alignment marks the filter as laid out already, which is why it is not put on the
    // created list.
    t->align = 1;
    t->size = 0;
    (*c)++;
    *out = id;
    return 0;
}

// The form wraps a type and exactly two integer literals. The numbers are checked and then
// dropped, and the result is the inner type itself, so "B[t[q],8,1]" means the same as "t[q]".
int parse_builtin_form(parser *P, const char **c, zarn_ident **out)
{
    zarn_type *it;
    zarn_ident *tid = nullptr;
    zarn_expr *list = nullptr;
    bool ok = **c == '[';
    if (ok) {
        (*c)++;
        ok = parse_one(P, c, false, &tid) == 0 && **c == ',';
    }
    if (ok) {
        (*c)++;
        // The order of these tests matters: the 32-bit integer type must have been found before
        // its identifier is used, and the list must have been parsed before it is counted.
        ok = zarn_builtin_type(P->ns, ZARN_KIND_S32, &it) == 0 &&
             parse_expr(P, c, it->ident, &list, true) == 0 && list_count(list) == 2;
    }
    for (zarn_expr *e = list_first(ok ? list : nullptr); e; e = elem_next(e)) {
        uint32_t op = elem_expr(e)->op;
        if (op != ZARN_EXPR_ULIT && op != ZARN_EXPR_SLIT)
            ok = false;
    }
    // Freed before the result is tested, so success and failure share this one call.
    zarn_expr_free(palloc(P), list);
    if (!ok || **c != ']') {
        zarn_error_set(NULL, ST_SYNTAX, "Failed parsing builtin type string");
        return ST_SYNTAX;
    }
    (*c)++;
    *out = tid;
    return 0;
}

// Forms open around the one being parsed, counted across the expression
// parser too (a filter's expression can hold type literals), so a deep
// text fails before the recursion can exhaust the stack.
thread_local unsigned t_nesting;

// Counting in a constructor and destructor keeps the depth right on each of the many return paths
// of parse_form.
struct nesting_scope {
    nesting_scope() { t_nesting++; }
    ~nesting_scope() { t_nesting--; }
};

int parse_form(parser *P, const char **c, bool decl, zarn_ident **out);

int parse_one(parser *P, const char **c, bool decl, zarn_ident **out)
{
    // Tested before the scope below starts, so a refused form is not counted. The counter holds
    // the forms already open around this one.
    if (t_nesting > ZARN_TYPE_MAX_NESTING) {
        zarn_error_set(NULL, ST_SYNTAX, "Type description nested deeper than %d levels",
                       ZARN_TYPE_MAX_NESTING);
        return ST_SYNTAX;
    }
    nesting_scope scope;
    return parse_form(P, c, decl, out);
}

// The first character selects the form. Letters of builtin kinds are tried before the switch, so
// they take precedence over it. Success moves the cursor past the form and sets out to an
// identifier, which may have no type yet if it came from a t[...] reference.
int parse_form(parser *P, const char **c, bool decl, zarn_ident **out)
{
    char ch = **c;
    int k = builtin_kind_of_letter(ch);
    // The terminating zero must not pass for a builtin letter, or the cursor would step past the
    // end of the text.
    if (k >= 0 && ch != 0) {
        zarn_type *t;
        int st = zarn_builtin_type(P->ns, (unsigned)k, &t);
        if (st)
            return st;
        (*c)++;
        *out = t->ident;
        return 0;
    }
    switch (ch) {
    case 'B':
        (*c)++;
        return parse_builtin_form(P, c, out);
    case 't': {
        (*c)++;
        // The name need not be declared yet. A type that depends on it stays pending in layout
        // until the declaration has been read.
        int st = expect_open(c);
        if (!st)
            st = zarn_ident_resolve(P->ns, *c, out, c);
        if (!st)
            st = expect_close(c);
        return st;
    }
    case 'D':
    case 'a':
        (*c)++;
        return parse_container(P, c, ch, out);
    case 'F':
        (*c)++;
        return parse_filter(P, c, out);
    case 'P':
        (*c)++;
        return parse_instance(P, c, out);
    case 'S':
    case 'N':
    case 'T':
        // Declarations are allowed only at the top level of a description, where zarn_type_parse2
        // passes true.
        if (!decl)
            return ST_SYNTAX;
        (*c)++;
        if (ch == 'T')
            return parse_typedef(P, c, out);
        return parse_struct(P, c, ch == 'S' ? ZARN_KIND_STRUCT : ZARN_KIND_NATURE, out);
    default:
        zarn_error_set(NULL, ST_SYNTAX, "Unknown type identifier '%c'", ch);
        return ST_SYNTAX;
    }
}

} // namespace

extern "C" {

// Reads forms that follow each other directly, up to the end or to a character in stop, and
// returns the type of the last one. An empty text succeeds with a null result. The caller's cursor
// moves only if parsing and layout both succeed, though a later check on the last type can still
// fail.
int zarn_type_parse2(zarn_namespace *ns, const char **cursor, const char *stop, zarn_type **out)
{
    if (out)
        *out = nullptr;
    if (!ns || !cursor || !*cursor)
        return ST_SYNTAX;
    zarn_ptr_array created;
    zarn_ptr_array_init(&created, ns->allocator);
    if (zarn_ptr_array_capacity_set(&created, 3))
        return ZARN_ERR_NOMEM;
    parser P = {ns, &created};
    const char *c = *cursor;
    zarn_ident *last = nullptr;
    int st = 0;
    // The stop characters count only between forms; inside a form the same characters are read as
    // part of it.
    while (*c && !(stop && strchr(stop, *c))) {
        const char *start = c;
        st = parse_one(&P, &c, true, &last);
        if (st)
            break;
        // A type keeps the text of the first top-level form that produced it. A reference to an
        // undeclared name has no type to store it on.
        if (last->type && !last->type->text) {
            last->type->text = za_strndup(ns->allocator, start, (size_t)(c - start));
            if (!last->type->text) {
                st = ZARN_ERR_NOMEM;
                break;
            }
        }
    }
    // Layout waits until the whole text has been read, so a declaration may use a name that is
    // declared further on.
    if (!st)
        st = layout_types(ns, &created);
    zarn_ptr_array_release(&created);
    if (st) {
        zarn_error_set(NULL, st, NULL); // so the chain carries the code
        return st;
    }
    *cursor = c;
    if (!last)
        return 0;
    // A type whose layout never finished is not usable.
    if (!last->type || last->type->align == 0) {
        zarn_error_set(NULL, ZARN_ERR_UNRESOLVED, NULL);
        return ZARN_ERR_UNRESOLVED;
    }
    if (out)
        *out = last->type;
    return 0;
}

// Reads a single reference, with declarations refused. The result is an identifier, not a type,
// because the name may still be undeclared. On failure the caller's cursor stays where it was.
int zarn_type_ref_parse(zarn_namespace *ns, const char **cursor, zarn_ident **out)
{
    *out = nullptr;
    if (!ns || !cursor || !*cursor)
        return ST_SYNTAX;
    zarn_ptr_array created;
    zarn_ptr_array_init(&created, ns->allocator);
    parser P = {ns, &created};
    const char *c = *cursor;
    int st = parse_one(&P, &c, false, out);
    // Lay out what can be laid out now, so a type literal does not leave a
    // derived type unusable for later declarations; the rest stays pending.
    if (!st && created.count)
        (void)layout_types(ns, &created);
    zarn_ptr_array_release(&created);
    if (!st)
        *cursor = c;
    return st;
}

} // extern "C"
