#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>

#include <string>
#include <utility>
#include <vector>

namespace kv::vad {

// One part of an endpoint's device topology: a connector or a subunit, owned
// by one of the graph's devices (device 0 is the endpoint's own topology).
struct TopologyPart {
    PartType type = Subunit;
    std::wstring name;
    UINT localId = 0;
    GUID subType = GUID_NULL;
    int device = 0;
    ConnectorType connectorType = Unknown_Connector;
    DataFlow dataFlow = In;
    int connectedTo = -1;       // a connector of another device, or none
    bool formatSupport = false; // IPart::Activate gives IKsFormatSupport
};

// The device-topology graph behind one endpoint. Links are signal flow: a link
// (a, b) makes b an outgoing part of a and a an incoming part of b, so a graph
// can re-join or loop wherever a test needs it to.
struct TopologyGraph {
    std::vector<std::wstring> devices;
    std::vector<TopologyPart> parts;
    std::vector<std::pair<int, int>> links;

    int AddDevice(std::wstring id);
    int AddConnector(int device, std::wstring name, ConnectorType type, DataFlow flow,
                     GUID subType = GUID_NULL);
    int AddSubunit(int device, std::wstring name, GUID subType = GUID_NULL);
    void Link(int from, int to);
    void Connect(int a, int b);

    // Part indices of `device`'s connectors (or subunits), in the order added.
    std::vector<int> Connectors(int device) const;
    std::vector<int> Subunits(int device) const;
    std::vector<int> Incoming(int part) const;
    std::vector<int> Outgoing(int part) const;

    // An endpoint, a topology filter with a jack and volume control, and a
    // wave filter whose host pin (Software_IO) answers format questions.
    static TopologyGraph Render();
    static TopologyGraph Capture();
    // A render endpoint whose wave filter splits the host pin's signal into
    // two paths that join again before the bridge: the parts from the join
    // down are reached along both. Six parts in the wave filter.
    static TopologyGraph RenderDiamond();
    // The same with a loop through a seventh part at the join.
    static TopologyGraph RenderCycle();
};

} // namespace kv::vad
