// Which number loops the codec takes on this CPU.
#include "slog_bmi2.h"

namespace zarn_slog {

#ifdef ZARN_STREAM_BMI2
int bits_mode = -1;

int find_bits_mode()
{
    __builtin_cpu_init();
    // AMD's families 15h and 17h (up to Zen 2) microcode pdep and pext:
    // there the portable loops are faster.
    int m = __builtin_cpu_supports("bmi2") && !__builtin_cpu_is("amdfam15h") &&
            !__builtin_cpu_is("amdfam17h");
    __atomic_store_n(&bits_mode, m, __ATOMIC_RELAXED);
    return m;
}

bool use_bits_fast(bool on)
{
    if (on)
        return find_bits_mode() != 0;
    __atomic_store_n(&bits_mode, 0, __ATOMIC_RELAXED);
    return false;
}
#else
bool use_bits_fast(bool) { return false; }
#endif

} // namespace zarn_slog
