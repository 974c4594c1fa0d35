// Runs each JSON reader over the input; errors must come back as
// exceptions to the trap, never as crashes.
#include <stddef.h>
#include <stdint.h>

#include "tcf_alloc.h"
#include "tcf_errors.h"
#include "tcf_json.h"

static void member(InputStream *inp, const char *name, void *arg)
{
    json_skip_object(inp);
}

template <typename F>
static void run(const uint8_t *data, size_t size, F f)
{
    ByteArrayInputStream buf;
    InputStream *inp = create_byte_array_input_stream(&buf, reinterpret_cast<const char *>(data), size);
    Trap trap;
    if (set_trap(&trap)) {
        f(inp);
        clear_trap(&trap);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run(data, size, [](InputStream *i) { json_skip_object(i); });
    run(data, size, [](InputStream *i) { read_errno(i); });
    run(data, size, [](InputStream *i) { json_read_struct(i, member, nullptr); });
    run(data, size, [](InputStream *i) {
        int n;
        loc_free(json_read_alloc_string_array(i, &n));
    });
    run(data, size, [](InputStream *i) {
        char *p;
        size_t n;
        json_read_binary(i, &p, &n);
        loc_free(p);
    });
    run(data, size, [](InputStream *i) {
        char buf[16];
        json_read_string(i, buf, sizeof buf);
        json_read_double(i);
    });
    return 0;
}
