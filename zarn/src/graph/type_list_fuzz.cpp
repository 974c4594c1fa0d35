// Type lists as scripts and stream metadata give them: any text must give
// an event or a status, never a crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = zarn_lib_init() == 0;
    if (!init)
        return 0;
    char *text = static_cast<char *>(malloc(size + 1));
    if (!text)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    zarn_lock();
    zarn_instrument *ins = NULL;
    if (zarn_instrument_create("fuzz", &ins) == 0) {
        zarn_event *e = NULL;
        int rc = zarn_type_list_parse(ins, text, &e);
        if (rc == 0 && (!e || e->n > ZARN_EP_MAX_TYPES))
            abort();
        if (rc != 0 && e)
            abort();
        zarn_instrument_delete(ins);
    }
    zarn_error_clear(NULL);
    zarn_unlock();
    free(text);
    return 0;
}
