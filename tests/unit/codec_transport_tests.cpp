#include <windows.h>

#include "codec/codec_protocol.h"
#include "codec/codec_access.h"
#include "log/debug_log.h"
#include "tests/sim/simulated_device_system.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kv::sim::SimCodec;
using kv::sim::SimCodecBus;
using kv::sim::SimCodecPort;
using kv::sim::SimRoute;
using kv::sim::SimulatedDeviceSystem;

const std::string kMakerPath =
    "\\\\?\\hdaudio#func_01&ven_10ec&dev_0299#4&1&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
    "\\wave";
const std::string kClassPath = "\\\\?\\hdaudio#func_01&ven_8086&dev_2812#4&1&0&0002#class";
const std::string kUsbPath =
    "\\\\?\\usb#vid_2b5a&pid_0011&mi_00#7&1&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave";

// The address bits 31 to 28 are zero, so the same word also serves as the verb for the mailbox and
// for the USB codec at address 0.
constexpr std::uint32_t kGetVendorId = 0x000F0000; // node 0, Get Parameter 0

// The address goes into the top four bits: address 2 gives 0x200F0000.
std::uint32_t VendorVerb(unsigned cad) {
    return (cad << 28) | kGetVendorId;
}

// A machine with two codecs on the HD Audio link (addresses 0 and 2), a
// USB codec on its own link, and one driver interface per route.
class CodecTransport : public testing::Test {
protected:
    // Each codec gets its own vendor id, so a test can tell from an answer alone which codec was
    // reached. The maker and class driver ports share one bus, so a setting on a codec there shows
    // through both. Node 2 of codec 2 holds format 0x0031, the answer expected later for verb
    // 0x202A0000.
    void SetUp() override {
        CDebugLog::Init(1, 0);
        hda.Add(0).vendorDevice = 0x8086280B;
        SimCodec& main = hda.Add(2);
        main.vendorDevice = 0x10EC0299;
        main.converterFormat[2] = 0x0031;
        usbBus.Add(0).vendorDevice = 0x2B5A0011;
        maker = std::make_shared<SimCodecPort>(hda, SimRoute::MakerDriver, 2);
        classDriver = std::make_shared<SimCodecPort>(hda, SimRoute::ClassDriver);
        usb = std::make_shared<SimCodecPort>(usbBus, SimRoute::UsbDriver, 0);
        sim.Filter(kMakerPath).ServeCodec(maker);
        sim.Filter(kClassPath).ServeCodec(classDriver);
        sim.Filter(kUsbPath).ServeCodec(usb);
        // These flags gate the requests. Tests clear bDriverMode, fKvportRunning or
        // fKvnUSBDrvExist one at a time, and each time the matching request has to be refused.
        codec.bDriverMode = 1;
        codec.fKvlHDDrvExist = 1;
        codec.fKvnUSBDrvExist = 1;
        codec.fKvportRunning = 1;
    }
    // The codec is released before the handles are counted, so a handle still open at that point
    // is a leak. The mutex must also end unowned, and no port may have seen a request made without
    // it.
    void TearDown() override {
        codec.ReleaseIOCTL();
        CDebugLog::Init(0, 0);
        EXPECT_EQ(sim.OpenHandles(), 0);
        EXPECT_EQ(sim.ForeignReleases(), 0);
        EXPECT_EQ(sim.Mutex(kCodecMutexName).ownership, 0);
        for (const SimCodecPort* port : {maker.get(), classDriver.get(), usb.get()}) {
            EXPECT_EQ(port->RequestsWithoutMutex(), 0);
        }
    }

    // Appends a row and returns its index, which is the argument OpenDevice wants; the first call
    // in a test gives 0. At most size minus one characters are copied, so the last byte of the
    // name is never overwritten.
    int AddEntry(std::uint32_t flags, const std::string& path, std::uint8_t cad) {
        KvnDevInfoEntry& entry = codec.KvnDevInfo[codec.iKvnDevCount];
        entry.dwFlags = flags;
        entry.CodecAdr = cad;
        std::strncpy(entry.cInterfaceName, path.c_str(), sizeof(entry.cInterfaceName) - 1);
        return codec.iKvnDevCount++;
    }
    // Matches a part of a line, so callers need only the stable words of a message. The lines are
    // kept in one local container, because begin and end must belong to the same one.
    bool LogHas(const std::string& text) const {
        const auto lines = log.Lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    // One record per wait on the codec mutex, so its size tells how many separate holds were
    // attempted. The reference is to the live list: waits made later show up in it.
    const std::vector<kv::sim::SimWait>& Waits() { return sim.Mutex(kCodecMutexName).waits; }

    kv::test::DebugOutputCapture log;
    SimulatedDeviceSystem sim;
    SimCodecBus hda;
    SimCodecBus usbBus;
    std::shared_ptr<SimCodecPort> maker;
    std::shared_ptr<SimCodecPort> classDriver;
    std::shared_ptr<SimCodecPort> usb;
    CodecAccess codec{sim};
};

// The verb word CodecVerbField builds and the field it cuts from the answer.
struct FieldCase {
    std::string label;
    // Only the low four bits of cad and verbId4 belong in the verb: 0x12 and 0x1A must encode like
    // 2 and 0xA, or they would spill into neighbouring fields.
    std::uint8_t cad, nid, verbId4;
    std::uint16_t payload;
    // Inclusive ends of the field. An end above 31 counts as not given: the high end then becomes
    // 31 and the low end 0, so 255 and 16 give the upper half of the word.
    std::uint8_t hiBit, loBit;
    std::uint32_t verb;  // as the codec receives it
    std::uint32_t field; // from the answer 0xA5C3F00F
};

class VerbFields : public CodecTransport, public testing::WithParamInterface<FieldCase> {};

// The codec is made to give one fixed answer, so the expected field depends only on the two bit
// positions. Starting ok at 7 shows that success is really written as 1 and not just left nonzero.
// The last check holds MakeVerb4 to the same word that travelled through the driver.
TEST_P(VerbFields, EncodeTheVerbAndCutTheField) {
    const FieldCase& c = GetParam();
    hda.At(2)->garbage = 0xA5C3F00F;
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    std::uint32_t ok = 7;
    EXPECT_EQ(codec.CodecVerbField(c.cad, c.nid, c.verbId4, c.payload, &ok, c.hiBit, c.loBit),
              c.field);
    EXPECT_EQ(ok, 1u);
    ASSERT_FALSE(hda.At(2)->Verbs().empty());
    EXPECT_EQ(hda.At(2)->Verbs().back(), c.verb);
    EXPECT_EQ(kv::codec::MakeVerb4(c.cad, c.nid, c.verbId4, c.payload), c.verb);
}

// PayloadAndNode traced: 2 << 28, 0x20 << 20, 5 << 16 and 0x1234 combine to 0x22051234. Bits15To8
// traced: 0xA5C3F00F shifted right by 8 and masked with 0xFF is 0xF0. The rows past the word must
// yield the whole answer, not zero or an oversized shift.
INSTANTIATE_TEST_SUITE_P(
    CodecTransport, VerbFields,
    testing::Values(
        FieldCase{"ConverterFormatWhole", 2, 0x02, 0xA, 0x0000, 255, 255, 0x202A0000, 0xA5C3F00F},
        FieldCase{"HighBitsOfAddressAndIdDropped", 0x12, 0x02, 0x1A, 0x0000, 255, 255, 0x202A0000,
                  0xA5C3F00F},
        FieldCase{"PayloadAndNode", 2, 0x20, 0x5, 0x1234, 255, 255, 0x22051234, 0xA5C3F00F},
        FieldCase{"Bits15To8", 2, 0x01, 0xF, 0x2000, 15, 8, 0x201F2000, 0xF0},
        FieldCase{"LowByte", 2, 0x01, 0xF, 0x2000, 7, 255, 0x201F2000, 0x0F},
        FieldCase{"UpperHalf", 2, 0x01, 0xF, 0x2000, 255, 16, 0x201F2000, 0xA5C3},
        FieldCase{"TopBitOnly", 2, 0x01, 0xF, 0x2000, 31, 31, 0x201F2000, 0x1},
        FieldCase{"BitZero", 2, 0x01, 0xF, 0x2000, 0, 0, 0x201F2000, 0x1},
        FieldCase{"HighEndPastTheWord", 2, 0x01, 0xF, 0x2000, 40, 255, 0x201F2000, 0xA5C3F00F},
        FieldCase{"LowEndPastTheWord", 2, 0x01, 0xF, 0x2000, 255, 32, 0x201F2000, 0xA5C3F00F},
        FieldCase{"BothPastTheWord", 2, 0x01, 0xF, 0x2000, 200, 64, 0x201F2000, 0xA5C3F00F}),
    kv::test::ByLabel());

struct RouteCase {
    std::string label;
    std::uint32_t flags;
    int port; // 0 maker, 1 class driver, 2 USB
    std::uint8_t cad;
    // Identifies the codec that must answer, as no two rows expect the same id.
    std::uint32_t vendor;
};

class Routes : public CodecTransport, public testing::WithParamInterface<RouteCase> {};

// A second codec sits behind codec 2 in every case, not only the bridged one. The plain maker row
// therefore also proves that a verb without bBridged stops at codec 2. The port must have seen
// exactly one verb, so opening the device may not send verbs of its own.
TEST_P(Routes, TheVerbReachesTheEntrysCodecAndItsAnswerComesBack) {
    const RouteCase& c = GetParam();
    auto behind = std::make_shared<SimCodec>();
    behind->vendorDevice = 0x1AB30001;
    hda.At(2)->behind = behind;
    const std::string& path = c.port == 0 ? kMakerPath : c.port == 1 ? kClassPath : kUsbPath;
    ASSERT_EQ(codec.OpenDevice(AddEntry(c.flags, path, c.cad)), 1);
    std::uint32_t ok = 0;
    EXPECT_EQ(codec.CodecVerbField(c.cad, 0, 0xF, 0x0000, &ok, 255, 255), c.vendor);
    EXPECT_EQ(ok, 1u);
    const SimCodecPort& port = c.port == 0 ? *maker : c.port == 1 ? *classDriver : *usb;
    EXPECT_EQ(port.Verbs(), std::vector<std::uint32_t>{VendorVerb(c.cad)});
    for (const kv::sim::SimWait& wait : Waits()) {
        EXPECT_EQ(wait.timeout, kCodecMutexTimeoutMs);
    }
    // Verb and answer were one hold of the mutex.
    EXPECT_EQ(Waits().size(), 1u);
}

// bKvnDrv is set in each row and the added flag selects the route. The bridged row uses the maker
// port and the same verb word as the first row; only the answering codec differs.
INSTANTIATE_TEST_SUITE_P(
    CodecTransport, Routes,
    testing::Values(
        RouteCase{"MakerDriver", kv::codec::bKvnDrv, 0, 2, 0x10EC0299},
        RouteCase{"ClassDriver", kv::codec::bKvnDrv | kv::codec::bHDADrv, 1, 0, 0x8086280B},
        RouteCase{"UsbDriver", kv::codec::bKvnDrv | kv::codec::bKvnUSBDrv, 2, 0, 0x2B5A0011},
        RouteCase{"Bridged", kv::codec::bKvnDrv | kv::codec::bBridged, 0, 2, 0x1AB30001}),
    kv::test::ByLabel());

// The entry claims address 9 while the maker port was built with address 2, so a result of 2 can
// only have come from the driver.
TEST_F(CodecTransport, OpeningAnEntryTakesTheDriversCodecAddress) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 9)), 1);
    EXPECT_EQ(codec.iCurDevIndex, 0);
    EXPECT_EQ(codec.DrvCodecAddress(), 2);
    // The low byte of the first word, 0x02, is the address the driver reported.
    EXPECT_EQ(codec.DrvCodecInfo[0], 0x33221102u);
    EXPECT_EQ(codec.DrvCodecInfo[1], 0x77665544u);
    EXPECT_TRUE(sim.Mutex(kCodecMutexName).exists);
}

// The first open succeeds and fills DrvCodecInfo, so the zero expected after the second open shows
// that old driver data is cleared, not carried over. With the fallback address 0 the verb must
// reach the other codec on the bus, which answers 0x8086280B.
TEST_F(CodecTransport, AFailedAddressQueryFallsBackToTheEntrysAddress) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    maker->addressFails = true;
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 0)), 1);
    EXPECT_EQ(codec.DrvCodecAddress(), 0);
    EXPECT_EQ(codec.DrvCodecInfo[1], 0u);
    std::uint32_t ok = 0;
    EXPECT_EQ(codec.CodecVerbField(codec.DrvCodecAddress(), 0, 0xF, 0, &ok, 255, 255), 0x8086280Bu);
    EXPECT_TRUE(LogHas("using CodecAdr=0"));

    // An answer without its address byte is no answer.
    maker->addressFails = false;
    maker->shortAnswers = true;
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 5)), 1);
    EXPECT_EQ(codec.DrvCodecAddress(), 5);
}

// Covers a row without bKvnDrv, a name without a terminator, the index one past the last row, a
// negative index and one far past the end. In each case the row opened first must stay current
// with the same channel object, and no open may even be attempted.
TEST_F(CodecTransport, EntriesThatCannotBeOpenedChangeNothing) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    DeviceIntr* channel = codec.Channel();
    const int noDriver = AddEntry(kv::codec::bHDADrv, kClassPath, 0);
    const int longPath = AddEntry(kv::codec::bKvnDrv, "", 0);
    // Fills MAX_PATH bytes with no zero among them, so the name has no end within the 260
    // characters a path may take, terminator included.
    std::memset(codec.KvnDevInfo[longPath].cInterfaceName, 'a', MAX_PATH);
    const std::size_t opens = sim.Opens().size();
    for (const int index : {noDriver, longPath, codec.iKvnDevCount, -1, 15}) {
        EXPECT_EQ(codec.OpenDevice(index), 0) << index;
        EXPECT_EQ(codec.iCurDevIndex, 0) << index;
        EXPECT_EQ(codec.Channel(), channel) << index;
    }
    EXPECT_EQ(sim.Opens().size(), opens);
}

// The longest name that still fits: 259 characters plus the terminator make 260, MAX_PATH. The
// prefix has 14 characters, so 245 are added. The recorded open must equal the full string, which
// catches a name cut by one character.
TEST_F(CodecTransport, APathOf259CharactersIsUsedWhole) {
    std::string path = "\\\\?\\hdaudio#x#";
    path += std::string(259 - path.size(), 'w');
    ASSERT_EQ(path.size(), 259u);
    sim.Filter(path).ServeCodec(maker);
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, path, 2)), 1);
    EXPECT_EQ(sim.Opens().back(), path);
    EXPECT_EQ(codec.DrvCodecAddress(), 2);
}

// With an empty table the calls must give up before opening a path or waiting for the mutex.
TEST_F(CodecTransport, WithoutATableOrInDirectModeNothingIsSent) {
    EXPECT_EQ(codec.SendCodecVerb(kGetVendorId), 0);
    EXPECT_EQ(codec.ReadCodecResponse(), 0u);
    std::uint32_t value = 5;
    EXPECT_EQ(codec.ReadCoef(0x20, 0x10, &value), 0);
    EXPECT_EQ(codec.WriteCoef(0x20, 0x10, 1), 0);
    EXPECT_TRUE(sim.Opens().empty());
    EXPECT_TRUE(Waits().empty());

    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    // The channel is open and working here, so the flag alone has to stop the requests.
    codec.bDriverMode = 0;
    EXPECT_EQ(codec.PostVerb(kGetVendorId), 0);
    EXPECT_EQ(codec.ReadCodecResponse(), 0u);
    EXPECT_EQ(codec.MailboxVerb(kGetVendorId), 0);
    EXPECT_TRUE(maker->Verbs().empty());
}

// The link state has to be tested before the mutex is requested. Otherwise a caller could sit out
// the whole timeout for a device that cannot answer, and the list of waits would not be empty.
TEST_F(CodecTransport, ADeadLinkFailsWithoutWaiting) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    codec.Channel()->m_linkStatus[DevAudio] = 0;
    std::uint32_t ok = 1;
    EXPECT_EQ(codec.CodecVerbField(2, 0, 0xF, 0, &ok, 255, 255), 0u);
    EXPECT_EQ(ok, 0u);
    EXPECT_EQ(codec.PostVerb(VendorVerb(2)), 0);
    EXPECT_TRUE(Waits().empty());
    EXPECT_TRUE(maker->Verbs().empty());
}

// Bit 19 of the verb separates the two kinds: 0x202A0000 has it set and its answer is kept,
// 0x20220031 has it clear and its answer is dropped.
TEST_F(CodecTransport, TheClassDriverKeepsOnlyAnswersToReadingVerbs) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv | kv::codec::bHDADrv, kClassPath, 2)),
              1);
    EXPECT_EQ(codec.PostVerb(0x202A0000), 1);
    EXPECT_EQ(codec.dwDrvResponse, 0x0031u);
    // Makes the codec return a nonzero word even to the setting verb, so a response of 0 proves
    // that the answer was discarded. The request itself still counts as sent and returns 1.
    hda.At(2)->garbage = 0x12345678;
    EXPECT_EQ(codec.PostVerb(0x20220031), 1); // Set Converter Format: bit 19 clear
    EXPECT_EQ(codec.dwDrvResponse, 0u);
    EXPECT_EQ(codec.ReadCodecResponse(), 0u);

    // For a reading verb a short answer is a failure, so the result is 0, unlike the setting verb
    // above that succeeds with an empty response.
    classDriver->shortAnswers = true;
    EXPECT_EQ(codec.PostVerb(0x202A0000), 0);
    EXPECT_EQ(codec.dwDrvResponse, 0u);
}

// The verb went out but its answer was lost on the way back: no field of
// it is reported, so a lost answer never reads as an answer of 0.
struct LostAnswerCase {
    std::string label;
    std::uint32_t flags;
    bool usb;
    bool shortAnswer; // else the read itself fails
};

class LostAnswers : public CodecTransport, public testing::WithParamInterface<LostAnswerCase> {};

// Starting ok at 1 shows that the failure clears it. The port must have seen the verb exactly
// once, so a lost answer may not cause a second send.
TEST_P(LostAnswers, AreNoAnswer) {
    const LostAnswerCase& c = GetParam();
    SimCodecPort& port = c.usb ? *usb : *maker;
    ASSERT_EQ(codec.OpenDevice(AddEntry(c.flags, c.usb ? kUsbPath : kMakerPath, c.usb ? 0 : 2)), 1);
    const std::uint8_t cad = c.usb ? 0 : 2;
    (c.shortAnswer ? port.shortAnswers : port.responseReadFails) = true;
    std::uint32_t ok = 1;
    EXPECT_EQ(codec.CodecVerbField(cad, 0, 0xF, 0, &ok, 255, 255), 0u);
    EXPECT_EQ(ok, 0u);
    EXPECT_EQ(port.Verbs(), std::vector<std::uint32_t>{VendorVerb(cad)});
    if (c.shortAnswer) {
        EXPECT_TRUE(LogHas("codec response of 2 bytes dropped"));
    }
    EXPECT_TRUE(LogHas("no response to verb"));
    std::uint32_t response = 7;
    // This overload reports through its return value whether there is an answer, which the plain
    // one cannot do because it returns 0 in both situations. The output is set to 0 on failure, so
    // the 7 must not survive.
    EXPECT_FALSE(codec.ReadCodecResponse(response));
    EXPECT_EQ(response, 0u);
}

// Both routes meet both kinds of loss, as each route fetches its answer through a different port.
INSTANTIATE_TEST_SUITE_P(
    CodecTransport, LostAnswers,
    testing::Values(
        LostAnswerCase{"MakerShort", kv::codec::bKvnDrv, false, true},
        LostAnswerCase{"MakerReadFails", kv::codec::bKvnDrv, false, false},
        LostAnswerCase{"UsbShort", kv::codec::bKvnDrv | kv::codec::bKvnUSBDrv, true, true},
        LostAnswerCase{"UsbReadFails", kv::codec::bKvnDrv | kv::codec::bKvnUSBDrv, true, false}),
    kv::test::ByLabel());

TEST_F(CodecTransport, AVerbToNoCodecFails) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    // No codec at address 5: the driver reports the verb as failed.
    std::uint32_t ok = 1;
    EXPECT_EQ(codec.CodecVerbField(5, 0, 0xF, 0, &ok, 255, 255), 0u);
    EXPECT_EQ(ok, 0u);
}

// One open device goes through three failures and then a success: no codec behind, an answer cut
// short, an answer of all ones, and a normal one. The success at the end shows that the earlier
// results came from the faults and that none of them sticks.
TEST_F(CodecTransport, ABridgedCodecThatDoesNotAnswerFails) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv | kv::codec::bBridged, kMakerPath, 2)),
              1);
    // A leftover value that the failing call has to clear, so that a caller cannot take an old
    // answer for a new one.
    codec.dwBridgeResponse = 0xDEAD;
    EXPECT_EQ(codec.SendCodecVerb(VendorVerb(2)), 0); // nothing behind codec 2
    EXPECT_EQ(codec.dwBridgeResponse, 0u);

    auto behind = std::make_shared<SimCodec>();
    hda.At(2)->behind = behind;
    maker->shortAnswers = true;
    EXPECT_EQ(codec.SendCodecVerb(VendorVerb(2)), 0);
    EXPECT_EQ(codec.dwBridgeResponse, 0u);
    maker->shortAnswers = false;
    // All bits set is treated as no answer, although the transfer itself succeeds.
    behind->garbage = 0xFFFFFFFF;
    EXPECT_EQ(codec.SendCodecVerb(VendorVerb(2)), 0);
    behind->garbage.reset();
    EXPECT_EQ(codec.SendCodecVerb(VendorVerb(2)), 1);
    EXPECT_EQ(codec.dwBridgeResponse, behind->vendorDevice);
}

// In 0x22050010 the address is 2, the node 0x20, the verb 5 and the index 0x10. Verb 0xC then
// reads the coefficient, while the write uses verb 4 with the value. Each operation ends with four
// 0x001F2000 reads, which go to address 0 even though the coefficient belongs to codec 2.
TEST_F(CodecTransport, CoefficientsAreReadAndWrittenAtTheirIndex) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    hda.At(2)->coefficients[0x20][0x10] = 0x1234;
    std::uint32_t value = 0;
    EXPECT_EQ(codec.ReadCoef(0x20, 0x10, &value), 1);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(codec.WriteCoef(0x20, 0x11, 0x5678), 1);
    EXPECT_EQ(hda.At(2)->Coefficient(0x20, 0x11), 0x5678);
    const std::vector<std::uint32_t> expected = {0x22050010, 0x220C0000, 0x001F2000, 0x001F2000,
                                                 0x001F2000, 0x001F2000, 0x22050011, 0x22045678,
                                                 0x001F2000, 0x001F2000, 0x001F2000, 0x001F2000};
    EXPECT_EQ(maker->Verbs(), expected);
    // One wait for the read and one for the write: index, data and the four trailing reads share a
    // single hold.
    EXPECT_EQ(Waits().size(), 2u);
}

// The codec stays silent on the index verb, so neither 0x220C0000 nor a write of the value may
// follow, as it would act on whatever index was set before. The four trailing reads are still
// sent, giving five verbs per operation.
TEST_F(CodecTransport, TheSubsystemReadsFollowAFailedCoefficientAccess) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    hda.At(2)->silentVerbs = {0x22050010};
    std::uint32_t value = 0;
    EXPECT_EQ(codec.ReadCoef(0x20, 0x10, &value), 0);
    EXPECT_EQ(codec.WriteCoef(0x20, 0x10, 1), 0);
    const std::vector<std::uint32_t> expected = {0x22050010, 0x001F2000, 0x001F2000, 0x001F2000,
                                                 0x001F2000, 0x22050010, 0x001F2000, 0x001F2000,
                                                 0x001F2000, 0x001F2000};
    EXPECT_EQ(maker->Verbs(), expected);
}

// Another process uses the same codec every time this one lets the mutex
// go: it points node 0x20's coefficient index elsewhere and asks the vendor
// id, which also replaces the driver's last response.
TEST_F(CodecTransport, NoOtherProcessGetsBetweenTheRequestsOfOneOperation) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    int neighbourTurns = 0;
    sim.Mutex(kCodecMutexName).neighbour = [&] {
        ++neighbourTurns;
        maker->NeighbourSetVerb(0x22050099);
        maker->NeighbourSetVerb(VendorVerb(2));
    };
    // Different values at the two indexes make an interruption visible. If the mutex were let go
    // between index and data, the read would return 0x9999 and the write would land at index 0x99.
    hda.At(2)->coefficients[0x20][0x10] = 0x1234;
    hda.At(2)->coefficients[0x20][0x99] = 0x9999;
    std::uint32_t value = 0;
    EXPECT_EQ(codec.ReadCoef(0x20, 0x10, &value), 1);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(codec.WriteCoef(0x20, 0x11, 0x5678), 1);
    EXPECT_EQ(hda.At(2)->Coefficient(0x20, 0x11), 0x5678);
    EXPECT_EQ(hda.At(2)->Coefficient(0x20, 0x99), 0x9999);
    std::uint32_t ok = 0;
    EXPECT_EQ(codec.CodecVerbField(2, 2, kv::codec::kVerbGetConverterFormat, 0, &ok, 255, 255),
              0x0031u);
    // One turn for each of the three operations. The neighbour is installed after OpenDevice, so
    // the opening does not count.
    EXPECT_EQ(neighbourTurns, 3);
}

// The other holder keeps the mutex for 10000 ms. Three waits of 2000 ms end at 6000 on the
// simulated clock, so all of them time out. Exactly three records also mean that no operation
// retries, and the port must stay untouched.
TEST_F(CodecTransport, AMutexHeldElsewhereFailsTheRequestAfterTheBoundedWait) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    sim.HoldMutexElsewhere(kCodecMutexName, 10000);
    std::uint32_t ok = 1;
    EXPECT_EQ(codec.CodecVerbField(2, 0, 0xF, 0, &ok, 255, 255), 0u);
    EXPECT_EQ(ok, 0u);
    std::uint32_t value = 0;
    EXPECT_EQ(codec.ReadCoef(0x20, 0x10, &value), 0);
    EXPECT_EQ(codec.MailboxVerb(kGetVendorId), 0);
    EXPECT_TRUE(maker->Verbs().empty());
    ASSERT_EQ(Waits().size(), 3u);
    for (const kv::sim::SimWait& wait : Waits()) {
        EXPECT_EQ(wait.timeout, kCodecMutexTimeoutMs);
        EXPECT_EQ(wait.result, static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_EQ(sim.Now(), 3 * kCodecMutexTimeoutMs);
    EXPECT_TRUE(LogHas("still held elsewhere after 2000 ms"));

    // Once the other holder is done, requests go through again.
    sim.HoldMutexElsewhere(kCodecMutexName, 1500);
    EXPECT_EQ(codec.CodecVerbField(2, 0, 0xF, 0, &ok, 255, 255), 0x10EC0299u);
    EXPECT_EQ(ok, 1u);
}

// The mutex exists beforehand, so OpenDevice has to open it and its requested access can be
// checked. WAIT_ABANDONED still grants ownership: the request must proceed and release the mutex
// afterwards, which the ownership check in teardown confirms.
TEST_F(CodecTransport, AnAbandonedMutexIsTakenOver) {
    sim.Mutex(kCodecMutexName).exists = true;
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    // Waiting and releasing is all this process needs of it.
    EXPECT_EQ(sim.Mutex(kCodecMutexName).lastOpenAccess,
              static_cast<DWORD>(SYNCHRONIZE | MUTEX_MODIFY_STATE));
    sim.Mutex(kCodecMutexName).abandoned = true;
    std::uint32_t ok = 0;
    EXPECT_EQ(codec.CodecVerbField(2, 0, 0xF, 0, &ok, 255, 255), 0x10EC0299u);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(Waits().front().result, static_cast<DWORD>(WAIT_ABANDONED));
}

TEST_F(CodecTransport, AFailedWaitOrAMissingMutexSendsNothing) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    sim.Mutex(kCodecMutexName).waitError = ERROR_INVALID_HANDLE;
    EXPECT_EQ(codec.PostVerb(VendorVerb(2)), 0);
    EXPECT_TRUE(maker->Verbs().empty());

    SimulatedDeviceSystem noMutex;
    noMutex.Filter(kMakerPath).ServeCodec(maker);
    noMutex.Mutex(kCodecMutexName).createError = ERROR_INVALID_HANDLE;
    CodecAccess other(noMutex);
    KvnDevInfoEntry& entry = other.KvnDevInfo[0];
    entry.dwFlags = kv::codec::bKvnDrv;
    std::strcpy(entry.cInterfaceName, kMakerPath.c_str());
    other.iKvnDevCount = 1;
    other.bDriverMode = 1;
    other.fKvlHDDrvExist = 1;
    EXPECT_EQ(other.OpenDevice(0), 0);
    EXPECT_EQ(other.PostVerb(VendorVerb(2)), 0);
    EXPECT_TRUE(noMutex.Opens().empty());
    EXPECT_TRUE(maker->Verbs().empty());
}

// The first three reads find the mailbox busy, and the request must keep polling within its one
// hold of the mutex. The codec behind has to receive the caller's verb unchanged.
TEST_F(CodecTransport, TheMailboxCarriesAVerbToTheCodecBehind) {
    auto behind = std::make_shared<SimCodec>();
    behind->vendorDevice = 0x1AB30001;
    hda.At(2)->behind = behind;
    hda.At(2)->mailboxBusyReads = 3;
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    EXPECT_EQ(codec.MailboxVerb(kGetVendorId), 1);
    EXPECT_EQ(codec.dwBridgeResponse, 0x1AB30001u);
    EXPECT_EQ(behind->Verbs(), std::vector<std::uint32_t>{kGetVendorId});
    EXPECT_EQ(Waits().size(), 1u);

    // A refused call must also clear the answer left by the successful one before it.
    codec.fKvportRunning = 0;
    EXPECT_EQ(codec.MailboxVerb(kGetVendorId), 0);
    EXPECT_EQ(codec.dwBridgeResponse, 0u);
}

// A count of -1 keeps the mailbox busy for good. Each poll is one coefficient read on node 0x20,
// verb 0x220C0000, so counting that word gives the number of polls. The limit keeps the mutex from
// being held forever.
TEST_F(CodecTransport, AMailboxThatStaysBusyGivesUpAfterThirtyReads) {
    hda.At(2)->behind = std::make_shared<SimCodec>();
    hda.At(2)->mailboxBusyReads = -1;
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    EXPECT_EQ(codec.MailboxVerb(kGetVendorId), 0);
    EXPECT_EQ(codec.dwBridgeResponse, 0u);
    const std::vector<std::uint32_t> verbs = maker->Verbs();
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), 0x220C0000u), 30);
    EXPECT_TRUE(LogHas("mailbox still busy after 30 reads"));
}

// ReplaceChannel takes the path directly, so this call needs no table row. Sending the verb and
// fetching the answer are two requests that must share one hold, or another process could replace
// the answer in between.
TEST_F(CodecTransport, TheUsbVerbIsOneHoldOfTwoRequests) {
    codec.ReplaceChannel(kUsbPath.c_str());
    std::uint32_t response = 0;
    EXPECT_EQ(codec.USBCodecVerb(kGetVendorId, &response), 1);
    EXPECT_EQ(response, 0x2B5A0011u);
    EXPECT_EQ(Waits().size(), 1u);
    usb->shortAnswers = true;
    response = 0;
    EXPECT_EQ(codec.USBCodecVerb(kGetVendorId, &response), 0);
    EXPECT_EQ(response, 0u);
    codec.fKvnUSBDrvExist = 0;
    EXPECT_EQ(codec.USBCodecVerb(kGetVendorId, &response), 0);
    // The successful call and the one with the short answer each sent a verb; the call after the
    // flag was cleared must not add a third.
    EXPECT_EQ(usb->Verbs().size(), 2u);
}

// A count of one means the device path is not kept open between requests. Teardown calls
// ReleaseIOCTL again, so releasing twice must work too.
TEST_F(CodecTransport, ReleaseClosesTheChannel) {
    ASSERT_EQ(codec.OpenDevice(AddEntry(kv::codec::bKvnDrv, kMakerPath, 2)), 1);
    EXPECT_EQ(sim.OpenHandles(), 1); // the mutex
    codec.ReleaseIOCTL();
    EXPECT_EQ(codec.Channel(), nullptr);
    EXPECT_EQ(sim.OpenHandles(), 0);
    EXPECT_EQ(codec.PostVerb(VendorVerb(2)), 0);
}

} // namespace
