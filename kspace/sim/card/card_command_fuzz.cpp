// The model's command parser: any text gives 0 or -22, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "card.h"

extern "C" int sim_model_command(const char *cmd);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool up = card_setup(nullptr) == 0;
    if (!up)
        return 0;
    std::string s(reinterpret_cast<const char *>(data), size);
    int rc = sim_model_command(s.c_str());
    if (rc != 0 && rc != -22)
        __builtin_trap();
    return 0;
}
