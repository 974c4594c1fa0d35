// Fuzz target: any text through the script reader, linking and
// instantiation into a fresh instrument, with two positional arguments.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <zarn/zarn_base.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_script.h>

namespace {

void quiet(zarn_script_ctx *, void *, const char *, int, const char *, va_list) {}

zarn_ep_spec sink_spec = {
    .name = "sink",
    .types = "S[fz.w,v[n,Q,n[zarn.setting]]v[s,s,n[zarn.setting]]v[b,?,n[zarn.setting]]v[x,i]]",
    .workarea = "t[fz.w]",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        zarn_lib_init();
        zarn_lock();
        zarn_ep_spec_register(&sink_spec);
        zarn_unlock();
        return true;
    }();
    (void)once;
    // Large enough for type statements nested far past the parser's limit.
    if (size > (1u << 20))
        return 0;
    std::string text((const char *)data, size);
    // A sourced device or pipe could block; regular files are read as scripts.
    if (text.find("/dev") != std::string::npos || text.find("/proc") != std::string::npos ||
        text.find("/sys") != std::string::npos)
        return 0;
    char a1[] = "one", a2[] = "two words";
    char *argv[] = {a1, a2};
    zarn_instrument *inst = NULL;
    zarn_lock();
    int rc = zarn_script_parse_from_string(zarn_stdlib_allocator, text.c_str(), 2, argv, quiet,
                                           NULL, &inst);
    if (rc == 0 && inst)
        zarn_instrument_delete(inst);
    else if (inst)
        __builtin_trap(); // a failed parse leaves no instrument behind
    zarn_error_clear(&zarn_error_cur);
    zarn_unlock();
    return 0;
}
