#include "driver/korvan_asio2.h"

#include "driver/driver_clsid.h"
#include "filter/capability_record.h"
#include "filter/device_io.h"
#include "filter/private_properties.h"
#include "log/debug_log.h"
#include "log/log_macro.h"
#include "settings/registry.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace {

// The debug log's switch: absent or 0 off, 1 to the file, 2 to the debugger.
void SwitchLogFromSettings() {
    DWORD mode = 0;
    GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, mode);
    CDebugLog::Init(mode == 1 || mode == 2, mode != 2);
}

bool IsWow64() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    if (!kernel32) {
        return false;
    }
    // Looked up at run time: older systems have no such export.
    auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process")));
    BOOL wow64 = FALSE;
    return isWow64Process && isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

std::uint32_t LittleEndianWord(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

constexpr std::size_t kCapsOffloadFlags = 184;
constexpr std::uint32_t kCapsOffloadBit = 0x200;

} // namespace

bool KorvanASIO2::IsWindows8OrLater() {
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 2;
    version.wServicePackMajor = 0;
    DWORDLONG condition = 0;
    condition = VerSetConditionMask(condition, VER_MAJORVERSION, VER_GREATER_EQUAL);
    condition = VerSetConditionMask(condition, VER_MINORVERSION, VER_GREATER_EQUAL);
    condition = VerSetConditionMask(condition, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              condition) != FALSE;
}

int KorvanASIO2::CapsOffloadBit() const {
    return (LittleEndianWord(m_DriverCaps + kCapsOffloadFlags) & kCapsOffloadBit) ? 1 : 0;
}

KorvanASIO2::KorvanASIO2(IUnknown* outer, const DriverSeams& seams)
    : CUnknown(L"KorvanASIO2", outer), m_seams(seams) {
    SwitchLogFromSettings();
    KV_LOG("KorvanASIO2::KorvanASIO2");

    // Only the WOW64 flag of the OS version record is ever read, by codec access.
    m_bWow64 = IsWow64();
    m_codec.Start(m_seams.devices, m_bWow64);

    DWORD legacyBufferSize = 0;
    if (TakeLegacyBufferSize(legacyBufferSize)) {
        m_bufferSize = legacyBufferSize;
    }

    ConnectMakerFilters();
}

KorvanASIO2::~KorvanASIO2() {
    KV_LOG("KorvanASIO2::~KorvanASIO2");
    // Before anything of the object goes: a dialog showing it on another
    // thread is done with its message in hand, and leaves it alone after.
    m_controlPanelLink.Sever();
    KV_LOG("KorvanASIO2::shutdown");
    stop();
    disposeBuffers();

    ReturnCodecToPcm();
    m_endpointWatch.Unwatch(m_session.enumerator.Get());
    m_session.Close();
    m_session.enumerator.Reset();

    // The host's own COM initialisation is never undone: only a CoInitialize
    // that init made succeed on this very thread is balanced here.
    if (m_comInitThread != 0 && m_comInitThread == GetCurrentThreadId()) {
        CoUninitialize();
    }
    KV_LOG("KorvanASIO2::~KorvanASIO2");

    DisconnectMakerFilters();
    m_codec.Stop();
}

void KorvanASIO2::FinalRelease() {
    if (OnStreamingThread()) {
        // The host let go inside its own bufferSwitch: the thread cannot
        // wait for itself, so it frees the object once it has left the host
        // for good, and the object's count keeps the DLL until then.
        KV_LOG("KorvanASIO2::Release", "released inside a switch");
        RequestStop();
        m_bDeleteWhenThreadEnds.store(true);
        return;
    }
    if (m_pRunning) {
        RequestStop();
        WaitForStreamingThread();
        if (StreamingThreadRunning()) {
            // The thread is stuck in the host or the device and still uses
            // this object: leaking it is the only safe choice. Its object
            // count also keeps the DLL loaded.
            KV_LOG("KorvanASIO2::Release", "streaming thread still running, object kept");
            return;
        }
    }
    delete this;
}

INonDelegatingUnknown* KorvanASIO2::CreateInstance(IUnknown* outer, HRESULT*) {
    return new (std::nothrow) KorvanASIO2(outer);
}

HRESULT STDMETHODCALLTYPE KorvanASIO2::QueryInterface(REFIID riid, void** ppv) {
    return GetOwner()->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE KorvanASIO2::AddRef() {
    return GetOwner()->AddRef();
}

ULONG STDMETHODCALLTYPE KorvanASIO2::Release() {
    return GetOwner()->Release();
}

HRESULT STDMETHODCALLTYPE KorvanASIO2::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    if (IsEqualIID(riid, CLSID_KorvanASIO)) {
        return GetInterface(static_cast<IASIO*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

ASIOBool KV_ASIO_CALL KorvanASIO2::init(void* sysHandle) {
    KV_LOG("KorvanASIO2::init");
    // Buffers over stale endpoints go first, their reset thread joined
    // before the lock is taken.
    if (m_bInitialized && m_endpointWatch.Stale()) {
        disposeBuffers();
    }
    const HostCallLock lock(*this);
    // A host that answers a reset request with init on the same object gets
    // the endpoints the system has now: the stale ones are closed, and init
    // runs as the first time.
    if (m_bInitialized && m_endpointWatch.Stale()) {
        CloseStaleStreams();
    }
    if (m_bInitialized) {
        // An init that found the endpoints taken (by another program, or by
        // a second driver object in the same host) tries them again once
        // they may be free; one that has streams keeps them.
        if (!m_session.HasStream() && !StreamingThreadRunning() && m_session.enumerator) {
            KV_LOG("KorvanASIO2::init", "no stream yet, opening again");
            OpenStreams();
        }
        return ASIOTrue;
    }

    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH - 1);
    KV_LOG("KorvanASIO2::init", "process:%s", path);
    m_hostPolicy = HostPolicy::Recognize(path);

    m_sysHandle = static_cast<HWND>(sysHandle);

    if (IsWindows8OrLater()) {
        KV_LOG("KorvanASIO2::init", "bWin8Up=%d", 1);
        // Only logged: nothing in the driver offloads.
        KV_LOG("KorvanASIO2::init", "m_bOffLoad=%d", CapsOffloadBit());
    } else {
        KV_LOG("KorvanASIO2::init", "bWin8Up=%d", 0);
    }

    // A failed init may be retried: initialise COM once per object.
    if (m_comInitThread == 0 && SUCCEEDED(CoInitialize(nullptr))) {
        m_comInitThread = GetCurrentThreadId();
    }
    // A registration lives on the enumerator it was made on.
    m_endpointWatch.Unwatch(m_session.enumerator.Get());
    m_session.enumerator.Reset();
    if (FAILED(m_seams.endpoints->CreateEnumerator(m_session.enumerator.Receive())) ||
        !m_session.enumerator) {
        m_session.enumerator.Reset();
        SetErrorMessage("The system's audio devices cannot be listed.");
        return ASIOFalse;
    }

    OpenStreams();
    return ASIOTrue;
}

void KorvanASIO2::OpenStreams() {
    m_session.outputFormat.Samples.wValidBitsPerSample = 16;
    m_session.inputFormat.Samples.wValidBitsPerSample = 16;
    std::memset(m_session.supportedSampleRate, 0, sizeof(m_session.supportedSampleRate));
    CheckSupportedSampleRate();

    m_session.inputMinTime = m_session.outputMinTime = kInitialMinTime;
    m_session.outputHalfFrames = m_session.inputHalfFrames = 0;
    m_session.outputExclusiveResult = m_session.inputExclusiveResult = S_OK;
    m_session.shared = false;
    const DWORD sharing = SharedModeSetting();
    if (sharing != kSharedModeAlways) {
        if (m_hostPolicy.RecordsInput()) {
            CreateInput(48000);
        }
        CreateOutput(48000, 0, 0, 2);
        m_session.MatchFrameCounts(m_Latency);
    }
    m_session.makerRenderEndpoint =
        m_session.outputDevice && IsKorvanDevice(m_session.outputDevice.Get()) != 0;

    m_nSampleRate = 48000;
    m_bInitialized = true;

    if (m_session.SharedModeWanted(sharing)) {
        OpenSharedStreams();
    }
    const auto output = static_cast<std::int32_t>(m_session.outputHalfFrames);
    const auto input = static_cast<std::int32_t>(m_session.inputHalfFrames);
    // The latency stays what it was: a reset init keeps an answer given.
    SetBufferSize(m_session.LargerHalfFrames(), m_Latency);

    KV_LOG("KorvanASIO2::init", "Output Buffer:%d, Input Buffer:%d m_bufferSize:%d", output, input,
           static_cast<int>(m_bufferSize));
    KV_LOG("KorvanASIO2::init", "Output time:%d, Input Buffer:%d ",
           static_cast<int>(m_session.outputMinTime), static_cast<int>(m_session.inputMinTime));
    KV_LOG("KorvanASIO2::init", "Output Buffer:%d, Input Buffer:%d", output, input);
    // Hosts list a driver that inits, streams or not; what is missing is
    // said in words they can show.
    if (!m_session.HasStream()) {
        SetErrorMessage("No audio device could be opened: none is present, or another program "
                        "uses it exclusively.");
    } else if (!m_session.outputClient) {
        SetErrorMessage("The output device could not be opened: none is present, or another "
                        "program uses it exclusively.");
    } else {
        SetErrorMessage("");
    }
    m_endpointWatch.Watch(m_session, m_hostPolicy.RecordsInput());
}

void KorvanASIO2::ConnectMakerFilters() {
    static_assert(kDriverCapsBytes == kv::filter::kCapabilityRecordBytes,
                  "the record is exchanged whole");
    // Without the list the driver runs as on a machine without the maker's
    // device: nothing is sent, the record stays zero.
    m_pDeviceIO.reset();
    if (m_seams.devices) {
        try {
            m_pDeviceIO = std::make_unique<CDeviceIO>(*m_seams.devices);
        } catch (const std::exception&) {
            m_pDeviceIO.reset();
            KV_LOG("KorvanASIO2::KorvanASIO2", "no filter list");
        }
    }

    std::memset(m_DriverCaps, 0, sizeof(m_DriverCaps));
    if (!m_pDeviceIO) {
        return;
    }
    // Both requests go to the first filter listed; the main filter only
    // decides whether the kernel driver is ours to talk to at all.
    const int bOK =
        m_pDeviceIO->Property(0, kv::filter::KSPROPSETID_PrivateDriver, KSPROPERTY_TYPE_GET,
                              kv::filter::kPropertyCapabilityRecord, m_DriverCaps,
                              static_cast<ULONG>(sizeof(m_DriverCaps)));
    KV_LOG("KorvanASIO2::KorvanASIO2", "bOK=%d", bOK);

    DWORD active = 1;
    m_pDeviceIO->Property(0, kv::filter::KSPROPSETID_PrivateAsio, KSPROPERTY_TYPE_SET,
                          kv::filter::kPropertyAsioActive, &active, sizeof(active));

    // Read for the kernel driver's sake only: the driver offers two channels
    // per direction whatever the filter reports.
    m_pDeviceIO->GetMainDeviceChannels();

    const int dsd = kv::filter::CapsDsdSupport(m_DriverCaps);
    KV_LOG("KorvanASIO2::KorvanASIO2", "AsioDSDSupport=%d", dsd);
    if (dsd) {
        AsioDSDSupport = 1;
    }
}

void KorvanASIO2::ReturnCodecToPcm() {
    // A stream creation that failed after its mode push leaves no client but
    // the codec in that mode, for every other user of the machine.
    if (m_session.outputClient || m_codec.MayBeOutOfPcm()) {
        m_codec.SetNonPcmMode(kNonPcmModePcm);
    }
}

void KorvanASIO2::DisconnectMakerFilters() {
    if (!m_pDeviceIO) {
        return;
    }
    DWORD active = 0;
    m_pDeviceIO->Property(0, kv::filter::KSPROPSETID_PrivateAsio, KSPROPERTY_TYPE_SET,
                          kv::filter::kPropertyAsioActive, &active, sizeof(active));
    m_pDeviceIO.reset();
}

void KorvanASIO2::SaveSampleRate() {
    SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSampleRate, m_nSampleRate);
}

KorvanASIO2::State KorvanASIO2::Snapshot() const {
    State state = {};
    state.initialized = m_bInitialized;
    state.hostFlags = m_hostPolicy.Flags();
    state.sampleRate = m_nSampleRate;
    state.bufferSize = m_bufferSize;
    state.outputBufferFrames = m_session.outputHalfFrames;
    state.inputBufferFrames = m_session.inputHalfFrames;
    state.hasOutputStream = static_cast<bool>(m_session.outputClient);
    state.hasInputStream = static_cast<bool>(m_session.inputClient);
    state.comInitialized = m_comInitThread != 0;
    state.driverCapsDsd = AsioDSDSupport;
    state.checkSupportFormat = m_session.checkSupportFormat;
    state.output16Bit = m_session.output16Bit;
    state.output24Bit = m_session.output24Bit;
    state.inputStreamChannels = m_session.inputStreamChannels;
    std::memcpy(state.supportedSampleRate, m_session.supportedSampleRate,
                sizeof(m_session.supportedSampleRate));
    state.outputFormat = m_session.outputFormat;
    state.inputFormat = m_session.inputFormat;
    state.outputMinTime = m_session.outputMinTime;
    state.inputMinTime = m_session.inputMinTime;
    state.preferredMs = ms_dwPreferred;
    state.codecDevCount = m_codec.Count();
    state.gaps = m_nGapCount.load();
    state.refusedWrites = m_nRefusedWrites.load();
    state.watchingEndpoints = m_endpointWatch.Watching();
    state.endpointLost = m_endpointWatch.LossRecorded();
    state.sharedMode = m_session.shared;
    return state;
}
