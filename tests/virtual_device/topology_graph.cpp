/*
 * Builds the part graphs that stand for an endpoint's audio hardware and answers neighbour queries
 * on them. Devices and parts are named by their index in the vectors, which the add functions
 * return and which stays good because these functions only append. Links carry signal inside a
 * device, while Connect pairs two connectors of different devices, so a walk from the endpoint to
 * the host pin has to alternate between the two. The ready-made graphs add devices and parts first
 * and join them afterwards, since the joins need the indices.
 */
#include "tests/virtual_device/topology_graph.h"

#include <ks.h>
#include <ksmedia.h>

namespace kv::vad {

int TopologyGraph::AddDevice(std::wstring id) {
    devices.push_back(std::move(id));
    return static_cast<int>(devices.size()) - 1;
}

int TopologyGraph::AddConnector(int device, std::wstring name, ConnectorType type, DataFlow flow,
                                GUID subType) {
    TopologyPart part;
    part.type = Connector;
    part.name = std::move(name);
    // Taken before the push, so the first part of the graph gets 1 and no connector gets 0. The
    // count covers parts of every device, which keeps the ids apart across devices too.
    part.localId = static_cast<UINT>(parts.size()) + 1;
    part.subType = subType;
    part.device = device;
    part.connectorType = type;
    part.dataFlow = flow;
    parts.push_back(part);
    return static_cast<int>(parts.size()) - 1;
}

int TopologyGraph::AddSubunit(int device, std::wstring name, GUID subType) {
    TopologyPart part;
    part.type = Subunit;
    part.name = std::move(name);
    // The high base keeps subunit ids clear of connector ids while the graph has fewer than 65536
    // parts. In Render the volume is the fourth part added, so it gets 0x10003.
    part.localId = 0x10000 + static_cast<UINT>(parts.size());
    part.subType = subType;
    part.device = device;
    parts.push_back(part);
    return static_cast<int>(parts.size()) - 1;
}

void TopologyGraph::Link(int from, int to) {
    links.emplace_back(from, to);
}

// Sets both ends, so either connector leads to the other. A part has room for one partner, so each
// connector should be connected once; both indices must exist already.
void TopologyGraph::Connect(int a, int b) {
    parts[static_cast<size_t>(a)].connectedTo = b;
    parts[static_cast<size_t>(b)].connectedTo = a;
}

namespace {

// Results come in ascending part index. Clients' connector and subunit numbers are positions in
// this list, so the order of the add calls decides what they mean.
std::vector<int> PartsOf(const TopologyGraph& graph, int device, PartType type) {
    std::vector<int> result;
    for (size_t i = 0; i < graph.parts.size(); ++i) {
        if (graph.parts[i].device == device && graph.parts[i].type == type) {
            result.push_back(static_cast<int>(i));
        }
    }
    return result;
}

} // namespace

std::vector<int> TopologyGraph::Connectors(int device) const {
    return PartsOf(*this, device, Connector);
}

std::vector<int> TopologyGraph::Subunits(int device) const {
    return PartsOf(*this, device, Subunit);
}

// Scans the whole link list and keeps its order. A link added twice would show its neighbour
// twice.
std::vector<int> TopologyGraph::Incoming(int part) const {
    std::vector<int> result;
    for (const auto& link : links) {
        if (link.second == part) {
            result.push_back(link.first);
        }
    }
    return result;
}

std::vector<int> TopologyGraph::Outgoing(int part) const {
    std::vector<int> result;
    for (const auto& link : links) {
        if (link.first == part) {
            result.push_back(link.second);
        }
    }
    return result;
}

// Signal runs host pin, DAC, wave out, then across to wave in, volume, mute, jack, then across to
// the endpoint's connector. A client starting at the endpoint therefore walks against the signal,
// along incoming parts.
TopologyGraph TopologyGraph::Render() {
    TopologyGraph g;
    // The endpoint has to be added first, because device 0 is the one handed out as the endpoint's
    // own topology.
    const int endpoint = g.AddDevice(L"{2}.\\\\?\\kvhdaudio#render#speakers");
    const int topo = g.AddDevice(L"{2}.\\\\?\\kvhdaudio#func_01#topo");
    const int wave = g.AddDevice(L"{2}.\\\\?\\kvhdaudio#func_01#wave");

    const int endpointConnector = g.AddConnector(endpoint, L"Speakers", Physical_External, In);
    const int jack =
        g.AddConnector(topo, L"Speaker jack", Physical_External, Out, KSNODETYPE_SPEAKER);
    const int topoIn = g.AddConnector(topo, L"Wave in", Physical_Internal, In);
    const int volume = g.AddSubunit(topo, L"Master volume", KSNODETYPE_VOLUME);
    const int mute = g.AddSubunit(topo, L"Master mute", KSNODETYPE_MUTE);
    const int hostPin = g.AddConnector(wave, L"Host pin", Software_IO, In, KSCATEGORY_AUDIO);
    const int bridge = g.AddConnector(wave, L"Wave out", Physical_Internal, Out);
    const int dac = g.AddSubunit(wave, L"DAC", KSNODETYPE_DAC);
    // Marks the one part of this graph that can be activated for format questions.
    g.parts[static_cast<size_t>(hostPin)].formatSupport = true;

    g.Connect(endpointConnector, jack);
    g.Connect(topoIn, bridge);
    g.Link(topoIn, volume);
    g.Link(volume, mute);
    g.Link(mute, jack);
    g.Link(hostPin, dac);
    g.Link(dac, bridge);
    return g;
}

// Signal runs the other way from Render: jack, volume, wave out, then across to wave in, ADC and
// host pin. The client follows outgoing parts here, and the connector directions are swapped to
// match.
TopologyGraph TopologyGraph::Capture() {
    TopologyGraph g;
    const int endpoint = g.AddDevice(L"{2}.\\\\?\\kvhdaudio#capture#microphone");
    const int topo = g.AddDevice(L"{2}.\\\\?\\kvhdaudio#func_01#topo");
    const int wave = g.AddDevice(L"{2}.\\\\?\\kvhdaudio#func_01#wavein");

    const int endpointConnector = g.AddConnector(endpoint, L"Microphone", Physical_External, Out);
    const int jack =
        g.AddConnector(topo, L"Microphone jack", Physical_External, In, KSNODETYPE_MICROPHONE);
    const int topoOut = g.AddConnector(topo, L"Wave out", Physical_Internal, Out);
    const int volume = g.AddSubunit(topo, L"Input volume", KSNODETYPE_VOLUME);
    const int bridge = g.AddConnector(wave, L"Wave in", Physical_Internal, In);
    const int adc = g.AddSubunit(wave, L"ADC", KSNODETYPE_ADC);
    const int hostPin = g.AddConnector(wave, L"Host pin", Software_IO, Out, KSCATEGORY_CAPTURE);
    g.parts[static_cast<size_t>(hostPin)].formatSupport = true;

    g.Connect(endpointConnector, jack);
    g.Connect(topoOut, bridge);
    g.Link(jack, volume);
    g.Link(volume, topoOut);
    g.Link(bridge, adc);
    g.Link(adc, hostPin);
    return g;
}

namespace {

// Keeps the two indices that RenderCycle needs to extend the graph after it is built.
struct Diamond {
    TopologyGraph graph;
    int wave = 0;
    int join = 0;
};

// Going back from the bridge, the join has two incoming parts, left and right, and both lead to
// the split. A walk that does not remember visited parts meets the split and the host pin twice.
Diamond MakeDiamond() {
    Diamond d;
    TopologyGraph& g = d.graph;
    const int endpoint = g.AddDevice(L"endpoint");
    d.wave = g.AddDevice(L"wave");
    const int speakers = g.AddConnector(endpoint, L"Speakers", Physical_External, In);
    const int bridge = g.AddConnector(d.wave, L"Bridge", Physical_Internal, Out);
    d.join = g.AddSubunit(d.wave, L"Join");
    const int left = g.AddSubunit(d.wave, L"Left");
    const int right = g.AddSubunit(d.wave, L"Right");
    const int split = g.AddSubunit(d.wave, L"Split");
    const int host = g.AddConnector(d.wave, L"Host", Software_IO, In, KSCATEGORY_AUDIO);
    g.parts[static_cast<size_t>(host)].formatSupport = true;
    g.Connect(speakers, bridge);
    g.Link(host, split);
    g.Link(split, left);
    g.Link(split, right);
    g.Link(left, d.join);
    g.Link(right, d.join);
    g.Link(d.join, bridge);
    return d;
}

} // namespace

TopologyGraph TopologyGraph::RenderDiamond() {
    return MakeDiamond().graph;
}

TopologyGraph TopologyGraph::RenderCycle() {
    Diamond d = MakeDiamond();
    const int feedback = d.graph.AddSubunit(d.wave, L"Feedback");
    // These two links close the loop. The join's incoming parts become left, right, feedback, and
    // feedback leads back to the join, so a walk without a visited set or a depth limit would not
    // end.
    d.graph.Link(d.join, feedback);
    d.graph.Link(feedback, d.join);
    return d.graph;
}

} // namespace kv::vad
