// The registered DLL under a host that bends the calling rules: bad
// arguments, calls in the wrong order or from several threads at once,
// callbacks that call back into the driver or release it, and devices that
// go away while streaming. Every callback is recorded with the time it came
// and whether disposeBuffers had already returned: after that the host's
// callbacks belong to nobody, and a call through them is a call through
// memory the host may have freed.

#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>

#include "kv_version.h"
#include "platform/com_ptr.h"
#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/dll_registration.h"
#include "tests/support/text_file.h"
#include "tests/support/wait_for.h"
#include "tests/virtual_device/server/server_control.h"
#include "tests/support/registered_driver.h"
#include "tests/support/scripted_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// A thread's body as a plain function, run through a Win32 entry point: a
// lambda converts only to a function of the compiler's own calling
// convention, and a 32-bit thread entry is stdcall.
struct ThreadBody {
    // A lambda without captures converts to this pointer; it can carry no state of its own, so
    // whatever the body needs comes in through parameter.
    DWORD (*run)(LPVOID);
    // Must stay alive until the thread ends, as must the ThreadBody itself. The tests pass locals
    // and wait on the thread's handle before they leave.
    LPVOID parameter;
};

// The entry point handed to CreateThread. It reads the caller's ThreadBody in place, without a
// copy, and the body's result becomes the thread's exit code.
DWORD WINAPI RunThreadBody(LPVOID body) {
    const auto* b = static_cast<const ThreadBody*>(body);
    return b->run(b->parameter);
}

using kv::test::WaitFor;
using std::chrono::milliseconds;

// The name is appended without a separator, so the directory has to end in one.
const std::string kDriverDll = kv::test::ProgramDirectory() + KV_DRIVER_FILE_NAME;
const std::string kVirtualDll = kv::test::ProgramDirectory() + "KvVirtualAudio.dll";
// Under HKEY_CURRENT_USER. The whole key is deleted before and after each test.
constexpr wchar_t kVirtualConfigKey[] = L"Software\\KorvanTests\\VirtualAudio";
constexpr wchar_t kRenderId[] = L"{0.0.0.00000000}.{6b3c2a10-7d1e-4f35-9c41-4b56a0e1d001}";
constexpr wchar_t kCaptureId[] = L"{0.0.1.00000000}.{6b3c2a10-7d1e-4f35-9c41-4b56a0e1d002}";
// The id NewDefault announces as the default render device. It differs from kRenderId, so it means
// another device and not the one being streamed.
constexpr wchar_t kHeadphones[] = L"{0.0.0.00000000}.{6b3c2a10-7d1e-4f35-9c41-4b56a0e1d0f1}";

// Keeps one test's settings from reaching the next. The device's key goes entirely, while only two
// values are taken from the driver's key and the rest of it stays. Results are ignored, because a
// key or value that is not there is already forgotten.
void ForgetStoredSettings() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kVirtualConfigKey);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, kValuePreferredSize);
        RegDeleteValueA(key, kValueSampleRate);
        RegCloseKey(key);
    }
}

// Milliseconds since the system started, the same clock for all threads. It advances in steps of
// some 10 to 16 ms, so two events close together can carry the same stamp; comparisons have to
// allow for equality.
std::uint64_t NowMs() {
    return GetTickCount64();
}

// The threads of this process that this program did not start itself
// (whose start address lies outside its own image), and the modules they
// began in.
struct ForeignThreads {
    // -1 when the threads could not be listed at all, which no real count can be.
    int count = 0;
    std::string origins;
};

// Walks a snapshot of the system's threads, keeps those of this process, asks ntdll where each one
// started and looks up the module around that address. The result is a moment's view: callers who
// wait for threads to end have to call it again.
ForeignThreads ListForeignThreads() {
    using QueryFn = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    // ntdll is mapped into every process, so its handle can be looked up without loading it or
    // holding a reference.
    const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    ForeignThreads threads;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // A failed snapshot is INVALID_HANDLE_VALUE, not null.
    if (snapshot == INVALID_HANDLE_VALUE || !query) {
        threads.count = -1;
        return threads;
    }
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system whatever process id it was given, so other
        // processes are filtered out here.
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) {
            continue;
        }
        // The thread may have ended since the snapshot. The handle is then null, start and module
        // stay null, and the entry is still counted, as "unloaded code". A later listing no longer
        // has it.
        const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        void* start = nullptr;
        HMODULE module = nullptr;
        // The information class that makes NtQueryInformationThread answer with the thread's start
        // address.
        constexpr int kWin32StartAddress = 9;
        if (thread && query(thread, kWin32StartAddress, &start, sizeof(start), nullptr) == 0) {
            // The start address stands in for a module name. The reference count must stay
            // unchanged: an extra reference on the driver's DLL would keep it loaded and make the
            // unload check in ExpectNothingLeft fail.
            GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(start), &module);
        }
        if (thread) {
            CloseHandle(thread);
        }
        // The null name means the test program itself, so threads begun through RunThreadBody are
        // left out.
        if (module == GetModuleHandleA(nullptr)) {
            continue;
        }
        // Stays as it is when no loaded module contains the start address, or when the address
        // could not be had.
        char name[MAX_PATH] = "unloaded code";
        if (module) {
            GetModuleFileNameA(module, name, MAX_PATH);
        }
        ++threads.count;
        threads.origins += std::string(name) + "; ";
    }
    CloseHandle(snapshot);
    return threads;
}

// Takes a new snapshot at each call, so it can serve as the condition of a wait.
int ThreadCount() {
    return ListForeignThreads().count;
}

// The device's controls, from the server the driver loaded.
struct DeviceControl {
    // The types come from the declarations in the server's header, so a changed signature shows at
    // compile time although the functions are looked up by name at run time.
    decltype(&KvVadInvalidate) invalidate = nullptr;
    decltype(&KvVadChangeDefault) changeDefault = nullptr;
    decltype(&KvVadNotify) notify = nullptr;

    // Only looks the module up and does not load it, so the device's DLL must already be in the
    // process. The pointers stay good as long as it remains loaded, which the fixture sees to by
    // holding it. The search ends at the first export that is missing.
    bool Load() {
        const HMODULE module = GetModuleHandleW(L"KvVirtualAudio.dll");
        return module && Find(module, "KvVadInvalidate", invalidate) &&
               Find(module, "KvVadChangeDefault", changeDefault) &&
               Find(module, "KvVadNotify", notify);
    }

    // Overwrites out even when the export is missing, so a failed search leaves null and not an
    // older pointer.
    template <typename Fn> static bool Find(HMODULE module, const char* name, Fn& out) {
        out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        return out != nullptr;
    }
};

// The two Inside answers run on the thread that delivers the request, and only while the host
// still holds a driver.
enum class ResetAnswer { Later, DisposeInside, ReleaseInside };

// What a bufferSwitch does once, when asked to.
enum class InSwitch { Nothing, Stop, DisposeBuffers, StopAndDispose, Release, Block };

// One callback as the host saw it.
struct Record {
    // A rate change is stored as -2 with value 0; messages keep their own selector.
    std::int32_t selector; // -1 for bufferSwitch
    std::int32_t value;
    std::uint64_t atMs;
    // Read as the callback enters, so a callback that itself disposes of the buffers does not
    // count as late.
    bool afterDispose;
};

// What the host does inside its callbacks, run from the scripted host's
// hooks: it records every call and may act inside the callback.
struct Host {
    // Holds the host's one reference, taken over in Open. Whoever releases it sets this to null
    // first or straight after, so that TearDown does not release it again.
    IASIO* driver = nullptr;
    // True while the host has no buffers, hence at the start too. CreateAll clears it and the
    // disposing paths set it.
    std::atomic<bool> disposed{true};
    // Where buffers are disposed of, this is written before disposed is raised, so whoever sees
    // the flag also finds the time that belongs to it.
    std::atomic<std::uint64_t> disposedAtMs{0};
    // Counts over the whole test and is not set back; tests compare it with a value they read
    // earlier.
    std::atomic<int> switches{0};
    std::atomic<int> resets{0};
    std::atomic<int> late{0};
    std::atomic<InSwitch> action{InSwitch::Nothing};
    // Raised once an action has run to its end. Switches with nothing to do leave it alone.
    std::atomic<bool> actionDone{false};
    // True while a switch is held up by Block, so that another thread can act in that window.
    std::atomic<bool> blocking{false};
    std::atomic<std::uint64_t> unblockedAtMs{0};
    // What the host does inside a reset request, on the thread that asked:
    // nothing (it resets later on its own), disposes of its buffers, or
    // releases the driver.
    std::atomic<ResetAnswer> resetAnswer{ResetAnswer::Later};
    // Counts every callback, including those past the 512 that records has room for.
    std::atomic<int> recorded{0};
    Record records[512] = {};

    // Called from whatever threads the driver uses, several at once if need be. The array is
    // fixed, so noting a call neither allocates nor moves an entry another thread is writing.
    void Note(std::int32_t selector, std::int32_t value) {
        const bool after = disposed.load();
        if (after) {
            ++late;
        }
        // Each caller gets a slot of its own. With 511 calls recorded, two simultaneous ones get
        // 511 and 512: the first is stored, the second is only counted.
        const int at = recorded.fetch_add(1);
        if (at < 512) {
            records[at] = Record{selector, value, NowMs(), after};
        }
    }

    // The text for a failed check. A call noted at 1016 after a disposal at 1000 reads "at +16
    // ms".
    std::string LateCalls() const {
        std::string text;
        // The counter runs on past the array: after 700 calls only the 512 stored ones can be
        // read.
        const int count = std::min(recorded.load(), 512);
        for (int i = 0; i < count; ++i) {
            if (records[i].afterDispose) {
                text += "selector " + std::to_string(records[i].selector) + " value " +
                        std::to_string(records[i].value) + " at +" +
                        std::to_string(records[i].atMs - disposedAtMs.load()) + " ms; ";
            }
        }
        return text;
    }

    // Runs inside the driver's bufferSwitch, on the driver's thread, so each action here is a call
    // back into the driver from its own callback.
    void Switch() {
        Note(-1, 0);
        // Counted before the action, so the switch that ends streaming is already in the number a
        // test reads once actionDone is up.
        ++switches;
        // Taking the action and clearing it is one atomic step, so one request is carried out by
        // one switch only.
        switch (action.exchange(InSwitch::Nothing)) {
        case InSwitch::Nothing:
            // Returns instead of breaking: an ordinary switch must not raise actionDone.
            return;
        case InSwitch::Stop:
            driver->stop();
            break;
        case InSwitch::DisposeBuffers:
            driver->disposeBuffers();
            // Marked only after disposeBuffers has returned; a callback that comes while it is
            // still running is allowed.
            disposedAtMs = NowMs();
            disposed = true;
            break;
        case InSwitch::StopAndDispose:
            driver->stop();
            driver->disposeBuffers();
            disposedAtMs = NowMs();
            disposed = true;
            break;
        case InSwitch::Block:
            // Raised before the sleep, so a test that waits for it has most of the 200 ms left to
            // call stop from another thread.
            blocking = true;
            Sleep(200);
            // The last moment known to lie inside the callback. A stop that waits for this switch
            // cannot return earlier.
            unblockedAtMs = NowMs();
            blocking = false;
            break;
        case InSwitch::Release: {
            // The member is cleared before the release, so no other code of the fixture finds a
            // pointer to an object that may be gone.
            IASIO* const held = driver;
            driver = nullptr;
            disposedAtMs = NowMs();
            disposed = true;
            held->Release();
            break;
        }
        }
        // Comes last: it tells the test that the call into the driver returned. A call that hangs
        // inside the callback shows as a wait that runs out.
        actionDone = true;
    }

    // Notes every message, but acts on a reset request alone.
    void Message(std::int32_t selector, std::int32_t value) {
        Note(selector, value);
        if (selector != kAsioResetRequest) {
            return;
        }
        // Counted before the answer is carried out, so resets can be 1 while the buffers are still
        // being disposed of. Tests of the Inside answers therefore wait for disposed as well.
        ++resets;
        const ResetAnswer answer = resetAnswer.load();
        if (answer == ResetAnswer::DisposeInside && driver) {
            driver->stop();
            driver->disposeBuffers();
            disposedAtMs = NowMs();
            disposed = true;
        } else if (answer == ResetAnswer::ReleaseInside && driver) {
            IASIO* const held = driver;
            // Cleared before disposed is raised: a test thread that sees disposed finds Driver()
            // null and leaves the object to this thread, which may still be in Release.
            driver = nullptr;
            held->stop();
            held->disposeBuffers();
            disposedAtMs = NowMs();
            disposed = true;
            held->Release();
        }
    }
};

// Registers the driver and the virtual device for each test and plays the host towards them. A
// test usually goes through Open, Stream, its own misuse, Dispose, ExpectNoLateCallbacks and
// ReleaseAndExpectNothingLeft. The ASSERT checks in the helpers end only the helper; the test goes
// on unless it looks at HasFatalFailure.
class HostileHost : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(kv::test::FileExists(kDriverDll)) << kDriverDll;
        ASSERT_TRUE(kv::test::FileExists(kVirtualDll)) << kVirtualDll;
    }

    void SetUp() override {
        ForgetStoredSettings();
        ASSERT_TRUE(m_registration.Register());
        // S_FALSE after a case whose driver object was kept alive, with its
        // own initialisation of this thread.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        // Set only after success, so that TearDown, which also runs when SetUp failed, balances
        // CoInitialize exactly.
        m_comInitialized = true;
        // Held, so that the device's own threads and runtime are not counted
        // as the driver's.
        m_deviceModule = LoadLibraryA(kVirtualDll.c_str());
        ASSERT_NE(nullptr, m_deviceModule);
        // The baseline for ExpectNothingLeft. It has to be taken after the device's DLL is loaded
        // and before the driver is created.
        m_threadsBefore = ThreadCount();
        // A host that takes reset and resync requests, and nothing else.
        m_scripted.Supports(kAsioResetRequest, true);
        m_scripted.Supports(kAsioResyncRequest, true);
        m_scripted.onSwitch = [this](std::int32_t) { m_host.Switch(); };
        m_scripted.onMessage = [this](std::int32_t selector, std::int32_t value) {
            m_host.Message(selector, value);
        };
        // The new rate itself is dropped; what counts is that the call came, and whether it came
        // too late.
        m_scripted.onRateChange = [this](double) { m_host.Note(-2, 0); };
    }

    // Also runs after a test that broke off halfway. The order matters: the driver's object goes
    // first, then its DLL, then the device's DLL, and COM is closed only when nothing needs it any
    // more.
    void TearDown() override {
        if (m_host.driver) {
            m_host.driver->Release();
            m_host.driver = nullptr;
        }
        // The zero delay asks COM to unload unused DLLs now instead of after its usual waiting
        // time.
        CoFreeUnusedLibrariesEx(0, 0);
        if (m_deviceModule) {
            FreeLibrary(m_deviceModule);
        }
        if (m_comInitialized) {
            CoUninitialize();
        }
        // An EXPECT, so that the settings are cleared even when unregistering fails.
        EXPECT_TRUE(m_registration.Unregister());
        ForgetStoredSettings();
    }

    // The registered driver, initialised on the virtual device.
    void Open(bool initialise = true) {
        // The smart pointer covers creation only. Detach then hands the reference to m_host, where
        // a callback can release it too.
        kv::ComPtr<IASIO> created;
        ASSERT_EQ(S_OK, kv::test::CreateRegisteredDriver(created));
        IASIO* raw = created.Detach();
        // Stored before init, so that TearDown releases the object if init fails.
        m_host.driver = raw;
        // The BuffersBeforeInit case stops here and carries out the remaining steps itself.
        if (!initialise) {
            return;
        }
        ASSERT_EQ(ASIOTrue, raw->init(GetDesktopWindow()));
        ASSERT_TRUE(m_device.Load());
        std::int32_t inputs = 0, outputs = 0;
        ASSERT_EQ(ASE_OK, raw->getChannels(&inputs, &outputs));
        m_inputs = inputs;
        m_outputs = outputs;
    }

    // Null once the host has released the driver, be it in a callback or in the test.
    IASIO* Driver() const { return m_host.driver; }

    // Only the preferred size is used; the other three answers are dropped.
    std::int32_t BufferSize() {
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        return preferred;
    }

    // Buffers for every channel the driver reports.
    ASIOError CreateAll() {
        // Outputs come first, then inputs: with two of each the list is output 0, output 1, input
        // 0, input 1. The list is a member, so the buffer pointers written into it outlast the
        // call.
        m_buffers.clear();
        for (std::int32_t c = 0; c < m_outputs; ++c) {
            m_buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        }
        for (std::int32_t c = 0; c < m_inputs; ++c) {
            m_buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        // Cleared before the call, because the driver may use the new callbacks before
        // createBuffers returns, and those calls are not late.
        m_host.disposed = false;
        const ASIOError result =
            Driver()->createBuffers(m_buffers.data(), static_cast<std::int32_t>(m_buffers.size()),
                                    BufferSize(), m_scripted.Callbacks());
        // Without buffers, any further callback counts as late again.
        if (result != ASE_OK) {
            m_host.disposed = true;
        }
        return result;
    }

    // Needs a driver that has not been released. The flag goes up only after the call has
    // returned, since that is the moment from which callbacks are forbidden.
    void Dispose() {
        Driver()->disposeBuffers();
        m_host.disposedAtMs = NowMs();
        m_host.disposed = true;
    }

    // The count is a total since the test began, not a number of new switches: a caller that has
    // seen 10 and wants four more passes 14.
    void AwaitSwitches(int count, milliseconds limit = milliseconds(5000)) {
        ASSERT_TRUE(WaitFor([&] { return m_host.switches >= count; }, limit))
            << m_host.switches << " switches of " << count;
    }

    // Buffers made, streaming, a few switches come.
    void Stream() {
        ASSERT_EQ(ASE_OK, CreateAll());
        ASSERT_EQ(ASE_OK, Driver()->start());
        // The counter is read after start, so switches that came in between do not count: if two
        // are already there, this waits for six.
        AwaitSwitches(m_host.switches + 4);
    }

    // A little while for what a stale thread would still send.
    void ExpectNoLateCallbacks() {
        // The check covers every late call since late was last cleared, not just those of this
        // second.
        Sleep(1000);
        EXPECT_EQ(0, m_host.late.load()) << m_host.LateCalls();
    }

    // The host's last reference, then what a host that unloads finds.
    void ReleaseAndExpectNothingLeft() {
        // The driver is already null when a callback released it; the checks below still apply.
        if (m_host.driver) {
            m_host.driver->Release();
            m_host.driver = nullptr;
        }
        ExpectNothingLeft();
    }

    // Checks three things in turn: no object is alive, the DLL leaves the process, and the number
    // of foreign threads is back at the baseline.
    void ExpectNothingLeft() {
        const HMODULE module = GetModuleHandleA(KV_DRIVER_FILE_NAME);
        // If COM has already unloaded the DLL, there is no one left to ask about live objects.
        if (module) {
            using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
            const auto canUnload = reinterpret_cast<CanUnloadFn>(
                reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
            ASSERT_NE(nullptr, canUnload);
            EXPECT_EQ(S_OK, canUnload()) << "an object outlived the last Release";
        }
        // Every thread of the driver holds the module: it unloads once they
        // have all ended.
        CoFreeUnusedLibrariesEx(0, 0);
        EXPECT_TRUE(WaitFor(
            [] {
                // Asked again at each poll, because COM lets the DLL go only if DllCanUnloadNow
                // agrees at that moment.
                CoFreeUnusedLibrariesEx(0, 0);
                return GetModuleHandleA(KV_DRIVER_FILE_NAME) == nullptr;
            },
            milliseconds(3000)))
            << "a thread of the driver outlived the last Release";
        // Not an exact match, since threads counted in the baseline may have ended meanwhile: with
        // 5 before, 4 passes and 6 keeps waiting.
        EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= m_threadsBefore; }, milliseconds(3000)))
            << ThreadCount() << " threads, " << m_threadsBefore
            << " before: " << ListForeignThreads().origins;
    }

    kv::test::VirtualDeviceRegistration m_registration{kVirtualDll, kDriverDll};
    bool m_comInitialized = false;
    HMODULE m_deviceModule = nullptr;
    int m_threadsBefore = 0;
    DeviceControl m_device;
    Host m_host;
    // Made after m_host and gone before it: no hook outlives what it drives.
    kv::test::ScriptedHost m_scripted{false};
    // Both counts are zero until init has succeeded, and CreateAll would then ask for no channels
    // at all.
    std::int32_t m_inputs = 0;
    std::int32_t m_outputs = 0;
    std::vector<ASIOBufferInfo> m_buffers;
};

// createBuffers with what the calling rules do not allow: refused whole,
// and the driver streams as before.
struct BadBuffersCase {
    // Becomes part of the test's name through ByLabel.
    const char* label;
    std::vector<ASIOBufferInfo> infos;
    // A channel the device does not have is an unsupported mode; a record
    // that is not one at all is a bad parameter.
    ASIOError expected = ASE_InvalidParameter;
};

class BadBuffers : public HostileHost, public testing::WithParamInterface<BadBuffersCase> {};

TEST_P(BadBuffers, AreRefusedAndLeaveTheDriverAsItWas) {
    Open();
    // A copy, because the parameter is const and createBuffers takes records it can write to.
    std::vector<ASIOBufferInfo> infos = GetParam().infos;
    EXPECT_EQ(GetParam().expected,
              Driver()->createBuffers(infos.data(), static_cast<std::int32_t>(infos.size()),
                                      BufferSize(), m_scripted.Callbacks()));
    // Refused whole also means that a valid record beside a bad one gets no buffer: with
    // SameOutputTwice the first entry must stay null as well.
    for (const ASIOBufferInfo& info : infos) {
        EXPECT_EQ(nullptr, info.buffers[0]);
    }
    // Shows that the refused call did not leave the driver half prepared.
    EXPECT_EQ(ASE_NotPresent, Driver()->start()) << "start without buffers";
    Stream();
    EXPECT_EQ(ASE_OK, Driver()->stop());
    Dispose();
    ExpectNoLateCallbacks();
    ReleaseAndExpectNothingLeft();
}

// isInput may only be 0 or 1, so 2, -1 and INT_MAX are bad records and keep the default answer.
// The channel cases have a valid isInput with an index outside the device: -1, 2 as the first
// output past 0 and 1, and 40 far beyond.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadBuffers,
    testing::Values(
        BadBuffersCase{"NoChannels", {}},
        BadBuffersCase{"IsInputTwo", {{2, 0, {nullptr, nullptr}}}},
        BadBuffersCase{"IsInputMinusOne", {{-1, 0, {nullptr, nullptr}}}},
        BadBuffersCase{"IsInputMax", {{INT_MAX, 0, {nullptr, nullptr}}}},
        BadBuffersCase{"SameOutputTwice",
                       {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}}},
        BadBuffersCase{"SameInputTwice",
                       {{ASIOTrue, 1, {nullptr, nullptr}}, {ASIOTrue, 1, {nullptr, nullptr}}}},
        BadBuffersCase{"NegativeChannel", {{ASIOFalse, -1, {nullptr, nullptr}}}, ASE_InvalidMode},
        BadBuffersCase{
            "OutputBeyondTheDevice", {{ASIOFalse, 2, {nullptr, nullptr}}}, ASE_InvalidMode},
        BadBuffersCase{
            "InputFarBeyondTheDevice", {{ASIOTrue, 40, {nullptr, nullptr}}}, ASE_InvalidMode}),
    kv::test::ByLabel());

TEST_F(HostileHost, GetChannelInfoRefusesAnIsInputOtherThanZeroOrOne) {
    Open();
    // Channel 0 is valid in both directions, so isInput is the only reason to refuse.
    for (const ASIOBool isInput : {2, -1, INT_MAX}) {
        ASIOChannelInfo info{};
        info.channel = 0;
        info.isInput = isInput;
        EXPECT_EQ(ASE_InvalidParameter, Driver()->getChannelInfo(&info)) << isInput;
    }
}

TEST_F(HostileHost, IsActiveIsPerChannel) {
    Open();
    ASIOBufferInfo only{ASIOFalse, 1, {nullptr, nullptr}};
    ASSERT_EQ(ASE_OK, Driver()->createBuffers(&only, 1, BufferSize(), m_scripted.Callbacks()));
    m_host.disposed = false;
    const auto active = [&](ASIOBool isInput, std::int32_t channel) {
        ASIOChannelInfo info{};
        info.channel = channel;
        info.isInput = isInput;
        EXPECT_EQ(ASE_OK, Driver()->getChannelInfo(&info));
        return info.isActive;
    };
    // Input 1 has the same index as the one active output. It must read inactive, which shows that
    // direction and channel are both compared.
    EXPECT_EQ(ASIOFalse, active(ASIOFalse, 0));
    EXPECT_EQ(ASIOTrue, active(ASIOFalse, 1));
    EXPECT_EQ(ASIOFalse, active(ASIOTrue, 0));
    EXPECT_EQ(ASIOFalse, active(ASIOTrue, 1));
    // Only output 1 was given: the stream plays it, and nothing breaks.
    ASSERT_EQ(ASE_OK, Driver()->start());
    AwaitSwitches(4);
    Dispose();
    EXPECT_EQ(ASIOFalse, active(ASIOFalse, 1));
    ReleaseAndExpectNothingLeft();
}

// Calls out of order: each answers as the rules say, and the driver can
// stream afterwards.
enum class Order {
    StartBeforeBuffers,
    BuffersBeforeInit,
    DisposeTwice,
    BuffersTwice,
    StartTwice,
    StopWithoutStart,
    DisposeWhileRunning,
    ReleaseWhileRunning,
};
struct OrderCase {
    const char* label;
    Order order;
};

class WrongOrder : public HostileHost, public testing::WithParamInterface<OrderCase> {};

// The switch carries out the misuse and leaves the driver initialised; the shared ending then
// makes buffers, streams and cleans up. ReleaseWhileRunning ends inside the switch.
TEST_P(WrongOrder, AnswersAndStreamsAfterwards) {
    const Order order = GetParam().order;
    Open(order != Order::BuffersBeforeInit);
    switch (order) {
    case Order::StartBeforeBuffers:
        EXPECT_EQ(ASE_NotPresent, Driver()->start());
        break;
    case Order::BuffersBeforeInit: {
        ASIOBufferInfo info{ASIOFalse, 0, {nullptr, nullptr}};
        // A fixed 512, as a driver that is not yet initialised cannot be relied on for a preferred
        // size.
        EXPECT_EQ(ASE_NotPresent, Driver()->createBuffers(&info, 1, 512, m_scripted.Callbacks()));
        EXPECT_EQ(ASE_NotPresent, Driver()->start());
        // Makes up for what Open left out, so that the shared ending finds the channel counts it
        // needs.
        ASSERT_EQ(ASIOTrue, Driver()->init(GetDesktopWindow()));
        ASSERT_TRUE(m_device.Load());
        ASSERT_EQ(ASE_OK, Driver()->getChannels(&m_inputs, &m_outputs));
        break;
    }
    case Order::DisposeTwice:
        ASSERT_EQ(ASE_OK, CreateAll());
        Dispose();
        // The answer to the second call is not checked; what matters is that the driver still
        // streams afterwards.
        Dispose();
        break;
    case Order::BuffersTwice:
        ASSERT_EQ(ASE_OK, CreateAll());
        // No disposeBuffers in between: the second call must succeed, and its buffers are the ones
        // streamed below.
        ASSERT_EQ(ASE_OK, CreateAll());
        break;
    case Order::StartTwice:
        Stream();
        EXPECT_EQ(ASE_OK, Driver()->start());
        Dispose();
        break;
    case Order::StopWithoutStart:
        EXPECT_EQ(ASE_OK, Driver()->stop());
        break;
    case Order::DisposeWhileRunning:
    case Order::ReleaseWhileRunning:
        Stream();
        if (order == Order::ReleaseWhileRunning) {
            m_host.disposedAtMs = NowMs();
            m_host.disposed = true;
            ReleaseAndExpectNothingLeft();
            ExpectNoLateCallbacks();
            // No driver is left that could stream again.
            return;
        }
        Dispose();
        break;
    }
    // BuffersTwice already has the buffers to stream with.
    if (order != Order::BuffersTwice) {
        ASSERT_EQ(ASE_OK, CreateAll());
    }
    // Read before start, so that every switch of this run counts towards the four.
    const int before = m_host.switches;
    ASSERT_EQ(ASE_OK, Driver()->start());
    AwaitSwitches(before + 4);
    EXPECT_EQ(ASE_OK, Driver()->stop());
    Dispose();
    ExpectNoLateCallbacks();
    ReleaseAndExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, WrongOrder,
    testing::Values(OrderCase{"StartBeforeBuffers", Order::StartBeforeBuffers},
                    OrderCase{"BuffersBeforeInit", Order::BuffersBeforeInit},
                    OrderCase{"DisposeTwice", Order::DisposeTwice},
                    OrderCase{"BuffersTwice", Order::BuffersTwice},
                    OrderCase{"StartTwice", Order::StartTwice},
                    OrderCase{"StopWithoutStart", Order::StopWithoutStart},
                    OrderCase{"DisposeWhileRunning", Order::DisposeWhileRunning},
                    OrderCase{"ReleaseWhileRunning", Order::ReleaseWhileRunning}),
    kv::test::ByLabel());

// A bufferSwitch that calls back in: the call returns, no switch follows
// what ended streaming, and nothing of the driver outlives the last Release.
struct CallBackCase {
    const char* label;
    InSwitch action;
};

class CallsBackIn : public HostileHost, public testing::WithParamInterface<CallBackCase> {};

TEST_P(CallsBackIn, FromBufferSwitch) {
    Open();
    Stream();
    // Cleared before the action is set. The other way round, a quick switch could finish the
    // action first and its signal would be wiped out.
    m_host.actionDone = false;
    m_host.action = GetParam().action;
    ASSERT_TRUE(WaitFor([&] { return m_host.actionDone.load(); }, milliseconds(5000)));
    const int after = m_host.switches;
    // Long enough for a running stream to show itself: at 512 frames and 48000 Hz a switch comes
    // every 10.7 ms, about 18 in this time.
    Sleep(200);
    EXPECT_EQ(after, m_host.switches.load()) << "a switch after the host ended streaming";
    // Stop alone leaves the buffers in place; the other actions have already set disposed.
    if (GetParam().action == InSwitch::Stop) {
        Dispose();
    }
    ExpectNoLateCallbacks();
    if (GetParam().action != InSwitch::Release) {
        // Still usable: streaming again works.
        ASSERT_EQ(ASE_OK, CreateAll());
        const int before = m_host.switches;
        ASSERT_EQ(ASE_OK, Driver()->start());
        AwaitSwitches(before + 4);
        Dispose();
    }
    ReleaseAndExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Actions, CallsBackIn,
                         testing::Values(CallBackCase{"Stop", InSwitch::Stop},
                                         CallBackCase{"DisposeBuffers", InSwitch::DisposeBuffers},
                                         CallBackCase{"StopAndDisposeBuffers",
                                                      InSwitch::StopAndDispose},
                                         CallBackCase{"Release", InSwitch::Release}),
                         kv::test::ByLabel());

// stop and disposeBuffers from a thread of the host's other than the one
// that started, while a switch is held up in the host: they return only once
// the switch has, and nothing follows.
TEST_F(HostileHost, StopFromAnotherThreadWaitsForABlockedSwitch) {
    Open();
    Stream();
    m_host.action = InSwitch::Block;
    // From here the driver's thread sits inside bufferSwitch, so the stop below meets a switch in
    // progress.
    ASSERT_TRUE(WaitFor([&] { return m_host.blocking.load(); }, milliseconds(5000)));
    struct Stopper {
        IASIO* driver;
        Host* host;
        std::uint64_t returnedAtMs = 0;
    } stopper{Driver(), &m_host};
    ThreadBody stopperBody{[](LPVOID parameter) -> DWORD {
                               auto* s = static_cast<Stopper*>(parameter);
                               s->driver->stop();
                               s->driver->disposeBuffers();
                               // Taken after both calls have returned; this is the time compared
                               // with the end of the blocked switch.
                               s->returnedAtMs = NowMs();
                               s->host->disposedAtMs = s->returnedAtMs;
                               s->host->disposed = true;
                               return 0;
                           },
                           &stopper};
    const HANDLE thread = CreateThread(nullptr, 0, &RunThreadBody, &stopperBody, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    // With a limit, so that a deadlock between stop and the switch fails the test instead of
    // hanging it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
    // Equal stamps pass because of the clock's coarse steps: unblocked at 5000, a return at 5000
    // is fine and one at 4900 is not.
    EXPECT_GE(stopper.returnedAtMs, m_host.unblockedAtMs.load())
        << "disposeBuffers returned while the host was still in bufferSwitch";
    ExpectNoLateCallbacks();
    ReleaseAndExpectNothingLeft();
}

// A device that goes away while streaming: the host is asked to reset, and
// after disposeBuffers not one callback more, whether the host disposes at
// once on its own thread or inside the request on the driver's.
enum class Loss {
    RenderInvalidated,
    CaptureInvalidated,
    RenderUnplugged,
    RenderRemoved,
    NewDefault
};
struct LossCase {
    const char* label;
    Loss loss;
    ResetAnswer answer;
    // Dispose without waiting for the reset request, so that the request may still be on its way
    // when the buffers go.
    bool disposeAtOnce;
};

class DeviceGoes : public HostileHost, public testing::WithParamInterface<LossCase> {};

TEST_P(DeviceGoes, NoCallbackAfterDisposeBuffers) {
    const LossCase& c = GetParam();
    // Each round is a full life of the driver, from creation to unloading. The fatal check is
    // needed because a failed ASSERT in Open or Stream returns only from that helper.
    for (int round = 0; round < 3 && !HasFatalFailure(); ++round) {
        Open();
        Stream();
        // Cleared while streaming and before the loss, so that earlier requests do not satisfy the
        // wait below.
        m_host.resets = 0;
        m_host.resetAnswer = c.answer;
        switch (c.loss) {
        case Loss::RenderInvalidated:
            ASSERT_EQ(S_OK, m_device.invalidate(KvVadRender));
            break;
        case Loss::CaptureInvalidated:
            ASSERT_EQ(S_OK, m_device.invalidate(KvVadCapture));
            break;
        case Loss::RenderUnplugged:
            ASSERT_EQ(S_OK, m_device.notify(KvVadStateChanged, KvVadRender, eConsole, kRenderId,
                                            DEVICE_STATE_UNPLUGGED));
            break;
        case Loss::RenderRemoved:
            ASSERT_EQ(S_OK, m_device.notify(KvVadRemoved, KvVadRender, eConsole, kRenderId, 0));
            break;
        case Loss::NewDefault:
            // The default is changed before it is announced, so a driver that looks it up on
            // hearing the notice finds the new device.
            ASSERT_EQ(S_OK, m_device.changeDefault(KvVadRender, kHeadphones,
                                                   L"Headphones (Korvan Virtual USB Audio)"));
            ASSERT_EQ(S_OK,
                      m_device.notify(KvVadDefaultChanged, KvVadRender, eConsole, kHeadphones, 0));
            break;
        }
        if (!c.disposeAtOnce) {
            EXPECT_TRUE(WaitFor([&] { return m_host.resets >= 1; }, milliseconds(5000)));
        }
        // The Inside answers dispose on the driver's thread; wait for that here, or this thread
        // would dispose as well.
        if (c.answer != ResetAnswer::Later) {
            EXPECT_TRUE(WaitFor([&] { return m_host.disposed.load(); }, milliseconds(5000)));
        }
        // True for the Later answer, where disposing is left to this thread.
        if (!m_host.disposed && Driver()) {
            Driver()->stop();
            Dispose();
        }
        ExpectNoLateCallbacks();
        ReleaseAndExpectNothingLeft();
        // The same Host serves the next round, which must not inherit this round's calls. The
        // switch counter may run on, as Stream counts from its current value.
        m_host.late = 0;
        m_host.recorded = 0;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Losses, DeviceGoes,
    testing::Values(
        LossCase{"RenderInvalidated", Loss::RenderInvalidated, ResetAnswer::Later, false},
        LossCase{"RenderInvalidatedDisposedAtOnce", Loss::RenderInvalidated, ResetAnswer::Later,
                 true},
        LossCase{"RenderInvalidatedResetInside", Loss::RenderInvalidated,
                 ResetAnswer::DisposeInside, false},
        LossCase{"RenderInvalidatedReleaseInside", Loss::RenderInvalidated,
                 ResetAnswer::ReleaseInside, false},
        LossCase{"RenderUnpluggedReleaseInside", Loss::RenderUnplugged, ResetAnswer::ReleaseInside,
                 false},
        LossCase{"CaptureInvalidated", Loss::CaptureInvalidated, ResetAnswer::Later, false},
        LossCase{"CaptureInvalidatedDisposedAtOnce", Loss::CaptureInvalidated, ResetAnswer::Later,
                 true},
        LossCase{"RenderUnplugged", Loss::RenderUnplugged, ResetAnswer::Later, false},
        LossCase{"RenderUnpluggedDisposedAtOnce", Loss::RenderUnplugged, ResetAnswer::Later, true},
        LossCase{"RenderUnpluggedResetInside", Loss::RenderUnplugged, ResetAnswer::DisposeInside,
                 false},
        LossCase{"RenderRemovedDisposedAtOnce", Loss::RenderRemoved, ResetAnswer::Later, true},
        LossCase{"NewDefaultDisposedAtOnce", Loss::NewDefault, ResetAnswer::Later, true}),
    kv::test::ByLabel());

// A reset that comes due after disposeBuffers is never sent through the old
// callbacks; the host hears of it once it has buffers again.
TEST_F(HostileHost, AResetDueWithoutBuffersIsAskedForAtTheNextCreateBuffers) {
    Open();
    Stream();
    Driver()->stop();
    Dispose();
    ASSERT_EQ(S_OK, m_device.notify(KvVadStateChanged, KvVadRender, eConsole, kRenderId,
                                    DEVICE_STATE_UNPLUGGED));
    // The second spent here also gives the driver time to take in the notice while it has no
    // buffers.
    ExpectNoLateCallbacks();
    m_host.resets = 0;
    ASSERT_EQ(ASE_OK, CreateAll());
    // start is not called: making buffers must be enough for the request to come.
    EXPECT_TRUE(WaitFor([&] { return m_host.resets >= 1; }, milliseconds(3000)));
    Dispose();
    ReleaseAndExpectNothingLeft();
}

// The state-changing calls at random on one thread, the queries on another:
// nothing crashes, and once both have stopped the driver streams again and
// leaves nothing behind.
struct ConcurrentCase {
    const char* label;
    // Seeds the thread that changes state; the querying thread has a fixed seed of its own.
    unsigned seed;
    // The second thread also starts, stops, makes and disposes of buffers.
    bool bothChange;
};

class ConcurrentCalls : public HostileHost, public testing::WithParamInterface<ConcurrentCase> {};

// Results are ignored during the random phase, since any call may meet any state. The checks come
// afterwards, on a driver brought back to a known state.
TEST_P(ConcurrentCalls, LeaveADriverThatStreamsAgain) {
    Open();
    struct Queries {
        // A plain copy without a reference of its own; it holds because neither thread releases
        // the driver while both run.
        IASIO* driver;
        bool alsoChanges;
        ASIOCallbacks* callbacks;
        std::atomic<bool> done{false};
    } shared{Driver(), GetParam().bothChange, m_scripted.Callbacks()};
    IASIO* const driver = Driver();
    ThreadBody queriesBody{[](LPVOID parameter) -> DWORD {
                               auto* state = static_cast<Queries*>(parameter);
                               IASIO* const d = state->driver;
                               // Makes this thread's choice of calls the same in every run; how
                               // they interleave with the other thread still varies.
                               std::minstd_rand random(7);
                               while (!state->done.load()) {
                                   std::int32_t a = 0, b = 0, c = 0, g = 0;
                                   ASIOSampleRate rate = 0;
                                   ASIOChannelInfo info{};
                                   info.channel = static_cast<std::int32_t>(random() % 2);
                                   info.isInput = static_cast<ASIOBool>(random() % 2);
                                   ASIOSamples position{};
                                   ASIOTimeStamp stamp{};
                                   ASIOBufferInfo buffers[2] = {{ASIOFalse, 0, {nullptr, nullptr}},
                                                                {ASIOTrue, 1, {nullptr, nullptr}}};
                                   // Modulo 7 yields 0 to 6, which are queries only, 6 being the
                                   // default branch. Modulo 11 adds 7 to 10, the calls that change
                                   // state.
                                   switch (random() % (state->alsoChanges ? 11 : 7)) {
                                   case 7:
                                       d->start();
                                       break;
                                   case 8:
                                       d->stop();
                                       break;
                                   case 9:
                                       // Fills c with the preferred size that createBuffers is
                                       // given next.
                                       d->getBufferSize(&a, &b, &c, &g);
                                       d->createBuffers(buffers, 2, c, state->callbacks);
                                       break;
                                   case 10:
                                       d->disposeBuffers();
                                       break;
                                   case 0:
                                       d->getChannels(&a, &b);
                                       break;
                                   case 1:
                                       d->getLatencies(&a, &b);
                                       break;
                                   case 2:
                                       d->getBufferSize(&a, &b, &c, &g);
                                       break;
                                   case 3:
                                       d->getSampleRate(&rate);
                                       break;
                                   case 4:
                                       d->canSampleRate(44100.0);
                                       break;
                                   case 5:
                                       d->getChannelInfo(&info);
                                       break;
                                   default:
                                       d->getSamplePosition(&position, &stamp);
                                       break;
                                   }
                               }
                               return 0;
                           },
                           &shared};
    const HANDLE queries = CreateThread(nullptr, 0, &RunThreadBody, &queriesBody, 0, nullptr);
    ASSERT_NE(nullptr, queries);
    std::minstd_rand random(GetParam().seed);
    const double rates[] = {44100.0, 48000.0, 96000.0, 12345.0};
    for (int step = 0; step < 300; ++step) {
        switch (random() % 5) {
        case 0:
            driver->start();
            break;
        case 1:
            driver->stop();
            break;
        case 2:
            // CreateAll and Dispose keep the disposed flag for this thread only. When the other
            // thread makes and disposes of buffers too, the flag no longer tells which callbacks
            // are late, so late is not judged in this phase.
            CreateAll();
            break;
        case 3:
            Dispose();
            break;
        default:
            driver->setSampleRate(rates[random() % 4]);
            break;
        }
        // About one step in eight pauses for 0 to 19 ms, roughly 0.35 s over the 300 steps, so
        // that a started stream gets to run between calls.
        if (random() % 8 == 0) {
            Sleep(static_cast<DWORD>(random() % 20));
        }
    }
    shared.done = true;
    // The thread reads shared and queriesBody, both locals of this test, and must end before they
    // do.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(queries, 10000));
    CloseHandle(queries);

    // Whether the driver is running or has buffers is unknown at this point, so both are ended
    // whatever the state.
    driver->stop();
    Dispose();
    // What either thread's buffers received is behind us: from here every
    // callback belongs to the buffers made below.
    m_host.late = 0;
    m_host.recorded = 0;
    // The random phase may have left another rate behind.
    EXPECT_EQ(ASE_OK, driver->setSampleRate(48000.0));
    ASSERT_EQ(ASE_OK, CreateAll());
    const int before = m_host.switches;
    ASSERT_EQ(ASE_OK, driver->start());
    AwaitSwitches(before + 4);
    driver->stop();
    Dispose();
    ExpectNoLateCallbacks();
    ReleaseAndExpectNothingLeft();
}

// Seeds 1 to 3 appear in both groups: the same sequence of choices, once against queries alone and
// once against a thread that also changes state.
INSTANTIATE_TEST_SUITE_P(Seeds, ConcurrentCalls,
                         testing::Values(ConcurrentCase{"QueriesSeed1", 1, false},
                                         ConcurrentCase{"QueriesSeed2", 2, false},
                                         ConcurrentCase{"QueriesSeed3", 3, false},
                                         ConcurrentCase{"QueriesSeed4", 4, false},
                                         ConcurrentCase{"QueriesSeed5", 5, false},
                                         ConcurrentCase{"BothChangeSeed1", 1, true},
                                         ConcurrentCase{"BothChangeSeed2", 2, true},
                                         ConcurrentCase{"BothChangeSeed3", 3, true}),
                         kv::test::ByLabel());

} // namespace
