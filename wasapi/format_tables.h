#pragma once

#include <windows.h>

#include <cstddef>

// The fixed matrix the topology prober asks a host pin about, and how its
// answers become the driver's rate and depth flags.
namespace kv::wasapi {

struct SpeakerConfig {
    DWORD configBit;
    WORD channels;
    DWORD channelMask;
    const char* label;
};

// Rows 3 and 6 are the same on purpose: probing reports 7.1 at row 6, and no
// row carries configuration bit 0x08.
constexpr SpeakerConfig kSpeakerConfigs[] = {
    {0x01, 1, 0x4, "Mono"},           {0x02, 2, 0x3, "Stereo"},
    {0x04, 4, 0x33, "Quadraphonic"},  {0x40, 8, 0x63F, "7.1 Speakers"},
    {0x10, 6, 0x3F, "5.1 Speakers"},  {0x20, 6, 0x60F, "5.1 Speakers"},
    {0x40, 8, 0x63F, "7.1 Speakers"},
};
constexpr int kSpeakerConfigCount =
    static_cast<int>(sizeof(kSpeakerConfigs) / sizeof(kSpeakerConfigs[0]));

enum FormatFlagSet : int { eFormatFlagSet1 = 0, eFormatFlagSet2 = 1 };

struct FormatRow {
    FormatFlagSet set;
    int maskBit;
    DWORD rate;
    WORD bits;
};

constexpr FormatRow kFormatRows[] = {
    {eFormatFlagSet1, 0, 11025, 8},    {eFormatFlagSet1, 1, 11025, 16},
    {eFormatFlagSet1, 2, 11025, 24},   {eFormatFlagSet1, 3, 11025, 32},
    {eFormatFlagSet1, 4, 22050, 8},    {eFormatFlagSet1, 5, 22050, 16},
    {eFormatFlagSet1, 6, 22050, 24},   {eFormatFlagSet1, 7, 22050, 32},
    {eFormatFlagSet1, 8, 44100, 8},    {eFormatFlagSet1, 9, 44100, 16},
    {eFormatFlagSet1, 10, 44100, 24},  {eFormatFlagSet1, 11, 44100, 32},
    {eFormatFlagSet1, 12, 48000, 8},   {eFormatFlagSet1, 13, 48000, 16},
    {eFormatFlagSet1, 14, 48000, 24},  {eFormatFlagSet1, 15, 48000, 32},
    {eFormatFlagSet1, 16, 96000, 8},   {eFormatFlagSet1, 17, 96000, 16},
    {eFormatFlagSet1, 18, 96000, 24},  {eFormatFlagSet1, 19, 96000, 32},
    {eFormatFlagSet1, 20, 192000, 8},  {eFormatFlagSet1, 21, 192000, 16},
    {eFormatFlagSet1, 22, 192000, 24}, {eFormatFlagSet1, 23, 192000, 32},
    {eFormatFlagSet1, 24, 32000, 16},  {eFormatFlagSet1, 25, 88200, 16},
    {eFormatFlagSet1, 26, 88200, 24},  {eFormatFlagSet1, 27, 88200, 32},
    {eFormatFlagSet1, 28, 176400, 16}, {eFormatFlagSet1, 29, 176400, 24},
    {eFormatFlagSet1, 30, 176400, 32}, {eFormatFlagSet2, 0, 8000, 16},
    {eFormatFlagSet2, 1, 16000, 16},   {eFormatFlagSet2, 4, 384000, 8},
    {eFormatFlagSet2, 5, 384000, 16},  {eFormatFlagSet2, 6, 384000, 24},
    {eFormatFlagSet2, 7, 384000, 32},
};
constexpr int kFormatRowCount = static_cast<int>(sizeof(kFormatRows) / sizeof(kFormatRows[0]));

// Rate flags of the driver's tables, in ascending rate order.
struct RateFlag {
    DWORD flag;
    DWORD rate;
};
constexpr RateFlag kRateFlags[] = {{0x01, 44100}, {0x02, 48000},  {0x04, 88200},
                                   {0x08, 96000}, {0x10, 176400}, {0x20, 192000}};

constexpr DWORD kDepth16 = 1;
constexpr DWORD kDepth24 = 2;

// Which bits of a configuration's set-1 mask the driver reads, in the order
// it reads them. Everything else (8- and 32-bit rows, 11025, 22050 and
// 32000 Hz, all of set 2) never reaches its tables.
struct MaskBitMeaning {
    int maskBit;
    DWORD rateFlag;
    DWORD depthFlag;
};
constexpr MaskBitMeaning kMaskBitMeanings[] = {
    {9, 0x01, kDepth16},  {10, 0x01, kDepth24}, {13, 0x02, kDepth16}, {14, 0x02, kDepth24},
    {25, 0x04, kDepth16}, {26, 0x04, kDepth24}, {17, 0x08, kDepth16}, {18, 0x08, kDepth24},
    {28, 0x10, kDepth16}, {29, 0x10, kDepth24}, {21, 0x20, kDepth16}, {22, 0x20, kDepth24},
};

// Whether the driver's tables read a row's answer at all: rows they never
// read are never asked about.
constexpr bool TablesReadRow(const FormatRow& row) {
    if (row.set != eFormatFlagSet1) {
        return false;
    }
    for (const MaskBitMeaning& meaning : kMaskBitMeanings) {
        if (meaning.maskBit == row.maskBit) {
            return true;
        }
    }
    return false;
}

} // namespace kv::wasapi
