// The control panel as a user meets it: the registered DLL, created through
// COM and given buffers by a host, opens its dialog on the host's thread; a
// second thread finds the dialog by its caption, moves the slider as a drag
// does, reads what the labels say and what reached the registry, and closes
// it. The host's callbacks record what the driver told it, and whether the
// dialog was still there at the time.
//
// Needs a display: ctest runs this program on the run's Xvfb.

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "platform/com_ptr.h"
#include "platform/unique_handle.h"
#include "driver/driver_clsid.h"
#include "resources/control_panel_ids.h"
#include "settings/registry.h"
#include "panel_code_controls.h"
#include "tests/support/dll_registration.h"
#include "tests/support/text_file.h"
#include "tests/support/registered_driver.h"
#include "tests/support/scripted_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const std::string kDllPath = kv::test::ProgramDirectory() + "KVHDASIO64.dll";
const std::string kVirtualAudioPath = kv::test::ProgramDirectory() + "KvVirtualAudio.dll";
constexpr char kCaption[] = "Korvan ASIO Control Panel";
constexpr wchar_t kVirtualAudioConfig[] = L"Software\\KorvanTests\\VirtualAudio";

// The panel of this process, found by its caption as a user finds it.
HWND FindPanel() {
    struct Search {
        HWND found = nullptr;
    } search;
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            char caption[64] = {};
            GetWindowTextA(window, caption, sizeof(caption));
            if (process == GetCurrentProcessId() && std::strcmp(caption, kCaption) == 0) {
                reinterpret_cast<Search*>(context)->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

int CountPanels() {
    int count = 0;
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            char caption[64] = {};
            GetWindowTextA(window, caption, sizeof(caption));
            if (std::strcmp(caption, kCaption) == 0) {
                ++*reinterpret_cast<int*>(context);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

std::string Text(HWND dialog, int control) {
    char text[128] = {};
    GetDlgItemTextA(dialog, control, text, sizeof(text));
    return text;
}

DWORD Setting(const char* name) {
    DWORD value = 0xDEADBEEF;
    GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, name, value);
    return value;
}

void ClearPanelSettings() {
    for (const char* name : {kValuePreferredSize, kValueSetSampleRate, kValueBufferSize}) {
        RegDeleteKeyValueA(HKEY_CURRENT_USER, kSettingsKey, name);
    }
}

// What the host heard, in order, and whether the dialog still showed.
struct HostMessage {
    std::int32_t selector;
    std::int32_t value;
    bool panelShowing;
};

// How the test host answers: some hosts reset at once, inside the callback.
enum class HostReaction { None, DisposeOnSizeChange, ReleaseOnReset };

// A host that frees unused libraries as soon as it has released the driver,
// while the driver's call is still on the stack: the DLL must stay mapped, or
// the return into it runs unmapped code, so the run ends here on record.
void FreeUnusedLibrariesAtOnce() {
    CoFreeUnusedLibrariesEx(0, 0);
    if (!GetModuleHandleA("KVHDASIO64.dll")) {
        ADD_FAILURE() << "the DLL was unloaded under its own call";
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
}

// Once the driver's call has returned, the host's next free unloads it.
bool UnloadedOnceFree() {
    CoFreeUnusedLibrariesEx(0, 0);
    return GetModuleHandleA("KVHDASIO64.dll") == nullptr;
}

std::vector<HostMessage> g_messages;
HostReaction g_reaction = HostReaction::None;
IASIO* g_driver = nullptr;

// What the host hears of asioMessage, and how it reacts, before it answers.
void OnAsioMessage(std::int32_t selector, std::int32_t value) {
    g_messages.push_back(HostMessage{selector, value, FindPanel() != nullptr});
    if (selector == kAsioBufferSizeChange && g_reaction == HostReaction::DisposeOnSizeChange) {
        g_driver->disposeBuffers();
    }
    if (selector == kAsioResetRequest && g_reaction == HostReaction::ReleaseOnReset && g_driver) {
        std::exchange(g_driver, nullptr)->Release();
        FreeUnusedLibrariesAtOnce();
    }
}

// A user's drag from `from` to `to`: the trackbar moves, and tells the dialog
// at every step, then where the thumb was let go, then that the drag ended.
void Drag(HWND dialog, int from, int to) {
    HWND slider = GetDlgItem(dialog, IDC_BUFFER_SLIDER);
    const int step = from <= to ? 1 : -1;
    for (int position = from;; position += step) {
        SendMessageA(slider, TBM_SETPOS, TRUE, position);
        SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, position),
                     reinterpret_cast<LPARAM>(slider));
        if (position == to) {
            break;
        }
    }
    SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, to),
                 reinterpret_cast<LPARAM>(slider));
    SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(slider));
}

int SliderPosition(HWND dialog) {
    return static_cast<int>(SendDlgItemMessageA(dialog, IDC_BUFFER_SLIDER, TBM_GETPOS, 0, 0));
}

void Press(HWND dialog, int button) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
}

// Runs `script` on a second thread with the dialog once it shows, while this
// thread calls controlPanel as a host's does. Whatever the script does, the
// dialog is cancelled if it is still there afterwards, so no case can hang.
struct PanelRun {
    ASIOError result = ASE_NotPresent;
    bool shown = false;
    bool goneAfterScript = false;
};

PanelRun RunPanel(IASIO* asio, const std::function<void(HWND)>& script) {
    PanelRun run;
    std::atomic<bool> returned{false};
    std::thread user([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        HWND dialog = nullptr;
        while (!returned && std::chrono::steady_clock::now() < deadline &&
               !(dialog = FindPanel())) {
            Sleep(20);
        }
        if (!dialog) {
            return;
        }
        run.shown = true;
        script(dialog);
        const auto closeBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!returned && std::chrono::steady_clock::now() < closeBy) {
            Sleep(20);
        }
        run.goneAfterScript = returned;
        for (int tries = 0; !returned && tries < 500; ++tries) {
            if (HWND left = FindPanel()) {
                Press(left, IDCANCEL);
            }
            Sleep(20);
        }
    });
    run.result = asio->controlPanel();
    returned = true;
    user.join();
    return run;
}

class ControlPanel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(kv::test::FileExists(kDllPath)) << kDllPath;
        char display[256] = {};
        if (GetEnvironmentVariableA("DISPLAY", display, sizeof(display)) == 0) {
            s_noDisplay = true;
        }
        // Xvfb has no window manager, and Wine waits two seconds for one to
        // withdraw every managed window that closes. Read when this process
        // opens its first window, which comes later.
        const char unmanaged[] = "N";
        RegSetKeyValueA(HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", "Managed", REG_SZ,
                        unmanaged, sizeof(unmanaged));
    }

    void SetUp() override {
        if (s_noDisplay) {
            GTEST_SKIP() << "no DISPLAY: run through ctest, which starts Xvfb";
        }
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        ASSERT_EQ(0u, kv::test::RunRegsvr32("", kDllPath));
        // The virtual device stands in for the system's endpoints, with its
        // defaults (16- and 24-bit output), so that init opens streams.
        RegDeleteTreeW(HKEY_CURRENT_USER, kVirtualAudioConfig);
        m_virtualAudio = LoadLibraryA(kVirtualAudioPath.c_str());
        ASSERT_NE(nullptr, m_virtualAudio) << kVirtualAudioPath;
        ASSERT_EQ(S_OK, CallExport(m_virtualAudio, "DllRegisterServer"));
        ClearPanelSettings();
        g_messages.clear();
        g_reaction = HostReaction::None;
        // A host that takes buffer size changes and resets alike.
        m_host.Supports(kAsioBufferSizeChange, true);
        m_host.onMessage = &OnAsioMessage;
    }

    void TearDown() override {
        if (s_noDisplay) {
            return;
        }
        if (g_driver) {
            std::exchange(g_driver, nullptr)->Release();
        }
        CoFreeUnusedLibrariesEx(0, 0);
        if (m_virtualAudio) {
            EXPECT_EQ(S_OK, CallExport(m_virtualAudio, "DllUnregisterServer"));
            FreeLibrary(m_virtualAudio);
        }
        CoUninitialize();
        EXPECT_EQ(0u, kv::test::RunRegsvr32("/u", kDllPath));
        ClearPanelSettings();
    }

    static HRESULT CallExport(HMODULE module, const char* name) {
        auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(module, name)));
        return entry ? entry() : E_NOTIMPL;
    }

    // The driver as a host holds it; `init` and `buffers` as far as wanted.
    void CreateDriver(bool init, bool buffers) {
        kv::ComPtr<IASIO> created;
        ASSERT_EQ(S_OK, kv::test::CreateRegisteredDriver(created, kDriverName));
        g_driver = created.Detach();
        if (!init) {
            return;
        }
        ASSERT_EQ(ASIOTrue, g_driver->init(GetDesktopWindow()));
        if (!buffers) {
            return;
        }
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, g_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(ASE_OK, g_driver->createBuffers(infos, 2, preferred, m_host.Callbacks()));
    }

    static bool s_noDisplay;
    kv::test::ScriptedHost m_host;
    HMODULE m_virtualAudio = nullptr;
};

bool ControlPanel::s_noDisplay = false;

// At 48000 Hz on an output with 24-bit formats: the labels of a drag, and
// the two messages once the dialog is gone.
TEST_F(ControlPanel, DragUpdatesLabelsAndSettingsThenOkTellsTheHost) {
    CreateDriver(true, true);
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, 48000));

    struct Seen {
        std::string className;
        LRESULT rangeMin = 0, rangeMax = 0;
        int position = 0;
        std::string left, right, pcmLabel, ms, samples, dsd, mode;
        bool dsdVisible = true, dsdLabelVisible = true;
        DWORD bufferSize = 0, preferred = 0, rate = 0;
    } opened;
    struct Step {
        int to;
        int position;
        const char* samples;
        const char* dsd;
        DWORD bufferSize;
    };
    const Step steps[] = {
        {10, 10, "480", "30720", 480}, {2, 2, "96", "6144", 96},      {20, 20, "960", "61440", 960},
        {25, 20, "960", "61440", 960}, {11, 11, "544", "34816", 544}, {10, 10, "480", "30720", 480},
    };
    struct StepSeen {
        int position = 0;
        std::string ms, msHeadline, samples, samplesHeadline, dsd;
        DWORD bufferSize = 0, preferred = 0;
    };
    std::vector<StepSeen> seen(std::size(steps));

    const PanelRun run = RunPanel(g_driver, [&](HWND dialog) {
        char className[64] = {};
        GetClassNameA(GetDlgItem(dialog, IDC_BUFFER_SLIDER), className, sizeof(className));
        opened.className = className;
        opened.rangeMin = SendDlgItemMessageA(dialog, IDC_BUFFER_SLIDER, TBM_GETRANGEMIN, 0, 0);
        opened.rangeMax = SendDlgItemMessageA(dialog, IDC_BUFFER_SLIDER, TBM_GETRANGEMAX, 0, 0);
        opened.position = SliderPosition(dialog);
        opened.left = Text(dialog, IDC_LEFT_SAMPLES);
        opened.right = Text(dialog, IDC_RIGHT_SAMPLES);
        opened.pcmLabel = Text(dialog, IDC_PCM_LABEL);
        opened.mode = Text(dialog, IDC_MODE_LABEL);
        opened.ms = Text(dialog, IDC_MS_FIELD);
        opened.samples = Text(dialog, IDC_SAMPLES_FIELD);
        opened.dsd = Text(dialog, IDC_DSD_FIELD);
        opened.dsdVisible = IsWindowVisible(GetDlgItem(dialog, IDC_DSD_FIELD)) != FALSE;
        opened.dsdLabelVisible = IsWindowVisible(GetDlgItem(dialog, IDC_DSD_LABEL)) != FALSE;
        opened.bufferSize = Setting(kValueBufferSize);
        opened.preferred = Setting(kValuePreferredSize);
        opened.rate = Setting(kValueSetSampleRate);

        int from = opened.position;
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            Drag(dialog, from, steps[i].to);
            from = steps[i].position;
            seen[i].position = SliderPosition(dialog);
            seen[i].ms = Text(dialog, IDC_MS_FIELD);
            seen[i].msHeadline = Text(dialog, IDC_MS_HEADLINE);
            seen[i].samples = Text(dialog, IDC_SAMPLES_FIELD);
            seen[i].samplesHeadline = Text(dialog, IDC_SAMPLES_HEADLINE);
            seen[i].dsd = Text(dialog, IDC_DSD_FIELD);
            seen[i].bufferSize = Setting(kValueBufferSize);
            seen[i].preferred = Setting(kValuePreferredSize);
        }
        Press(dialog, IDOK);
    });

    ASSERT_TRUE(run.shown) << "no window captioned " << kCaption;
    EXPECT_TRUE(run.goneAfterScript);
    EXPECT_EQ(ASE_SUCCESS, run.result);
    EXPECT_EQ("msctls_trackbar32", opened.className);
    EXPECT_EQ(2, opened.rangeMin);
    EXPECT_EQ(20, opened.rangeMax);
    // First use: the defaults are stored as the dialog opens.
    EXPECT_EQ(11, opened.position);
    EXPECT_EQ(11u, opened.preferred);
    EXPECT_EQ(48000u, opened.rate);
    EXPECT_EQ("96", opened.left);
    EXPECT_EQ("960", opened.right);
    EXPECT_EQ("24 bits PCM Samples(48000 Hz)", opened.pcmLabel);
    EXPECT_EQ("Mode: exclusive", opened.mode);
    EXPECT_EQ("11", opened.ms);
    // The streams were made for 11 ms, and the device aligned them to 544
    // frames: that is what the host has, not the 528 of the arithmetic.
    EXPECT_EQ("544", opened.samples);
    EXPECT_EQ(544u, opened.bufferSize);
    // No maker device here, so no DSD: the row is hidden but still filled.
    EXPECT_FALSE(opened.dsdVisible);
    EXPECT_FALSE(opened.dsdLabelVisible);
    EXPECT_EQ("34816", opened.dsd);

    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(testing::Message() << "drag to " << step.to);
        const std::string ms = std::to_string(step.position);
        EXPECT_EQ(step.position, seen[i].position);
        EXPECT_EQ(ms, seen[i].ms);
        EXPECT_EQ(ms, seen[i].msHeadline);
        EXPECT_EQ(step.samples, seen[i].samples);
        EXPECT_EQ(step.samples, seen[i].samplesHeadline);
        EXPECT_EQ(step.dsd, seen[i].dsd);
        EXPECT_EQ(step.bufferSize, seen[i].bufferSize);
        EXPECT_EQ(static_cast<DWORD>(step.position), seen[i].preferred);
    }

    ASSERT_EQ(2u, g_messages.size());
    EXPECT_EQ(kAsioBufferSizeChange, g_messages[0].selector);
    EXPECT_EQ(480, g_messages[0].value);
    EXPECT_EQ(kAsioResetRequest, g_messages[1].selector);
    EXPECT_EQ(0, g_messages[1].value);
    EXPECT_FALSE(g_messages[0].panelShowing) << "told while the dialog still showed";
    EXPECT_FALSE(g_messages[1].panelShowing);
    EXPECT_EQ(10u, Setting(kValuePreferredSize));
}

// The trackbar's own keyboard handling moves the thumb and notifies the
// dialog; Cancel keeps what was chosen and still asks for the reset.
TEST_F(ControlPanel, KeyboardStepThenCancelKeepsTheNewDuration) {
    CreateDriver(true, true);
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, 5));
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, 44100));
    int position = 0;
    std::string samples;
    const PanelRun run = RunPanel(g_driver, [&](HWND dialog) {
        HWND slider = GetDlgItem(dialog, IDC_BUFFER_SLIDER);
        SendMessageA(slider, WM_KEYDOWN, VK_RIGHT, 0);
        SendMessageA(slider, WM_KEYUP, VK_RIGHT, 0);
        position = SliderPosition(dialog);
        samples = Text(dialog, IDC_SAMPLES_FIELD);
        Press(dialog, IDCANCEL);
    });
    ASSERT_TRUE(run.shown);
    EXPECT_EQ(6, position);
    EXPECT_EQ("264", samples);
    EXPECT_EQ(6u, Setting(kValuePreferredSize));
    EXPECT_EQ(264u, Setting(kValueBufferSize));
    ASSERT_EQ(2u, g_messages.size());
    EXPECT_EQ(kAsioBufferSizeChange, g_messages[0].selector);
    EXPECT_EQ(264, g_messages[0].value);
    EXPECT_EQ(kAsioResetRequest, g_messages[1].selector);
}

// Stored values the dialog never writes: the slider stays within its range,
// the texts match it, and what it shows is what is stored afterwards.
TEST_F(ControlPanel, OutOfRangeSettingsOpenClamped) {
    struct Case {
        const char* label;
        bool preferredAsText;
        DWORD preferred;
        DWORD rate;
        int position;
        const char* samples;
        const char* pcmLabel;
    };
    const Case cases[] = {
        {"preferred 0", false, 0, 48000, 2, "96", "24 bits PCM Samples(48000 Hz)"},
        {"preferred 1", false, 1, 48000, 2, "96", "24 bits PCM Samples(48000 Hz)"},
        {"preferred 21", false, 21, 48000, 20, "960", "24 bits PCM Samples(48000 Hz)"},
        {"preferred 1000", false, 1000, 48000, 20, "960", "24 bits PCM Samples(48000 Hz)"},
        {"preferred max", false, 0xFFFFFFFF, 48000, 20, "960", "24 bits PCM Samples(48000 Hz)"},
        // 11 ms is what the streams were made for: their aligned size.
        {"preferred as text", true, 0, 48000, 11, "544", "24 bits PCM Samples(48000 Hz)"},
        {"rate 0", false, 10, 0, 10, "480", "24 bits PCM Samples(48000 Hz)"},
        {"rate max", false, 10, 0xFFFFFFFF, 10, "480", "24 bits PCM Samples(48000 Hz)"},
        {"rate 192000", false, 20, 192000, 20, "3840", "24 bits PCM Samples(192000 Hz)"},
    };
    CreateDriver(true, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_messages.clear();
        if (c.preferredAsText) {
            const char text[] = "eleven";
            ASSERT_EQ(ERROR_SUCCESS,
                      RegSetKeyValueA(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, REG_SZ,
                                      text, sizeof(text)));
        } else {
            ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize,
                                          c.preferred));
        }
        ASSERT_EQ(0,
                  SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, c.rate));
        int position = 0;
        std::string ms, samples, pcmLabel;
        const PanelRun run = RunPanel(g_driver, [&](HWND dialog) {
            position = SliderPosition(dialog);
            ms = Text(dialog, IDC_MS_FIELD);
            samples = Text(dialog, IDC_SAMPLES_FIELD);
            pcmLabel = Text(dialog, IDC_PCM_LABEL);
            Press(dialog, IDOK);
        });
        ASSERT_TRUE(run.shown);
        EXPECT_EQ(c.position, position);
        EXPECT_EQ(std::to_string(c.position), ms);
        EXPECT_EQ(c.samples, samples);
        EXPECT_EQ(c.pcmLabel, pcmLabel);
        EXPECT_EQ(static_cast<DWORD>(c.position), Setting(kValuePreferredSize));
        ASSERT_EQ(2u, g_messages.size());
        EXPECT_EQ(std::stoi(c.samples), g_messages[0].value);
    }
}

// Without buffers the host has given no callbacks: the dialog works and
// saves, and nothing is sent. Before init there is no host window either.
TEST_F(ControlPanel, WithoutBuffersNothingIsSent) {
    struct Case {
        const char* label;
        bool init;
    };
    for (const Case c : {Case{"before init", false}, Case{"after init", true}}) {
        SCOPED_TRACE(c.label);
        CreateDriver(c.init, false);
        HWND owner = reinterpret_cast<HWND>(1);
        RECT rect = {};
        const PanelRun run = RunPanel(g_driver, [&](HWND dialog) {
            owner = GetWindow(dialog, GW_OWNER);
            GetWindowRect(dialog, &rect);
            Drag(dialog, SliderPosition(dialog), 4);
            Press(dialog, IDOK);
        });
        ASSERT_TRUE(run.shown);
        if (!c.init) {
            EXPECT_EQ(nullptr, owner);
        }
        // Centred on the 1024 x 768 screen, whole.
        EXPECT_GE(rect.left, 0);
        EXPECT_GE(rect.top, 0);
        EXPECT_LE(rect.right, GetSystemMetrics(SM_CXSCREEN));
        EXPECT_LE(rect.bottom, GetSystemMetrics(SM_CYSCREEN));
        EXPECT_EQ(4u, Setting(kValuePreferredSize));
        EXPECT_TRUE(g_messages.empty());
        std::exchange(g_driver, nullptr)->Release();
    }
}

// A second controlPanel while the dialog shows comes back at once and opens
// no second dialog.
TEST_F(ControlPanel, SecondCallWhileOpenReturnsAtOnce) {
    CreateDriver(true, true);
    ASIOError second = ASE_NotPresent;
    long long secondMs = -1;
    int panels = 0;
    const PanelRun run = RunPanel(g_driver, [&](HWND dialog) {
        const auto start = std::chrono::steady_clock::now();
        second = g_driver->controlPanel();
        secondMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
        panels = CountPanels();
        Press(dialog, IDOK);
    });
    ASSERT_TRUE(run.shown);
    EXPECT_EQ(ASE_SUCCESS, second);
    EXPECT_LT(secondMs, 1000);
    EXPECT_EQ(1, panels);
    EXPECT_EQ(2u, g_messages.size());
}

// Hosts that reset at once, inside the callbacks: the second message still
// comes, and a driver released in answer to the reset is not touched again,
// nor unloaded under the call when the host frees unused libraries there.
TEST_F(ControlPanel, HostThatResetsInsideTheCallbacks) {
    for (const HostReaction reaction :
         {HostReaction::DisposeOnSizeChange, HostReaction::ReleaseOnReset}) {
        SCOPED_TRACE(static_cast<int>(reaction));
        CreateDriver(true, true);
        g_messages.clear();
        g_reaction = reaction;
        const PanelRun run = RunPanel(g_driver, [&](HWND dialog) { Press(dialog, IDOK); });
        ASSERT_TRUE(run.shown);
        EXPECT_EQ(ASE_SUCCESS, run.result);
        ASSERT_EQ(2u, g_messages.size());
        EXPECT_EQ(kAsioBufferSizeChange, g_messages[0].selector);
        EXPECT_EQ(kAsioResetRequest, g_messages[1].selector);
        g_reaction = HostReaction::None;
        if (g_driver) {
            std::exchange(g_driver, nullptr)->Release();
        }
        EXPECT_TRUE(UnloadedOnceFree());
    }
}

// The driver destroyed while its dialog shows, by a host timer on the
// dialog's own thread or by another thread: the dialog ends, controlPanel
// returns, and the host hears nothing from the dead object. The timer also
// frees unused libraries at once: the DLL stays until controlPanel returns.
TEST_F(ControlPanel, DriverReleasedWhileOpenEndsTheDialog) {
    static IASIO* s_timerTarget = nullptr;
    for (const bool fromTimer : {true, false}) {
        SCOPED_TRACE(fromTimer ? "host timer" : "other thread");
        CreateDriver(true, true);
        g_messages.clear();
        UINT_PTR timer = 0;
        if (fromTimer) {
            s_timerTarget = std::exchange(g_driver, nullptr);
            timer = SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
                KillTimer(nullptr, id);
                if (s_timerTarget) {
                    std::exchange(s_timerTarget, nullptr)->Release();
                    FreeUnusedLibrariesAtOnce();
                }
            });
            ASSERT_NE(0u, timer);
        }
        IASIO* const asio = fromTimer ? s_timerTarget : g_driver;
        const PanelRun run = RunPanel(asio, [&](HWND) {
            if (!fromTimer) {
                std::exchange(g_driver, nullptr)->Release();
            }
        });
        ASSERT_TRUE(run.shown);
        EXPECT_TRUE(run.goneAfterScript) << "the dialog outlived its driver";
        EXPECT_EQ(ASE_SUCCESS, run.result);
        EXPECT_TRUE(g_messages.empty());
        EXPECT_EQ(nullptr, s_timerTarget);
        EXPECT_EQ(nullptr, g_driver);
        EXPECT_TRUE(UnloadedOnceFree());
    }
}

// The template in the DLL as the dialog code meets it: every control the
// code reaches by id (kPanelCodeControls, read from the panel's sources at
// build time) is there once, shown, of the class the code drives, inside
// the dialog; and no two controls shown at once cover each other.
TEST(ControlPanelTemplate, HoldsEveryControlTheCodeUsesInsideTheDialogWithoutOverlap) {
    HMODULE module = LoadLibraryExA(kDllPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    HRSRC resource = FindResourceExA(module, reinterpret_cast<LPCSTR>(RT_DIALOG),
                                     MAKEINTRESOURCEA(IDD_CONTROLPANEL),
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(nullptr, resource);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, resource)));
    ASSERT_NE(nullptr, bytes);

    // DLGTEMPLATEEX, read field by field: its variable parts are not a struct.
    const BYTE* p = bytes;
    auto word = [&p] {
        WORD value;
        std::memcpy(&value, p, sizeof(value));
        p += sizeof(value);
        return value;
    };
    auto dword = [&p] {
        DWORD value;
        std::memcpy(&value, p, sizeof(value));
        p += sizeof(value);
        return value;
    };
    auto text = [&p, &word] {
        std::string value;
        for (WORD c = word(); c != 0; c = word()) {
            value += static_cast<char>(c);
        }
        return value;
    };
    // A name or ordinal field: 0xFFFF and an ordinal, or text.
    auto nameOrOrdinal = [&p, &word, &text]() -> std::string {
        WORD first;
        std::memcpy(&first, p, sizeof(first));
        if (first == 0xFFFF) {
            word();
            return "#" + std::to_string(word());
        }
        return text();
    };
    auto align = [&p, bytes] {
        while ((p - bytes) % 4 != 0) {
            ++p;
        }
    };

    ASSERT_EQ(1, word());
    ASSERT_EQ(0xFFFF, word());
    dword(); // help id
    dword(); // extended style
    const DWORD dialogStyle = dword();
    const WORD count = word();
    word(); // x
    word(); // y
    const auto dialogWidth = static_cast<short>(word());
    const auto dialogHeight = static_cast<short>(word());
    nameOrOrdinal(); // menu
    nameOrOrdinal(); // class
    EXPECT_EQ(kCaption, text());
    if (dialogStyle & DS_SETFONT) {
        word();
        word();
        word(); // italic, charset
        text();
    }

    struct Control {
        int id;
        std::string className;
        DWORD style;
        RECT rect;
    };
    std::vector<Control> controls;
    for (WORD i = 0; i < count; ++i) {
        align();
        dword(); // help id
        dword(); // extended style
        Control control;
        control.style = dword();
        const auto x = static_cast<short>(word());
        const auto y = static_cast<short>(word());
        const auto cx = static_cast<short>(word());
        const auto cy = static_cast<short>(word());
        control.rect = RECT{x, y, x + cx, y + cy};
        control.id = static_cast<int>(static_cast<LONG>(dword()));
        // The predefined classes may come as ordinals.
        control.className = nameOrOrdinal();
        if (control.className == "#129") {
            control.className = "edit";
        } else if (control.className == "#130") {
            control.className = "static";
        }
        for (char& c : control.className) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        nameOrOrdinal(); // text
        const WORD extra = word();
        p += extra;
        controls.push_back(control);
    }
    FreeLibrary(module);

    // What the dialog code sends each control: a trackbar's messages, a
    // number into a field, a text into a label.
    const std::pair<int, const char*> used[] = {
        {IDC_BUFFER_SLIDER, TRACKBAR_CLASSA},
        {IDC_MS_FIELD, "edit"},
        {IDC_SAMPLES_FIELD, "edit"},
        {IDC_DSD_FIELD, "edit"},
        {IDC_LEFT_SAMPLES, "static"},
        {IDC_RIGHT_SAMPLES, "static"},
        {IDC_PCM_LABEL, "static"},
        {IDC_MS_HEADLINE, "edit"},
        {IDC_SAMPLES_HEADLINE, "edit"},
        {IDC_LEFT_MS, "static"},
        {IDC_RIGHT_MS, "static"},
        {IDC_DSD_LABEL, "static"},
        {IDC_MODE_LABEL, "static"},
    };
    for (const auto& [id, className] : used) {
        SCOPED_TRACE(testing::Message() << "control " << id);
        int found = 0;
        for (const Control& control : controls) {
            if (control.id == id) {
                ++found;
                std::string expected = className;
                for (char& c : expected) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                EXPECT_EQ(expected, control.className);
                EXPECT_TRUE(control.style & WS_VISIBLE);
            }
        }
        EXPECT_EQ(1, found);
    }
    for (const PanelCodeControl& code : kPanelCodeControls) {
        SCOPED_TRACE(code.name);
        const auto known = std::find_if(std::begin(used), std::end(used),
                                        [&code](const auto& row) { return row.first == code.id; });
        EXPECT_NE(std::end(used), known) << "the code drives a control of no known class";
        const auto found =
            std::count_if(controls.begin(), controls.end(), [&code](const Control& control) {
                return control.id == code.id && (control.style & WS_VISIBLE);
            });
        EXPECT_EQ(1, found) << "not once, shown, in the template";
    }
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const Control& a = controls[i];
        SCOPED_TRACE(testing::Message() << "control " << i << " (" << a.id << ")");
        EXPECT_GE(a.rect.left, 0);
        EXPECT_GE(a.rect.top, 0);
        EXPECT_LE(a.rect.right, dialogWidth);
        EXPECT_LE(a.rect.bottom, dialogHeight);
        EXPECT_LT(a.rect.left, a.rect.right);
        EXPECT_LT(a.rect.top, a.rect.bottom);
        // Controls the code shows only in place of others may share room.
        if (!(a.style & WS_VISIBLE)) {
            continue;
        }
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            const Control& b = controls[j];
            if (!(b.style & WS_VISIBLE)) {
                continue;
            }
            RECT both{};
            EXPECT_FALSE(IntersectRect(&both, &a.rect, &b.rect))
                << "overlaps control " << j << " (" << b.id << ")";
        }
    }
}

} // namespace
