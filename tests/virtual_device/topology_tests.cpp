/*
 * Tests the virtual device's topology the way a client uses it: activate it on an endpoint, cross
 * to the connected part, and follow parts toward the host. WalkTopology does this with a visited
 * set and hands back the format support it finds; MakeProbe and Supports then build and send
 * format questions to that object. The tests check the answers, the direction and identity of
 * parts, the ends of the graph, malformed probes and the preferred format. Tests that need another
 * configuration set it on m_system before they fetch the endpoint.
 */
#include "tests/virtual_device/device_test_support.h"

#include "tests/support/case_label.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <cwchar>
#include <deque>
#include <set>
#include <vector>

namespace kv::vad::test {
namespace {

// What a breadth-first walk from the endpoint sees: how often each part was
// reached, and the host pin's format support if it found one.
struct Walk {
    // Counts parts taken off the queue, in total. With the visited set a part is queued at most
    // once, so this cannot exceed the number of distinct parts.
    unsigned expansions = 0;
    // COM identity holds only while an object lives, so the walk keeps a
    // reference to every part it has seen.
    std::set<IUnknown*> parts;
    // Without these references a released part's address could be reused by a new part, and the
    // set would wrongly take that one as visited.
    std::vector<kv::ComPtr<IUnknown>> held;
    kv::ComPtr<IKsFormatSupport> formatSupport;
    // Result of the three opening calls: activation, first connector, and its connection. Errors
    // met later in the walk do not change it.
    HRESULT failure = S_OK;
};

// COM promises a stable pointer for IUnknown alone, so this is the form in which two interface
// pointers can be compared.
kv::ComPtr<IUnknown> Identity(IUnknown* object) {
    kv::ComPtr<IUnknown> identity;
    object->QueryInterface(__uuidof(IUnknown), identity.ReceiveVoid());
    return identity;
}

// The walk a prober makes, with a visited set: toward the host pin through
// every connection, activating IKsFormatSupport on the unconnected
// Software_IO connector.
Walk WalkTopology(IMMDevice* endpoint, bool render, unsigned limit = 1000) {
    Walk walk;
    kv::ComPtr<IDeviceTopology> topology;
    walk.failure =
        endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, topology.ReceiveVoid());
    if (FAILED(walk.failure)) {
        return walk;
    }
    kv::ComPtr<IConnector> first;
    kv::ComPtr<IConnector> next;
    // The assignments run left to right and stop at the first failure, so walk.failure keeps the
    // error of the call that broke the chain.
    if (FAILED(walk.failure = topology->GetConnector(0, first.Receive())) ||
        FAILED(walk.failure = first->GetConnectedTo(next.Receive()))) {
        return walk;
    }
    std::deque<kv::ComPtr<IPart>> queue;
    kv::ComPtr<IPart> start;
    next.As(start);
    // The start is marked as seen before the loop, so a path that leads back to it does not queue
    // it again.
    walk.held.push_back(Identity(start.Get()));
    walk.parts.insert(walk.held.back().Get());
    queue.push_back(std::move(start));
    while (!queue.empty() && walk.expansions < limit) {
        kv::ComPtr<IPart> part = std::move(queue.front());
        queue.pop_front();
        ++walk.expansions;
        kv::ComPtr<IPartsList> list;
        // Sound flows from the host pin to the jack on render, so the host lies on the incoming
        // side; on capture it flows the other way. A part with nothing further on that side
        // answers with an error, which ends this branch and not the walk.
        if (FAILED(render ? part->EnumPartsIncoming(list.Receive())
                          : part->EnumPartsOutgoing(list.Receive()))) {
            continue;
        }
        UINT count = 0;
        list->GetCount(&count);
        for (UINT i = 0; i < count; ++i) {
            kv::ComPtr<IPart> neighbour;
            list->GetPart(i, neighbour.Receive());
            // Holds up to two parts per neighbour: the neighbour itself and, for a connected
            // connector, the part across the connection.
            std::vector<kv::ComPtr<IPart>> found;
            PartType type = Subunit;
            neighbour->GetPartType(&type);
            if (type == Connector) {
                kv::ComPtr<IConnector> connector;
                neighbour.As(connector);
                kv::ComPtr<IConnector> other;
                ConnectorType connectorType = Unknown_Connector;
                // A failed GetConnectedTo marks the connector as a possible host pin. The first
                // format support obtained is kept, and GetType must run before connectorType is
                // compared, which the order of the conditions ensures.
                if (SUCCEEDED(connector->GetConnectedTo(other.Receive()))) {
                    kv::ComPtr<IPart> across;
                    other.As(across);
                    found.push_back(std::move(across));
                } else if (!walk.formatSupport && SUCCEEDED(connector->GetType(&connectorType)) &&
                           connectorType == Software_IO) {
                    neighbour->Activate(CLSCTX_ALL, __uuidof(IKsFormatSupport),
                                        walk.formatSupport.ReceiveVoid());
                }
            }
            // The move empties neighbour, so it has to come after the queries and the activation
            // above.
            found.push_back(std::move(neighbour));
            for (auto& candidate : found) {
                kv::ComPtr<IUnknown> identity = Identity(candidate.Get());
                // The insert comes before the move, which would leave identity empty. For a part
                // already seen, the extra reference is dropped here while the one in held keeps
                // the object alive.
                if (walk.parts.insert(identity.Get()).second) {
                    walk.held.push_back(std::move(identity));
                    queue.push_back(std::move(candidate));
                }
            }
        }
    }
    return walk;
}

// The probe a prober sends: a KSDATAFORMAT header sized for WAVEFORMATEX,
// followed by an extensible format, in 104 bytes.
struct Probe {
    BYTE bytes[104];
};

// The mask is the second argument here but the last one of MakeExtensible. The valid and container
// bits are separate, so 24 bits in a 32-bit container can be asked for.
Probe MakeProbe(WORD channels, DWORD mask, DWORD rate, WORD valid, WORD container) {
    Probe probe{};
    KSDATAFORMAT header{};
    // This gives 64 + 18 = 82, although the 40-byte extensible format behind the header brings the
    // buffer to 64 + 40 = 104. The host pin has to go by the buffer size to see the whole format.
    header.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const WAVEFORMATEXTENSIBLE format = MakeExtensible(channels, rate, valid, container, mask);
    std::memcpy(probe.bytes, &header, sizeof(header));
    std::memcpy(probe.bytes + sizeof(header), &format, sizeof(format));
    return probe;
}

// The probe is a copy, so the call cannot alter the caller's. Passing a size below 104 presents a
// truncated buffer. A refused format is expected as S_OK with FALSE, not as an error code.
BOOL Supports(IKsFormatSupport* support, Probe probe, DWORD size = sizeof(Probe)) {
    BOOL supported = FALSE;
    EXPECT_EQ(
        support->IsFormatSupported(reinterpret_cast<PKSDATAFORMAT>(probe.bytes), size, &supported),
        S_OK);
    return supported;
}

class Topology : public DeviceTest {};

TEST_F(Topology, TheDefaultGraphsLeadToAHostPinThatAnswersTheEndpointsFormats) {
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        kv::ComPtr<IMMDevice> endpoint = Endpoint(flow);
        Walk walk = WalkTopology(endpoint.Get(), flow == Flow::Render);
        ASSERT_EQ(walk.failure, S_OK);
        ASSERT_TRUE(walk.formatSupport);
        EXPECT_TRUE(Supports(walk.formatSupport.Get(), MakeProbe(2, 0x3, 48000, 16, 16)));
        EXPECT_FALSE(Supports(walk.formatSupport.Get(), MakeProbe(1, 0x4, 48000, 16, 16)));
        EXPECT_FALSE(Supports(walk.formatSupport.Get(), MakeProbe(2, 0x3, 48000, 24, 24)));
        // This pair tells the two directions apart: 24 valid bits in a 32-bit container are
        // accepted on render and refused on capture, while 24 in 24 is refused on both.
        EXPECT_EQ(Supports(walk.formatSupport.Get(), MakeProbe(2, 0x3, 48000, 24, 32)),
                  flow == Flow::Render ? TRUE : FALSE);
    }
    EXPECT_EQ(m_system->KsProbes().largestSize, 104u);
}

TEST_F(Topology, TheEndpointConnectorCarriesTheDirection) {
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        kv::ComPtr<IMMDevice> endpoint = Endpoint(flow);
        kv::ComPtr<IDeviceTopology> topology;
        ASSERT_EQ(endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                     topology.ReceiveVoid()),
                  S_OK);
        kv::ComPtr<IConnector> connector;
        ASSERT_EQ(topology->GetConnector(0, connector.Receive()), S_OK);
        DataFlow dataFlow = Out;
        ASSERT_EQ(connector->GetDataFlow(&dataFlow), S_OK);
        // Direction is seen from the endpoint: a render endpoint takes sound in, a capture
        // endpoint gives it out.
        EXPECT_EQ(dataFlow, flow == Flow::Render ? In : Out);
        kv::ComPtr<IConnector> none;
        // The endpoint's own topology has a single connector, so index 1 is already past the end.
        EXPECT_EQ(topology->GetConnector(1, none.Receive()), E_INVALIDARG);
    }
}

TEST_F(Topology, ThePartsAreTheSameObjectsHoweverReached) {
    kv::ComPtr<IMMDevice> endpoint = Endpoint(Flow::Render);
    kv::ComPtr<IDeviceTopology> topology;
    ASSERT_EQ(
        endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, topology.ReceiveVoid()),
        S_OK);
    kv::ComPtr<IConnector> connector;
    kv::ComPtr<IConnector> jack;
    ASSERT_EQ(topology->GetConnector(0, connector.Receive()), S_OK);
    ASSERT_EQ(connector->GetConnectedTo(jack.Receive()), S_OK);
    kv::ComPtr<IConnector> back;
    ASSERT_EQ(jack->GetConnectedTo(back.Receive()), S_OK);
    // Going across the connection and back must yield the first connector again. It is still held
    // by connector, so equal pointers mean the same living object.
    EXPECT_EQ(Identity(back.Get()).Get(), Identity(connector.Get()).Get());
    kv::ComPtr<IPart> part;
    ASSERT_EQ(jack.As(part), S_OK);
    kv::ComPtr<IDeviceTopology> filter;
    ASSERT_EQ(part->KV_IPART_GET_TOPOLOGY_OBJECT(filter.Receive()), S_OK);
    kv::CoTaskMemPtr<wchar_t> id;
    ASSERT_EQ(filter->GetDeviceId(id.Receive()), S_OK);
    EXPECT_NE(std::wcsstr(id.Get(), L"topo"), nullptr);
}

// The graph really re-joins and loops: without a visited set, the shared part
// is expanded once per path and the loop never ends. The driver's own walk
// over these graphs is tested with the driver (tests/unit).
TEST_F(Topology, AWalkWithoutVisitedSetRepeatsPartsAndLoops) {
    // Starts from the current configuration so that the graph alone changes. This has to happen
    // before activation, because a session keeps the graph it was created with.
    EndpointConfig config = m_system->Endpoint(Flow::Render);
    config.topology = TopologyGraph::RenderCycle();
    m_system->SetEndpoint(Flow::Render, config);
    kv::ComPtr<IMMDevice> endpoint = Endpoint(Flow::Render);
    kv::ComPtr<IDeviceTopology> topology;
    ASSERT_EQ(
        endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, topology.ReceiveVoid()),
        S_OK);
    kv::ComPtr<IConnector> c0;
    kv::ComPtr<IConnector> bridge;
    ASSERT_EQ(topology->GetConnector(0, c0.Receive()), S_OK);
    ASSERT_EQ(c0->GetConnectedTo(bridge.Receive()), S_OK);
    std::deque<kv::ComPtr<IPart>> queue;
    kv::ComPtr<IPart> start;
    bridge.As(start);
    queue.push_back(std::move(start));
    unsigned expansions = 0;
    // The cap is what ends this loop. Neighbours are queued without asking whether they were seen,
    // and connections are not crossed, so the repeats come from incoming links alone.
    while (!queue.empty() && expansions < 50) {
        kv::ComPtr<IPart> part = std::move(queue.front());
        queue.pop_front();
        ++expansions;
        kv::ComPtr<IPartsList> list;
        if (FAILED(part->EnumPartsIncoming(list.Receive()))) {
            continue;
        }
        UINT count = 0;
        list->GetCount(&count);
        for (UINT i = 0; i < count; ++i) {
            kv::ComPtr<IPart> neighbour;
            list->GetPart(i, neighbour.Receive());
            queue.push_back(std::move(neighbour));
        }
    }
    // A smaller count would mean the queue ran dry, as it would on a short graph without a loop.
    EXPECT_EQ(expansions, 50u);
}

TEST_F(Topology, EndsOfTheGraphAnswerNotFound) {
    kv::ComPtr<IMMDevice> endpoint = Endpoint(Flow::Render);
    // Shows first that this endpoint does lead to a format support object, so the refusal below
    // belongs to the connector and not to the whole graph.
    Walk walk = WalkTopology(endpoint.Get(), true);
    ASSERT_TRUE(walk.formatSupport);
    kv::ComPtr<IDeviceTopology> topology;
    ASSERT_EQ(
        endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, topology.ReceiveVoid()),
        S_OK);
    kv::ComPtr<IConnector> c0;
    ASSERT_EQ(topology->GetConnector(0, c0.Receive()), S_OK);
    kv::ComPtr<IPart> part;
    ASSERT_EQ(c0.As(part), S_OK);
    kv::ComPtr<IPartsList> list;
    // The endpoint's connector has nothing upstream inside its own topology.
    EXPECT_EQ(part->EnumPartsIncoming(list.Receive()), kNotFound);
    kv::ComPtr<IUnknown> nothing;
    // Software_IO pins answer this activation; the endpoint's own connector must refuse it.
    EXPECT_EQ(part->Activate(CLSCTX_ALL, __uuidof(IKsFormatSupport), nothing.ReceiveVoid()),
              E_NOINTERFACE);
}

TEST_F(Topology, TheHostPinChecksTheProbeItIsGiven) {
    kv::ComPtr<IMMDevice> endpoint = Endpoint(Flow::Render);
    Walk walk = WalkTopology(endpoint.Get(), true);
    ASSERT_TRUE(walk.formatSupport);
    Probe probe = MakeProbe(2, 0x3, 48000, 16, 16);
    // Starts as TRUE so that the FALSE checked below has to come from a refused call that wrote
    // the output.
    BOOL supported = TRUE;
    auto* data = reinterpret_cast<PKSDATAFORMAT>(probe.bytes);
    // 40 bytes cannot hold even the 64-byte KSDATAFORMAT header.
    EXPECT_EQ(walk.formatSupport->IsFormatSupported(data, 40, &supported), E_INVALIDARG);
    // A header claiming more than the buffer holds.
    reinterpret_cast<KSDATAFORMAT*>(probe.bytes)->FormatSize = 200;
    EXPECT_EQ(walk.formatSupport->IsFormatSupported(data, 104, &supported), E_INVALIDARG);
    EXPECT_FALSE(supported);
    // An extensible format cut short by the buffer is refused, not overread.
    probe = MakeProbe(2, 0x3, 48000, 16, 16);
    // The header's 82 bytes fit into 90, so the header check passes, but 90 - 64 leaves 26 of the
    // format's 40 bytes. The answer is therefore S_OK with FALSE rather than E_INVALIDARG.
    EXPECT_FALSE(Supports(walk.formatSupport.Get(), probe, 90));
    const KsProbeStats stats = m_system->KsProbes();
    // Refused probes count too, and by buffer size: the 40-byte one is the smallest, and the
    // claimed FormatSize of 200 does not show up as the largest.
    EXPECT_EQ(stats.smallestSize, 40u);
    EXPECT_EQ(stats.largestSize, 104u);
}

TEST_F(Topology, ThePreferredFormatIsOfferedOnlyWhenConfigured) {
    {
        // The block releases this endpoint and its walk before the configuration changes.
        kv::ComPtr<IMMDevice> endpoint = Endpoint(Flow::Capture);
        Walk walk = WalkTopology(endpoint.Get(), false);
        ASSERT_TRUE(walk.formatSupport);
        // A non-null start value, so the check for nullptr proves that the output is cleared on
        // failure.
        PKSDATAFORMAT preferred = reinterpret_cast<PKSDATAFORMAT>(1);
        EXPECT_EQ(walk.formatSupport->GetDevicePreferredFormat(&preferred), kNotFound);
        EXPECT_EQ(preferred, nullptr);
    }
    EndpointConfig config = m_system->Endpoint(Flow::Capture);
    config.hasPreferredFormat = true;
    config.preferredFormat = MakeExtensible(2, 44100, 16, 16, 0x3);
    m_system->SetEndpoint(Flow::Capture, config);
    kv::ComPtr<IMMDevice> endpoint = Endpoint(Flow::Capture);
    Walk walk = WalkTopology(endpoint.Get(), false);
    ASSERT_TRUE(walk.formatSupport);
    PKSDATAFORMAT preferred = nullptr;
    ASSERT_EQ(walk.formatSupport->GetDevicePreferredFormat(&preferred), S_OK);
    ASSERT_NE(preferred, nullptr);
    // Here FormatSize covers the full extensible format, 64 + 40 = 104, unlike the 82 that
    // MakeProbe puts in its header.
    EXPECT_EQ(preferred->FormatSize, 104u);
    WAVEFORMATEXTENSIBLE format;
    // The format follows the header directly. Copying it out avoids reading it through a cast
    // pointer.
    std::memcpy(&format, reinterpret_cast<BYTE*>(preferred) + sizeof(KSDATAFORMAT), sizeof(format));
    EXPECT_EQ(format.Format.nSamplesPerSec, 44100u);
    // The caller owns the returned block. The checks after the null test are EXPECTs, which do not
    // leave the test early, so this line is reached.
    CoTaskMemFree(preferred);
}

} // namespace
} // namespace kv::vad::test
