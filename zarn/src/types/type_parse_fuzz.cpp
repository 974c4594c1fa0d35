// Fuzz target: type strings (one per line) into one namespace, then a value
// of the last type is created, copied, hashed and released.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_types.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = zarn_lib_init() == 0;
    // Large enough for texts nested far past the parser's limit.
    if (!init || size > (1u << 20))
        return 0;
    zarn_lock();
    zarn_namespace *ns;
    if (zarn_namespace_create(zarn_stdlib_allocator, &ns) == 0) {
        std::string in((const char *)data, size);
        zarn_type *last = nullptr;
        size_t pos = 0;
        while (pos <= in.size()) {
            size_t nl = in.find('\n', pos);
            std::string line = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            const char *c = line.c_str();
            zarn_type *t = nullptr;
            if (zarn_type_parse2(ns, &c, nullptr, &t) == 0 && t)
                last = t;
            zarn_error_clear(&zarn_error_cur);
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
        // Keep allocations sane: huge fixed arrays are legal but not useful here.
        if (last && last->align && last->size < (1u << 20)) {
            zarn_value *v = nullptr;
            if (zarn_value_create2(last, nullptr, &v) == 0) {
                void *copy = calloc(1, last->size ? last->size : 1);
                zarn_dict *d = nullptr;
                zarn_type *lt = zarn_type_look_through(last);
                if (lt && lt->kind == ZARN_KIND_DICT)
                    d = (zarn_dict *)copy;
                if (zarn_value_copy(last, copy, zarn_value_data(v), zarn_type_allocator(last)))
                    (void)zarn_same_value(last, copy, zarn_value_data(v));
                (void)zarn_hash_value(last, zarn_value_data(v));
                zarn_value_release(last, copy);
                if (d)
                    zarn_dict_delete(d);
                free(copy);
            }
            zarn_value_delete(v);
            char *r = zarn_type_ref_str(last);
            zarn_stdlib_allocator->free(zarn_stdlib_allocator, r);
        }
        zarn_namespace_delete(ns);
    }
    zarn_error_clear(&zarn_error_cur);
    zarn_unlock();
    return 0;
}
