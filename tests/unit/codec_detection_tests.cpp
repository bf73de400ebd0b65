// Which routes to a codec codec access finds on a machine: the HD Audio
// function and its driver, the private codec-I/O interface, the maker's USB
// audio driver and the port driver, and the order of the start-up checks.

#include <windows.h>

#include "codec/codec_protocol.h"
#include "codec/kvport_loader.h"
#include "codec/widget_obj.h"
#include "log/debug_log.h"
#include "tests/sim/simulated_codec_machine.h"
#include "tests/sim/simulated_device_system.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kv::sim::HdaFunction;
using kv::sim::SimDevice;
using kv::sim::SimulatedDeviceSystem;
using kv::sim::UsbAudioDevice;

// Each ID below has a matching interface path: the same text in lower case with '#' for the
// backslash, then the interface class GUID and a reference name. The instance search compares
// upper-case text, so the case of both forms matters.
const std::string kMakerId =
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0299&SUBSYS_10280A2E&REV_1000\\4&1&0&0001";
const std::string kMakerWave =
    "\\\\?\\hdaudio#func_01&ven_10ec&dev_0299&subsys_10280a2e&rev_1000#4&1&0&0001#"
    "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\ewave";
// Differs from kMakerWave only in the reference name at the end. A function that offers just this
// path has an audio interface but no wave one, which the maker's driver needs to count as found.
const std::string kMakerTopology =
    "\\\\?\\hdaudio#func_01&ven_10ec&dev_0299&subsys_10280a2e&rev_1000#4&1&0&0001#"
    "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\etopo";
const std::string kClassId =
    "HDAUDIO\\FUNC_01&VEN_8086&DEV_2812&SUBSYS_80860101&REV_1000\\4&1&0&0201";
// Does not begin with HDAUDIO, so this function is accepted by another ID test than the ones
// above. It still needs a wave path to count.
const std::string kSoundWireId = "INTELAUDIO\\CTLR_DEV_A0C8&LINKTYPE_02&DEVTYPE_00\\5&9&0&0";
const std::string kSoundWireWave = "\\\\?\\intelaudio#ctlr_dev_a0c8&linktype_02&devtype_00#5&9&0&0#"
                                   "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave";
const std::string kUsbId = "USB\\VID_2B5A&PID_0011&MI_00\\7&1&0&0000";
const std::string kUsbWave =
    "\\\\?\\usb#vid_2b5a&pid_0011&mi_00#7&1&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave";

class Detection : public testing::Test {
protected:
    // The log is set through the class, not an object, so the setting would outlast the test if
    // TearDown did not put it back. Several tests count the lines a call writes.
    void SetUp() override { CDebugLog::Init(1, 0); }
    void TearDown() override {
        // Must come before the counts below: handles the widget still holds would be reported as
        // left open, since its destructor runs only after TearDown.
        widget.ReleaseIOCTL();
        CDebugLog::Init(0, 0);
        // These three checks apply to each test of the fixture, so searches that fail midway are
        // also held to closing their device lists and handles.
        EXPECT_EQ(sim.OpenDeviceLists(), 0);
        EXPECT_EQ(sim.OpenHandles(), 0);
        EXPECT_EQ(sim.ForeignReleases(), 0);
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one. It covers the
    // whole test so far, so earlier calls count too.
    int Count(const std::string& text) const {
        const auto lines = log.Lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    // Passes the widget's own buffers as outputs, so the tests read the result from the same
    // fields that LoadKorvanIO leaves filled.
    int FindHD() {
        return widget.FindKvHDADevice(widget.szDeviceID, widget.szParentID,
                                      widget.szDriverInterface, widget.szDeviceDesc);
    }

    kv::test::DebugOutputCapture log;
    // Declared before the widget, which keeps using it: devices added after construction are still
    // found. Members are destroyed in reverse order, so the widget goes first.
    SimulatedDeviceSystem sim;
    Kvn_WidgetObj widget{sim};
};

// The media devices of one machine and what the HD Audio driver check makes
// of them.
struct HdCase {
    std::string label;
    std::vector<SimDevice> devices;
    // Compared with the return value, and also decides whether the two strings below are checked.
    // When it is 0 they are left empty and unused.
    int found;
    std::string deviceId;
    std::string interfacePath;
};

std::vector<SimDevice> With(std::vector<SimDevice> devices) {
    return devices;
}

// Replaces the hardware IDs but keeps the instance ID, so a case can make the two disagree and
// show which one the driver check reads.
SimDevice WithHardwareIds(SimDevice device, kv::sim::PropertyAnswer ids) {
    device.properties[SPDRP_HARDWAREID] = std::move(ids);
    return device;
}

SimDevice WithService(SimDevice device, kv::sim::PropertyAnswer service) {
    device.properties[SPDRP_SERVICE] = std::move(service);
    return device;
}

std::vector<std::string> LongIdList() {
    // Real HD Audio functions list a dozen IDs, well past 260 bytes.
    std::vector<std::string> ids = {kv::sim::HardwareIdOf(kMakerId)};
    // Each added ID has 57 characters, so these eight alone take 456. The maker's ID stays first,
    // and that is the one the case expects back as the device ID.
    for (int i = 0; i < 8; ++i) {
        ids.push_back("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0299&SUBSYS_10280A2E&REV_10" +
                      std::to_string(i));
    }
    return ids;
}

// Models a value whose size has always grown by the time it is read. A reader that retried until
// the buffer fitted would never return, so the tests using it also show that the retries are
// bounded.
kv::sim::PropertyAnswer Growing() {
    kv::sim::PropertyAnswer answer;
    answer.kind = kv::sim::PropertyAnswer::GrowsForever;
    return answer;
}

class HdDetection : public Detection, public testing::WithParamInterface<HdCase> {};

// Devices are added in list order, and that order decides which of several supported functions is
// reported. A return of 1 with an empty path is valid: the class driver counts without any
// interface.
TEST_P(HdDetection, FindsTheFirstFunctionWithASupportedDriver) {
    const HdCase& c = GetParam();
    for (const SimDevice& device : c.devices) {
        sim.AddDevice(device);
    }
    EXPECT_EQ(FindHD(), c.found);
    if (c.found) {
        EXPECT_EQ(widget.szDeviceID, c.deviceId);
        EXPECT_EQ(widget.szDriverInterface, c.interfacePath);
    }
}

// The service name is matched as a substring: 300 'x' characters before HdAudAddService still give
// 1, and at 315 characters the name no longer fits a MAX_PATH buffer. In the case with unreadable
// IDs, the first device has good IDs but an unknown service, the second a good service but no
// readable IDs. A buffer kept from one device to the next would join the two into a false match,
// so 0 is expected.
INSTANTIATE_TEST_SUITE_P(
    Detection, HdDetection,
    testing::Values(
        HdCase{"ClassDriverAtOnceWithoutAPath",
               With({HdaFunction(kClassId, "HdAudAddService", {})}), 1,
               kv::sim::HardwareIdOf(kClassId), ""},
        HdCase{"MakerDriverWithWave",
               With({HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerTopology, kMakerWave})}),
               1, kv::sim::HardwareIdOf(kMakerId), kMakerWave},
        HdCase{"HdmiDriverWithWave",
               With({HdaFunction(kMakerId, "KVHDMIAzAudService", {kMakerWave})}), 1,
               kv::sim::HardwareIdOf(kMakerId), kMakerWave},
        HdCase{"SoundWireWithWave",
               With({HdaFunction(kSoundWireId, "SndWireDsp", {kSoundWireWave})}), 1,
               kv::sim::HardwareIdOf(kSoundWireId), kSoundWireWave},
        HdCase{"MakerDriverWithoutWaveGoesOnToTheNext",
               With({HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerTopology}),
                     HdaFunction(kClassId, "HdAudAddService", {})}),
               1, kv::sim::HardwareIdOf(kClassId), ""},
        HdCase{"SoundWireWithoutWaveDoesNotCount",
               With({HdaFunction(kSoundWireId, "SndWireDsp", {})}), 0, "", ""},
        HdCase{"HardwareIdTestIsCaseSensitive",
               With({WithHardwareIds(HdaFunction(kClassId, "HdAudAddService", {}),
                                     kv::sim::MultiTextProperty({"hdaudio\\func_01&ven_8086"}))}),
               0, "", ""},
        HdCase{"UnknownServiceDoesNotCount", With({HdaFunction(kClassId, "AcmeAudioService", {})}),
               0, "", ""},
        HdCase{"ServiceNameLongerThanAPath",
               With({HdaFunction(kClassId, std::string(300, 'x') + "HdAudAddService", {})}), 1,
               kv::sim::HardwareIdOf(kClassId), ""},
        HdCase{"LongHardwareIdListIsReadWhole",
               With({WithHardwareIds(HdaFunction(kClassId, "HdAudAddService", {}),
                                     kv::sim::MultiTextProperty(LongIdList()))}),
               1, kv::sim::HardwareIdOf(kMakerId), ""},
        HdCase{
            "UnterminatedHardwareIdEndsWhereItsValueEnds",
            With({WithHardwareIds(HdaFunction(kClassId, "HdAudAddService", {}),
                                  kv::sim::UnterminatedProperty(kv::sim::HardwareIdOf(kClassId)))}),
            1, kv::sim::HardwareIdOf(kClassId), ""},
        HdCase{"UnreadableIdsNeverTakeThePreviousDevicesText",
               With({HdaFunction(kMakerId, "AcmeAudioService", {}),
                     WithHardwareIds(HdaFunction(kClassId, "HdAudAddService", {}),
                                     kv::sim::FailingProperty(ERROR_GEN_FAILURE))}),
               0, "", ""},
        HdCase{"ASizeThatNeverSettlesSkipsTheDevice",
               With({WithService(HdaFunction(kMakerId, "", {kMakerWave}), Growing()),
                     HdaFunction(kClassId, "HdAudAddService", {})}),
               1, kv::sim::HardwareIdOf(kClassId), ""}),
    kv::test::ByLabel());

TEST_F(Detection, RecordsParentAndDescription) {
    sim.AddDevice(HdaFunction(kClassId, "HdAudAddService", {}));
    // An assertion rather than an expectation, because the strings checked next mean nothing if no
    // function was found.
    ASSERT_EQ(FindHD(), 1);
    EXPECT_STREQ(widget.szParentID, "PCI\\VEN_8086&DEV_A0C8\\3&11583659&0&FB");
    EXPECT_STREQ(widget.szDeviceDesc, "High Definition Audio Device");
    EXPECT_EQ(Count("buf=HdAudAddService"), 1);
    EXPECT_EQ(Count("GetMSHDAudioInterface=1"), 1);
}

TEST_F(Detection, AParentWithoutAnIdLeavesItEmpty) {
    SimDevice device = HdaFunction(kClassId, "HdAudAddService", {});
    // The parent ID is extra information, not a condition: the function is still found, and the
    // field reads as an empty string.
    device.parentId.clear();
    sim.AddDevice(device);
    ASSERT_EQ(FindHD(), 1);
    EXPECT_STREQ(widget.szParentID, "");
}

// Both instances match the search text, but only the second has a wave path. The result is 0
// because the first match ends the search, with or without a usable interface, so callers need a
// text narrow enough to name the right function.
TEST_F(Detection, InterfaceSearchStopsAtTheFirstMatchingInstance) {
    sim.AddDevice(HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerTopology}));
    SimDevice later = HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerWave});
    // The added digit makes the instance ID unique and leaves its beginning alone, so the same
    // search text fits both devices.
    later.instanceId = kMakerId + "1";
    sim.AddDevice(later);
    wchar_t path[MAX_PATH] = {};
    EXPECT_EQ(widget.FindHDAudioInterface(L"HDAUDIO\\FUNC_01&VEN_10EC", path), 0);
}

// Callers must pass upper-case text. The ID is stored here in lower case, yet a lower-case search
// misses it, because only the ID is converted before the comparison.
TEST_F(Detection, InstanceIdIsUpperCasedTheSearchTextIsNot) {
    SimDevice device = HdaFunction(kMakerId, "IntcAzAudAddService", {kMakerWave});
    device.instanceId = "hdaudio\\func_01&ven_10ec&dev_0299\\4&1&0&0001";
    sim.AddDevice(device);
    wchar_t path[MAX_PATH] = {};
    EXPECT_EQ(widget.FindHDAudioInterface(L"hdaudio\\func_01", path), 0);
    EXPECT_EQ(widget.FindHDAudioInterface(L"HDAUDIO\\FUNC_01", path), 1);
    // Copying char by char into a wide string is exact here because the path is plain ASCII.
    EXPECT_EQ(std::wstring(path), std::wstring(kMakerWave.begin(), kMakerWave.end()));
}

TEST_F(Detection, AnInterfacePathTooLongForTheTableIsPassedOver) {
    // Comes to 317 characters, above the 260 of MAX_PATH. The search has to go on to the next
    // interface of the same device, neither cutting the path short nor giving up.
    const std::string longWave = "\\\\?\\hdaudio#" + std::string(300, 'a') + "\\wave";
    sim.AddDevice(HdaFunction(kMakerId, "IntcAzAudAddService", {longWave, kMakerWave}));
    wchar_t path[MAX_PATH] = {};
    EXPECT_EQ(widget.FindHDAudioInterface(L"HDAUDIO", path), 1);
    EXPECT_EQ(std::wstring(path), std::wstring(kMakerWave.begin(), kMakerWave.end()));
}

// The defaults give a working interface. The first argument makes the enumeration of the interface
// fail and the second the query for its path, the two steps at which the search can break off.
SimDevice CodecIoDevice(DWORD enumError = 0, bool detailFails = false) {
    SimDevice device;
    device.instanceId = "ROOT\\KVCODECIO\\0000";
    device.setupClass = kv::sim::kDevClassSystem;
    kv::sim::SimInterface iface;
    iface.path = "\\\\?\\root#kvcodecio#0000#{405e0fe5-7412-42b0-a275-cec9fc57baec}";
    iface.interfaceClass = kv::sim::kCodecIoInterface;
    iface.enumError = enumError;
    iface.detailFails = detailFails;
    device.interfaces.push_back(iface);
    return device;
}

TEST_F(Detection, CodecIoInterfacePresentAbsentAndErroring) {
    EXPECT_EQ(widget.FindCodecIoInterface(), 0);
    EXPECT_EQ(widget.fKvnIfaceExist, 0u);

    sim.AddDevice(CodecIoDevice(ERROR_GEN_FAILURE));
    EXPECT_EQ(widget.FindCodecIoInterface(), 0);
    // A persistent error ends the search at once instead of looping on it.
    EXPECT_EQ(Count("CodecAccess::FindCodecIoInterface"), 1);

    SimulatedDeviceSystem other;
    other.AddDevice(CodecIoDevice(0, true));
    Kvn_WidgetObj broken{other};
    EXPECT_EQ(broken.FindCodecIoInterface(), 0);
    EXPECT_EQ(other.OpenDeviceLists(), 0);

    SimulatedDeviceSystem present;
    present.AddDevice(CodecIoDevice());
    Kvn_WidgetObj found{present};
    EXPECT_EQ(found.FindCodecIoInterface(), 1);
    EXPECT_EQ(found.fKvnIfaceExist, 1u);
    EXPECT_EQ(present.OpenDeviceLists(), 0);

    present.FailDeviceListsOf(kv::sim::kCodecIoInterface, ERROR_ACCESS_DENIED);
    EXPECT_EQ(found.FindCodecIoInterface(), 0);
    EXPECT_EQ(found.fKvnIfaceExist, 0u);
}

struct UsbCase {
    std::string label;
    std::vector<SimDevice> devices;
    // Serves as the expected return value and the expected flag, which have to agree.
    int found;
};

// Leaves the property absent, which is a different case from one that exists but fails to read.
SimDevice WithoutService(SimDevice device) {
    device.properties.erase(SPDRP_SERVICE);
    return device;
}

// Moves the device out of the media class, to show that the USB driver search is not limited to
// that class.
SimDevice OtherClass(SimDevice device) {
    device.setupClass = kv::sim::kDevClassSystem;
    return device;
}

class UsbDetection : public Detection, public testing::WithParamInterface<UsbCase> {};

TEST_P(UsbDetection, MatchesTheServiceNameAnywhereInAnyCase) {
    for (const SimDevice& device : GetParam().devices) {
        sim.AddDevice(device);
    }
    EXPECT_EQ(widget.FindKvnUSBDriver(), GetParam().found);
    EXPECT_EQ(widget.fKvnUSBDrvExist, static_cast<std::uint32_t>(GetParam().found));
}

// Only the first case has a wave interface that matters to nothing here: the service name alone
// decides. KVNUSBA is one letter short and fails, while xKvnUsbAd64 contains the name in mixed
// case and passes. Devices with a missing or unreadable service are passed over, so a good one
// after them still gives 1.
INSTANTIATE_TEST_SUITE_P(
    Detection, UsbDetection,
    testing::Values(
        UsbCase{"Exact", With({UsbAudioDevice(kUsbId, "KVNUSBAD", {kUsbWave})}), 1},
        UsbCase{"LowerCase", With({UsbAudioDevice(kUsbId, "kvnusbad", {})}), 1},
        UsbCase{"Inside", With({OtherClass(UsbAudioDevice(kUsbId, "xKvnUsbAd64", {}))}), 1},
        UsbCase{"Shorter", With({UsbAudioDevice(kUsbId, "KVNUSBA", {})}), 0},
        UsbCase{"NoServiceThenOne",
                With({WithoutService(UsbAudioDevice(kUsbId, "", {})),
                      UsbAudioDevice(kUsbId, "KVNUSBAD", {})}),
                1},
        UsbCase{"UnreadableServiceThenOne",
                With({WithService(UsbAudioDevice(kUsbId, "", {}), Growing()),
                      WithService(UsbAudioDevice(kUsbId, "", {}),
                                  kv::sim::FailingProperty(ERROR_GEN_FAILURE)),
                      UsbAudioDevice(kUsbId, "KVNUSBAD", {})}),
                1},
        UsbCase{"LongServiceName",
                With({UsbAudioDevice(kUsbId, "KVNUSBAD" + std::string(400, 'x'), {})}), 1},
        UsbCase{"None", With({HdaFunction(kClassId, "HdAudAddService", {})}), 0}),
    kv::test::ByLabel());

// The port tests hand these same bytes to SetExecutableResource and to TrustImage, so both
// settings speak of one image.
const kv::sim::Bytes kImage = {'M', 'Z', 0x90, 0x00, 0x03, 0x00, 0x4B, 0x56};

// Holds two pairs: 129 with KVPORT, and 130 with KVPORT64. The WOW64 flag selects the pair, and an
// ID is never combined with the type of the other.
ResourceDesc PortResources() {
    return ResourceDesc{129, 130, "KVPORT", "KVPORT64"};
}

// The machine has devices that the checks would find, so a result of 0 proves that no check ran,
// not that one came back empty.
TEST_F(Detection, WithoutFlagsNothingIsLookedAt) {
    sim.AddDevice(HdaFunction(kClassId, "HdAudAddService", {}));
    sim.AddDevice(CodecIoDevice());
    EXPECT_EQ(widget.LoadKorvanIO(KvnOsInfo{0}, 0, PortResources()), 0);
    EXPECT_EQ(sim.DeviceListsMade(), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);
    EXPECT_EQ(Count("bResult=0"), 2);
}

TEST_F(Detection, AllChecksKeepEachOthersFlags) {
    sim.AddDevice(HdaFunction(kClassId, "HdAudAddService", {}));
    sim.AddDevice(CodecIoDevice());
    sim.AddDevice(UsbAudioDevice(kUsbId, "KVNUSBAD", {kUsbWave}));
    // Starts at a non-zero value so that the 0 expected below shows the call resetting the mode,
    // rather than a field nobody touched.
    widget.bDriverMode = 1;
    // The port driver check fails in the middle of the sequence, yet the result is 1 and the other
    // flags stay set. One route is enough, and no check clears what another found.
    EXPECT_EQ(widget.LoadKorvanIO(KvnOsInfo{0}, kKvnAllChecks, PortResources()), 1);
    EXPECT_EQ(widget.fKvlHDDrvExist, 1u);
    EXPECT_EQ(widget.fKvportRunning, 0u) << "an ordinary host carries no port driver image";
    EXPECT_EQ(widget.fKvnIfaceExist, 1u);
    EXPECT_EQ(widget.fKvnUSBDrvExist, 1u);
    EXPECT_EQ(widget.bDriverMode, 0u);
    EXPECT_EQ(Count("FindKvHDADevice=1"), 1);
    EXPECT_EQ(Count("LoadKvportDriver=0"), 1);
    EXPECT_EQ(Count("bUSBIOWork=1"), 1);
}

TEST_F(Detection, OnlyTheLaterChecksFindTheirRoutes) {
    sim.AddDevice(UsbAudioDevice(kUsbId, "KVNUSBAD", {kUsbWave}));
    EXPECT_EQ(widget.LoadKorvanIO(KvnOsInfo{0}, kKvnAllChecks, PortResources()), 1);
    EXPECT_EQ(widget.fKvlHDDrvExist, 0u);
    EXPECT_EQ(widget.fKvnUSBDrvExist, 1u);
    // This line is written after the first two checks, while the result is still 0. The USB check
    // then raises it to 1, so an early failure must not end the sequence.
    EXPECT_EQ(Count("fKvportRunning=0,fKvlHDDrvExist=0,bResult=0"), 1);
}

// Which resource pair goes to the port driver loader.
struct PortCase {
    std::string label;
    int wow64;
    WORD resourceId;
    const char* resourceType;
    std::uint32_t running;
};

class PortResourcePair : public Detection, public testing::WithParamInterface<PortCase> {};

TEST_P(PortResourcePair, FollowsTheWow64Flag) {
    const PortCase& c = GetParam();
    // The simulated system and the KvnOsInfo passed below have to tell the same story, so both
    // take the value from the case.
    sim.SetWow64(c.wow64);
    // Only one pair exists in the machine, so whether the driver ends up running reveals which
    // pair was asked for.
    sim.SetExecutableResource(c.resourceId, c.resourceType, kImage);
    sim.TrustImage(kImage);
    const int result = widget.LoadKorvanIO(KvnOsInfo{c.wow64}, kKvnLoadPortDriver, PortResources());
    EXPECT_EQ(widget.fKvportRunning, c.running);
    EXPECT_EQ(result, static_cast<int>(c.running));
}

// Each pair is tried with both values of the flag. The two cases that expect 0 show that there is
// no falling back to the other pair.
INSTANTIATE_TEST_SUITE_P(Detection, PortResourcePair,
                         testing::Values(PortCase{"NativeTakesTheFirstPair", 0, 129, "KVPORT", 1},
                                         PortCase{"NativeIgnoresTheSecond", 0, 130, "KVPORT64", 0},
                                         PortCase{"Wow64TakesTheSecondPair", 1, 130, "KVPORT64", 1},
                                         PortCase{"Wow64IgnoresTheFirst", 1, 129, "KVPORT", 0}),
                         kv::test::ByLabel());

TEST_F(Detection, NothingFoundClosesThePortDevice) {
    sim.FailDeviceLists(ERROR_ACCESS_DENIED);
    EXPECT_EQ(widget.DetectDrivers(129, "KVPORT", 1, 1), 0);
    EXPECT_EQ(widget.fKvlHDDrvExist, 0u);
    EXPECT_EQ(kv::codec::KvportState().device.Valid(), false);
}

} // namespace
