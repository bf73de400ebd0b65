/*
 * Builds the driver over a device system and checks what it sends to the audio filters while it is
 * constructed and released. The simulated tests add one device with two filter paths, script the
 * answers of both filters and then call Make. The results are read from the values the filters
 * received, the driver's snapshot and the captured debug log. The debug level must be in the
 * registry before Make, because the expected lines are logged during construction. The last test
 * runs the same construction over the Win32 device system.
 */
#include <windows.h>

#include "platform/win32_device_system.h"
#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "settings/registry.h"
#include "tests/sim/simulated_device_system.h"
#include "tests/support/debug_output_capture.h"
#include "tests/support/registry_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using kv::sim::kIdAsioActive;
using kv::sim::kIdCapabilityRecord;
using kv::sim::kSetPrivateAsio;
using kv::sim::kSetPrivateDriver;

// Construction never asks for endpoints; a source that has none is enough.
class NoEndpoints : public kv::wasapi::IEndpointSource {
public:
    // The out pointer is cleared before the failure is returned, as COM expects, so a caller that
    // looks at it finds null and not a stale value.
    HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override {
        *enumerator = nullptr;
        return E_FAIL;
    }
};

// Both paths name the same device instance and interface class. They differ only after the last
// backslash, so code that picks a filter has to compare that ending too.
const std::string kFirst = "\\\\?\\hdaudio#func_01&ven_10ec&dev_0299#4&2bc5f2a&0&0001#"
                           "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\speakerwave";
const std::string kMain = "\\\\?\\hdaudio#func_01&ven_10ec&dev_0299#4&2bc5f2a&0&0001#"
                          "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\rearlineoutwave";

// Only the friendly name varies between tests, so a different outcome for "Korvan HD Audio" and
// "Generic HD Audio" comes from the name and not from the ids or paths. The interfaces are listed
// with kFirst before kMain.
kv::sim::SimDevice MakerDevice(const char* name) {
    kv::sim::SimDevice device;
    device.instanceId = "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0299\\4&2BC5F2A&0&0001";
    device.properties[SPDRP_FRIENDLYNAME] = kv::sim::TextProperty(name);
    for (const std::string& path : {kFirst, kMain}) {
        kv::sim::SimInterface iface;
        iface.path = path;
        device.interfaces.push_back(iface);
    }
    return device;
}

// A driver object as the class factory makes it, over the given device
// system, with its debug log going to a capture.
class DriverFilters : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test looks for log lines
        // that were never switched on.
        ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, 2));
    }

    KorvanASIO2* Make(kv::IDeviceSystem& devices) {
        auto* driver = kv::test::MakeDriver(m_endpoints, &devices);
        return driver;
    }
    // Returns the reference count that is left; the tests expect 0, which shows that nothing else
    // still holds the driver.
    static ULONG Destroy(KorvanASIO2* driver) { return driver->NonDelegatingRelease(); }

    // Finds the text anywhere in a captured line. The leading space in patterns such as " bOK=1"
    // keeps them from matching the tail of a longer name.
    bool Logged(const std::string& text) const {
        const auto lines = m_log.Lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

    kv::test::RegistrySandbox m_sandbox;
    kv::test::DebugOutputCapture m_log;
    NoEndpoints m_endpoints;
};

TEST_F(DriverFilters, AsioActiveFlagIsSetOnceAndClearedOnceOnTheFirstFilter) {
    kv::sim::SimulatedDeviceSystem system;
    system.AddDevice(MakerDevice("Korvan HD Audio"));
    kv::sim::Bytes record(kv::sim::kCapabilityRecordBytes, 0);
    // This is the only bit set in the record; the test below expects it to appear as driverCapsDsd
    // 1.
    record[399] = 0x08; // DSD
    kv::sim::AnswerAsMakerFilter(system.Filter(kFirst), 2, 0, record);
    kv::sim::AnswerAsMakerFilter(system.Filter(kMain), 8, 0);

    KorvanASIO2* driver = Make(system);
    const kv::sim::SimFilter& first = system.Filter(kFirst);
    EXPECT_EQ(std::vector<std::uint32_t>{1}, first.SetValues(kSetPrivateAsio, kIdAsioActive));
    EXPECT_EQ(1, first.Gets(kSetPrivateDriver, kIdCapabilityRecord));
    EXPECT_EQ(1, driver->Snapshot().driverCapsDsd);
    EXPECT_TRUE(Logged("KorvanASIO2::KorvanASIO2"));
    EXPECT_TRUE(Logged(" bOK=1"));
    EXPECT_TRUE(Logged(" AsioDSDSupport=1"));
    // Checked while the driver is still alive: no handle is kept after construction, so the 0 sent
    // on release needs the filter to be opened again.
    EXPECT_EQ(0, system.OpenHandles());

    EXPECT_EQ(0u, Destroy(driver));
    // The values are listed in the order they arrived: the 1 from construction, then a single 0
    // from the release.
    EXPECT_EQ((std::vector<std::uint32_t>{1, 0}), first.SetValues(kSetPrivateAsio, kIdAsioActive));
    EXPECT_TRUE(system.Filter(kMain).SetValues(kSetPrivateAsio, kIdAsioActive).empty())
        << "the main filter is only the gate; requests go to the first";
    EXPECT_EQ(0, system.OpenHandles());
    EXPECT_EQ(0, system.OpenDeviceLists());
    EXPECT_EQ(0, system.OpenKeys());
    EXPECT_EQ(0, system.ForeignReleases());
}

// The record has every bit set, the DSD bit included, so a driverCapsDsd of 0 shows that the
// record never reached the driver.
TEST_F(DriverFilters, AFilterGoneAfterTheListingLeavesNoCapabilities) {
    kv::sim::SimulatedDeviceSystem system;
    system.AddDevice(MakerDevice("Korvan HD Audio"));
    kv::sim::AnswerAsMakerFilter(system.Filter(kFirst), 2, 0,
                                 kv::sim::Bytes(kv::sim::kCapabilityRecordBytes, 0xFF));
    system.Filter(kFirst).VanishAfter(1);
    kv::sim::AnswerAsMakerFilter(system.Filter(kMain), 2, 0);

    KorvanASIO2* driver = Make(system);
    EXPECT_EQ(0, driver->Snapshot().driverCapsDsd);
    EXPECT_TRUE(Logged(" bOK=0"));
    EXPECT_TRUE(Logged(" AsioDSDSupport=0"));
    // INVALID_HANDLE_VALUE is -1, printed here as 32 bits: the filter was listed but could not be
    // opened.
    EXPECT_TRUE(Logged("hFilter=ffffffff"));
    EXPECT_EQ(0u, Destroy(driver));
    EXPECT_EQ(0, system.OpenHandles());
}

// Both filters are ready to answer, so the silence is the driver's own choice: it does not even
// open them.
TEST_F(DriverFilters, WithoutAMakerDeviceNothingIsSent) {
    kv::sim::SimulatedDeviceSystem system;
    system.AddDevice(MakerDevice("Generic HD Audio"));
    kv::sim::AnswerAsMakerFilter(system.Filter(kFirst), 2, 0);
    kv::sim::AnswerAsMakerFilter(system.Filter(kMain), 2, 0);

    KorvanASIO2* driver = Make(system);
    EXPECT_EQ(0, driver->Snapshot().driverCapsDsd);
    EXPECT_TRUE(Logged("CDeviceIO::Property"));
    // The list size of 1 shows that the device was enumerated; the index of -1 shows that it was
    // not chosen.
    EXPECT_TRUE(Logged("MainDeviceIdx=-1, DeviceIndex >= AsioDrvinfo.size()=1"));
    EXPECT_TRUE(Logged(" bOK=0"));
    EXPECT_EQ(0u, Destroy(driver));
    EXPECT_TRUE(system.Opens().empty());
    EXPECT_EQ(0, system.OpenDeviceLists());
}

// The machine's own devices: no maker device exists under Wine, so the
// production side of the seam must come back empty and quietly.
TEST_F(DriverFilters, OnTheRealMachineConstructsWithAnEmptyList) {
    KorvanASIO2* driver = Make(kv::Win32DeviceSystem());
    EXPECT_EQ(0, driver->Snapshot().driverCapsDsd);
    EXPECT_TRUE(Logged("MainDeviceIdx=-1"));
    EXPECT_TRUE(Logged(" bOK=0"));
    EXPECT_TRUE(Logged(" AsioDSDSupport=0"));
    EXPECT_EQ(0u, Destroy(driver));
}

} // namespace
