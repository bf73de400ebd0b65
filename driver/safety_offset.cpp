// The "SafetyOffset" setting: one more period of output for machines whose
// streaming thread wakes late, read each time it is wanted, as the other
// settings are.

#include "driver/korvan_asio2.h"

#include "log/log_macro.h"
#include "settings/registry.h"

DWORD KorvanASIO2::SafetyOffsetSetting() const {
    constexpr const char* kName = "KorvanASIO2::SafetyOffsetSetting";
    const SafetyOffsetChoice choice = ReadSafetyOffset();
    if (choice.Ignored()) {
        // A user who set it expects an effect: the log says why there is none.
        if (choice.dword) {
            KV_LOG(kName, "SafetyOffset=%u is not 0 or 1: taken as 0",
                   static_cast<unsigned>(choice.stored));
        } else {
            KV_LOG(kName, "SafetyOffset is no REG_DWORD: taken as 0");
        }
    }
    KV_LOG(kName, "SafetyOffset=%u (%s)", static_cast<unsigned>(choice.periods),
           choice.periods == kSafetyOffsetNone ? "none" : "one more output period");
    return choice.periods;
}
