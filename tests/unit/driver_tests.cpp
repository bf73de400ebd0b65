/*
 * Tests the driver object as a host would drive it: host recognition from a path, construction,
 * init, COM identity and apartment balance, and the debug log switch. The Driver fixture supplies
 * fake endpoints and a registry sandbox, Make hands out a driver, and Snapshot and the fakes'
 * counters show what it did. Parameterised fixtures derive from Driver to run the same steps over
 * a table of cases. COM state and the log outlive a single driver, so the tests that touch them
 * must restore them before they end.
 */
#include <windows.h>
#include <objbase.h>

#include "driver/driver_clsid.h"
#include "driver/host_recognition.h"
#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"
#include "tests/support/fake_endpoints.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/text_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct HostCase {
    const char* label;
    const char* path;
    HostFlags expected;
};

class HostRecognition : public testing::TestWithParam<HostCase> {};

TEST_P(HostRecognition, FindsTheWordsAnywhereInTheUpperCasedPath) {
    // RecognizeHost upper-cases its argument in place, so the literal from the table has to be
    // copied into a writable buffer first.
    char path[MAX_PATH] = {};
    std::snprintf(path, sizeof(path), "%s", GetParam().path);
    const HostFlags flags = RecognizeHost(path);
    const HostFlags& expected = GetParam().expected;
    EXPECT_EQ(expected.sonar, flags.sonar);
    EXPECT_EQ(expected.ableton, flags.ableton);
    EXPECT_EQ(expected.foobar, flags.foobar);
    EXPECT_EQ(expected.proTools, flags.proTools);
    EXPECT_EQ(expected.bitwig, flags.bitwig);
}

//                                               sonar ableton foobar protools bitwig
INSTANTIATE_TEST_SUITE_P(
    Cases, HostRecognition,
    testing::Values(
        HostCase{"Foobar", "c:\\program files\\foobar2000\\foobar2000.exe", {0, 0, 1, 0, 0}},
        HostCase{"FoobarAndBitwig", "c:\\bitwig\\foobar.exe", {0, 0, 1, 0, 1}},
        HostCase{"LowerCaseSonar", "c:\\daw\\sonar\\sonar.exe", {1, 0, 0, 0, 0}},
        HostCase{"AbletonInDirectory", "C:\\ProgramData\\Ableton\\Live\\Live.exe", {0, 1, 0, 0, 0}},
        HostCase{"ProTools", "C:\\Avid\\ProTools.exe", {0, 0, 0, 1, 0}},
        HostCase{"ProToolsNeedsTheExtension", "C:\\ProTools\\Launcher.exe", {0, 0, 0, 0, 0}},
        HostCase{"ExeTwice", "C:\\x\\protools.exe.exe", {0, 0, 0, 1, 0}},
        HostCase{"NoBackslash", "bitwig studio.exe", {0, 0, 0, 0, 1}},
        HostCase{"Plain", "C:\\Hosts\\Reaper.exe", {0, 0, 0, 0, 0}},
        HostCase{"Empty", "", {0, 0, 0, 0, 0}}),
    kv::test::ByLabel());

TEST(HostRecognitionPath, IsUpperCasedInPlaceAsciiOnly) {
    // 0xE9 lies outside ASCII and must come back unchanged, while the letters around it are
    // raised. The backslash after it also ends the hex escape, which would otherwise swallow any
    // hex digits that followed.
    char path[] = "c:\\Caf\xe9\\sonar.exe";
    RecognizeHost(path);
    EXPECT_STREQ("C:\\CAF\xe9\\SONAR.EXE", path);
    EXPECT_EQ(0, RecognizeHost(nullptr).sonar);
}

// A driver object made as the class factory makes it, over fake endpoints
// and a private per-user registry.
class Driver : public testing::Test {
protected:
    // The caller owns the driver. The fixture keeps no pointer to it, so each test has to pair
    // Make with Destroy.
    KorvanASIO2* Make() {
        auto* driver = kv::test::MakeDriver(m_endpoints);
        return driver;
    }
    // Drops the reference the object was created with and returns the count that remains; 0 means
    // no other reference was outstanding.
    static ULONG Destroy(KorvanASIO2* driver) { return driver->NonDelegatingRelease(); }

    kv::test::RegistrySandbox m_sandbox;
    // Tests change m_result after Make and the next init sees it, so a driver keeps using this
    // object and must be destroyed before the fixture is.
    kv::test::FakeEndpointSource m_endpoints;
};

// Construction alone touches no endpoint and opens nothing; what a host
// asks before init is answered within ASIO's buffers, and null buffers are
// survived.
TEST_F(Driver, ConstructionOpensNothingAndAnswersWithinTheHostsBuffers) {
    KorvanASIO2* driver = Make();
    const KorvanASIO2::State state = driver->Snapshot();
    EXPECT_FALSE(state.initialized);
    EXPECT_FALSE(state.hasOutputStream);
    EXPECT_FALSE(state.hasInputStream);
    EXPECT_EQ(0, state.driverCapsDsd);
    EXPECT_EQ(0, m_endpoints.m_calls);

    // A host hands 32 bytes for the name and 124 for the message.
    char name[64];
    // The filler makes an overrun visible: index 32 is the first byte past the host's name buffer
    // and must still hold 'x'. The message check below does the same at index 124.
    std::memset(name, 'x', sizeof(name));
    driver->getDriverName(name);
    const void* nameEnd = std::memchr(name, '\0', 32);
    // Must stop the test here, because the strlen below relies on a terminator being present.
    ASSERT_NE(nullptr, nameEnd) << "the name runs past 32 bytes";
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_EQ('x', name[32]);
    EXPECT_GT(driver->getDriverVersion(), 0);
    char message[128];
    std::memset(message, 'x', sizeof(message));
    driver->getErrorMessage(message);
    EXPECT_STREQ("", message);
    EXPECT_EQ('x', message[124]);
    driver->getDriverName(nullptr);
    driver->getErrorMessage(nullptr);
    EXPECT_EQ(0u, Destroy(driver));
}

TEST_F(Driver, LegacyBufferSizeIsTakenOnceAtConstruction) {
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueLegacyBufferSize, 256));
    KorvanASIO2* first = Make();
    EXPECT_EQ(256u, first->Snapshot().bufferSize);
    DWORD left = 0;
    // -1 means the value can no longer be read: the first driver removed it when it took the 256,
    // so the second one starts at 96.
    EXPECT_EQ(-1, GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueLegacyBufferSize, left));
    Destroy(first);

    KorvanASIO2* second = Make();
    EXPECT_EQ(96u, second->Snapshot().bufferSize);
    Destroy(second);
}

TEST_F(Driver, InitFailsWithoutAnEnumeratorAndMayBeRetried) {
    KorvanASIO2* driver = Make();
    // The fake source returns this code in place of an enumerator, so init has nothing to work
    // with.
    m_endpoints.m_result = REGDB_E_CLASSNOTREG;
    EXPECT_EQ(ASIOFalse, driver->init(nullptr));
    EXPECT_FALSE(driver->Snapshot().initialized);

    m_endpoints.m_result = S_OK;
    EXPECT_EQ(ASIOTrue, driver->init(nullptr));
    EXPECT_TRUE(driver->Snapshot().initialized);
    EXPECT_EQ(48000u, driver->Snapshot().sampleRate);
    // A second init changes nothing and creates nothing.
    EXPECT_EQ(ASIOTrue, driver->init(nullptr));
    // One call for the failed init and one for the successful retry; the third init adds none.
    // Only the successful call produced an enumerator, hence the single entry below.
    EXPECT_EQ(2, m_endpoints.m_calls);
    ASSERT_EQ(1u, m_endpoints.m_enumerators.size());
    EXPECT_EQ(1, m_endpoints.m_enumerators[0]->m_refs.load());

    Destroy(driver);
    // The fake stays readable after its count reaches 0, so the driver's final release can be
    // checked here.
    EXPECT_EQ(0, m_endpoints.m_enumerators[0]->m_refs.load());
}

TEST_F(Driver, EachObjectKeepsItsOwnEnumerator) {
    KorvanASIO2* first = Make();
    KorvanASIO2* second = Make();
    ASSERT_EQ(ASIOTrue, first->init(nullptr));
    ASSERT_EQ(ASIOTrue, second->init(nullptr));
    ASSERT_EQ(2u, m_endpoints.m_enumerators.size());
    Destroy(first);
    EXPECT_EQ(0, m_endpoints.m_enumerators[0]->m_refs.load());
    EXPECT_EQ(1, m_endpoints.m_enumerators[1]->m_refs.load());
    Destroy(second);
    EXPECT_EQ(0, m_endpoints.m_enumerators[1]->m_refs.load());
}

TEST_F(Driver, AnswersItsClassIdAndIUnknownOnly) {
    KorvanASIO2* driver = Make();
    IASIO* asio = nullptr;
    // ASIO defines no interface id of its own, so hosts pass the class id as the interface id too.
    ASSERT_EQ(S_OK, driver->NonDelegatingQueryInterface(CLSID_KorvanASIO,
                                                        reinterpret_cast<void**>(&asio)));
    EXPECT_EQ(static_cast<IASIO*>(driver), asio);
    // Starts non-null so that the null check below proves the failed query cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, asio->QueryInterface(IID_IDispatch, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, asio->QueryInterface(CLSID_KorvanASIO, nullptr));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, asio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    // Creation counts 1, asio makes it 2 and unknown 3, so the releases return 2, then 1, and
    // Destroy returns 0.
    EXPECT_EQ(2u, unknown->Release());
    EXPECT_EQ(1u, asio->Release());
    EXPECT_EQ(0u, Destroy(driver));
    // The count is shared by the whole process, so an object left alive by an earlier test would
    // fail here as well.
    EXPECT_EQ(0, CBaseObject::ObjectCount());
}

// What the host's own COM state looks like after a driver object came and
// went on its thread: CoInitializeEx(MTA) tells whether the thread is still
// initialised and in which apartment.
enum class HostCom { None, SingleThreaded, MultiThreaded };

struct ComCase {
    const char* label;
    HostCom host;
    bool init;
    // Result of the multithreaded probe once the driver is gone: S_OK if the thread was
    // uninitialised, S_FALSE if it was already multithreaded, RPC_E_CHANGED_MODE if it is
    // single-threaded.
    HRESULT probeAfter;
};

class DriverCom : public Driver, public testing::WithParamInterface<ComCase> {};

TEST_P(DriverCom, NeverUndoesTheHostsInitialisation) {
    const ComCase& c = GetParam();
    // S_FALSE is a success code, so the case without host COM passes the assertion below.
    HRESULT hostInit = S_FALSE;
    if (c.host == HostCom::SingleThreaded) {
        hostInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    } else if (c.host == HostCom::MultiThreaded) {
        hostInit = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    ASSERT_TRUE(SUCCEEDED(hostInit));

    KorvanASIO2* driver = Make();
    if (c.init) {
        EXPECT_EQ(ASIOTrue, driver->init(nullptr));
        // A retried init does not initialise COM a second time.
        EXPECT_EQ(ASIOTrue, driver->init(nullptr));
    }
    Destroy(driver);

    const HRESULT probe = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(c.probeAfter, probe);
    // S_FALSE also counts as an initialisation and needs its own CoUninitialize;
    // RPC_E_CHANGED_MODE took nothing and must not be balanced.
    if (SUCCEEDED(probe)) {
        CoUninitialize();
    }
    if (c.host != HostCom::None) {
        CoUninitialize();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverCom,
    testing::Values(ComCase{"NoHostComNoInit", HostCom::None, false, S_OK},
                    // The driver's own initialisation is undone: the thread is free again.
                    ComCase{"NoHostCom", HostCom::None, true, S_OK},
                    ComCase{"HostSingleThreaded", HostCom::SingleThreaded, true,
                            RPC_E_CHANGED_MODE},
                    ComCase{"HostMultiThreaded", HostCom::MultiThreaded, true, S_FALSE}),
    kv::test::ByLabel());

TEST_F(Driver, ComIsUninitialisedOnlyOnTheThreadThatInitialisedIt) {
    KorvanASIO2* driver = Make();
    HRESULT probe = E_FAIL;
    // A new thread starts without COM, so the driver's init has to initialise it there. The join
    // comes before probe is read.
    std::thread([&] {
        EXPECT_EQ(ASIOTrue, driver->init(nullptr));
        Destroy(driver);
        // Destroyed on its own thread: balanced.
        probe = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(probe)) {
            CoUninitialize();
        }
    }).join();
    EXPECT_EQ(S_OK, probe);

    driver = Make();
    std::thread([&] { EXPECT_EQ(ASIOTrue, driver->init(nullptr)); }).join();
    // The host releases on another thread: this thread's COM state is not
    // the driver's to change.
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    Destroy(driver);
    // S_FALSE shows that the host's initialisation survived Destroy. Both calls on this thread
    // succeeded, so two CoUninitialize calls follow.
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    CoUninitialize();
    CoUninitialize();
}

struct LogSwitchCase {
    const char* label;
    // REG_NONE writes no value at all; mode is used only with REG_DWORD.
    DWORD type;
    DWORD mode;
    bool file;
    bool debugger;
};

class DriverLogSwitch : public Driver, public testing::WithParamInterface<LogSwitchCase> {
protected:
    void TearDown() override {
        // The log is process-wide: leave it off for the cases after this one.
        SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, 0);
        // Writing 0 does not stop a log that is already on; the setting takes effect when a driver
        // is made. The file is deleted after that, once logging is off.
        Destroy(Make());
        DeleteFileA(m_logPath.c_str());
    }

    std::string m_logPath = "c:\\temp\\" + LogName();

    static std::string LogName() {
        std::string name = kv::test::ProgramFileName();
        // "tests.exe" gives "tests.log". The search is case-sensitive, and a name without ".exe"
        // is kept whole with ".log" appended.
        const std::size_t dot = name.rfind(".exe");
        return name.substr(0, dot) + ".log";
    }
};

TEST_P(DriverLogSwitch, FollowsTheDebugLogValue) {
    const LogSwitchCase& c = GetParam();
    // Lines left by an earlier run would otherwise be taken for this driver's output.
    DeleteFileA(m_logPath.c_str());
    if (c.type == REG_DWORD) {
        ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, c.mode));
    } else if (c.type == REG_SZ) {
        // Two bytes, the digit and its terminator. A string "1" must not be read as the number 1,
        // so this case expects no log.
        ASSERT_TRUE(
            kv::test::WriteRaw(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, REG_SZ, "1", 2));
    }
    // Has to exist before the driver is made, or its first lines would be missed.
    kv::test::DebugOutputCapture capture;
    KorvanASIO2* driver = Make();
    driver->init(nullptr);
    // Destroyed before the log is read, because the shutdown line is written only on the way out.
    Destroy(driver);

    const std::string text = kv::test::ReadTextFile(m_logPath);
    // Compares presence with expectation, so the cases without a file log also prove that the
    // constructor's line is absent.
    EXPECT_EQ(c.file, text.find("KorvanASIO2::KorvanASIO2") != std::string::npos) << text;
    if (c.file) {
        EXPECT_NE(std::string::npos, text.find("KorvanASIO2::init"));
        EXPECT_NE(std::string::npos, text.find("KorvanASIO2::shutdown"));
    }
    bool seen = false;
    for (const std::string& line : capture.Lines()) {
        seen |= line.find("KorvanASIO2::init") != std::string::npos;
    }
    EXPECT_EQ(c.debugger, seen);
}

// Mode 1 logs to the file only and mode 2 to the debugger only. An unknown number such as 7
// behaves like 0.
INSTANTIATE_TEST_SUITE_P(Cases, DriverLogSwitch,
                         testing::Values(LogSwitchCase{"Absent", REG_NONE, 0, false, false},
                                         LogSwitchCase{"Off", REG_DWORD, 0, false, false},
                                         LogSwitchCase{"File", REG_DWORD, 1, true, false},
                                         LogSwitchCase{"Debugger", REG_DWORD, 2, false, true},
                                         LogSwitchCase{"UnknownMode", REG_DWORD, 7, false, false},
                                         LogSwitchCase{"StringOne", REG_SZ, 0, false, false}),
                         kv::test::ByLabel());

} // namespace
