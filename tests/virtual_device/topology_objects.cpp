/*
 * Presents a topology graph to clients through the COM device-topology interfaces, down to the
 * object that answers kernel-streaming format questions. One session per created topology holds a
 * copy of the graph; clients get device 0 and move on to parts, neighbours and connected devices,
 * each object being made when first asked for. The session remembers live objects without owning
 * them, while the objects hold the session, so no reference cycle forms and a part reached along
 * two paths is one object as long as it lives. Most calls check and clear their output, then
 * consult the fault table, then read the graph.
 */
#include "tests/virtual_device/topology_objects.h"

#include "tests/virtual_device/format_rules.h"
#include "tests/virtual_device/mm_device_objects.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <cwchar>

namespace kv::vad {

// The tables are sized from m_graph because the parameter has been moved from by then. This relies
// on m_graph being declared before m_parts and m_devices, as members are initialised in
// declaration order.
TopologySession::TopologySession(std::shared_ptr<SystemCore> core, Flow flow, TopologyGraph graph)
    : m_core(std::move(core)), m_flow(flow), m_graph(std::move(graph)),
      m_parts(m_graph.parts.size(), nullptr), m_devices(m_graph.devices.size(), nullptr) {}

// Finds or makes the object for a graph index. The slot holds a plain pointer, so keeping it here
// does not keep the part alive.
HRESULT TopologySession::Part(int index, PartObject** part) {
    *part = nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= m_parts.size()) {
        return E_INVALIDARG;
    }
    // Held across lookup and creation, so two threads asking for one index cannot make two
    // objects. Forget takes the same mutex, so a last release of a part or device must not happen
    // while it is held.
    std::lock_guard<std::mutex> lock(m_mutex);
    PartObject*& slot = m_parts[static_cast<std::size_t>(index)];
    // The slot may point at an object that has lost its last reference but whose destructor is
    // still waiting for this mutex in Forget. Its memory is valid until then, but it must not be
    // handed out again, so a refused TryAddRef leads to a new object.
    if (slot && slot->TryAddRef()) {
        *part = slot;
        return S_OK;
    }
    // Overwrites a dying object's entry as well as filling an empty one. shared_from_this needs
    // the session to be owned by a shared_ptr, as CreateEndpointTopology arranges.
    slot = NewObject<PartObject>(shared_from_this(), index);
    *part = slot;
    return slot ? S_OK : E_OUTOFMEMORY;
}

// Works as Part does, with its own table, so all parts of one device lead back to the same
// topology object while it is held.
HRESULT TopologySession::Device(int index, TopologyObject** device) {
    *device = nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= m_devices.size()) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    TopologyObject*& slot = m_devices[static_cast<std::size_t>(index)];
    if (slot && slot->TryAddRef()) {
        *device = slot;
        return S_OK;
    }
    slot = NewObject<TopologyObject>(shared_from_this(), index);
    *device = slot;
    return slot ? S_OK : E_OUTOFMEMORY;
}

void TopologySession::Forget(int index, const PartObject* part) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // By the time a dying part gets the lock, Part may have put a replacement in the slot.
    // Clearing without the comparison would drop the live one, and the next request would make a
    // duplicate.
    if (m_parts[static_cast<std::size_t>(index)] == part) {
        m_parts[static_cast<std::size_t>(index)] = nullptr;
    }
}

void TopologySession::Forget(int index, const TopologyObject* device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The same guard against erasing a replacement as for parts.
    if (m_devices[static_cast<std::size_t>(index)] == device) {
        m_devices[static_cast<std::size_t>(index)] = nullptr;
    }
}

// Endpoint returns its configuration by value, so later changes to the endpoint's configured
// topology do not reach a session already made. The local session pointer ends here; the device
// object then keeps the session alive.
HRESULT CreateEndpointTopology(const std::shared_ptr<SystemCore>& core, Flow flow,
                               IDeviceTopology** topology) {
    return Guarded([&]() -> HRESULT {
        auto session = std::make_shared<TopologySession>(core, flow, core->Endpoint(flow).topology);
        // A graph without devices stands for an endpoint that offers no topology. The caller's
        // pointer is left untouched on this path.
        if (session->Graph().devices.empty()) {
            return E_NOINTERFACE;
        }
        TopologyObject* device = nullptr;
        const HRESULT hr = session->Device(0, &device);
        *topology = device;
        return hr;
    });
}

// The base is initialised first, so session->Core() is read before the pointer is moved into
// m_session.
TopologyObject::TopologyObject(std::shared_ptr<TopologySession> session, int device)
    : ComObject(session->Core(), ObjectKind::Topology), m_session(std::move(session)),
      m_device(device) {}

TopologyObject::~TopologyObject() {
    // Must run in the destructor body, while m_session still holds the session and before the
    // object's memory goes.
    m_session->Forget(m_device, this);
}

HRESULT STDMETHODCALLTYPE TopologyObject::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDeviceTopology)) {
        *ppv = static_cast<IDeviceTopology*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE TopologyObject::GetConnectorCount(UINT* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    // Tests for anything but S_OK, so a success code such as S_FALSE would also end the call here,
    // with the count already 0.
    if (const HRESULT hr =
            m_core->Enter(Call::TopologyGetConnectorCount, m_session->EndpointFlow());
        hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        *count = static_cast<UINT>(m_session->Graph().Connectors(m_device).size());
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE TopologyObject::GetConnector(UINT index, IConnector** connector) {
    if (!connector) {
        return E_POINTER;
    }
    *connector = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::TopologyGetConnector, m_session->EndpointFlow());
        hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        // `index` counts this device's connectors, not graph parts. On Render's device 1 the list
        // is {1, 2}, so index 1 gives graph part 2, the wave input.
        const std::vector<int> connectors = m_session->Graph().Connectors(m_device);
        if (index >= connectors.size()) {
            return E_INVALIDARG;
        }
        // Part fills a PartObject pointer; the assignment below then converts it to the right base
        // interface. A cast of the output address would skip that adjustment, and null stays null.
        PartObject* part = nullptr;
        const HRESULT hr = m_session->Part(connectors[index], &part);
        *connector = part;
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE TopologyObject::GetSubunitCount(UINT* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    if (const HRESULT hr = m_core->Enter(Call::TopologyGetSubunitCount, m_session->EndpointFlow());
        hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        *count = static_cast<UINT>(m_session->Graph().Subunits(m_device).size());
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE TopologyObject::GetSubunit(UINT index, KV_ISUBUNIT** subunit) {
    if (!subunit) {
        return E_POINTER;
    }
    *subunit = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::TopologyGetSubunit, m_session->EndpointFlow());
        hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        // Subunits are numbered apart from connectors: on Render's device 1 the list is {3, 4}, so
        // index 0 is the volume and index 1 the mute.
        const std::vector<int> subunits = m_session->Graph().Subunits(m_device);
        if (index >= subunits.size()) {
            return E_INVALIDARG;
        }
        PartObject* part = nullptr;
        const HRESULT hr = m_session->Part(subunits[index], &part);
        *subunit = part;
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE TopologyObject::GetPartById(UINT id, IPart** part) {
    if (!part) {
        return E_POINTER;
    }
    *part = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::TopologyGetPartById, m_session->EndpointFlow());
        hr != S_OK) {
        return hr;
    }
    const auto& parts = m_session->Graph().parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Both tests are needed: an id that belongs to a part of another device is not found
        // through this one and ends in E_INVALIDARG.
        if (parts[i].device == m_device && parts[i].localId == id) {
            PartObject* object = nullptr;
            const HRESULT hr = m_session->Part(static_cast<int>(i), &object);
            *part = object;
            return hr;
        }
    }
    return E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE TopologyObject::GetDeviceId(LPWSTR* deviceId) {
    if (!deviceId) {
        return E_POINTER;
    }
    *deviceId = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::TopologyGetDeviceId, m_session->EndpointFlow());
        hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        *deviceId = CoTaskString(m_session->Graph().devices[static_cast<std::size_t>(m_device)]);
        // A null string is reported as out of memory. On success the caller owns the string and
        // frees it with CoTaskMemFree.
        return *deviceId ? S_OK : E_OUTOFMEMORY;
    });
}

// Unsupported, so the output pointer is optional here and the fault table is not consulted.
HRESULT STDMETHODCALLTYPE TopologyObject::GetSignalPath(IPart*, IPart*, BOOL, IPartsList** parts) {
    if (parts) {
        *parts = nullptr;
    }
    return E_NOTIMPL;
}

PartObject::PartObject(std::shared_ptr<TopologySession> session, int index)
    : ComObject(session->Core(), ObjectKind::Part), m_session(std::move(session)), m_index(index) {}

PartObject::~PartObject() {
    m_session->Forget(m_index, this);
}

// The index needs no check because Part tested it before making the object. The reference points
// into the session's graph, so it must not outlive this part.
const TopologyPart& PartObject::Info() const {
    return m_session->Graph().parts[static_cast<std::size_t>(m_index)];
}

// One class serves both connectors and subunits, and the part's type decides which of the two
// interfaces it admits to. Asking a connector for the subunit interface gives E_NOINTERFACE, and
// the reverse.
HRESULT STDMETHODCALLTYPE PartObject::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    const bool connector = Info().type == Connector;
    // COM identity needs one fixed IUnknown pointer per object. With several interface bases the
    // cast has to name one, and it is IPart here; changing it in one place alone would break
    // pointer comparison.
    if (riid == __uuidof(IUnknown)) {
        *ppv = static_cast<IPart*>(this);
    } else if (riid == __uuidof(IPart)) {
        // A failure injected here leaves the output null and takes no reference.
        if (const HRESULT hr = Enter(Call::QueryPart); hr != S_OK) {
            return hr;
        }
        *ppv = static_cast<IPart*>(this);
    } else if (riid == __uuidof(IConnector) && connector) {
        if (const HRESULT hr = Enter(Call::QueryConnector); hr != S_OK) {
            return hr;
        }
        *ppv = static_cast<IConnector*>(this);
    } else if (riid == __uuidof(KV_ISUBUNIT) && !connector) {
        *ppv = static_cast<KV_ISUBUNIT*>(this);
    } else {
        return E_NOINTERFACE;
    }
    // Reached by the successful branches alone, so each query that succeeds adds exactly one
    // reference.
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PartObject::GetName(LPWSTR* name) {
    if (!name) {
        return E_POINTER;
    }
    *name = nullptr;
    if (const HRESULT hr = Enter(Call::PartGetName); hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        *name = CoTaskString(Info().name);
        return *name ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT STDMETHODCALLTYPE PartObject::GetLocalId(UINT* id) {
    if (!id) {
        return E_POINTER;
    }
    *id = 0;
    if (const HRESULT hr = Enter(Call::PartGetLocalId); hr != S_OK) {
        return hr;
    }
    *id = Info().localId;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PartObject::GetGlobalId(LPWSTR* id) {
    if (!id) {
        return E_POINTER;
    }
    *id = nullptr;
    if (const HRESULT hr = Enter(Call::PartGetGlobalId); hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        const TopologyPart& info = Info();
        *id = CoTaskString(m_session->Graph().devices[static_cast<std::size_t>(info.device)] +
                           L"/" + std::to_wstring(info.localId));
        return *id ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT STDMETHODCALLTYPE PartObject::GetPartType(PartType* type) {
    if (!type) {
        return E_POINTER;
    }
    // Unlike the count and pointer getters, this one does not clear its output first, so a failure
    // leaves the caller's value in place.
    if (const HRESULT hr = Enter(Call::PartGetPartType); hr != S_OK) {
        return hr;
    }
    *type = Info().type;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PartObject::GetSubType(GUID* subType) {
    if (!subType) {
        return E_POINTER;
    }
    *subType = GUID_NULL;
    if (const HRESULT hr = Enter(Call::PartGetSubType); hr != S_OK) {
        return hr;
    }
    *subType = Info().subType;
    // A part added without a subtype also succeeds, with GUID_NULL.
    return S_OK;
}

// Parts expose no control interfaces. GetControlInterface agrees by refusing every index, and
// neither call goes through the fault table.
HRESULT STDMETHODCALLTYPE PartObject::GetControlInterfaceCount(UINT* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PartObject::GetControlInterface(UINT, IControlInterface** control) {
    if (!control) {
        return E_POINTER;
    }
    *control = nullptr;
    return E_INVALIDARG;
}

HRESULT PartObject::List(const std::vector<int>& indices, IPartsList** parts) {
    // The system answers a part without neighbours in that direction with
    // E_NOTFOUND rather than an empty list.
    if (indices.empty()) {
        return kNotFound;
    }
    // The list gets part indices, not objects; part objects are made when GetPart asks for them.
    return HandOut(NewObject<PartsList>(m_session, indices), parts);
}

HRESULT STDMETHODCALLTYPE PartObject::EnumPartsIncoming(IPartsList** parts) {
    if (!parts) {
        return E_POINTER;
    }
    *parts = nullptr;
    if (const HRESULT hr = Enter(Call::PartEnumPartsIncoming); hr != S_OK) {
        return hr;
    }
    // Covers links inside the device only. In Render the topology's wave input has no incoming
    // part, so this gives not-found there and the client has to cross with GetConnectedTo to reach
    // the wave filter.
    return Guarded([&]() { return List(m_session->Graph().Incoming(m_index), parts); });
}

HRESULT STDMETHODCALLTYPE PartObject::EnumPartsOutgoing(IPartsList** parts) {
    if (!parts) {
        return E_POINTER;
    }
    *parts = nullptr;
    if (const HRESULT hr = Enter(Call::PartEnumPartsOutgoing); hr != S_OK) {
        return hr;
    }
    // The capture counterpart: going down from the jack, the topology's wave output has no
    // outgoing part and the walk crosses there.
    return Guarded([&]() { return List(m_session->Graph().Outgoing(m_index), parts); });
}

HRESULT STDMETHODCALLTYPE PartObject::KV_IPART_GET_TOPOLOGY_OBJECT(IDeviceTopology** topology) {
    if (!topology) {
        return E_POINTER;
    }
    *topology = nullptr;
    if (const HRESULT hr = Enter(Call::PartGetTopologyObject); hr != S_OK) {
        return hr;
    }
    TopologyObject* device = nullptr;
    // Goes through the session's cache, so two parts of one device can be recognised by their
    // equal topology pointers while one is held.
    const HRESULT hr = m_session->Device(Info().device, &device);
    *topology = device;
    return hr;
}

HRESULT STDMETHODCALLTYPE PartObject::Activate(DWORD, REFIID iid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (const HRESULT hr = Enter(Call::PartActivate); hr != S_OK) {
        return hr;
    }
    // An unknown interface and a part without format support get the same answer. In the
    // ready-made graphs just the host pin passes.
    if (iid != __uuidof(IKsFormatSupport) || !Info().formatSupport) {
        return E_NOINTERFACE;
    }
    // The cast lets HandOut store the pointer in the caller's void slot. It fits because the test
    // above has established that IKsFormatSupport is what was asked for.
    return HandOut(NewObject<KsFormatSupport>(m_core, m_session->EndpointFlow()),
                   reinterpret_cast<IKsFormatSupport**>(ppv));
}

// Accepts the callback without storing it, so no notification follows and there is nothing for
// unregistering to undo.
HRESULT STDMETHODCALLTYPE PartObject::RegisterControlChangeCallback(REFGUID,
                                                                    IControlChangeNotify* notify) {
    return notify ? S_OK : E_POINTER;
}

HRESULT STDMETHODCALLTYPE
PartObject::UnregisterControlChangeCallback(IControlChangeNotify* notify) {
    return notify ? S_OK : E_POINTER;
}

HRESULT STDMETHODCALLTYPE PartObject::GetType(ConnectorType* type) {
    if (!type) {
        return E_POINTER;
    }
    if (const HRESULT hr = Enter(Call::ConnectorGetType); hr != S_OK) {
        return hr;
    }
    *type = Info().connectorType;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PartObject::GetDataFlow(DataFlow* flow) {
    if (!flow) {
        return E_POINTER;
    }
    // The output is not cleared before this check, so it keeps its old value on failure.
    if (const HRESULT hr = Enter(Call::ConnectorGetDataFlow); hr != S_OK) {
        return hr;
    }
    *flow = Info().dataFlow;
    return S_OK;
}

// Connections are the system's business.
HRESULT STDMETHODCALLTYPE PartObject::ConnectTo(IConnector*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE PartObject::Disconnect() {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE PartObject::IsConnected(BOOL* connected) {
    if (!connected) {
        return E_POINTER;
    }
    *connected = FALSE;
    if (const HRESULT hr = Enter(Call::ConnectorIsConnected); hr != S_OK) {
        return hr;
    }
    *connected = Info().connectedTo >= 0 ? TRUE : FALSE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PartObject::GetConnectedTo(IConnector** other) {
    if (!other) {
        return E_POINTER;
    }
    *other = nullptr;
    if (const HRESULT hr = Enter(Call::ConnectorGetConnectedTo); hr != S_OK) {
        return hr;
    }
    // An unconnected connector is told apart from a failed lookup: not-found here, E_INVALIDARG
    // from Part for an index outside the graph.
    if (Info().connectedTo < 0) {
        return kNotFound;
    }
    PartObject* part = nullptr;
    // The partner usually belongs to another device, and the shared session is what makes it
    // reachable from here.
    const HRESULT hr = m_session->Part(Info().connectedTo, &part);
    *other = part;
    return hr;
}

HRESULT STDMETHODCALLTYPE PartObject::GetConnectorIdConnectedTo(LPWSTR* id) {
    if (!id) {
        return E_POINTER;
    }
    *id = nullptr;
    // This call and GetDeviceIdConnectedTo read the graph without asking the fault table first.
    if (Info().connectedTo < 0) {
        return kNotFound;
    }
    return Guarded([&]() -> HRESULT {
        // Gives what GetGlobalId would give on the partner. From Render's endpoint connector that
        // is the topology filter's id followed by "/2", the jack.
        const TopologyPart& other =
            m_session->Graph().parts[static_cast<std::size_t>(Info().connectedTo)];
        *id = CoTaskString(m_session->Graph().devices[static_cast<std::size_t>(other.device)] +
                           L"/" + std::to_wstring(other.localId));
        return *id ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT STDMETHODCALLTYPE PartObject::GetDeviceIdConnectedTo(LPWSTR* id) {
    if (!id) {
        return E_POINTER;
    }
    *id = nullptr;
    if (Info().connectedTo < 0) {
        return kNotFound;
    }
    return Guarded([&]() -> HRESULT {
        const TopologyPart& other =
            m_session->Graph().parts[static_cast<std::size_t>(Info().connectedTo)];
        *id = CoTaskString(m_session->Graph().devices[static_cast<std::size_t>(other.device)]);
        return *id ? S_OK : E_OUTOFMEMORY;
    });
}

// Holding the session lets the list make parts after the part it came from has been released.
PartsList::PartsList(std::shared_ptr<TopologySession> session, std::vector<int> parts)
    : ComObject(session->Core(), ObjectKind::PartsList), m_session(std::move(session)),
      m_parts(std::move(parts)) {}

HRESULT STDMETHODCALLTYPE PartsList::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IPartsList)) {
        *ppv = static_cast<IPartsList*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE PartsList::GetCount(UINT* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    if (const HRESULT hr = m_core->Enter(Call::PartsListGetCount, m_session->EndpointFlow());
        hr != S_OK) {
        return hr;
    }
    *count = static_cast<UINT>(m_parts.size());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PartsList::GetPart(UINT index, IPart** part) {
    if (!part) {
        return E_POINTER;
    }
    *part = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::PartsListGetPart, m_session->EndpointFlow());
        hr != S_OK) {
        return hr;
    }
    // Checks the position within this list; Part then checks the graph index stored there.
    if (index >= m_parts.size()) {
        return E_INVALIDARG;
    }
    PartObject* object = nullptr;
    // In the diamond, the lists from left and right both give the split, and as the same object
    // while it is held, so clients can spot a rejoin by comparing pointers.
    const HRESULT hr = m_session->Part(m_parts[index], &object);
    *part = object;
    return hr;
}

// Takes the core and flow without the session, so it goes on answering after the topology objects
// are released.
KsFormatSupport::KsFormatSupport(std::shared_ptr<SystemCore> core, Flow flow)
    : ComObject(std::move(core), ObjectKind::KsFormatSupport), m_flow(flow) {}

HRESULT STDMETHODCALLTYPE KsFormatSupport::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IKsFormatSupport)) {
        *ppv = static_cast<IKsFormatSupport*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE KsFormatSupport::IsFormatSupported(PKSDATAFORMAT format, DWORD size,
                                                             BOOL* supported) {
    if (!format || !supported) {
        return E_POINTER;
    }
    *supported = FALSE;
    if (const HRESULT hr = m_core->Enter(Call::KsIsFormatSupported, m_flow); hr != S_OK) {
        return hr;
    }
    // Recorded before the size checks, so probes that are too short count as well. A call stopped
    // by the fault table does not.
    m_core->NoteKsProbe(size);
    // Only `size` bytes are the caller's: the header's own size may claim
    // less (a WAVEFORMATEX-sized header before an extensible format) but
    // never more.
    KSDATAFORMAT header;
    // Nothing of the caller's block may be read before this test.
    if (size < sizeof(header)) {
        return E_INVALIDARG;
    }
    std::memcpy(&header, format, sizeof(header));
    // The header is 64 bytes and a WAVEFORMATEX 18, so FormatSize must be at least 82. A block of
    // 104 bytes whose header says 82 passes; a header saying 104 in a block of 82 fails.
    if (header.FormatSize > size || header.FormatSize < sizeof(header) + sizeof(WAVEFORMATEX)) {
        return E_INVALIDARG;
    }
    // A well-formed question about another kind of data is answered, not refused: S_OK with
    // `supported` still FALSE.
    if (!IsEqualGUID(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUID(header.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        !IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return S_OK;
    }
    return Guarded([&]() -> HRESULT {
        StreamFormat parsed;
        const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(
            reinterpret_cast<const BYTE*>(format) + sizeof(header));
        // Uses the caller's size and not FormatSize, so an extensible format behind a header that
        // says 82 is offered with all its 40 bytes. The endpoint's configuration is read on each
        // call, so unlike the graph it follows later changes.
        if (ReadWaveFormat(wave, size - sizeof(header), parsed) &&
            IsAccepted(m_core->Endpoint(m_flow), parsed)) {
            *supported = TRUE;
        }
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE KsFormatSupport::GetDevicePreferredFormat(PKSDATAFORMAT* format) {
    if (!format) {
        return E_POINTER;
    }
    *format = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::KsGetDevicePreferredFormat, m_flow); hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        const EndpointConfig config = m_core->Endpoint(m_flow);
        // An endpoint may have no preferred format; the caller then gets not-found and a null
        // pointer.
        if (!config.hasPreferredFormat) {
            return kNotFound;
        }
        // One block holds the header with the format directly behind it, 64 + 40 = 104 bytes, laid
        // out as IsFormatSupported reads it.
        constexpr std::size_t kSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
        // The caller frees the block with CoTaskMemFree. No step after the null check can fail, so
        // the block needs no cleanup path.
        auto* block = static_cast<BYTE*>(CoTaskMemAlloc(kSize));
        if (!block) {
            return E_OUTOFMEMORY;
        }
        // Zeroed first, so the header fields not set below go out as 0.
        KSDATAFORMAT header{};
        header.FormatSize = static_cast<ULONG>(kSize);
        header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        std::memcpy(block, &header, sizeof(header));
        // The block has room for one WAVEFORMATEXTENSIBLE here, so preferredFormat must not be
        // larger than that.
        std::memcpy(block + sizeof(header), &config.preferredFormat,
                    sizeof(config.preferredFormat));
        *format = reinterpret_cast<PKSDATAFORMAT>(block);
        return S_OK;
    });
}

} // namespace kv::vad
