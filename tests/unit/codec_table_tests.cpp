// The codec table built at start-up: which devices it takes, the IDs and
// codec addresses of their entries, their flags, the order of the passes,
// the driver mode they leave, and the codecs found behind a bridge host.

#include <windows.h>

#include "codec/codec_ids.h"
#include "codec/codec_protocol.h"
#include "codec/widget_obj.h"
#include "log/debug_log.h"
#include "tests/sim/simulated_codec_machine.h"
#include "tests/sim/simulated_device_system.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kv::codec::bBridged;
using kv::codec::bHDADrv;
using kv::codec::bKvnDrv;
using kv::codec::bKvnUSBDrv;
using kv::codec::BRIDGE_HOST_DEVICE_ID;
using kv::codec::KORVAN_VENDOR_ID;
using kv::sim::HdaFunction;
using kv::sim::SimCodec;
using kv::sim::SimCodecBus;
using kv::sim::SimCodecPort;
using kv::sim::SimRoute;
using kv::sim::SimulatedDeviceSystem;
using kv::sim::UsbAudioDevice;

struct IdCase {
    std::string label;
    const wchar_t* instanceId;
    kv::codec::CodecIds ids;
};

class InstanceIds : public testing::TestWithParam<IdCase> {};

// Four digits is the upper limit, not a requirement: a shorter field is parsed from the digits it
// has, and a missing one gives 0.
TEST_P(InstanceIds, ParseFourHexDigitsAfterEachMarker) {
    const kv::codec::CodecIds ids = kv::codec::ParseCodecIds(GetParam().instanceId);
    const kv::codec::CodecIds& want = GetParam().ids;
    EXPECT_EQ(ids.wVID, want.wVID);
    EXPECT_EQ(ids.wDID, want.wDID);
    EXPECT_EQ(ids.wSubVID, want.wSubVID);
    EXPECT_EQ(ids.wSubDID, want.wSubDID);
}

// A field ends at four digits or at the first character that is not hex: VEN_10EC0299 gives
// 0x10EC, and VEN_11& gives 0x11 without padding. SUBSYS_ holds two such halves, so SUBSYS_ABCD01
// gives 0xABCD and 0x01, while SUBSYS_AB&X stops in the first half and leaves the second 0. A
// minus sign is not taken as part of a number, and a null pointer yields four zeros.
INSTANTIATE_TEST_SUITE_P(
    CodecTable, InstanceIds,
    testing::Values(
        IdCase{"Full",
               L"HDAUDIO\\FUNC_01&VEN_1111&DEV_2222&SUBSYS_ABCD0123&REV_1000\\4&2&0&0001",
               {0x1111, 0x2222, 0xABCD, 0x0123}},
        IdCase{"LowerCaseDigits",
               L"HDAUDIO\\FUNC_01&VEN_10ec&DEV_0b50&SUBSYS_abcd0123",
               {0x10EC, 0x0B50, 0xABCD, 0x0123}},
        IdCase{"NoMarkers", L"HDAUDIO\\FUNC_01\\4&2&0&0001", {0, 0, 0, 0}},
        IdCase{"MarkersAreCaseSensitive",
               L"HDAUDIO\\FUNC_01&ven_1111&dev_2222&subsys_abcd0123",
               {0, 0, 0, 0}},
        IdCase{"OnlyFourDigitsOfAnEightDigitField",
               L"HDAUDIO\\VEN_10EC0299&DEV_02991028",
               {0x10EC, 0x0299, 0, 0}},
        IdCase{"DoubledMarkersTakeTheFirst",
               L"HDAUDIO\\VEN_1111&VEN_2222&DEV_3333&DEV_4444",
               {0x1111, 0x3333, 0, 0}},
        IdCase{"ShortFieldsStopAtTheFirstOtherCharacter",
               L"HDAUDIO\\VEN_11&DEV_2&SUBSYS_AB&X",
               {0x11, 0x2, 0xAB, 0}},
        IdCase{"SubsystemCutAfterItsVendorHalf",
               L"HDAUDIO\\VEN_1111&DEV_2222&SUBSYS_ABCD",
               {0x1111, 0x2222, 0xABCD, 0}},
        IdCase{"SubsystemCutInItsDeviceHalf",
               L"HDAUDIO\\VEN_1111&DEV_2222&SUBSYS_ABCD01",
               {0x1111, 0x2222, 0xABCD, 0x01}},
        IdCase{"TruncatedRightAfterTheMarker", L"HDAUDIO\\FUNC_01&VEN_", {0, 0, 0, 0}},
        IdCase{"NonHexAfterTheMarker", L"HDAUDIO\\VEN_XYZ1&DEV_-123", {0, 0, 0, 0}},
        IdCase{"None", nullptr, {0, 0, 0, 0}}),
    kv::test::ByLabel());

// The mask limits the output to four digits, which fits the buffer, and lets callers pass a whole
// 32-bit value to get its low half: 0x10EC0299 becomes 0299.
std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", value & 0xFFFF);
    return text;
}

// The subsystem is written high half first, so 0x10280A2E becomes SUBSYS_10280A2E. The instance
// number at the end keeps functions with equal IDs apart.
std::string FunctionId(unsigned vid, unsigned did, unsigned subsystem, int instance) {
    return "HDAUDIO\\FUNC_01&VEN_" + Hex4(vid) + "&DEV_" + Hex4(did) + "&SUBSYS_" +
           Hex4(subsystem >> 16) + Hex4(subsystem) + "&REV_1000\\4&1&0&" + Hex4(instance);
}

std::string AudioPath(const std::string& instance, const char* reference) {
    std::string path =
        "\\\\?\\" + instance + "#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" + reference;
    // Skips the four characters of the leading prefix and stops before the backslash in front of
    // the reference name. Those separators belong to the path form and must stay, while the ones
    // inside the instance ID become '#'.
    std::replace(path.begin() + 4, path.end() - static_cast<long>(std::strlen(reference)) - 1, '\\',
                 '#');
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return path;
}

// Vendor in the high half and device in the low half, the same layout as SimCodec::vendorDevice,
// so the constant can be given both to a codec and to the helpers that build its function.
constexpr std::uint32_t kBridgeHost =
    (static_cast<std::uint32_t>(KORVAN_VENDOR_ID) << 16) | BRIDGE_HOST_DEVICE_ID;
// Shares the vendor of the bridge host and differs only in the device half, so the tests tell the
// two entries apart by wDID.
constexpr std::uint32_t kBehind = (static_cast<std::uint32_t>(KORVAN_VENDOR_ID) << 16) | 0x0C01;
constexpr std::uint32_t kSubsystem = 0x10280A2E;

// A machine of HD Audio functions on one link and USB codecs on their own,
// with a driver interface in front of each.
class CodecTable : public testing::Test {
protected:
    void SetUp() override { CDebugLog::Init(1, 0); }
    void TearDown() override {
        // Has to run before the checks, or handles still held by the widget would count as leaks.
        widget.ReleaseIOCTL();
        CDebugLog::Init(0, 0);
        EXPECT_EQ(sim.OpenDeviceLists(), 0);
        EXPECT_EQ(sim.OpenHandles(), 0);
        EXPECT_EQ(sim.ForeignReleases(), 0);
        // Zero means that each time the codec mutex was taken it was also released, including on
        // the paths where a codec gave no answer.
        EXPECT_EQ(sim.Mutex(kCodecMutexName).ownership, 0);
    }

    // A function served by the maker's driver, whose codec sits at `address`.
    std::string AddMakerFunction(std::uint32_t vendorDevice, std::uint8_t address, int instance,
                                 const char* service = "IntcAzAudAddService") {
        // vendorDevice goes in whole as the device argument, since Hex4 keeps only its low half.
        const std::string id = FunctionId(vendorDevice >> 16, vendorDevice, kSubsystem, instance);
        const std::string wave = AudioPath(id, "ewave");
        // The topology path is listed before the wave path, so a search that simply took the first
        // interface would open one with no codec behind it.
        sim.AddDevice(HdaFunction(id, service, {AudioPath(id, "etopo"), wave}));
        // The port is also kept in the list so that a test can reach the newest one through
        // ports.back(), to make its address query fail or to read its counters.
        ports.push_back(std::make_shared<SimCodecPort>(hda, SimRoute::MakerDriver, address));
        sim.Filter(wave).ServeCodec(ports.back());
        return wave;
    }
    // A function served by the class driver, on its first audio interface.
    std::string AddClassFunction(std::uint32_t vendorDevice, std::uint32_t subsystem,
                                 int instance) {
        const std::string id = FunctionId(vendorDevice >> 16, vendorDevice, subsystem, instance);
        const std::string topology = AudioPath(id, "topology");
        sim.AddDevice(HdaFunction(id, "HdAudAddService", {topology}));
        // No address is given, unlike for the maker's driver. The search has to find it by asking
        // the codecs on the link.
        ports.push_back(std::make_shared<SimCodecPort>(hda, SimRoute::ClassDriver));
        sim.Filter(topology).ServeCodec(ports.back());
        return topology;
    }
    std::string AddUsbDevice(int instance, SimCodecBus& bus, DWORD enumError = 0) {
        const std::string id = "USB\\VID_2B5A&PID_0011&MI_00\\7&1&0&" + Hex4(instance);
        const std::string wave = AudioPath(id, "wave");
        kv::sim::SimDevice device = UsbAudioDevice(id, "KVNUSBAD", {wave});
        // The error belongs to this device's only interface, so other USB devices in the same
        // machine still enumerate normally.
        device.interfaces[0].enumError = enumError;
        sim.AddDevice(device);
        ports.push_back(std::make_shared<SimCodecPort>(bus, SimRoute::UsbDriver, 0));
        sim.Filter(wave).ServeCodec(ports.back());
        return wave;
    }
    // Puts a codec on the shared HD Audio link. Tests change the returned reference afterwards,
    // for example to add a codec behind it, and that has to happen before Search runs.
    SimCodec& Codec(unsigned address, std::uint32_t vendorDevice) {
        SimCodec& codec = hda.Add(address);
        codec.vendorDevice = vendorDevice;
        codec.subsystem = kSubsystem;
        return codec;
    }
    // Sets the route flags directly instead of running the detection, so a test can combine routes
    // freely, even ones that the simulated machine does not have.
    void Search(bool hd, bool port, bool iface, bool usb) {
        widget.fKvlHDDrvExist = hd;
        widget.fKvportRunning = port;
        widget.fKvnIfaceExist = iface;
        widget.fKvnUSBDrvExist = usb;
        widget.SearchHDACodec();
    }
    // Makes no range check of its own. Tests assert iKvnDevCount first, so that the index falls on
    // an entry that was filled.
    const KvnDevInfoEntry& Entry(int i) const { return widget.KvnDevInfo[i]; }
    bool Logged(const std::string& text) const {
        const auto lines = log.Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& line) { return line.find(text) != std::string::npos; });
    }

    kv::test::DebugOutputCapture log;
    SimulatedDeviceSystem sim;
    SimCodecBus hda;
    SimCodecBus usbBus;
    std::vector<std::shared_ptr<SimCodecPort>> ports;
    // Comes after sim, which it works on, so it is destroyed before it.
    Kvn_WidgetObj widget{sim};
};

TEST_F(CodecTable, MakerFunctionTakesItsIdsFromTheInstanceAndItsAddressFromTheDriver) {
    Codec(2, 0x10EC0299);
    const std::string wave = AddMakerFunction(0x10EC0299, 2, 1);
    Search(true, false, false, false);
    ASSERT_EQ(widget.iKvnDevCount, 1);
    EXPECT_EQ(Entry(0).dwFlags, bKvnDrv);
    EXPECT_EQ(Entry(0).wVID, 0x10EC);
    EXPECT_EQ(Entry(0).wDID, 0x0299);
    EXPECT_EQ(Entry(0).wSubVID, 0x1028);
    EXPECT_EQ(Entry(0).wSubDID, 0x0A2E);
    EXPECT_EQ(Entry(0).CodecAdr, 2);
    EXPECT_EQ(Entry(0).cInterfaceName, wave);
    // An entry served by the maker's driver leaves the driver mode at 1.
    EXPECT_EQ(widget.bDriverMode, 1u);
    // The address query goes without the mutex, the codec gets no verb.
    EXPECT_TRUE(hda.At(2)->Verbs().empty());
}

TEST_F(CodecTable, MakerFunctionWhoseDriverGivesNoAddressIsLeftOut) {
    AddMakerFunction(0x10EC0299, 2, 1);
    // Must follow the first function at once: after the second is added, ports.back() would refer
    // to that one. The function left out leaves no gap, so the second takes entry 0.
    ports.back()->addressFails = true;
    Codec(3, 0x10EC0236);
    AddMakerFunction(0x10EC0236, 3, 2);
    Search(true, false, false, false);
    ASSERT_EQ(widget.iKvnDevCount, 1);
    EXPECT_EQ(Entry(0).wDID, 0x0236);
    EXPECT_EQ(Entry(0).CodecAdr, 3);
}

TEST_F(CodecTable, ClassDriverFunctionIsProbedAddressByAddress) {
    // Address 0 has the IDs but not the subsystem answer; address 3 has both.
    Codec(0, 0x8086280B).silentVerbs.insert(0x001F2000);
    // Gives the probe a codec with other IDs to reject at address 1, and address 2 stays empty.
    // Neither may end the walk before address 3.
    Codec(1, 0x10EC0299);
    Codec(3, 0x8086280B);
    AddClassFunction(0x8086280B, kSubsystem, 1);
    Search(true, false, false, false);
    ASSERT_EQ(widget.iKvnDevCount, 1);
    EXPECT_EQ(Entry(0).dwFlags, bKvnDrv | bHDADrv);
    EXPECT_EQ(Entry(0).CodecAdr, 3);
    // The IDs are asked first and the subsystem only after they match, each once. Address 0 fails
    // at the second question and is not tried again.
    EXPECT_EQ(hda.At(0)->Verbs(), (std::vector<std::uint32_t>{0x000F0000, 0x001F2000}));
    EXPECT_TRUE(Logged("iCodecAdr=3"));
    EXPECT_EQ(ports.back()->RequestsWithoutMutex(), 0);
}

TEST_F(CodecTable, ClassDriverFunctionWithoutAMatchingCodecIsLeftOut) {
    Codec(0, 0x8086280B);
    // The codec has the right IDs but the subsystem 0x10280A2E, while the function names
    // 0x80860101. Matching IDs alone do not make an entry.
    AddClassFunction(0x8086280B, 0x80860101, 1);
    Search(true, false, false, false);
    EXPECT_EQ(widget.iKvnDevCount, 0);
    // Every address up to 14 was asked; there is no 15.
    EXPECT_TRUE(Logged("i=14"));
    EXPECT_FALSE(Logged("i=15"));
}

TEST_F(CodecTable, UsbDevicesFollowTheHdAudioEntries) {
    Codec(2, 0x10EC0299);
    usbBus.Add(0).vendorDevice = 0x2B5A0011;
    // A bus of its own lets this USB codec stay silent while the one on usbBus answers, although
    // both sit at address 0.
    SimCodecBus silentBus;
    silentBus.Add(0).silentVerbs.insert(0x000F0000);
    // Added before the HD Audio function on purpose: the order of the entries follows the order of
    // the passes, not that of the devices in the machine.
    const std::string first = AddUsbDevice(1, usbBus);
    AddMakerFunction(0x10EC0299, 2, 1);
    const std::string second = AddUsbDevice(2, silentBus);
    Search(true, false, false, true);
    ASSERT_EQ(widget.iKvnDevCount, 3);
    EXPECT_EQ(Entry(0).dwFlags, bKvnDrv);
    EXPECT_EQ(Entry(1).dwFlags, bKvnDrv | bKvnUSBDrv);
    // These values come from the codec's answer, not from the instance ID. The silent device has
    // the same VID and PID in its ID and still ends up with zeros in entry 2.
    EXPECT_EQ(Entry(1).wVID, 0x2B5A);
    EXPECT_EQ(Entry(1).wDID, 0x0011);
    EXPECT_EQ(Entry(1).CodecAdr, 0);
    EXPECT_EQ(Entry(1).cInterfaceName, first);
    // A codec that does not answer is entered all the same.
    EXPECT_EQ(Entry(2).wVID, 0);
    EXPECT_EQ(Entry(2).wDID, 0);
    EXPECT_EQ(Entry(2).cInterfaceName, second);
    EXPECT_EQ(widget.bDriverMode, 1u);
}

TEST_F(CodecTable, UsbInterfaceErrorsEndTheWalkForThatDevice) {
    usbBus.Add(0).vendorDevice = 0x2B5A0011;
    AddUsbDevice(1, usbBus, ERROR_GEN_FAILURE);
    const std::string second = AddUsbDevice(2, usbBus);
    Search(false, false, false, true);
    ASSERT_EQ(widget.iKvnDevCount, 1);
    EXPECT_EQ(Entry(0).cInterfaceName, second);
    // The error is logged in hex: ERROR_GEN_FAILURE is 31, hence 1f. A count of 0 says that no
    // interface had been taken before it.
    EXPECT_TRUE(Logged("SetupDiEnumDeviceInterfaces=1f count=0"));
}

// Which pass runs and which mode is left, for each set of routes.
struct ModeCase {
    std::string label;
    bool hd, port, iface, usb;
    // The mode expected after all chosen passes have run, so a later pass may have replaced what
    // an earlier one set.
    std::uint32_t mode;
};

class DriverMode : public CodecTable, public testing::WithParamInterface<ModeCase> {};

// The machine has no devices, so the mode depends on the flags alone. Only the HD Audio and USB
// passes open a device list, one each, which makes the number of lists a record of the passes that
// ran.
TEST_P(DriverMode, FollowsTheOrderOfTheRoutes) {
    const ModeCase& c = GetParam();
    Search(c.hd, c.port, c.iface, c.usb);
    EXPECT_EQ(widget.bDriverMode, c.mode);
    EXPECT_EQ(widget.iKvnDevCount, 0);
    EXPECT_EQ(sim.DeviceListsMade(), (c.hd ? 1 : 0) + (c.usb ? 1 : 0));
}

// The port pass leaves 0, even after the HD Audio pass. The codec-I/O and USB routes come later in
// the order and set 1, which is why adding either of them to the port driver changes the result.
INSTANTIATE_TEST_SUITE_P(CodecTable, DriverMode,
                         testing::Values(ModeCase{"PortOnly", false, true, false, false, 0},
                                         ModeCase{"PortAndInterface", false, true, true, false, 1},
                                         ModeCase{"HdThenPort", true, true, false, false, 0},
                                         ModeCase{"PortThenUsb", false, true, false, true, 1},
                                         ModeCase{"InterfaceOnly", false, false, true, false, 1},
                                         ModeCase{"None", false, false, false, false, 0}),
                         kv::test::ByLabel());

TEST_F(CodecTable, BridgeRequestAddsTheCodecBehindAfterTheDriverEntries) {
    SimCodec& host = Codec(2, kBridgeHost);
    host.behind = std::make_shared<SimCodec>();
    host.behind->vendorDevice = kBehind;
    host.behind->subsystem = 0x4B560777;
    const std::string wave = AddMakerFunction(kBridgeHost, 2, 1);
    Codec(3, 0x10EC0236);
    // A second ordinary function shows where the bridged entry goes: after all driver entries, at
    // index 2, and not directly after its host at index 0.
    AddMakerFunction(0x10EC0236, 3, 2);
    Search(true, false, false, false);
    ASSERT_EQ(widget.iKvnDevCount, 3);
    const KvnDevInfoEntry& bridged = Entry(2);
    // The bridged entry is a mix: IDs and subsystem come from the codec behind, while the address
    // and the interface path are the host's, since requests still travel through it.
    EXPECT_EQ(bridged.dwFlags, bKvnDrv | bBridged);
    EXPECT_EQ(bridged.wVID, KORVAN_VENDOR_ID);
    EXPECT_EQ(bridged.wDID, 0x0C01);
    EXPECT_EQ(bridged.wSubVID, 0x4B56);
    EXPECT_EQ(bridged.wSubDID, 0x0777);
    EXPECT_EQ(bridged.CodecAdr, 2);
    EXPECT_EQ(bridged.cInterfaceName, wave);
    // The usual ID and subsystem verbs with the host's address 2 in the top four bits: 0x000F0000
    // becomes 0x200F0000.
    EXPECT_EQ(host.behind->Verbs(), (std::vector<std::uint32_t>{0x200F0000, 0x201F2000}));
    // The current entry is the last one the search opened.
    EXPECT_EQ(widget.iCurDevIndex, 1);
}

TEST_F(CodecTable, MailboxReachesTheCodecBehindAClassDriverHost) {
    SimCodec& host = Codec(1, kBridgeHost);
    host.behind = std::make_shared<SimCodec>();
    host.behind->vendorDevice = kBehind;
    host.behind->subsystem = 0x4B560888;
    AddClassFunction(kBridgeHost, kSubsystem, 1);
    // The port flag is what opens the mailbox route. A host on the class driver cannot use the
    // bridge request of the maker's driver, so without the flag its codec behind stays unseen.
    Search(true, true, false, false);
    ASSERT_EQ(widget.iKvnDevCount, 2);
    // The class driver flag is carried over from the host's entry, with the bridged flag added to
    // it.
    EXPECT_EQ(Entry(1).dwFlags, bKvnDrv | bHDADrv | bBridged);
    EXPECT_EQ(Entry(1).wDID, 0x0C01);
    EXPECT_EQ(Entry(1).wSubVID, 0x4B56);
    EXPECT_EQ(Entry(1).wSubDID, 0x0888);
    EXPECT_EQ(Entry(1).CodecAdr, 1);
    EXPECT_EQ(widget.bDriverMode, 1u) << "a bridge host switches back to driver mode";
}

TEST_F(CodecTable, WithoutThePortDriverTheMailboxIsNotTried) {
    SimCodec& host = Codec(1, kBridgeHost);
    host.behind = std::make_shared<SimCodec>();
    host.behind->vendorDevice = kBehind;
    AddClassFunction(kBridgeHost, kSubsystem, 1);
    Search(true, false, false, false);
    EXPECT_EQ(widget.iKvnDevCount, 1);
    // Checking the verbs as well as the count shows that the codec behind was never asked, not
    // merely that its answer was dropped.
    EXPECT_TRUE(host.behind->Verbs().empty());
}

TEST_F(CodecTable, ABridgeHostAnsweringGarbageGetsNoEntry) {
    SimCodec& host = Codec(2, kBridgeHost);
    host.behind = std::make_shared<SimCodec>();
    // An answer that does arrive but does not carry the expected vendor is treated like no codec
    // at all: a log line and no entry.
    host.behind->garbage = 0x12345678;
    AddMakerFunction(kBridgeHost, 2, 1);
    Search(true, false, false, false);
    EXPECT_EQ(widget.iKvnDevCount, 1);
    EXPECT_TRUE(Logged("no codec behind entry 0"));
}

TEST_F(CodecTable, ABridgeHostWithNothingBehindGetsNoEntry) {
    Codec(2, kBridgeHost);
    AddMakerFunction(kBridgeHost, 2, 1);
    // The port flag is set too, so the host gets no second entry even when the port driver is
    // available.
    Search(true, true, false, false);
    EXPECT_EQ(widget.iKvnDevCount, 1);
}

// Candidate functions on one link, the first of them a bridge host with a
// codec behind it.
struct SizeCase {
    std::string label;
    int candidates;
    int entries;
    bool bridged;
    // Null when the case expects no particular log line, in which case the check is skipped.
    const char* message;
};

class TableSize : public CodecTable, public testing::WithParamInterface<SizeCase> {};

TEST_P(TableSize, NeverWritesPastFifteenEntries) {
    const SizeCase& c = GetParam();
    SimCodec& host = Codec(2, kBridgeHost);
    host.behind = std::make_shared<SimCodec>();
    host.behind->vendorDevice = kBehind;
    for (int i = 0; i < c.candidates; ++i) {
        // All candidates can share address 2 because the maker pass takes the address from the
        // driver and sends the codec no verb. Only the first is a bridge host, so at most one
        // bridged entry is due.
        AddMakerFunction(i == 0 ? kBridgeHost : 0x10EC0299, 2, i + 1);
    }
    Search(true, false, false, false);
    ASSERT_EQ(widget.iKvnDevCount, c.entries);
    // Counts driver entries without the bridged one, so it is 14 in the first case although the
    // table holds 15, and stays at 15 when there are 16 candidates.
    EXPECT_EQ(widget.iKvnDrvDevCount, std::min(c.candidates, 15));
    // A bridged entry is added last, so looking at the final entry is enough to tell whether it
    // found room.
    const bool last = kv::codec::Has(Entry(c.entries - 1), bBridged);
    EXPECT_EQ(last, c.bridged);
    if (c.message) {
        EXPECT_TRUE(Logged(c.message)) << c.message;
    }
}

// Fourteen functions leave one slot, which the bridged entry takes. Fifteen fill the table, so the
// codec behind is dropped with a message. With sixteen the last function is refused as well, and
// the message calls it device 15 because it counts from zero.
INSTANTIATE_TEST_SUITE_P(CodecTable, TableSize,
                         testing::Values(SizeCase{"Fourteen", 14, 15, true, nullptr},
                                         SizeCase{"Fifteen", 15, 15, false,
                                                  "table full, no bridged entry behind entry 0"},
                                         SizeCase{"Sixteen", 16, 15, false,
                                                  "table full, device 15 and later"}),
                         kv::test::ByLabel());

TEST_F(CodecTable, AFailedDeviceListEndsThatPassOnly) {
    usbBus.Add(0).vendorDevice = 0x2B5A0011;
    AddUsbDevice(1, usbBus);
    // Only lists of the media class fail, which stops the HD Audio pass. The USB pass asks for its
    // list in another way and still fills entry 0.
    sim.FailDeviceListsOf(kv::sim::kDevClassMedia, ERROR_ACCESS_DENIED);
    Search(true, false, false, true);
    ASSERT_EQ(widget.iKvnDevCount, 1);
    EXPECT_EQ(Entry(0).dwFlags, bKvnDrv | bKvnUSBDrv);
}

} // namespace
