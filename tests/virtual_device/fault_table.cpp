/*
 * Decides by script whether a device call fails: Enter runs the hook, counts the call, then lets
 * the first rule that is due choose the result.
 */
#include "tests/virtual_device/fault_table.h"

namespace kv::vad {

void FaultTable::Add(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.push_back(Active{rule, 0, 0});
}

void FaultTable::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
}

void FaultTable::SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

HRESULT FaultTable::Enter(Call call, Flow flow) {
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Working on a copy lets the hook call back into this table, even replace itself, without
        // a deadlock.
        hook = m_hook;
    }
    if (hook) {
        hook(call, flow);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[static_cast<std::size_t>(call)][Index(flow)];
    for (Active& active : m_rules) {
        const FaultRule& rule = active.rule;
        if (rule.call != call || (rule.flow && *rule.flow != flow)) {
            continue;
        }
        // With skip 2, seen is 0 and 1 for the calls that pass and 2 for the first that can fail.
        if (active.seen++ < rule.skip) {
            continue;
        }
        if (rule.times != 0 && active.failed >= rule.times) {
            continue;
        }
        ++active.failed;
        // Rules further down do not see this call, so their skip does not advance.
        return rule.result;
    }
    return S_OK;
}

unsigned FaultTable::Count(Call call, std::optional<Flow> flow) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& row = m_counts[static_cast<std::size_t>(call)];
    return flow ? row[Index(*flow)] : row[0] + row[1];
}

void FaultTable::ResetCounts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts = {};
}

} // namespace kv::vad
