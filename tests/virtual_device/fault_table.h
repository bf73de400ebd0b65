#pragma once

#include "tests/virtual_device/vad_types.h"

#include <windows.h>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kv::vad {

// Which calls a fault hits: `skip` matching calls pass first, then `times`
// calls fail (0: every call from then on). Without a flow it hits both
// endpoints.
struct FaultRule {
    Call call = Call::Initialize;
    HRESULT result = E_FAIL;
    std::optional<Flow> flow;
    unsigned skip = 0;
    unsigned times = 1;
};

// Counts every call by kind and endpoint, and answers whether it fails.
class FaultTable {
public:
    using Hook = std::function<void(Call, Flow)>;

    void Add(const FaultRule& rule);
    void Clear();
    void SetHook(Hook hook);

    // S_OK, or the HRESULT the call must return instead of doing anything.
    // The hook runs first, outside the table's lock, so that it may change the
    // device (unplug an endpoint between two calls of the driver).
    HRESULT Enter(Call call, Flow flow);

    unsigned Count(Call call, std::optional<Flow> flow) const;
    void ResetCounts();

private:
    struct Active {
        FaultRule rule;
        unsigned seen = 0;
        unsigned failed = 0;
    };
    mutable std::mutex m_mutex;
    std::vector<Active> m_rules;
    std::array<std::array<unsigned, kFlowCount>, kCallCount> m_counts{};
    Hook m_hook;
};

} // namespace kv::vad
