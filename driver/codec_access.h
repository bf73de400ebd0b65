#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "codec/widget_obj.h"
#include "platform/device_system.h"

// The codecs behind the render endpoint, reached through the maker's kernel
// drivers: which one is selected, and the non-PCM mode it was last handed.
// Host calls only.
class CodecAccess {
public:
    CodecAccess() = default;
    CodecAccess(const CodecAccess&) = delete;
    CodecAccess& operator=(const CodecAccess&) = delete;

    // Loads the kernel access through `devices` and finds the codecs.
    // Whatever fails leaves no codec, and every request then fails quietly.
    void Start(kv::IDeviceSystem* devices, int wow64);
    void Stop();

    std::int32_t Count() const { return m_widget ? m_widget->GetDevCount() : 0; }
    // Finding the codec of a rate switch opens trial clients on the render
    // endpoint: there is more than one codec to choose from.
    bool SearchOpensTrialClients() const { return Count() >= 2; }
    std::int32_t Selected() const { return m_widget ? m_widget->iCurDevIndex : 0; }
    // False when there is no such codec, or no codec access at all.
    bool Select(std::int32_t index);
    // The selected codec's converter format word; `answered` false when no
    // answer came back.
    std::uint32_t ConverterFormat(bool& answered);

    // Hands the codec `mode` (a kNonPcmMode value). Mode 3 sends nothing.
    void SetNonPcmMode(DWORD mode);
    // A mode other than PCM may be in the codec: destruction puts it back.
    bool MayBeOutOfPcm() const { return m_lastNonPcmMode != kNonPcmModePcm; }

private:
    std::unique_ptr<Kvn_WidgetObj> m_widget;
    // The last non-PCM mode handed to the codec: whatever it is, destruction
    // puts the codec back to PCM, with a render client or without.
    DWORD m_lastNonPcmMode = 0;
};
