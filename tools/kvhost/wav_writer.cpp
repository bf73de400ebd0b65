/*
 * Builds a whole WAV file in memory and then writes it to disk in one call. The layout is checked
 * and the chunk sizes are worked out in 64 bits before the first byte goes out, so the header can
 * be emitted front to back with nothing patched later. An empty vector is how the building step
 * reports a layout it refuses, and the writing step turns that into an error code.
 */
#include "tools/kvhost/wav_writer.h"

#include "platform/unique_handle.h"

#include <windows.h>

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM, spelled out so the tool needs no media headers.
constexpr unsigned char kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

class ByteSink {
public:
    explicit ByteSink(std::vector<unsigned char>& out) : m_out(out) {}
    // One byte at a time: GCC 12's 32-bit optimiser misreads a range insert
    // into the reserved vector as an overflow (-Wstringop-overflow).
    void Tag(const char* four) {
        for (int i = 0; i < 4; ++i) {
            m_out.push_back(static_cast<unsigned char>(four[i]));
        }
    }
    void U16(std::uint32_t v) { Little(v, 2); }
    void U32(std::uint32_t v) { Little(v, 4); }
    void Bytes(const unsigned char* data, std::size_t size) {
        m_out.insert(m_out.end(), data, data + size);
    }

private:
    // Lowest byte first, as RIFF stores its numbers: 0xFFFE as two bytes goes out as FE, then FF.
    // Bits above the requested bytes are dropped, so callers check the range beforehand.
    void Little(std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            m_out.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    }
    std::vector<unsigned char>& m_out;
};

// Sets one bit per channel from bit 0 up: 2 channels give 0x3, 6 give 0x3F. From 32 channels on,
// the shift would be undefined, hence the separate case.
std::uint32_t SpeakerMask(int channels) {
    return channels >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << channels) - 1u;
}

} // namespace

std::vector<unsigned char>
BuildWav(const WavLayout& layout, const std::vector<const void*>& channelData, std::size_t frames) {
    std::vector<unsigned char> file;
    const int channels = layout.channels;
    if (!layout.format.Valid() || channels <= 0 || channels > 0xFFFF || layout.sampleRate == 0 ||
        channelData.size() != static_cast<std::size_t>(channels)) {
        return file;
    }
    const bool extensible = layout.format.bits > 16 || channels > 2;
    const std::uint32_t fmtSize = extensible ? 40u : 16u;
    const std::uint64_t blockAlign = static_cast<std::uint64_t>(channels) * layout.format.bytes;
    const std::uint64_t dataSize = blockAlign * frames;
    const std::uint64_t padded = dataSize + (dataSize & 1u);
    // Counts everything after the first 8 bytes. For 100 frames of 16-bit stereo, 400 data bytes
    // give 4 + 24 + 408 = 436, and a file of 444 bytes.
    const std::uint64_t riffSize = 4u + (8u + fmtSize) + (8u + padded);
    if (riffSize > 0xFFFFFFFFu || blockAlign > 0xFFFFu) {
        return file;
    }
    file.reserve(static_cast<std::size_t>(8u + riffSize));
    ByteSink out(file);
    out.Tag("RIFF");
    out.U32(static_cast<std::uint32_t>(riffSize));
    out.Tag("WAVE");
    out.Tag("fmt ");
    out.U32(fmtSize);
    out.U16(extensible ? kFormatExtensible : kFormatPcm);
    out.U16(static_cast<std::uint32_t>(channels));
    out.U32(layout.sampleRate);
    out.U32(static_cast<std::uint32_t>(layout.sampleRate * blockAlign));
    out.U16(static_cast<std::uint32_t>(blockAlign));
    // The container width; the significant bits follow separately in the extension, so 24 bits
    // held in 4 bytes give 32 here and 24 there.
    out.U16(static_cast<std::uint32_t>(layout.format.bytes * 8));
    if (extensible) {
        out.U16(22); // extension size
        out.U16(static_cast<std::uint32_t>(layout.format.bits));
        out.U32(SpeakerMask(channels));
        out.Bytes(kSubtypePcm, sizeof(kSubtypePcm));
    }
    out.Tag("data");
    // The pad byte is left out of this size, though the RIFF size above includes it.
    out.U32(static_cast<std::uint32_t>(dataSize));
    const auto bytes = static_cast<std::size_t>(layout.format.bytes);
    for (std::size_t f = 0; f < frames; ++f) {
        for (const void* channel : channelData) {
            out.Bytes(static_cast<const unsigned char*>(channel) + f * bytes, bytes);
        }
    }
    if (dataSize & 1u) {
        file.push_back(0);
    }
    return file;
}

bool WriteWavFile(const std::string& path, const WavLayout& layout,
                  const std::vector<const void*>& channelData, std::size_t frames,
                  unsigned long& error) {
    const std::vector<unsigned char> bytes = BuildWav(layout, channelData, frames);
    // Zero frames with a usable layout still yield a header, so empty means refused. Checking
    // before CREATE_ALWAYS truncates the path keeps an existing file intact.
    if (bytes.empty()) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    kv::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = GetLastError();
        return false;
    }
    DWORD written = 0;
    if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        error = GetLastError();
        return false;
    }
    error = 0;
    return true;
}
