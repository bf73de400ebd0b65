#include "codec/codec_ids.h"

#include <cwchar>

namespace kv::codec {
namespace {

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    return -1;
}

// Reads up to four hex digits; the count read. A plain wcstoul would run on
// into the next field ("SUBSYS_ABCD0123" is two IDs, not one).
int ReadHex4(const wchar_t* text, std::uint16_t& value) {
    value = 0;
    int count = 0;
    for (; count < 4; ++count) {
        const int digit = HexDigit(text[count]);
        if (digit < 0) {
            break;
        }
        value = static_cast<std::uint16_t>((value << 4) | digit);
    }
    return count;
}

const wchar_t* After(const wchar_t* text, const wchar_t* marker) {
    const wchar_t* found = std::wcsstr(text, marker);
    return found ? found + std::wcslen(marker) : nullptr;
}

} // namespace

CodecIds ParseCodecIds(const wchar_t* instanceId) {
    CodecIds ids = {};
    if (!instanceId) {
        return ids;
    }
    if (const wchar_t* ven = After(instanceId, L"VEN_")) {
        ReadHex4(ven, ids.wVID);
    }
    if (const wchar_t* dev = After(instanceId, L"DEV_")) {
        ReadHex4(dev, ids.wDID);
    }
    if (const wchar_t* subsys = After(instanceId, L"SUBSYS_")) {
        if (ReadHex4(subsys, ids.wSubVID) == 4) {
            ReadHex4(subsys + 4, ids.wSubDID);
        }
    }
    return ids;
}

} // namespace kv::codec
