/*
 * Counts the handles this process holds. ProcessHandleCount asks the direct call first and takes a
 * failure or a 0 as no answer. It then fetches the handle list of the whole system into a growing
 * buffer and counts the entries that carry this process's id.
 */
#include "tests/support/process_handles.h"

#include <winternl.h>

#include <cstddef>
#include <vector>

namespace kv::test {
namespace {

// The layout of SystemExtendedHandleInformation (class 64), which winternl.h
// does not declare: a count, a reserved word, then one entry per handle.
constexpr auto kSystemExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
struct HandleEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    // Declared with one entry, but the system writes the rest directly behind it in the same
    // buffer.
    HandleEntry entries[1];
};

DWORD CountInSystemList() {
    constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
    std::vector<unsigned char> buffer(1 << 20);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status =
            NtQuerySystemInformation(kSystemExtendedHandleInformation, buffer.data(),
                                     static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            // The list can grow between calls, so the new size leaves slack: from 1048576 bytes
            // with 3000000 needed, doubling is too small and it becomes 3004096.
            buffer.resize(buffer.size() * 2 > needed ? buffer.size() * 2 : needed + 4096);
            continue;
        }
        if (status < 0) {
            return 0;
        }
        const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
        const std::size_t capacity =
            (buffer.size() - offsetof(HandleList, entries)) / sizeof(HandleEntry);
        // Keeps the loop inside the buffer, whatever count the system wrote.
        const std::size_t count = list->count < capacity ? list->count : capacity;
        const ULONG_PTR self = GetCurrentProcessId();
        DWORD mine = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (list->entries[i].processId == self) {
                ++mine;
            }
        }
        return mine;
    }
    return 0;
}

} // namespace

DWORD ProcessHandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) {
        return count;
    }
    return CountInSystemList();
}

} // namespace kv::test
