// The model's command parser: any text gives 0 or -22 with a reason, never
// a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <ksim/model.h>

#include "card.h"

extern "C" int sim_model_command(const char *text, sim_model_reply *reply);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool up = card_setup(nullptr) == 0;
    if (!up)
        return 0;
    std::string s(reinterpret_cast<const char *>(data), size);
    static sim_model_reply reply;
    int rc = sim_model_command(s.c_str(), &reply);
    if ((rc != 0 && rc != -22) || (rc && !reply.error[0]) || strnlen(reply.text, sizeof reply.text) == sizeof reply.text)
        __builtin_trap();
    return 0;
}
