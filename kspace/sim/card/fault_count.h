// Countdowns the card models share for scripted faults and busy cycles.
#ifndef KSIM_CARD_FAULT_COUNT_H
#define KSIM_CARD_FAULT_COUNT_H

namespace card_model {

// Spends one of n, false once none is left; a negative n never runs out.
inline bool take(int &n)
{
    if (n < 0)
        return true;
    if (n > 0) {
        n--;
        return true;
    }
    return false;
}

} // namespace card_model

#endif
