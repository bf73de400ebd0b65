/*
 * Declares the COM objects that play the Windows device topology in tests: topologies, their
 * parts, lists of parts and the format support of a pin. A session holds one graph and the tables
 * of objects made for it; topology, part and list objects share that session and name their place
 * in the graph by index. A caller starts from CreateEndpointTopology, takes a connector or part
 * from the topology, and moves on through part lists and connections. The format support object
 * stands apart from the session and is built from the core and a flow alone.
 */
#pragma once

#include "tests/virtual_device/com_object.h"

#include <windows.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>

#include <memory>
#include <mutex>
#include <vector>

// Two names differ between the SDKs' headers (the subunit interface and one
// IPart method); CMake says which ones this compiler's headers use.
#ifndef KV_IPART_GET_TOPOLOGY_OBJECT
#define KV_IPART_GET_TOPOLOGY_OBJECT GetTopologyObject
#endif
#ifndef KV_ISUBUNIT
#define KV_ISUBUNIT ISubunit
#endif

namespace kv::vad {

class PartObject;
class TopologyObject;

// The objects of one IDeviceTopology activation. A part is the same COM
// object however it is reached, as in the system's topology, so a walker can
// tell parts apart by identity as well as by id.
class TopologySession : public std::enable_shared_from_this<TopologySession> {
public:
    // The session must be owned by a shared_ptr, since its objects hold it that way and
    // shared_from_this throws without an owner. The graph comes in by value and stays const, so a
    // later change to the caller's graph does not reach a topology already handed out.
    TopologySession(std::shared_ptr<SystemCore> core, Flow flow, TopologyGraph graph);

    const TopologyGraph& Graph() const { return m_graph; }
    Flow EndpointFlow() const { return m_flow; }
    const std::shared_ptr<SystemCore>& Core() const { return m_core; }

    HRESULT Part(int index, PartObject** part);
    HRESULT Device(int index, TopologyObject** device);
    // Takes the object as well as its index, so a slot can be told apart from one that has since
    // been given to another object.
    void Forget(int index, const PartObject* part);
    void Forget(int index, const TopologyObject* device);

private:
    const std::shared_ptr<SystemCore> m_core;
    const Flow m_flow;
    const TopologyGraph m_graph;
    // The graph, flow and core pointer are const, which leaves the two tables below as the state
    // that changes and needs this lock.
    std::mutex m_mutex;
    // Plain pointers on purpose of ownership: the objects hold the session by shared_ptr, so an
    // owning pointer back to them would form a cycle and nothing would be freed.
    std::vector<PartObject*> m_parts;
    std::vector<TopologyObject*> m_devices;
};

class TopologyObject final : public ComObject<IDeviceTopology> {
public:
    TopologyObject(std::shared_ptr<TopologySession> session, int device);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE GetConnectorCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetConnector(UINT index, IConnector** connector) override;
    HRESULT STDMETHODCALLTYPE GetSubunitCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetSubunit(UINT index, KV_ISUBUNIT** subunit) override;
    HRESULT STDMETHODCALLTYPE GetPartById(UINT id, IPart** part) override;
    HRESULT STDMETHODCALLTYPE GetDeviceId(LPWSTR* deviceId) override;
    HRESULT STDMETHODCALLTYPE GetSignalPath(IPart* from, IPart* to, BOOL rejectMixedPaths,
                                            IPartsList** parts) override;

private:
    // Private, so outside code can neither delete the object nor put it on the stack; its life is
    // ended through its reference count.
    ~TopologyObject() override;
    const std::shared_ptr<TopologySession> m_session;
    const int m_device;
};

// One object serves as part, connector and subunit. Each of these interfaces has its own IUnknown
// base, so their pointers can differ for the same part; compare parts by querying for IUnknown.
class PartObject final : public ComObject<IPart, IConnector, KV_ISUBUNIT> {
public:
    PartObject(std::shared_ptr<TopologySession> session, int index);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;

    HRESULT STDMETHODCALLTYPE GetName(LPWSTR* name) override;
    HRESULT STDMETHODCALLTYPE GetLocalId(UINT* id) override;
    HRESULT STDMETHODCALLTYPE GetGlobalId(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE GetPartType(PartType* type) override;
    HRESULT STDMETHODCALLTYPE GetSubType(GUID* subType) override;
    HRESULT STDMETHODCALLTYPE GetControlInterfaceCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetControlInterface(UINT index, IControlInterface** control) override;
    HRESULT STDMETHODCALLTYPE EnumPartsIncoming(IPartsList** parts) override;
    HRESULT STDMETHODCALLTYPE EnumPartsOutgoing(IPartsList** parts) override;
    // Because of override, a macro value that does not match the SDK header fails to compile
    // instead of adding an unrelated method.
    HRESULT STDMETHODCALLTYPE KV_IPART_GET_TOPOLOGY_OBJECT(IDeviceTopology** topology) override;
    HRESULT STDMETHODCALLTYPE Activate(DWORD clsContext, REFIID iid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE RegisterControlChangeCallback(REFGUID iid,
                                                            IControlChangeNotify* notify) override;
    HRESULT STDMETHODCALLTYPE
    UnregisterControlChangeCallback(IControlChangeNotify* notify) override;

    HRESULT STDMETHODCALLTYPE GetType(ConnectorType* type) override;
    HRESULT STDMETHODCALLTYPE GetDataFlow(DataFlow* flow) override;
    HRESULT STDMETHODCALLTYPE ConnectTo(IConnector* other) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE IsConnected(BOOL* connected) override;
    HRESULT STDMETHODCALLTYPE GetConnectedTo(IConnector** other) override;
    HRESULT STDMETHODCALLTYPE GetConnectorIdConnectedTo(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE GetDeviceIdConnectedTo(LPWSTR* id) override;

private:
    ~PartObject() override;
    const TopologyPart& Info() const;
    // Passes the call to the core under the endpoint's flow, so a part deep in the graph is still
    // accounted to the endpoint the session was opened for.
    HRESULT Enter(Call call) { return m_core->Enter(call, m_session->EndpointFlow()); }
    HRESULT List(const std::vector<int>& indices, IPartsList** parts);

    const std::shared_ptr<TopologySession> m_session;
    const int m_index;
};

// Keeps indices rather than part objects, so it needs the session to turn a list position into a
// part. The position given to GetPart is not the part's index in the graph.
class PartsList final : public ComObject<IPartsList> {
public:
    PartsList(std::shared_ptr<TopologySession> session, std::vector<int> parts);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetPart(UINT index, IPart** part) override;

private:
    ~PartsList() override = default;
    const std::shared_ptr<TopologySession> m_session;
    const std::vector<int> m_parts;
};

class KsFormatSupport final : public ComObject<IKsFormatSupport> {
public:
    KsFormatSupport(std::shared_ptr<SystemCore> core, Flow flow);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(PKSDATAFORMAT format, DWORD size,
                                                BOOL* supported) override;
    HRESULT STDMETHODCALLTYPE GetDevicePreferredFormat(PKSDATAFORMAT* format) override;

private:
    ~KsFormatSupport() override = default;
    const Flow m_flow;
};

// IMMDevice::Activate(IID_IDeviceTopology): the endpoint's own topology.
HRESULT CreateEndpointTopology(const std::shared_ptr<SystemCore>& core, Flow flow,
                               IDeviceTopology** topology);

} // namespace kv::vad
