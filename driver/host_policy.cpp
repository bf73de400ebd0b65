#include "driver/host_policy.h"

#include "log/log_macro.h"

HostPolicy HostPolicy::Recognize(char* path) {
    const HostPolicy policy(RecognizeHost(path));
    const HostFlags& flags = policy.m_flags;
    if (flags.sonar) {
        KV_LOG("KorvanASIO2::init", "application:sonar");
    }
    if (flags.ableton) {
        KV_LOG("KorvanASIO2::init", "application:Ableton");
    }
    if (flags.foobar) {
        KV_LOG("KorvanASIO2::init", "foorbar");
    }
    if (flags.proTools) {
        KV_LOG("KorvanASIO2::init", "protools 2 multiple");
    }
    if (flags.bitwig) {
        KV_LOG("KorvanASIO2::init", "BITWIG");
    }
    return policy;
}
