// Built outside the tree against an installed zarn: it parses a type
// description, makes a value of it from an initializer and prints it, and
// reports a broken description by its status text.  It includes every
// public header, so the pkg-config build compiles them all.
#include <stdio.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_array.h>
#include <zarn/zarn_atomic.h>
#include <zarn/zarn_base.h>
#include <zarn/zarn_bbuf.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_event.h>
#include <zarn/zarn_expr.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_hashtbl.h>
#include <zarn/zarn_leb128.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_log.h>
#include <zarn/zarn_ostream.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_print_ep.h>
#include <zarn/zarn_script.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_stream.h>
#include <zarn/zarn_text_file_provider.h>
#include <zarn/zarn_time.h>
#include <zarn/zarn_types.h>
#include <zarn/zarn_worker.h>

namespace {

int fail(const char *what, int status)
{
    fprintf(stderr, "zarn-consumer: %s: %s\n", what, zarn_strerror(status));
    return 1;
}

// Holds the library lock, as every type and value call needs.
int run(zarn_namespace *ns)
{
    const char *text = "S[consumer.point,v[x,i]v[y,i]v[name,s]]";
    zarn_type *type = nullptr;
    int st = zarn_type_parse2(ns, &text, nullptr, &type);
    if (st)
        return fail("type", st);

    zarn_value_context *ctx = zarn_value_context_create(zarn_stdlib_allocator);
    if (!ctx)
        return fail("value context", ZARN_ERR_NOMEM);
    ctx->ns = ns;
    const char *init_text = "[3,-4,\"origin\"]";
    zarn_expr *init = nullptr;
    st = zarn_expr_parse(ctx, &init_text, &init);
    zarn_value_context_delete(ctx);
    if (st)
        return fail("initializer", st);

    zarn_value *value = nullptr;
    st = zarn_value_create2(type, init, &value);
    zarn_expr_free(zarn_stdlib_allocator, init);
    if (st)
        return fail("value", st);
    const zarn_value_print_options typed = {0, 1, 0, -1, 1};
    zarn_value_print(stdout, nullptr, type, zarn_value_data(value), &typed);
    putchar('\n');
    zarn_value_delete(value);

    const char *broken = "S[consumer.broken,v[x";
    zarn_type *none = nullptr;
    st = zarn_type_parse2(ns, &broken, nullptr, &none);
    printf("broken type: %s\n", st ? zarn_strerror(st) : "accepted");
    zarn_error_clear(&zarn_error_cur);
    return 0;
}

} // namespace

int main()
{
    int st = zarn_lib_init();
    if (st)
        return fail("zarn_lib_init", st);
    zarn_lock();
    zarn_namespace *ns = nullptr;
    st = zarn_namespace_create(zarn_stdlib_allocator, &ns);
    int rc = st ? fail("namespace", st) : run(ns);
    zarn_namespace_delete(ns);
    zarn_unlock();
    zarn_lib_release();
    return rc;
}
