// The non-PCM mode request and where the driver object sends it: nothing at
// construction, the stream's mode when the render stream is created, PCM
// again at destruction, and codec access on a machine with no maker device.

#include <windows.h>

#include "codec/codec_protocol.h"
#include "codec/widget_obj.h"
#include "platform/win32_device_system.h"
#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "log/debug_log.h"
#include "settings/registry.h"
#include "tests/sim/simulated_codec_machine.h"
#include "tests/sim/simulated_device_system.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"
#include "tests/support/registry_sandbox.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kv::sim::SimCodecBus;
using kv::sim::SimCodecPort;
using kv::sim::SimRoute;
using kv::sim::SimulatedDeviceSystem;

// The VEN and DEV parts of each ID have to agree with the vendorDevice given to the simulated
// codec: VEN_10EC and DEV_0299 here correspond to 0x10EC0299 in SetUp. The matching wave path is
// the key under which the codec port is served, so an ID and its path are changed together.
const std::string kMakerId =
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0299&SUBSYS_10280A2E&REV_1000\\4&1&0&0001";
const std::string kMakerWave = "\\\\?\\hdaudio#func_01&ven_10ec&dev_0299&subsys_10280a2e&rev_1000#"
                               "4&1&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\ewave";
const std::string kSecondId =
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0236&SUBSYS_10280A2E&REV_1000\\4&1&0&0002";
const std::string kSecondWave = "\\\\?\\hdaudio#func_01&ven_10ec&dev_0236&subsys_10280a2e&rev_1000#"
                                "4&1&0&0002#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\ewave";
const std::string kClassId =
    "HDAUDIO\\FUNC_01&VEN_8086&DEV_280B&SUBSYS_10280A2E&REV_1000\\4&1&0&0003";
const std::string kClassTopology = "\\\\?\\hdaudio#func_01&ven_8086&dev_280b&subsys_10280a2e&rev_"
                                   "1000#4&1&0&0003#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\topo";

const ResourceDesc kResources = {129, 130, "KVPORT", "KVPORT64"};

// A machine with maker functions whose codecs sit at addresses 2 and 3.
class NonPcmMode : public testing::Test {
protected:
    // Both codecs and their ports exist for every test, but no device is listed yet. A test picks
    // its machine by calling sim.AddDevice before Start, so a served port without a listed device
    // stays out of the table.
    void SetUp() override {
        CDebugLog::Init(1, 0);
        hda.Add(2).vendorDevice = 0x10EC0299;
        hda.Add(3).vendorDevice = 0x10EC0236;
        first = std::make_shared<SimCodecPort>(hda, SimRoute::MakerDriver, 2);
        second = std::make_shared<SimCodecPort>(hda, SimRoute::MakerDriver, 3);
        sim.Filter(kMakerWave).ServeCodec(first);
        sim.Filter(kSecondWave).ServeCodec(second);
    }
    // The widget is a fixture member and outlives this function, so it has to give up its handles
    // here, before the counts are checked. The mutex ownership must also be back at zero, which
    // shows that acquires and releases were balanced.
    void TearDown() override {
        widget.ReleaseIOCTL();
        CDebugLog::Init(0, 0);
        EXPECT_EQ(sim.OpenHandles(), 0);
        EXPECT_EQ(sim.OpenDeviceLists(), 0);
        EXPECT_EQ(sim.Mutex(kCodecMutexName).ownership, 0);
        EXPECT_EQ(first->RequestsWithoutMutex(), 0);
    }
    // Loading comes first and must report 1; only then is the codec search run. A failed ASSERT
    // leaves just this helper, not the test that called it. A test for an empty machine can't use
    // it, because there the load answers 0.
    void Start() {
        ASSERT_EQ(widget.LoadKorvanIO(KvnOsInfo{0}, kKvnAllChecks, kResources), 1);
        widget.SearchHDACodec();
    }
    // Matches a substring of any captured line, so a caller may pass only the stable part of a
    // message.
    bool Logged(const std::string& text) const {
        const auto lines = log.Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& line) { return line.find(text) != std::string::npos; });
    }

    kv::test::DebugOutputCapture log;
    SimulatedDeviceSystem sim;
    SimCodecBus hda;
    std::shared_ptr<SimCodecPort> first;
    std::shared_ptr<SimCodecPort> second;
    // Declared after sim because it is constructed from it; members are destroyed in reverse
    // order, so the widget goes before the system it was given.
    Kvn_WidgetObj widget{sim};
};

struct ModeCase {
    std::string label;
    std::uint32_t mode;
    // False for a mode that the call accepts with 1 but does not pass on to the port.
    bool sent;
};

class Modes : public NonPcmMode, public testing::WithParamInterface<ModeCase> {};

// The return value is 1 in every case, so it can't tell a forwarded mode from a dropped one. The
// port's own list does: mode 2 must leave {2}, while mode 3 must leave it empty.
TEST_P(Modes, GoToTheCurrentEntryUnchanged) {
    sim.AddDevice(kv::sim::HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerWave}));
    Start();
    ASSERT_EQ(widget.GetDevCount(), 1);
    EXPECT_EQ(PropertyOradelSetNonPCMMode(widget, GetParam().mode), 1);
    const std::vector<std::uint32_t> expected = GetParam().sent
                                                    ? std::vector<std::uint32_t>{GetParam().mode}
                                                    : std::vector<std::uint32_t>{};
    EXPECT_EQ(first->nonPcmModes, expected);
    // The cast matters for the last case: 0x80000001 is logged as a signed number, so the expected
    // text ends in -2147483647.
    EXPECT_TRUE(Logged("ASIO PropertyOradelSetNonPCMMode mode=" +
                       std::to_string(static_cast<int>(GetParam().mode))));
    // The mode is not a verb: the codec itself sees nothing.
    EXPECT_TRUE(hda.At(2)->Verbs().empty());
}

// Mode 3 is the one value held back. Values on both sides of it, and one with the top bit set, go
// through unchanged, so the filter has to be an exact match and not a range check.
INSTANTIATE_TEST_SUITE_P(NonPcmMode, Modes,
                         testing::Values(ModeCase{"Pcm", 0, true}, ModeCase{"Dsd64", 1, true},
                                         ModeCase{"Dsd128", 2, true},
                                         ModeCase{"Pcm176400SendsNothing", 3, false},
                                         ModeCase{"Dsd256", 4, true},
                                         ModeCase{"UnknownPassesThrough", 0x80000001u, true}),
                         kv::test::ByLabel());

// After Start the current entry is the second one, so mode 1 lands on the port at address 3.
// Selecting index 0 moves the target to address 2, and mode 2 lands there. Each port ends with
// exactly one value, which proves that a request goes to the current entry and not to the whole
// table.
TEST_F(NonPcmMode, TheLastEntryOpenedGetsItUntilAnotherIsSelected) {
    sim.AddDevice(kv::sim::HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerWave}));
    sim.AddDevice(kv::sim::HdaFunction(kSecondId, "IntcAzAudAddService", {kSecondWave}));
    Start();
    ASSERT_EQ(widget.GetDevCount(), 2);
    EXPECT_EQ(PropertyOradelSetNonPCMMode(widget, 1), 1);
    EXPECT_EQ(widget.SelectDevice(0), 1);
    EXPECT_EQ(widget.DrvCodecAddress(), 2);
    EXPECT_EQ(PropertyOradelSetNonPCMMode(widget, 2), 1);
    EXPECT_EQ(second->nonPcmModes, std::vector<std::uint32_t>{1});
    EXPECT_EQ(first->nonPcmModes, std::vector<std::uint32_t>{2});
    // With two entries the valid indexes are 0 and 1. A refused selection must leave the current
    // index where it was.
    EXPECT_EQ(widget.SelectDevice(2), 0) << "past the table";
    EXPECT_EQ(widget.iCurDevIndex, 0);
}

// The function does get a table entry, so the 0 returned by the mode request comes from the kind
// of driver behind it and not from an empty table.
TEST_F(NonPcmMode, AClassDriverEntryGetsNothing) {
    // The codec must be added before At(1) can set its subsystem. Both numbers mirror kClassId:
    // VEN_8086 with DEV_280B, and SUBSYS_10280A2E.
    hda.Add(1).vendorDevice = 0x8086280B;
    hda.At(1)->subsystem = 0x10280A2E;
    auto classPort = std::make_shared<SimCodecPort>(hda, SimRoute::ClassDriver);
    sim.Filter(kClassTopology).ServeCodec(classPort);
    sim.AddDevice(kv::sim::HdaFunction(kClassId, "HdAudAddService", {kClassTopology}));
    Start();
    ASSERT_EQ(widget.GetDevCount(), 1);
    EXPECT_EQ(PropertyOradelSetNonPCMMode(widget, 1), 0);
    EXPECT_TRUE(classPort->nonPcmModes.empty());
    EXPECT_TRUE(Logged("bHDADrv=1"));
}

// No device is added, so loading answers 0. The mode request is still logged before it fails, and
// the empty list of opens shows that no device was touched on the way.
TEST_F(NonPcmMode, AnEmptyTableSendsNothingAndSaysSo) {
    EXPECT_EQ(widget.LoadKorvanIO(KvnOsInfo{0}, kKvnAllChecks, kResources), 0);
    EXPECT_EQ(PropertyOradelSetNonPCMMode(widget, 1), 0);
    EXPECT_TRUE(Logged("ASIO PropertyOradelSetNonPCMMode mode=1"));
    EXPECT_TRUE(sim.Opens().empty());
}

TEST_F(NonPcmMode, ARefusedRequestIsReported) {
    sim.AddDevice(kv::sim::HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerWave}));
    Start();
    // Set after Start, so loading and the codec search run with the flag clear and the 0 below
    // belongs to the mode request alone.
    first->nonPcmFails = true;
    EXPECT_EQ(PropertyOradelSetNonPCMMode(widget, 2), 0);
}

// The driver object on the virtual endpoint pair and a simulated machine
// with one maker function.
class DriverCodec : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, 2));
        hda.Add(2).vendorDevice = 0x10EC0299;
        port = std::make_shared<SimCodecPort>(hda, SimRoute::MakerDriver, 2);
        sim.Filter(kMakerWave).ServeCodec(port);
        sim.AddDevice(kv::sim::HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerWave}));
        audio = std::make_unique<kv::vad::VirtualAudioSystem>();
        source = std::make_unique<kv::vad::VirtualEndpointSource>(*audio);
    }
    // Every test has to release its driver before it ends. The fixture keeps no pointer to it, and
    // a driver still holding a handle would show up in these counts.
    void TearDown() override {
        EXPECT_EQ(sim.OpenHandles(), 0);
        EXPECT_EQ(sim.OpenDeviceLists(), 0);
        EXPECT_EQ(sim.Mutex(kCodecMutexName).ownership, 0);
    }
    // The test owns the returned object and ends it with NonDelegatingRelease, which must answer 0
    // for the last reference.
    KorvanASIO2* Make(kv::IDeviceSystem& devices) {
        auto* driver = kv::test::MakeDriver(*source, &devices);
        return driver;
    }
    bool Logged(const std::string& text) const {
        const auto lines = log.Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& line) { return line.find(text) != std::string::npos; });
    }

    kv::test::RegistrySandbox sandbox;
    kv::test::DebugOutputCapture log;
    SimulatedDeviceSystem sim;
    SimCodecBus hda;
    std::shared_ptr<SimCodecPort> port;
    std::unique_ptr<kv::vad::VirtualAudioSystem> audio;
    // Built on *audio, so it is created after audio and, being declared later, destroyed before
    // it.
    std::unique_ptr<kv::vad::VirtualEndpointSource> source;
};

TEST_F(DriverCodec, ConstructionBuildsTheTableAndSendsNoMode) {
    KorvanASIO2* driver = Make(sim);
    EXPECT_EQ(driver->Snapshot().codecDevCount, 1);
    EXPECT_TRUE(Logged("KorvanASIO2::Init_KVL_IOCTL"));
    EXPECT_TRUE(Logged("KVL_IOCTL count=1"));
    EXPECT_TRUE(port->nonPcmModes.empty());
    EXPECT_EQ(0u, driver->NonDelegatingRelease());
    // Never initialised, nothing ever pushed: nothing to take back.
    EXPECT_TRUE(port->nonPcmModes.empty());
}

// Mode 0 arrives twice: once when init creates the output stream, giving {0}, and once when the
// last release destroys the driver, giving {0, 0}.
TEST_F(DriverCodec, StreamCreationPushesPcmAndDestructionReturnsToIt) {
    KorvanASIO2* driver = Make(sim);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    ASSERT_TRUE(driver->Snapshot().hasOutputStream);
    EXPECT_EQ(port->nonPcmModes, std::vector<std::uint32_t>{0});
    EXPECT_EQ(0u, driver->NonDelegatingRelease());
    EXPECT_EQ(port->nonPcmModes, (std::vector<std::uint32_t>{0, 0}));
}

// The failure is armed before init, which still answers ASIOTrue although no output stream exists.
// The list already holds 0, so the push does not depend on the stream opening. With no stream left
// to undo, destruction adds no second value.
TEST_F(DriverCodec, AFailedRenderStreamAfterAPcmPushSendsNothingMore) {
    audio->FailFromNowOn(kv::vad::Call::Initialize, E_FAIL, kv::vad::Flow::Render);
    KorvanASIO2* driver = Make(sim);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    ASSERT_FALSE(driver->Snapshot().hasOutputStream);
    EXPECT_EQ(port->nonPcmModes, std::vector<std::uint32_t>{0});
    EXPECT_EQ(0u, driver->NonDelegatingRelease());
    EXPECT_EQ(port->nonPcmModes, std::vector<std::uint32_t>{0});
}

TEST_F(DriverCodec, WithoutAMakerDeviceConstructionLogsAndGoesOn) {
    // A separate machine is used because the fixture's sim already lists a maker function.
    // TearDown checks only sim, hence the handle check at the end of this test, after the driver
    // is released and while this object is still in scope.
    SimulatedDeviceSystem empty;
    KorvanASIO2* driver = Make(empty);
    EXPECT_EQ(driver->Snapshot().codecDevCount, 0);
    EXPECT_TRUE(Logged("KorvanASIO2::Init_KVL_IOCTL"));
    EXPECT_TRUE(Logged("LoadKorvanIO false"));
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    EXPECT_EQ(0u, driver->NonDelegatingRelease());
    EXPECT_EQ(empty.OpenHandles(), 0);
}

// The machine's own devices: under Wine there is no maker device, port
// driver image, codec-I/O interface or USB driver.
TEST_F(DriverCodec, OnTheRealMachineFindsNothingAndGoesOn) {
    // The fixture's simulated machine is bypassed here. A missing device must not stop the audio
    // side, so init still has to succeed on the virtual endpoints.
    KorvanASIO2* driver = Make(kv::Win32DeviceSystem());
    EXPECT_EQ(driver->Snapshot().codecDevCount, 0);
    EXPECT_TRUE(Logged("FindKvHDADevice=0"));
    EXPECT_TRUE(Logged("LoadKorvanIO false"));
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    EXPECT_EQ(0u, driver->NonDelegatingRelease());
}

} // namespace
