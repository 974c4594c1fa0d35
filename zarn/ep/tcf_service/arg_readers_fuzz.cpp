// Every argument reader over the same bytes: malformed input must end in a
// status, never a crash, a leak or a read past the end.
#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_types.h>

#include "arg_readers.h"

namespace {

zarn_namespace *ns;
zarn_type *wa;

void setup()
{
    if (ns)
        return;
    zarn_namespace_create(zarn_stdlib_allocator, &ns);
    spec_types_parse("N[zarn.setting]N[zarn.setting_result]S[r,v[x,i]]",
                     "S[w,v[q,Q,n[zarn.setting]]v[l,L,n[zarn.setting]]v[c,c,n[zarn.setting]]"
                     "v[b,?,n[zarn.setting]]v[s,s,n[zarn.setting]]v[d,d,n[zarn.setting]]v[f,f,n[zarn.setting]]"
                     "v[blob,b,n[zarn.setting]]v[tables,a[s],n[zarn.setting]]v[ints,a[H],n[zarn.setting]]"
                     "v[recs,a[t[r]],n[zarn.setting]]v[state,L]]",
                     ns, &wa);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    const char *text = reinterpret_cast<const char *>(data);
    {
        ByteArrayInputStream b;
        InputStream *inp = create_byte_array_input_stream(&b, text, size);
        int st = 0;
        char buf[16];
        while (st == 0 && peek_stream(inp) != MARKER_EOM) {
            arg_read_fixed_string(inp, buf, sizeof buf, &st);
            arg_read_separator(inp, &st);
        }
    }
    {
        ByteArrayInputStream b;
        InputStream *inp = create_byte_array_input_stream(&b, text, size);
        int st = 0, n;
        loc_free(arg_read_string_array(inp, &n, &st));
    }
    {
        ByteArrayInputStream b;
        InputStream *inp = create_byte_array_input_stream(&b, text, size);
        int st = 0;
        loc_free(arg_read_alloc_string(inp, &st));
    }
    {
        ByteArrayInputStream b;
        InputStream *inp = create_byte_array_input_stream(&b, text, size);
        config_settings v = {wa, 0, 0, nullptr, 1};
        int st = 0;
        arg_read_array(inp, read_settings, &v, &st);
        settings_release(wa, v.count, v.entries);
    }
    return 0;
}
