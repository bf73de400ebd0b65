/*
 * Works out which speaker configurations and sample formats an endpoint's driver accepts. From the
 * endpoint's first connector it walks the device topology towards the host side, looking for an
 * unconnected software I/O connector that yields a kernel-streaming format interface, then puts
 * one format after another to that interface. The answers are kept as bit masks, which the query
 * methods read, walking first if none has been made since Init. The data flow has to be set before
 * Init, because Init walks at once and the direction decides which neighbours are followed.
 */
#include "wasapi/audio_device_topology.h"

#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include "log/hresult_name.h"
#include "log/log_macro.h"

#include <cstring>
#include <deque>
#include <vector>

namespace {

using kv::ComPtr;
using kv::wasapi::kFormatRows;
using kv::wasapi::kSpeakerConfigs;

// A kernel-streaming format header followed by the extensible wave format.
struct ProbeFormat {
    KSDATAFORMAT header;
    WAVEFORMATEXTENSIBLE wave;
};
// IsAccepted takes an untyped pointer and passes kProbeBytes as its length, so the struct has to
// be exactly that long, with no padding between header and wave format.
static_assert(sizeof(ProbeFormat) == CAudioDeviceTopology::kProbeBytes,
              "the probe buffer is a 64-byte header and a 40-byte wave format");

// Sets only what stays the same from probe to probe; rate, widths, channels and the sizes derived
// from them stay zero until FillProbe writes them.
void MakeDefaultTemplate(ProbeFormat& probe) {
    std::memset(&probe, 0, sizeof(probe));
    probe.header.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    probe.header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    probe.header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    probe.header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    probe.wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    probe.wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    probe.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

// Overwrites only the fields that vary by configuration and row, so format tag, GUIDs and header
// come from the template in `probe`. Samples are taken as packed: 24 bits in 6 channels give a
// block of 18 bytes, at 48000 Hz 864000 bytes per second.
void FillProbe(ProbeFormat& probe, const kv::wasapi::SpeakerConfig& config,
               const kv::wasapi::FormatRow& row) {
    WAVEFORMATEX& format = probe.wave.Format;
    format.nChannels = config.channels;
    format.nSamplesPerSec = row.rate;
    format.wBitsPerSample = row.bits;
    probe.wave.Samples.wValidBitsPerSample = row.bits;
    probe.wave.dwChannelMask = config.channelMask;
    format.nBlockAlign = static_cast<WORD>(row.bits * config.channels / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * row.rate;
}

// The identity of a COM object, so that a part reached along two paths (or
// around a cycle) is expanded once.
class VisitedParts {
public:
    // True the first time `object` is offered.
    bool FirstVisit(IUnknown* object) {
        // COM guarantees one IUnknown pointer per object, while other interface pointers to the
        // same object may differ, so only this one can be compared. A null object or a failed
        // query counts as already visited, and the walk skips it.
        ComPtr<IUnknown> identity;
        if (!object || FAILED(object->QueryInterface(IID_IUnknown, identity.ReceiveVoid()))) {
            return false;
        }
        for (const ComPtr<IUnknown>& seen : m_seen) {
            if (seen.Get() == identity.Get()) {
                return false;
            }
        }
        // Held, so that a freed object's address cannot come back as a new part.
        m_seen.push_back(std::move(identity));
        return true;
    }

private:
    std::vector<ComPtr<IUnknown>> m_seen;
};

// The owning topology of a part. MinGW-w64's headers spell the method with a
// trailing "s"; the vtable slot is the same.
HRESULT GetTopologyObjectOf(IPart* part, IDeviceTopology** topology) {
#if defined(__MINGW32__)
    return part->GetTopologyObjects(topology);
#else
    return part->GetTopologyObject(topology);
#endif
}

// The id itself is dropped; only whether it can be read matters. The HRESULT goes to the caller's
// `result`, where the walk's error log picks it up.
bool ReadDeviceId(IDeviceTopology* topology, HRESULT& result) {
    kv::CoTaskMemPtr<wchar_t> id;
    result = topology->GetDeviceId(id.Receive());
    return SUCCEEDED(result);
}

} // namespace

// On any failure m_bIsRender keeps its earlier value.
void CAudioDeviceTopology::InitDataFlow(IMMDevice* endpoint) {
    if (!endpoint) {
        return;
    }
    ComPtr<IDeviceTopology> topology;
    if (FAILED(endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                  topology.ReceiveVoid()))) {
        return;
    }
    ComPtr<IConnector> connector;
    if (FAILED(topology->GetConnector(0, connector.Receive()))) {
        return;
    }
    DataFlow flow = In;
    if (FAILED(connector->GetDataFlow(&flow))) {
        return;
    }
    // The connector's flow is seen from the endpoint device: audio flows into a speaker, so In
    // means render and Out means capture.
    m_bIsRender = flow == In ? 1 : 0;
}

int CAudioDeviceTopology::Init(IMMDevice* endpoint) {
    if (!endpoint) {
        return 0;
    }
    m_pEndpoint = endpoint;
    kv::CoTaskMemPtr<wchar_t> id;
    const HRESULT result = endpoint->GetId(id.Receive());
    if (FAILED(result)) {
        KV_LOG("CAudioDeviceTopology::Init", "RETURN_FALSE_ON_ERROR(0x%X%s)",
               static_cast<unsigned>(result), kv::log::HresultSuffix(result));
        return 0;
    }
    // Cleared so that a failed or finished walk of an earlier endpoint does not count for this
    // one. The result of the walk does not change the return value: 1 says only that the
    // endpoint's id could be read.
    m_bWalked = false;
    GetTopoList();
    return 1;
}

DWORD CAudioDeviceTopology::GetSupportChannel() {
    if (!m_bWalked) {
        GetTopoList();
    }
    return m_dwSupportMask;
}

// With configBit 0 it returns the first non-zero mask of the set in table order, whichever
// configuration that belongs to. Otherwise it returns the matching configuration's mask, which may
// be 0.
DWORD CAudioDeviceTopology::GetFormatSupportMask(DWORD configBit, kv::wasapi::FormatFlagSet set) {
    if (!m_bWalked) {
        GetTopoList();
    }
    for (const SupportRecord& record : m_SupportTable) {
        const DWORD mask = record.masks[set];
        if (configBit == 0 ? mask != 0 : record.configBit == configBit) {
            return mask;
        }
    }
    return 0;
}

void CAudioDeviceTopology::GetTopoList() {
    constexpr const char* kName = "CAudioDeviceTopology::GetTopoList";
    if (!m_pEndpoint) {
        return;
    }
    // Set before anything can fail, so an abandoned walk is not repeated by every later query;
    // only Init allows another.
    m_bWalked = true;
    HRESULT result = S_OK;
    // Captures `result` by reference, so it logs the HRESULT of the step that has just failed. It
    // returns void, which lets the walk leave with `return abandon(...)`, skipping the probes.
    auto abandon = [&](int line) {
        kv::log::PrintAt(line, kName, "EXIT_ON_ERROR(0x%X%s)", static_cast<unsigned>(result),
                         kv::log::HresultSuffix(result));
    };

    // Two queues drive the walk: `connectors` holds entry points into topologies still to be
    // explored, `parts` the parts of the current one still to be expanded. `visited` is shared by
    // both, so cycles end.
    std::deque<ComPtr<IConnector>> connectors;
    std::deque<ComPtr<IPart>> parts;
    VisitedParts visited;
    {
        ComPtr<IDeviceTopology> topology;
        result = m_pEndpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                       topology.ReceiveVoid());
        if (FAILED(result) || !topology) {
            return abandon(__LINE__);
        }
        if (!ReadDeviceId(topology.Get(), result)) {
            return abandon(__LINE__);
        }
        ComPtr<IConnector> first;
        result = topology->GetConnector(0, first.Receive());
        if (FAILED(result) || !first) {
            return abandon(__LINE__);
        }
        ComPtr<IConnector> next;
        // An endpoint connected to nothing is no error here: the queue stays empty, the loop is
        // skipped and ProbeFormats runs without a format interface, leaving the support mask 0.
        if (SUCCEEDED(first->GetConnectedTo(next.Receive())) && next &&
            visited.FirstVisit(next.Get())) {
            connectors.push_back(std::move(next));
        }
    }

    const bool render = m_bIsRender != 0;
    while (!connectors.empty()) {
        ComPtr<IConnector> connector = std::move(connectors.front());
        connectors.pop_front();
        ComPtr<IPart> part;
        result = connector->QueryInterface(__uuidof(IPart), part.ReceiveVoid());
        if (FAILED(result) || !part) {
            return abandon(__LINE__);
        }
        ComPtr<IDeviceTopology> owner;
        result = GetTopologyObjectOf(part.Get(), owner.Receive());
        if (FAILED(result) || !owner) {
            return abandon(__LINE__);
        }
        if (!ReadDeviceId(owner.Get(), result)) {
            return abandon(__LINE__);
        }
        parts.push_back(std::move(part));

        while (!parts.empty()) {
            ComPtr<IPart> current = std::move(parts.front());
            parts.pop_front();
            ComPtr<IPartsList> neighbours;
            // Rendering goes against the signal and capturing along it, so both directions lead
            // from the endpoint towards the host's pin.
            const HRESULT listed = render ? current->EnumPartsIncoming(neighbours.Receive())
                                          : current->EnumPartsOutgoing(neighbours.Receive());
            // A part without neighbours on this side also reports failure, so this is the normal
            // end of a path and must not abandon the walk.
            if (FAILED(listed) || !neighbours) {
                continue;
            }
            UINT count = 0;
            result = neighbours->GetCount(&count);
            if (FAILED(result)) {
                return abandon(__LINE__);
            }
            for (UINT j = 0; j < count; ++j) {
                ComPtr<IPart> neighbour;
                result = neighbours->GetPart(j, neighbour.Receive());
                if (FAILED(result) || !neighbour) {
                    return abandon(__LINE__);
                }
                PartType type = Subunit;
                result = neighbour->GetPartType(&type);
                if (FAILED(result)) {
                    return abandon(__LINE__);
                }
                if (!visited.FirstVisit(neighbour.Get())) {
                    continue;
                }
                if (type == Connector) {
                    ComPtr<IConnector> asConnector;
                    const HRESULT query =
                        neighbour->QueryInterface(__uuidof(IConnector), asConnector.ReceiveVoid());
                    if (FAILED(query) || !asConnector) {
                        KV_LOG(kName, "hr=%x%s", static_cast<unsigned>(query),
                               kv::log::HresultSuffix(query));
                        continue;
                    }
                    ComPtr<IConnector> other;
                    // A connected connector leads on, and its far end is queued as a new entry
                    // point. One without a partner may be the pin the host streams through, and is
                    // considered only until a format interface has been found.
                    if (SUCCEEDED(asConnector->GetConnectedTo(other.Receive())) && other) {
                        if (visited.FirstVisit(other.Get())) {
                            connectors.push_back(std::move(other));
                        }
                    } else if (!m_pFormatSupport) {
                        ConnectorType connectorType = Unknown_Connector;
                        const HRESULT typed = asConnector->GetType(&connectorType);
                        if (FAILED(typed)) {
                            KV_LOG(kName, "hr=%x%s", static_cast<unsigned>(typed),
                                   kv::log::HresultSuffix(typed));
                            continue;
                        }
                        if (connectorType == Software_IO) {
                            // `count` is the size of the whole neighbour list, visited parts and
                            // non-connectors included.
                            TryGetKsFormatSupport(neighbour.Get(), count);
                        }
                    }
                }
                // Connectors are expanded as well as subunits, except those that left through a
                // `continue` above.
                parts.push_back(std::move(neighbour));
            }
        }
    }
    ProbeFormats();
}

void CAudioDeviceTopology::TryGetKsFormatSupport(IPart* part, UINT neighbours) {
    constexpr const char* kName = "CAudioDeviceTopology::TryGetKsFormatSupport";
    if (!part) {
        KV_LOG(kName, "RETURN_ON_FALSE");
        return;
    }
    // A lone neighbour is the pin whatever its subtype; among several, only
    // an audio (or, when capturing, a capture) pin will do.
    if (neighbours != 1) {
        GUID subtype = GUID_NULL;
        const HRESULT result = part->GetSubType(&subtype);
        if (FAILED(result)) {
            KV_LOG(kName, "hr=%x%s", static_cast<unsigned>(result), kv::log::HresultSuffix(result));
            return;
        }
        const bool audio = IsEqualGUID(subtype, KSCATEGORY_AUDIO) != FALSE;
        const bool capture = IsEqualGUID(subtype, KSCATEGORY_CAPTURE) != FALSE;
        if (!(audio || (!m_bIsRender && capture))) {
            return;
        }
    }
    const HRESULT result =
        part->Activate(CLSCTX_ALL, __uuidof(IKsFormatSupport), m_pFormatSupport.ReceiveVoid());
    if (FAILED(result)) {
        // Left empty after a failure, so that the walk may try the next candidate pin.
        m_pFormatSupport.Reset();
        KV_LOG(kName, "hr=%x%s", static_cast<unsigned>(result), kv::log::HresultSuffix(result));
    }
}

// A failed request counts as a refusal. m_pFormatSupport must be set, which ProbeFormats checks
// before its first probe.
bool CAudioDeviceTopology::IsAccepted(const void* probe) {
    BOOL supported = FALSE;
    // The request takes a non-const pointer; it only reads the format.
    auto* format = static_cast<KSDATAFORMAT*>(const_cast<void*>(probe));
    return SUCCEEDED(m_pFormatSupport->IsFormatSupported(format, kProbeBytes, &supported)) &&
           supported;
}

void CAudioDeviceTopology::ProbeFormats() {
    m_dwSupportMask = 0;
    if (!m_pFormatSupport) {
        return;
    }
    std::memset(m_SupportTable, 0, sizeof(m_SupportTable));

    ProbeFormat base;
    MakeDefaultTemplate(base);
    bool preferred = false;
    {
        kv::CoTaskMemPtr<KSDATAFORMAT> pin;
        if (SUCCEEDED(m_pFormatSupport->GetDevicePreferredFormat(pin.Receive())) && pin.Get()) {
            // Whatever size the pin claims, the probe never grows past its buffer.
            const ULONG size =
                pin.Get()->FormatSize < kProbeBytes ? pin.Get()->FormatSize : kProbeBytes;
            // Cleared first, so that whatever a shorter preferred format does not cover is zero
            // rather than left over from the default template.
            std::memset(&base, 0, sizeof(base));
            std::memcpy(&base, pin.Get(), size);
            preferred = true;
        }
    }

    for (int c = 0; c < kv::wasapi::kSpeakerConfigCount; ++c) {
        const kv::wasapi::SpeakerConfig& config = kSpeakerConfigs[c];
        SupportRecord& record = m_SupportTable[c];
        record.configBit = config.configBit;
        for (const kv::wasapi::FormatRow& row : kFormatRows) {
            // Each question is a kernel request on real hardware, and a
            // host waits for init: only rows whose answer is read are asked.
            if (row.bits == 32 || !kv::wasapi::TablesReadRow(row)) {
                continue;
            }
            ProbeFormat probe = base;
            FillProbe(probe, config, row);
            bool supported = IsAccepted(&probe);
            // The preferred format's header, tag and GUIDs carry over into `probe` and may be what
            // the driver refuses, so 24-bit rows are asked again from the default template.
            // Without a preferred format `base` is that template already, and a second request
            // would only repeat the first.
            if (!supported && preferred && row.bits == 24) {
                ProbeFormat fresh;
                MakeDefaultTemplate(fresh);
                FillProbe(fresh, config, row);
                supported = IsAccepted(&fresh);
            }
            // wValidBitsPerSample stays 24 from FillProbe; only the container and the sizes
            // derived from it change. Six channels at 48000 Hz now give a block of 24 bytes and
            // 1152000 bytes per second.
            if (!supported && row.bits == 24) {
                // 24 valid bits in a 32-bit container.
                probe.wave.Format.wBitsPerSample = 32;
                probe.wave.Format.nBlockAlign = static_cast<WORD>(config.channels * 4);
                probe.wave.Format.nAvgBytesPerSec = probe.wave.Format.nBlockAlign * row.rate;
                supported = IsAccepted(&probe);
            }
            if (supported) {
                // A row with maskBit 3 sets 0x8 in its set's mask. One accepted row, in whichever
                // set, is enough to mark the configuration as supported.
                record.masks[row.set] |= 1u << row.maskBit;
                m_dwSupportMask |= config.configBit;
            }
        }
    }
}
