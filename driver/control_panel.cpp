#include "driver/control_panel.h"

#include "com/class_factory.h"
#include "driver/buffer_size_text.h"
#include "driver/korvan_asio2.h"
#include "log/log_macro.h"
#include "resources/control_panel_ids.h"
#include "settings/registry.h"

#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <optional>

// The driver fields the dialog shows and sets.
class ControlPanelFields {
public:
    // The driver's host-call lock, for the length of one of the dialog's
    // messages: the host's other threads change the same fields.
    class Lock {
    public:
        explicit Lock(KorvanASIO2& driver) : m_lock(driver) {}

    private:
        const KorvanASIO2::HostCallLock m_lock;
    };

    static DWORD& PreferredMs(KorvanASIO2& driver) { return driver.m_dwPreferredMs; }
    static DWORD& SetSampleRate(KorvanASIO2& driver) { return driver.m_nSetSampleRate; }
    static int Output24Bit(const KorvanASIO2& driver) { return driver.m_session.output24Bit; }
    static bool SixteenBitMode(const KorvanASIO2& driver) {
        return kv::panel::IsSixteenBitMode(driver.m_session.output16Bit,
                                           driver.m_session.output24Bit);
    }
    static bool DsdSupport(const KorvanASIO2& driver) { return driver.AsioDSDSupport != 0; }
    // What the host gets (getBufferSize) when streams exist that were made
    // for `ms` at `rate`; 0 otherwise, and the dialog's arithmetic stands.
    static std::uint64_t StreamFrames(const KorvanASIO2& driver, DWORD ms, DWORD rate) {
        const bool streams = driver.m_session.outputClient || driver.m_session.inputClient;
        if (!streams || ms != driver.m_session.streamPreferredMs || rate != driver.m_nSampleRate) {
            return 0;
        }
        return driver.m_bufferSize;
    }
    static bool SharedMode(const KorvanASIO2& driver) { return driver.m_session.shared; }
    // What the shared engine adds, in 100-ns units.
    static REFERENCE_TIME EngineOutput(const KorvanASIO2& driver) {
        return driver.m_session.outputClient ? driver.m_session.sharedOutputLatency : 0;
    }
    static REFERENCE_TIME EngineInput(const KorvanASIO2& driver) {
        return driver.m_session.inputClient ? driver.m_session.sharedInputLatency : 0;
    }
};

namespace {

// The one dialog of the process. Everything but `driver` and `driverGone` is
// touched on the dialog's thread only; those two are also written by the
// destruction of the driver, which a careless host may run on another thread.
struct PanelSession {
    std::atomic<int> open{0};
    std::atomic<KorvanASIO2*> driver{nullptr};
    std::atomic<bool> driverGone{false};
    std::atomic<HWND> window{nullptr};
    bool closed = false;
};

PanelSession g_panel;

// Held while a message of the dialog uses the driver, and by the driver's
// destruction to take it from the dialog: a driver that goes on another
// thread waits for the message in hand, and the next one finds it gone.
kv::CriticalSection g_panelDriverLock;

// The dialog's driver for one message, under both locks; none once the
// driver is gone.
class PanelDriver {
public:
    PanelDriver() {
        g_panelDriverLock.Enter();
        m_driver = g_panel.driver.load();
        if (m_driver) {
            m_lock.emplace(*m_driver);
        }
    }
    ~PanelDriver() {
        m_lock.reset();
        g_panelDriverLock.Leave();
    }
    PanelDriver(const PanelDriver&) = delete;
    PanelDriver& operator=(const PanelDriver&) = delete;

    KorvanASIO2* Get() const { return m_driver; }

private:
    KorvanASIO2* m_driver = nullptr;
    std::optional<ControlPanelFields::Lock> m_lock;
};

// The manifest resource that asks for common controls 6.
constexpr WORD kManifestResource = 2;

// The module that holds this code and the dialog template: the DLL in a host,
// the test program when the driver is linked into one.
HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&g_panel), &module);
    return module;
}

// The DLL's own manifest, active while the dialog is made and runs. The host's
// activation context would otherwise decide which trackbar the dialog gets.
class ModuleActivationContext {
public:
    explicit ModuleActivationContext(HMODULE module) {
        char path[MAX_PATH] = {};
        if (!module || GetModuleFileNameA(module, path, MAX_PATH) == 0) {
            return;
        }
        ACTCTXA request = {};
        request.cbSize = sizeof(request);
        request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = path;
        request.hModule = module;
        request.lpResourceName = MAKEINTRESOURCEA(kManifestResource);
        m_context = CreateActCtxA(&request);
        if (m_context == INVALID_HANDLE_VALUE) {
            // A test program has no such manifest; the process's context serves.
            return;
        }
        m_active = ActivateActCtx(m_context, &m_cookie) != FALSE;
    }
    ~ModuleActivationContext() {
        if (m_active) {
            DeactivateActCtx(0, m_cookie);
        }
        if (m_context != INVALID_HANDLE_VALUE) {
            ReleaseActCtx(m_context);
        }
    }
    ModuleActivationContext(const ModuleActivationContext&) = delete;
    ModuleActivationContext& operator=(const ModuleActivationContext&) = delete;

private:
    HANDLE m_context = INVALID_HANDLE_VALUE;
    ULONG_PTR m_cookie = 0;
    bool m_active = false;
};

void SetNumber(HWND window, int control, unsigned long long value) {
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%llu", value);
    SetDlgItemTextA(window, control, text);
}

void SavePreferredMs(DWORD ms) {
    SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, ms);
}

// Loads the duration and the host's rate from the settings. A value that
// cannot be read, or that the driver could never have written, is replaced
// by what the dialog shows instead, so that the streams built after the reset
// get the duration the host was told about.
void LoadSettings(KorvanASIO2& driver) {
    DWORD& preferred = ControlPanelFields::PreferredMs(driver);
    preferred = kDefaultPreferredMs;
    if (GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, preferred) != 0) {
        preferred = kDefaultPreferredMs;
        SavePreferredMs(preferred);
    } else if (kv::panel::ClampPreferredMs(preferred) != preferred) {
        preferred = kv::panel::ClampPreferredMs(preferred);
        SavePreferredMs(preferred);
    }

    DWORD& rate = ControlPanelFields::SetSampleRate(driver);
    rate = kDefaultSampleRate;
    if (GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, rate) != 0 ||
        !kv::panel::IsPlausibleRate(rate)) {
        rate = kDefaultSampleRate;
        SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, rate);
    }
}

// Which mode the streams run in, and in shared mode what the engine costs on
// top of the buffer.
void ShowMode(HWND window, const KorvanASIO2& driver) {
    char text[128] = {};
    if (ControlPanelFields::SharedMode(driver)) {
        std::snprintf(text, sizeof(text),
                      "Mode: shared, other programs mix in (+%.1f ms out, +%.1f ms in)",
                      static_cast<double>(ControlPanelFields::EngineOutput(driver)) / 10000.0,
                      static_cast<double>(ControlPanelFields::EngineInput(driver)) / 10000.0);
    } else {
        std::snprintf(text, sizeof(text), "Mode: exclusive");
    }
    SetDlgItemTextA(window, IDC_MODE_LABEL, text);
}

BOOL OnInitDialog(HWND window) {
    const UINT show = SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW;
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0,
                 IsWindowVisible(window) ? show | SWP_NOACTIVATE : show);
    SetForegroundWindow(window);
    SendDlgItemMessageA(window, IDC_BUFFER_SLIDER, TBM_SETRANGE, TRUE,
                        MAKELPARAM(kv::panel::kSliderMinMs, kv::panel::kSliderMaxMs));

    // The driver comes from the run, not from the creation parameter: a
    // driver destroyed before this message has already cleared it, and must
    // not be published again.
    g_panel.window.store(window);
    const PanelDriver held;
    KorvanASIO2* const driver = held.Get();
    if (!driver) {
        if (g_panel.driverGone.load()) {
            EndDialog(window, IDCANCEL);
        }
        return TRUE;
    }
    LoadSettings(*driver);
    const DWORD preferred = ControlPanelFields::PreferredMs(*driver);
    const DWORD rate = ControlPanelFields::SetSampleRate(*driver);

    char label[64] = {};
    std::snprintf(label, sizeof(label),
                  ControlPanelFields::SixteenBitMode(*driver) ? "16 bits PCM Samples(%lu Hz)"
                                                              : "24 bits PCM Samples(%lu Hz)",
                  static_cast<unsigned long>(rate));
    SetDlgItemTextA(window, IDC_PCM_LABEL, label);

    const kv::panel::SliderEndText ends =
        kv::panel::ComputeSliderEndText(rate, ControlPanelFields::Output24Bit(*driver));
    SetNumber(window, IDC_LEFT_SAMPLES, ends.left);
    SetNumber(window, IDC_RIGHT_SAMPLES, ends.right);

    SendDlgItemMessageA(window, IDC_BUFFER_SLIDER, TBM_SETPOS, TRUE,
                        static_cast<LPARAM>(preferred));
    if (!ControlPanelFields::DsdSupport(*driver)) {
        ShowWindow(GetDlgItem(window, IDC_DSD_FIELD), SW_HIDE);
        ShowWindow(GetDlgItem(window, IDC_DSD_LABEL), SW_HIDE);
    }
    UpdateBufferSizeText(window, preferred, rate);
    ShowMode(window, *driver);
    // TRUE: the first tab stop, the slider, takes the focus.
    return TRUE;
}

// Every notification, so that a drag updates the texts as it goes.
BOOL OnHScroll(HWND window) {
    const PanelDriver held;
    KorvanASIO2* const driver = held.Get();
    if (!driver) {
        return TRUE;
    }
    // Clamped: a slider that failed to appear answers 0.
    const auto position = static_cast<std::uint32_t>(
        SendDlgItemMessageA(window, IDC_BUFFER_SLIDER, TBM_GETPOS, 0, 0));
    DWORD& preferred = ControlPanelFields::PreferredMs(*driver);
    preferred = kv::panel::ClampPreferredMs(position);
    UpdateBufferSizeText(window, preferred, ControlPanelFields::SetSampleRate(*driver));
    SavePreferredMs(preferred);
    return TRUE;
}

} // namespace

INT_PTR CALLBACK ControlPanelDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog(window);
    case WM_HSCROLL:
        return OnHScroll(window);
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            // The host hears of the close only once the dialog is gone: it may
            // reset, or release the driver, at once.
            EndDialog(window, LOWORD(wParam));
            g_panel.closed = true;
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

void UpdateBufferSizeText(HWND window, DWORD ms, DWORD rate) {
    // Recursive: the message handlers that call this hold it already.
    const PanelDriver held;
    KorvanASIO2* const driver = held.Get();
    const bool sixteenBitMode = driver && ControlPanelFields::SixteenBitMode(*driver);
    const kv::panel::BufferSizeText text = kv::panel::ComputeBufferSizeText(
        ms, rate, sixteenBitMode, driver ? ControlPanelFields::StreamFrames(*driver, ms, rate) : 0);
    SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueBufferSize,
                     kv::panel::Saturate32(text.shown));
    SetNumber(window, IDC_MS_FIELD, ms);
    SetNumber(window, IDC_MS_HEADLINE, ms);
    SetNumber(window, IDC_SAMPLES_FIELD, text.shown);
    SetNumber(window, IDC_SAMPLES_HEADLINE, text.shown);
    // The DSD count goes from the full sample count, also in 16-bit mode.
    SetNumber(window, IDC_DSD_FIELD, text.dsdSamples);
}

ControlPanelEnd RunControlPanel(KorvanASIO2* driver, HWND owner) {
    int wasOpen = 0;
    if (!g_panel.open.compare_exchange_strong(wasOpen, 1)) {
        return ControlPanelEnd::NotShown;
    }
    g_panel.driver.store(driver);
    g_panel.driverGone.store(false);
    g_panel.window.store(nullptr);
    g_panel.closed = false;

    const HMODULE module = ThisModule();
    INT_PTR result = -1;
    {
        ModuleActivationContext context(module);
        // With DS_NOFAILCREATE the dialog would open without its slider if
        // the trackbar class were not registered yet.
        INITCOMMONCONTROLSEX controls = {};
        controls.dwSize = sizeof(controls);
        controls.dwICC = ICC_BAR_CLASSES;
        if (!InitCommonControlsEx(&controls)) {
            KV_LOG("KorvanASIO2::controlPanel", "InitCommonControlsEx failed");
        }
        // Before init, or after the host's window has gone, the dialog has no
        // owner and centres itself on the screen.
        if (owner && !IsWindow(owner)) {
            owner = nullptr;
        }
        result = DialogBoxParamA(module, MAKEINTRESOURCEA(IDD_CONTROLPANEL), owner,
                                 ControlPanelDlgProc, reinterpret_cast<LPARAM>(driver));
    }
    if (result == -1 || result == 0) {
        KV_LOG("KorvanASIO2::controlPanel", "DialogBoxParamA=%lld error=%lu",
               static_cast<long long>(result), static_cast<unsigned long>(GetLastError()));
    }

    const bool gone = g_panel.driverGone.load();
    const bool closed = g_panel.closed;
    g_panel.driver.store(nullptr);
    g_panel.window.store(nullptr);
    g_panel.open.store(0);
    if (gone) {
        return ControlPanelEnd::DriverGone;
    }
    return closed ? ControlPanelEnd::Closed : ControlPanelEnd::NotShown;
}

ControlPanelLink::~ControlPanelLink() {
    Sever();
}

void ControlPanelLink::Sever() {
    KorvanASIO2* expected = m_owner;
    bool taken = false;
    {
        const kv::CriticalSectionHold hold(g_panelDriverLock);
        taken = g_panel.driver.compare_exchange_strong(expected, nullptr);
    }
    if (!taken) {
        return;
    }
    g_panel.driverGone.store(true);
    const HWND window = g_panel.window.load();
    if (!window) {
        return;
    }
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
        EndDialog(window, IDCANCEL);
    } else {
        // EndDialog belongs to the dialog's own thread.
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    }
}

ASIOError KV_ASIO_CALL KorvanASIO2::controlPanel() {
    // The host may release this object from inside the dialog or the reset
    // request and then free its unused libraries: the DLL stays mapped until
    // this call has returned into the host.
    const CServerLock serverLock;
    if (RunControlPanel(this, m_sysHandle) == ControlPanelEnd::Closed) {
        BeforeReset(this);
    }
    // Nothing of this object is touched from here: the host may have
    // destroyed it in answer to the reset request.
    return ASE_SUCCESS;
}

void KorvanASIO2::BeforeReset(KorvanASIO2* driver) {
    KV_LOG("KorvanASIO2::BeforeReset");
    if (!driver) {
        return;
    }
    // Everything is taken before the first message, and the lock left: a
    // host that resets at once disposes the buffers, and may release the
    // driver, inside it.
    ResetMessenger::AsioMessage asioMessage = nullptr;
    std::int32_t size = 0;
    {
        const HostCallLock lock(*driver);
        const ASIOCallbacks* const callbacks = driver->HostCallbacks();
        if (!callbacks || !callbacks->asioMessage) {
            return;
        }
        asioMessage = callbacks->asioMessage;
        // The streams' own size where they were made for the chosen
        // duration, as the panel showed it; the arithmetic for any other.
        const DWORD ms = driver->m_dwPreferredMs;
        const DWORD rate = driver->m_nSetSampleRate;
        size = kv::panel::SaturateInt32(
            kv::panel::ComputeBufferSizeText(ms, rate, false,
                                             ControlPanelFields::StreamFrames(*driver, ms, rate))
                .samples);
    }
    asioMessage(kAsioBufferSizeChange, size, nullptr, nullptr);
    asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}
