/*
 * Tests how CDeviceIO finds the maker's audio filters, picks the main one and sends property
 * requests, all against a simulated device system. The CDeviceIO constructor runs the whole
 * search, so a test adds its devices and sets the filters' answers first, then constructs, then
 * reads AsioDrvinfo and MainDeviceIdx. Devices and filters are tied together only by the interface
 * path. The later tests go on to call Property, which opens the chosen filter again, and look at
 * the requests the simulation recorded and at the captured log. Counters in the simulation show
 * whether a handle, key or list was left open.
 */
#include <windows.h>
#include <setupapi.h>

#include "filter/capability_record.h"
#include "filter/device_io.h"
#include "filter/private_properties.h"
#include "log/debug_log.h"
#include "tests/sim/simulated_device_system.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using kv::sim::Bytes;
using kv::sim::PropertyAnswer;
using kv::sim::RegistryValue;
using kv::sim::SimDevice;
using kv::sim::SimInterface;
using kv::sim::SimulatedDeviceSystem;

const std::string kAudioClass = "{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

// Interface paths as the system spells them: lower case, "\\?\", the device
// instance with '#' for '\', the interface class, and a reference string.
std::string HdPath(const std::string& reference, const std::string& bus = "hdaudio") {
    // The bus changes only the first segment, which lets a case keep the same device and reference
    // string while moving it to "intelaudio" or "swd".
    return "\\\\?\\" + bus +
           "#func_01&ven_10ec&dev_0299&subsys_10280a2e&rev_1000#4&2bc5f2a&0&0001#" + kAudioClass +
           "\\" + reference;
}
std::string UsbPath(const std::string& reference) {
    return "\\\\?\\usb#vid_2b5a&pid_0011&mi_00#7&1a2b3c&0&0000#" + kAudioClass + "\\" + reference;
}

// Expected paths go through this because CDeviceIO lists them in upper case. Only a to z change,
// and taking unsigned char keeps bytes above 127 from becoming negative.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return text;
}

// Gives each path an interface with default settings; cases that need a fault change the returned
// device before it is added.
SimDevice Device(const std::string& name, const std::vector<std::string>& paths,
                 const std::string& id = "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0299\\4&2BC5F2A&0&0001") {
    SimDevice device;
    device.instanceId = id;
    device.properties[SPDRP_FRIENDLYNAME] = kv::sim::TextProperty(name);
    for (const std::string& path : paths) {
        SimInterface iface;
        iface.path = path;
        device.interfaces.push_back(iface);
    }
    return device;
}

// Works on a copy and returns it, so that calls can be nested inside a table entry without
// touching another case's device.
SimDevice WithProperty(SimDevice device, DWORD property, PropertyAnswer answer) {
    device.properties[property] = std::move(answer);
    return device;
}

SimDevice WithoutProperty(SimDevice device, DWORD property) {
    device.properties.erase(property);
    return device;
}

// For answers that are a behaviour instead of data, such as Stubborn and GrowsForever.
PropertyAnswer Answer(PropertyAnswer::Kind kind) {
    PropertyAnswer answer;
    answer.kind = kind;
    return answer;
}

// How the filter behind one path answers; paths not named answer as a
// two-channel render filter of the maker.
struct FilterBehaviour {
    enum Kind { Capture, NoCapsAnswer, Missing };
    std::string path;
    Kind kind;
};

// Behaviours are matched by the exact spelling of the path, so "waveout" and "WAVEOUT" are
// different filters here. A path that matches no entry keeps the default answers.
void InstallFilters(SimulatedDeviceSystem& system, const std::vector<SimDevice>& devices,
                    const std::vector<FilterBehaviour>& behaviours) {
    for (const SimDevice& device : devices) {
        for (const SimInterface& iface : device.interfaces) {
            const auto behaviour =
                std::find_if(behaviours.begin(), behaviours.end(),
                             [&](const FilterBehaviour& b) { return b.path == iface.path; });
            // Skipped before any answer is set, so the interface is still enumerated but has no
            // filter prepared behind it.
            if (behaviour != behaviours.end() && behaviour->kind == FilterBehaviour::Missing) {
                continue;
            }
            kv::sim::SimFilter& filter = system.Filter(iface.path);
            // The ordinary answers go in first; the branches below then replace just the
            // capability answer.
            kv::sim::AnswerAsMakerFilter(filter, 2, 0);
            if (behaviour == behaviours.end()) {
                continue;
            }
            if (behaviour->kind == FilterBehaviour::Capture) {
                // 0x40 in the capability value is what makes a filter count as capture in these
                // cases.
                filter.AnswerDword(kv::sim::kSetPrivateFilterInfo, kv::sim::kIdFilterCaps, 0x40);
            } else {
                filter.Fail(kv::sim::kSetPrivateFilterInfo, kv::sim::kIdFilterCaps,
                            ERROR_NOT_FOUND);
            }
        }
    }
}

// Most callers run this while their CDeviceIO is still alive, so it also shows that the object
// holds no handle, key or device list between requests.
void ExpectNothingLeftOpen(const SimulatedDeviceSystem& system) {
    EXPECT_EQ(0, system.OpenDeviceLists());
    EXPECT_EQ(0, system.OpenHandles());
    EXPECT_EQ(0, system.OpenKeys());
    EXPECT_EQ(0, system.ForeignReleases());
    EXPECT_EQ(0, system.WriteAccessOpens()) << "the device-class tree is only ever read";
}

// Keeps the order of AsioDrvinfo, so a position in the result is the same index that MainDeviceIdx
// and Property use.
std::vector<std::string> ListedPaths(const CDeviceIO& filters) {
    std::vector<std::string> paths;
    for (const FilterInfo& info : filters.AsioDrvinfo) {
        paths.push_back(info.DevicePath);
    }
    return paths;
}

struct SearchCase {
    const char* label;
    std::vector<SimDevice> devices;
    std::vector<FilterBehaviour> filters;
    // Upper-cased, in the order the system listed them.
    std::vector<std::string> listed;
    // An index into listed, or -1 when no filter qualifies as main. The list need not be empty in
    // that case.
    int main;
    // Zero leaves the device lists working; another value becomes the error they fail with.
    DWORD listError = 0;
};

class FilterSearch : public testing::TestWithParam<SearchCase> {};

// Everything is set up before the CDeviceIO is constructed, because the search is over by the time
// the constructor returns.
TEST_P(FilterSearch, ListsTheMakersRenderFiltersAndChoosesTheMain) {
    const SearchCase& c = GetParam();
    SimulatedDeviceSystem system;
    for (const SimDevice& device : c.devices) {
        system.AddDevice(device);
    }
    InstallFilters(system, c.devices, c.filters);
    if (c.listError != 0) {
        system.FailDeviceLists(c.listError);
    }

    CDeviceIO filters(system);

    EXPECT_EQ(c.listed, ListedPaths(filters));
    EXPECT_EQ(c.main, filters.MainDeviceIdx);
    // The prepared filters report two channels, and without a main filter the count has to be 0.
    EXPECT_EQ(c.main >= 0 ? 2 : 0, filters.GetMainDeviceChannels());
    ExpectNothingLeftOpen(system);
    // Some cases have a name that never fits its buffer or grows with each read. The limit catches
    // a retry loop that would not end or would run far too long.
    EXPECT_LT(system.PropertyReads(), 60) << "name reads are bounded";
}

// Built at start-up from kAudioClass, which therefore has to stay defined above it. In the HD
// audio cases this is the path that normally becomes the main filter.
const std::string kRear = HdPath("rearlineoutwave");

// A maker's USB device is tried before an HD one, whatever their order. If it lists a filter the
// search stops, even with main at -1, as for "speaker". If it lists none, the HD pass takes the
// first maker device again. When that is the same USB device nothing is found; when the HD device
// stands first, it is listed with main 0. Among several rear line outs the last wins, so three
// paths ending in "rearlineoutwave2" give index 2. Paths need exactly three parts, so one without
// a reference string and one with "\extra" are both dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterSearch,
    testing::Values(
        SearchCase{"NoMakerDevice", {Device("Generic USB Audio", {UsbPath("waveout")})}, {}, {},
                   -1},
        SearchCase{"NoDeviceList", {Device("Korvan HD Audio", {kRear})}, {}, {}, -1,
                   ERROR_ACCESS_DENIED},
        SearchCase{"UsbWaveOutIsMain",
                   {Device("Korvan USB Audio 2.0", {UsbPath("wavein"), UsbPath("waveout")})},
                   {{UsbPath("wavein"), FilterBehaviour::Capture}},
                   {Upper(UsbPath("waveout"))},
                   0},
        SearchCase{"CaptureBitIgnoredOnlyOnCapitalWaveOut",
                   {Device("Korvan USB Audio", {UsbPath("waveoutb"), UsbPath("WAVEOUT")})},
                   {{UsbPath("waveoutb"), FilterBehaviour::Capture},
                    {UsbPath("WAVEOUT"), FilterBehaviour::Capture}},
                   {Upper(UsbPath("WAVEOUT"))},
                   0},
        SearchCase{"UsbWithoutWaveOutStopsTheSearch",
                   {Device("Korvan USB Audio", {UsbPath("speaker")}),
                    Device("Korvan HD Audio", {kRear})},
                   {},
                   {Upper(UsbPath("speaker"))},
                   -1},
        SearchCase{"FailedUsbDeviceIsChosenAgainByTheHdPass",
                   {Device("Korvan USB Audio", {UsbPath("wavein")}),
                    Device("Oradel HD Audio", {kRear})},
                   {{UsbPath("wavein"), FilterBehaviour::Capture}},
                   {},
                   -1},
        SearchCase{"HdDeviceBeforeAFailedUsbDevice",
                   {Device("Korvan High Definition Audio", {kRear}),
                    Device("Korvan USB Audio", {UsbPath("wavein")})},
                   {{UsbPath("wavein"), FilterBehaviour::Capture}},
                   {Upper(kRear)},
                   0},
        SearchCase{"LastRearLineOutWins",
                   {Device("ORADEL HD", {HdPath("speakerwave"), kRear, HdPath("rearlineoutwave2")})},
                   {},
                   {Upper(HdPath("speakerwave")), Upper(kRear), Upper(HdPath("rearlineoutwave2"))},
                   2},
        SearchCase{"IntelAudioBus",
                   {Device("Korvan HD Audio", {HdPath("rearlineoutwave", "intelaudio")})},
                   {},
                   {Upper(HdPath("rearlineoutwave", "intelaudio"))},
                   0},
        SearchCase{"RearLineOutOnAnotherBus",
                   {Device("Korvan HD Audio", {HdPath("rearlineoutwave", "swd")})},
                   {},
                   {Upper(HdPath("rearlineoutwave", "swd"))},
                   -1},
        SearchCase{"CaptureMissingAndSilentFiltersLeftOut",
                   {Device("Korvan HD Audio", {HdPath("micinwave"), HdPath("gone"),
                                               HdPath("speakerwave"), kRear})},
                   {{HdPath("micinwave"), FilterBehaviour::Capture},
                    {HdPath("gone"), FilterBehaviour::Missing},
                    {HdPath("speakerwave"), FilterBehaviour::NoCapsAnswer}},
                   {Upper(kRear)},
                   0},
        SearchCase{"OnlyThreePartPaths",
                   {Device("Korvan HD Audio",
                           {"\\\\?\\hdaudio#func_01&ven_10ec#4&2bc5f2a&0&0001#" + kAudioClass,
                            HdPath("rearlineoutwave\\extra"), kRear})},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"NameFromDeviceDescription",
                   {WithProperty(WithoutProperty(Device("", {kRear}), SPDRP_FRIENDLYNAME),
                                 SPDRP_DEVICEDESC, kv::sim::TextProperty("Korvan HD Audio"))},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"NameFromClass",
                   {WithProperty(WithoutProperty(Device("", {kRear}), SPDRP_FRIENDLYNAME),
                                 SPDRP_CLASS, kv::sim::TextProperty("KorvanMedia"))},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"EmptyFriendlyNameEndsTheNameSearch",
                   {WithProperty(Device("", {kRear}), SPDRP_DEVICEDESC,
                                 kv::sim::TextProperty("Korvan HD Audio"))},
                   {},
                   {},
                   -1},
        SearchCase{"UnknownDeviceSkipped",
                   {WithoutProperty(Device("", {HdPath("speakerwave")}), SPDRP_FRIENDLYNAME),
                    Device("Korvan HD Audio", {kRear})},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"NameErrorMovesToTheNextDevice",
                   {WithProperty(WithProperty(Device("", {HdPath("speakerwave")}),
                                              SPDRP_FRIENDLYNAME,
                                              kv::sim::FailingProperty(ERROR_ACCESS_DENIED)),
                                 SPDRP_DEVICEDESC, kv::sim::TextProperty("Korvan HD Audio")),
                    Device("Korvan HD Audio", {kRear})},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"StubbornNameMovesToTheNextDevice",
                   {WithProperty(Device("", {HdPath("speakerwave")}), SPDRP_FRIENDLYNAME,
                                 Answer(PropertyAnswer::Stubborn)),
                    Device("Korvan HD Audio", {kRear})},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"EverGrowingNameMovesToTheNextDevice",
                   {WithProperty(Device("", {HdPath("speakerwave")}), SPDRP_FRIENDLYNAME,
                                 Answer(PropertyAnswer::GrowsForever)),
                    Device("Korvan HD Audio", {kRear})},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"UnterminatedName",
                   {WithProperty(Device("", {kRear}), SPDRP_FRIENDLYNAME,
                                 kv::sim::UnterminatedProperty("Korvan HD"))},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"OverlongName",
                   {Device(std::string(5000, 'x') + " Korvan", {kRear})},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"OtherSetupClassSkipped",
                   {[] {
                       // The lambda is called on the spot, because Device has no parameter for
                       // this field. The name and path would qualify, so only the setup class can
                       // be the reason for the empty list.
                       SimDevice device = Device("Korvan HD Audio", {kRear});
                       device.setupClass = kv::sim::kDevClassSystem;
                       return device;
                   }()},
                   {},
                   {},
                   -1},
        SearchCase{"InstanceIdFailureEndsTheWalk",
                   {[] {
                       // This device is not even the maker's, but its failing instance ID ends the
                       // walk before the good device behind it is reached. A name error, by
                       // contrast, only moves on to the next device.
                       SimDevice device = Device("Generic Audio", {HdPath("speakerwave")});
                       device.instanceIdFails = true;
                       return device;
                   }(),
                    Device("Korvan HD Audio", {kRear})},
                   {},
                   {},
                   -1},
        SearchCase{"EmptyInstanceId", {Device("Korvan HD Audio", {kRear}, "")}, {}, {Upper(kRear)},
                   0},
        SearchCase{"OverlongInstanceId",
                   {Device("Korvan HD Audio", {kRear}, std::string(1000, 'I'))},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"UnterminatedInstanceId",
                   {[] {
                       // A missing terminator is no reason to drop the device; the filter is still
                       // listed and chosen.
                       SimDevice device = Device("Korvan HD Audio", {kRear});
                       device.instanceIdUnterminated = true;
                       return device;
                   }()},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"UnterminatedDevicePath",
                   {[] {
                       // The path has to come out whole and without stray characters even though
                       // the system did not terminate it.
                       SimDevice device = Device("Korvan HD Audio", {kRear});
                       device.interfaces[0].pathUnterminated = true;
                       return device;
                   }()},
                   {},
                   {Upper(kRear)},
                   0},
        SearchCase{"DetailFailureEndsTheInterfaceWalk",
                   {[] {
                       // The failure hits the first interface, and the second is not tried. By
                       // itself kRear would have been listed as main, so the empty result shows
                       // that the walk stopped.
                       SimDevice device = Device("Korvan HD Audio", {HdPath("speakerwave"), kRear});
                       device.interfaces[0].detailFails = true;
                       return device;
                   }()},
                   {},
                   {},
                   -1}),
    kv::test::ByLabel());

struct FriendlyNameCase {
    const char* label;
    // Whether the interface has the registry key that holds the name; without it, value cannot be
    // found either.
    bool key;
    std::optional<RegistryValue> value;
    // The name a listed filter keeps; none when the filter is left out.
    std::optional<std::string> kept;
};

class FriendlyNameValue : public testing::TestWithParam<FriendlyNameCase> {};

// The friendly name decides whether a filter is listed at all: a missing key, a missing value, a
// wrong type or too long a text removes the filter.
TEST_P(FriendlyNameValue, IsReadOnlyTerminatedAndBounded) {
    const FriendlyNameCase& c = GetParam();
    SimDevice device = Device("Korvan HD Audio", {kRear});
    device.interfaces[0].parametersKey = c.key;
    device.interfaces[0].friendlyName = c.value;
    SimulatedDeviceSystem system;
    system.AddDevice(device);
    InstallFilters(system, {device}, {});

    CDeviceIO filters(system);

    if (c.kept) {
        // Stops the test here on an empty list, so that element 0 is not read when it does not
        // exist.
        ASSERT_EQ(1u, filters.AsioDrvinfo.size());
        EXPECT_EQ(*c.kept, filters.AsioDrvinfo[0].FriendlyName);
    } else {
        EXPECT_TRUE(filters.AsioDrvinfo.empty());
    }
    ExpectNothingLeftOpen(system);
}

// Keeps the bytes of an ordinary string value and changes only the type, so a refusal can come
// from nothing but the type.
RegistryValue Typed(DWORD type, const std::string& text) {
    RegistryValue value = kv::sim::RegString(text);
    value.type = type;
    return value;
}

// The two sides of the length limit. 127 characters are kept with or without a stored terminator,
// and 128 are refused both ways, so the limit counts characters and not stored bytes.
const std::string k127(127, 'n');
const std::string k128(128, 'n');

// With an embedded terminator the name ends at the first zero byte: "Rear", 0, "xy", 0 is kept as
// "Rear".
INSTANTIATE_TEST_SUITE_P(
    Cases, FriendlyNameValue,
    testing::Values(
        FriendlyNameCase{"Plain", true, kv::sim::RegString("Rear Line Out"), "Rear Line Out"},
        FriendlyNameCase{"Empty", true, kv::sim::RegString(""), ""},
        FriendlyNameCase{"Longest", true, kv::sim::RegString(k127), k127},
        FriendlyNameCase{"OneTooLong", true, kv::sim::RegString(k128), std::nullopt},
        FriendlyNameCase{"LongestUnterminated", true, kv::sim::RegUnterminated(k127), k127},
        FriendlyNameCase{"TooLongUnterminated", true, kv::sim::RegUnterminated(k128), std::nullopt},
        FriendlyNameCase{"EmbeddedTerminator", true,
                         RegistryValue{REG_SZ, {'R', 'e', 'a', 'r', 0, 'x', 'y', 0}}, "Rear"},
        FriendlyNameCase{"ExpandString", true, Typed(REG_EXPAND_SZ, "Rear"), std::nullopt},
        FriendlyNameCase{"Binary", true, Typed(REG_BINARY, "Rear"), std::nullopt},
        FriendlyNameCase{"MissingValue", true, std::nullopt, std::nullopt},
        FriendlyNameCase{"MissingKey", false, std::nullopt, std::nullopt}),
    kv::test::ByLabel());

// The record as one filter answers it, read through the transport.
struct CapsCase {
    const char* label;
    std::optional<Bytes> answer; // none: the request fails
    // What Property returns: 1 when the request succeeded, 0 when it failed. A short answer still
    // counts as success.
    int sent;
    int dsd;
    int offload;
};

// Fills the whole record first and then sets single bytes by offset. Offsets are not checked, so
// they must lie below size.
Bytes Record(std::vector<std::pair<std::size_t, std::uint8_t>> bytes, std::uint8_t fill = 0,
             std::size_t size = kv::filter::kCapabilityRecordBytes) {
    Bytes record(size, fill);
    for (const auto& [offset, value] : bytes) {
        record[offset] = value;
    }
    return record;
}

class CapabilityBits : public testing::TestWithParam<CapsCase> {};

// The record is little-endian. Bit 27 of the word at 396 lies in byte 396 + 3 = 399 with mask
// 0x08, and bit 9 of the word at 184 lies in byte 184 + 1 = 185 with mask 0x02. The cases below
// set exactly these bytes.
TEST_P(CapabilityBits, OnlyBit27At396AndBit9At184Count) {
    const CapsCase& c = GetParam();
    SimulatedDeviceSystem system;
    const SimDevice device = Device("Korvan HD Audio", {kRear});
    system.AddDevice(device);
    InstallFilters(system, {device}, {});
    if (c.answer) {
        system.Filter(kRear).Answer(kv::sim::kSetPrivateDriver, kv::sim::kIdCapabilityRecord,
                                    *c.answer);
    } else {
        system.Filter(kRear).Fail(kv::sim::kSetPrivateDriver, kv::sim::kIdCapabilityRecord,
                                  ERROR_GEN_FAILURE);
    }
    CDeviceIO filters(system);

    // Starts at zero, so after a failed request both bits read as unsupported.
    std::uint8_t record[kv::filter::kCapabilityRecordBytes] = {};
    EXPECT_EQ(c.sent,
              filters.Property(0, kv::filter::KSPROPSETID_PrivateDriver, KSPROPERTY_TYPE_GET,
                               kv::filter::kPropertyCapabilityRecord, record, sizeof(record)));
    EXPECT_EQ(c.dsd, kv::filter::CapsDsdSupport(record));
    EXPECT_EQ(c.offload, kv::filter::CapsOffloadSupport(record));
    ExpectNothingLeftOpen(system);
}

// 0xFD and 0xF7 are all ones except the bit that matters, so every other bit of both words is
// shown to be ignored. Bytes 181, 189, 395 and 403 are the same positions one word lower or
// higher. The 200-byte answer of all ones reaches byte 185 but not 399, which gives offload 1 and
// DSD 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityBits,
    testing::Values(CapsCase{"AllZeros", Record({}), 1, 0, 0},
                    CapsCase{"AllOnes", Record({}, 0xFF), 1, 1, 1},
                    CapsCase{"DsdOnly", Record({{399, 0x08}}), 1, 1, 0},
                    CapsCase{"OffloadOnly", Record({{185, 0x02}}), 1, 0, 1},
                    CapsCase{"WordsWithoutTheirBits",
                             Record({{184, 0xFF},
                                     {185, 0xFD},
                                     {186, 0xFF},
                                     {187, 0xFF},
                                     {396, 0xFF},
                                     {397, 0xFF},
                                     {398, 0xFF},
                                     {399, 0xF7}}),
                             1, 0, 0},
                    CapsCase{"BitsInTheNeighbouringWords",
                             Record({{181, 0x02}, {189, 0x02}, {395, 0x08}, {403, 0x08}}), 1, 0, 0},
                    CapsCase{"BigEndianPlacement", Record({{186, 0x02}, {396, 0x08}}), 1, 0, 0},
                    CapsCase{"ShortAnswerLeavesTheRestZero", Record({}, 0xFF, 200), 1, 0, 1},
                    CapsCase{"FailedRequest", std::nullopt, 0, 0, 0}),
    kv::test::ByLabel());

// One maker device with three render filters, the last of them the main
// one, and the debug log going to a capture.
class FilterRequests : public testing::Test {
protected:
    void SetUp() override {
        // The order of the paths matters: "speakerwave" becomes index 0 and kRear index 2, so the
        // first filter and the main filter are different ones.
        m_device =
            Device("Korvan HD Audio", {HdPath("speakerwave"), HdPath("headphonewave"), kRear});
        m_system.AddDevice(m_device);
        InstallFilters(m_system, {m_device}, {});
        CDebugLog::Init(1, 0);
    }
    void TearDown() override {
        // Turns the log off again so that the tests that follow do not write to it.
        CDebugLog::Init(0, 0);
        // By now the CDeviceIO objects of the test body are gone, so this also covers what their
        // destructors do.
        ExpectNothingLeftOpen(m_system);
    }

    // Searches everything captured so far, including what the search in the constructor logged, so
    // the text has to be specific to the request under test.
    bool Logged(const std::string& text) const {
        const auto lines = m_log.Lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

    SimDevice m_device;
    SimulatedDeviceSystem m_system;
    kv::test::DebugOutputCapture m_log;
};

TEST_F(FilterRequests, GoToTheFirstFilterWhicheverIsMain) {
    CDeviceIO filters(m_system);
    ASSERT_EQ(2, filters.MainDeviceIdx);
    // Counted after the search, so that any growth later on would come from the Property call
    // alone.
    const auto listingRequests = m_system.Filter(kRear).Requests().size();

    DWORD active = 1;
    EXPECT_EQ(1, filters.Property(0, kv::filter::KSPROPSETID_PrivateAsio, KSPROPERTY_TYPE_SET,
                                  kv::filter::kPropertyAsioActive, &active, sizeof(active)));

    const kv::sim::SimFilter& first = m_system.Filter(HdPath("speakerwave"));
    // Exactly one set with the value 1 arrived; a repeated request would make the vector longer.
    EXPECT_EQ(std::vector<std::uint32_t>{1},
              first.SetValues(kv::sim::kSetPrivateAsio, kv::sim::kIdAsioActive));
    const kv::sim::SimRequest& sent = first.Requests().back();
    EXPECT_EQ(kv::sim::kFlagSet, sent.flags);
    EXPECT_EQ(4u, sent.outSize);
    // The main filter got nothing more, so the index passed to Property decides the target and
    // MainDeviceIdx does not.
    EXPECT_EQ(listingRequests, m_system.Filter(kRear).Requests().size());
    EXPECT_TRUE(
        Logged("AsioDrvinfo[DeviceIndex].DevicePath.c_str()=" + Upper(HdPath("speakerwave"))));

    // The listing itself asked each filter for both 4-byte values with gets.
    for (const kv::sim::SimRequest& request : m_system.Filter(kRear).Requests()) {
        EXPECT_TRUE(IsEqualGUID(kv::sim::kSetPrivateFilterInfo, request.set));
        EXPECT_EQ(kv::sim::kFlagGet, request.flags);
        EXPECT_EQ(4u, request.outSize);
    }
    // One request for each of the two values, with no retries.
    EXPECT_EQ(2u, listingRequests);
}

// Index 0 is valid in the USB list, yet the request is refused because that list has no main
// filter. An index outside the list is refused even when a main filter exists.
TEST_F(FilterRequests, NothingIsSentWithoutAMainFilterOrOutOfRange) {
    SimulatedDeviceSystem usb;
    const SimDevice device = Device("Korvan USB Audio", {UsbPath("speaker")});
    usb.AddDevice(device);
    InstallFilters(usb, {device}, {});
    CDeviceIO withoutMain(usb);
    ASSERT_EQ(1u, withoutMain.AsioDrvinfo.size());
    ASSERT_EQ(-1, withoutMain.MainDeviceIdx);
    // Comparing the number of opens shows that the refusal comes before a filter is opened, not
    // merely before a request is sent.
    const auto opens = usb.Opens().size();

    DWORD active = 1;
    EXPECT_EQ(0, withoutMain.Property(0, kv::filter::KSPROPSETID_PrivateAsio, KSPROPERTY_TYPE_SET,
                                      kv::filter::kPropertyAsioActive, &active, sizeof(active)));
    EXPECT_EQ(opens, usb.Opens().size());
    // The last number is the result of the comparison and not the size: 0 here, as index 0 is
    // within a list of one.
    EXPECT_TRUE(Logged("MainDeviceIdx=-1, DeviceIndex >= AsioDrvinfo.size()=0"));

    CDeviceIO filters(m_system);
    const auto before = m_system.Opens().size();
    // The list has three filters, so 3 is the first index past its end, and -1 is the value that
    // MainDeviceIdx uses for none.
    for (const int index : {3, -1}) {
        EXPECT_EQ(0,
                  filters.Property(index, kv::filter::KSPROPSETID_PrivateAsio, KSPROPERTY_TYPE_SET,
                                   kv::filter::kPropertyAsioActive, &active, sizeof(active)));
    }
    EXPECT_EQ(before, m_system.Opens().size());
    EXPECT_TRUE(Logged("MainDeviceIdx=2, DeviceIndex >= AsioDrvinfo.size()=1"));
    // This system is local to the test, so TearDown does not look at it.
    ExpectNothingLeftOpen(usb);
}

TEST_F(FilterRequests, AFilterGoneSinceTheListingFailsTheRequest) {
    // The filter survives the one open made by the search and is gone for the next, which is why
    // it is still listed but cannot be used.
    m_system.Filter(HdPath("speakerwave")).VanishAfter(1);
    CDeviceIO filters(m_system);
    ASSERT_EQ(3u, filters.AsioDrvinfo.size());

    std::uint8_t record[kv::filter::kCapabilityRecordBytes] = {};
    EXPECT_EQ(0, filters.Property(0, kv::filter::KSPROPSETID_PrivateDriver, KSPROPERTY_TYPE_GET,
                                  kv::filter::kPropertyCapabilityRecord, record, sizeof(record)));
    // This is INVALID_HANDLE_VALUE in 32-bit hex, so the failure comes from the open and not from
    // the request.
    EXPECT_TRUE(Logged("hFilter=ffffffff"));
}

TEST_F(FilterRequests, AFailedRequestIsLoggedWithItsSetAndId) {
    m_system.Filter(HdPath("speakerwave"))
        .Fail(kv::sim::kSetPrivateDriver, kv::sim::kIdCapabilityRecord, ERROR_GEN_FAILURE);
    CDeviceIO filters(m_system);

    std::uint8_t record[kv::filter::kCapabilityRecordBytes] = {};
    EXPECT_EQ(0, filters.Property(0, kv::filter::KSPROPSETID_PrivateDriver, KSPROPERTY_TYPE_GET,
                                  kv::filter::kPropertyCapabilityRecord, record, sizeof(record)));
    // The numbers trace back to the call: flags=1 is KSPROPERTY_TYPE_GET and error=31 is
    // ERROR_GEN_FAILURE, so the system error has to reach the log unchanged.
    EXPECT_TRUE(Logged("set={6128A8C4-6C26-4373-B630-063759AA5141} id=25 flags=1 failed error=31"));
}

// Only the low two bytes arrive, 06 00. With the other two at zero the little-endian value is 6;
// leftover bytes there would give a huge channel count. The short answer is logged but does not
// remove the filter from the list.
TEST_F(FilterRequests, AShortFilterInformationAnswerKeepsTheRestZero) {
    // The short answer goes to kRear because GetMainDeviceChannels reports the main filter's
    // count.
    m_system.Filter(kRear).Answer(kv::sim::kSetPrivateFilterInfo, kv::sim::kIdFilterChannels,
                                  {0x06, 0x00});
    CDeviceIO filters(m_system);

    ASSERT_EQ(3u, filters.AsioDrvinfo.size());
    EXPECT_EQ(6, filters.GetMainDeviceChannels());
    EXPECT_TRUE(Logged("set={2CFAC7B9-F4DC-4EF4-BB06-233CD5DD2876} id=0 returned 2 of 4 bytes"));
}

} // namespace
