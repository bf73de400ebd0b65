#include "panel/control_panel.h"

#include "platform/critical_section.h"
#include "log/log_macro.h"
#include "panel/buffer_size_text.h"
#include "resources/control_panel_ids.h"
#include "settings/registry.h"

#include <commctrl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

using kv::panel::PanelDriver;

namespace {

// The one dialog of the process. Everything but `driver` and `driverGone` is
// touched on the dialog's thread only; those two are also written by the
// destruction of the driver, which a careless host may run on another thread.
// `owner` names the object whose link takes `driver` away.
struct PanelSession {
    std::atomic<int> open{0};
    std::atomic<PanelDriver*> driver{nullptr};
    std::atomic<const void*> owner{nullptr};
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
class HeldDriver {
public:
    HeldDriver() {
        g_panelDriverLock.Enter();
        m_driver = g_panel.driver.load();
        if (m_driver) {
            m_driver->LockHostCalls();
        }
    }
    ~HeldDriver() {
        if (m_driver) {
            m_driver->UnlockHostCalls();
        }
        g_panelDriverLock.Leave();
    }
    HeldDriver(const HeldDriver&) = delete;
    HeldDriver& operator=(const HeldDriver&) = delete;

    PanelDriver* Get() const { return m_driver; }

private:
    PanelDriver* m_driver = nullptr;
};

// Refreshes the number fields for `ms` at `rate` and saves "BufferSize".
void UpdateBufferSizeText(HWND window, DWORD ms, DWORD rate);

bool SixteenBitMode(const PanelDriver& driver) {
    return kv::panel::IsSixteenBitMode(driver.Output16Bit(), driver.Output24Bit());
}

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
void LoadSettings(PanelDriver& driver) {
    DWORD preferred = kDefaultPreferredMs;
    if (GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, preferred) != 0) {
        preferred = kDefaultPreferredMs;
        SavePreferredMs(preferred);
    } else if (kv::panel::ClampPreferredMs(preferred) != preferred) {
        preferred = kv::panel::ClampPreferredMs(preferred);
        SavePreferredMs(preferred);
    }
    driver.SetPreferredMs(preferred);

    DWORD rate = kDefaultSampleRate;
    if (GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, rate) != 0 ||
        !kv::panel::IsPlausibleRate(rate)) {
        rate = kDefaultSampleRate;
        SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, rate);
    }
    driver.SetPanelRate(rate);
}

// Which mode the streams run in, and in shared mode what the engine costs on
// top of the buffer.
void ShowMode(HWND window, const PanelDriver& driver) {
    char text[128] = {};
    const kv::panel::SharedModeCost mode = driver.Mode();
    if (mode.shared) {
        std::snprintf(
            text, sizeof(text), "Mode: shared, other programs mix in (+%.1f ms out, +%.1f ms in)",
            static_cast<double>(mode.output) / 10000.0, static_cast<double>(mode.input) / 10000.0);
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
    const HeldDriver held;
    PanelDriver* const driver = held.Get();
    if (!driver) {
        if (g_panel.driverGone.load()) {
            EndDialog(window, IDCANCEL);
        }
        return TRUE;
    }
    LoadSettings(*driver);
    const DWORD preferred = driver->PreferredMs();
    const DWORD rate = driver->PanelRate();

    char label[64] = {};
    std::snprintf(label, sizeof(label),
                  SixteenBitMode(*driver) ? "16 bits PCM Samples(%lu Hz)"
                                          : "24 bits PCM Samples(%lu Hz)",
                  static_cast<unsigned long>(rate));
    SetDlgItemTextA(window, IDC_PCM_LABEL, label);

    const kv::panel::SliderEndText ends =
        kv::panel::ComputeSliderEndText(rate, driver->Output24Bit());
    SetNumber(window, IDC_LEFT_SAMPLES, ends.left);
    SetNumber(window, IDC_RIGHT_SAMPLES, ends.right);

    SendDlgItemMessageA(window, IDC_BUFFER_SLIDER, TBM_SETPOS, TRUE,
                        static_cast<LPARAM>(preferred));
    if (!driver->DsdSupport()) {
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
    const HeldDriver held;
    PanelDriver* const driver = held.Get();
    if (!driver) {
        return TRUE;
    }
    // Clamped: a slider that failed to appear answers 0.
    const auto position = static_cast<std::uint32_t>(
        SendDlgItemMessageA(window, IDC_BUFFER_SLIDER, TBM_GETPOS, 0, 0));
    const DWORD preferred = kv::panel::ClampPreferredMs(position);
    driver->SetPreferredMs(preferred);
    UpdateBufferSizeText(window, preferred, driver->PanelRate());
    SavePreferredMs(preferred);
    return TRUE;
}

void UpdateBufferSizeText(HWND window, DWORD ms, DWORD rate) {
    // Recursive: the message handlers that call this hold it already.
    const HeldDriver held;
    PanelDriver* const driver = held.Get();
    const bool sixteenBitMode = driver && SixteenBitMode(*driver);
    const kv::panel::BufferSizeText text = kv::panel::ComputeBufferSizeText(
        ms, rate, sixteenBitMode, driver ? driver->StreamFrames(ms, rate) : 0);
    SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueBufferSize,
                     kv::panel::Saturate32(text.shown));
    SetNumber(window, IDC_MS_FIELD, ms);
    SetNumber(window, IDC_MS_HEADLINE, ms);
    SetNumber(window, IDC_SAMPLES_FIELD, text.shown);
    SetNumber(window, IDC_SAMPLES_HEADLINE, text.shown);
    // The DSD count goes from the full sample count, also in 16-bit mode.
    SetNumber(window, IDC_DSD_FIELD, text.dsdSamples);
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

ControlPanelEnd RunControlPanel(PanelDriver& driver, const void* owner, HWND window) {
    int wasOpen = 0;
    if (!g_panel.open.compare_exchange_strong(wasOpen, 1)) {
        return ControlPanelEnd::NotShown;
    }
    {
        const kv::CriticalSectionHold hold(g_panelDriverLock);
        g_panel.owner.store(owner);
        g_panel.driver.store(&driver);
    }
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
        if (window && !IsWindow(window)) {
            window = nullptr;
        }
        result = DialogBoxParamA(module, MAKEINTRESOURCEA(IDD_CONTROLPANEL), window,
                                 ControlPanelDlgProc, reinterpret_cast<LPARAM>(&driver));
    }
    if (result == -1 || result == 0) {
        KV_LOG("KorvanASIO2::controlPanel", "DialogBoxParamA=%lld error=%lu",
               static_cast<long long>(result), static_cast<unsigned long>(GetLastError()));
    }

    const bool gone = g_panel.driverGone.load();
    const bool closed = g_panel.closed;
    {
        const kv::CriticalSectionHold hold(g_panelDriverLock);
        g_panel.driver.store(nullptr);
        g_panel.owner.store(nullptr);
    }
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
    bool taken = false;
    {
        const kv::CriticalSectionHold hold(g_panelDriverLock);
        taken = g_panel.owner.load() == m_owner && g_panel.driver.exchange(nullptr) != nullptr;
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
