/*
 * Checks the way of the port driver from a resource in the executable to an open device, against a
 * simulated system that counts file, service and device calls. LoadKvportDriver first needs the
 * image, then tries a driver that already runs, and only after that puts the checked image in
 * place, starts the service and opens the device. ControlDriverService is also called directly,
 * for refusals and removal. The loader keeps its device handle between calls, so CloseKvportHandle
 * has to run while the system that issued the handle still exists. Tests that need a different
 * setup build their own system.
 */
#include <windows.h>

#include "codec/kvport_loader.h"
#include "tests/sim/simulated_device_system.h"
#include "tests/support/case_label.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kv::sim::Bytes;
using kv::sim::SimService;
using kv::sim::SimStart;
using kv::sim::SimulatedDeviceSystem;

const std::string kDriverFile = "C:\\windows\\system32\\drivers\\kvport.sys";
// Has the same length as kForeign, so only a comparison of the contents tells the two apart.
const Bytes kImage = {'M', 'Z', 0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x4B, 0x56};
// What another installer put there.
const Bytes kForeign = {'M', 'Z', 0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
// An image that fails the signature check, under id 132.
const Bytes kUnsigned = {'M', 'Z', 0x00, 0x00, 0x55};

// A service as the loader finds it; fields not set here keep the defaults of SimService, and tests
// change them where they matter.
SimService Installed(const std::string& binary, bool running = false) {
    SimService service;
    service.binaryPath = binary;
    service.running = running;
    return service;
}

class PortLoader : public testing::Test {
protected:
    void SetUp() override {
        sim.SetExecutableResource(129, "KVPORT", kImage);
        sim.SetExecutableResource(132, "KVPORT", kUnsigned);
        sim.TrustImage(kImage);
    }
    void TearDown() override {
        // The device handle outlives a load, so it has to be closed before the leak counts are
        // read.
        CloseKvportHandle();
        EXPECT_EQ(sim.OpenHandles(), 0);
        EXPECT_EQ(sim.OpenServiceHandles(), 0);
        EXPECT_EQ(sim.ForeignReleases(), 0);
        EXPECT_EQ(sim.AllAccessRequests(), 0);
    }
    int Load() { return LoadKvportDriver(sim, 129, "KVPORT"); }

    SimulatedDeviceSystem sim;
};

// The image is looked up before anything else: even a running driver is not opened when the
// executable has no image under the id and type asked for.
TEST_F(PortLoader, AHostWithoutTheImageTouchesNothing) {
    sim.AddService("kvport", Installed(kDriverFile, true));
    EXPECT_EQ(LoadKvportDriver(sim, 130, "KVPORT64"), 0);
    EXPECT_EQ(sim.FileAt(kDriverFile), nullptr);
    EXPECT_EQ(sim.FileRewrites(), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);
    EXPECT_EQ(sim.PortDeviceOpens(), 0);
}

TEST_F(PortLoader, AnEmptyImageCountsAsNone) {
    sim.SetExecutableResource(131, "KVPORT", {});
    EXPECT_EQ(LoadKvportDriver(sim, 131, "KVPORT"), 0);
    EXPECT_EQ(sim.FileRewrites(), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);
}

TEST_F(PortLoader, ANonNtSystemNeedsNoPortDriver) {
    // A set high bit is how GetVersion marks a system that is not NT. The load then reports
    // success without opening a device, and nt is 0.
    sim.SetVersion(0x80000004);
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(kv::codec::KvportState().nt, 0);
    EXPECT_EQ(sim.FileRewrites(), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);
    EXPECT_EQ(sim.PortDeviceOpens(), 0);
}

TEST_F(PortLoader, AbsentDriverIsWrittenInstalledStartedAndOpened) {
    ASSERT_EQ(Load(), 1);
    ASSERT_NE(sim.FileAt(kDriverFile), nullptr);
    EXPECT_EQ(*sim.FileAt(kDriverFile), kImage);
    const SimService* service = sim.Service("kvport");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->binaryPath, kDriverFile);
    EXPECT_EQ(service->serviceType, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(service->startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(service->errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_TRUE(service->running);
    EXPECT_EQ(sim.StartedBinaries(), std::vector<std::string>{kDriverFile});
    EXPECT_EQ(sim.PortDeviceOpens(), 1);
    EXPECT_EQ(sim.TrustChecks(), 1);
    EXPECT_EQ(kv::codec::KvportState().nt, 1);
}

// The device is tried before the service manager, so a driver that already runs needs no
// installation step.
TEST_F(PortLoader, ARunningDriverIsOpenedWithoutTheServiceManager) {
    sim.PutFile(kDriverFile, kImage);
    sim.AddService("kvport", Installed(kDriverFile, true));
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(sim.ServiceCalls(), 0);
    EXPECT_EQ(sim.FileRewrites(), 0);
    EXPECT_EQ(sim.PortDeviceOpens(), 1);
}

// The second load reuses the stored handle, and loads are not counted: the single close in
// TearDown still has to bring the open handles to zero.
TEST_F(PortLoader, ASecondLoadInTheProcessSharesTheOpenDevice) {
    ASSERT_EQ(Load(), 1);
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(sim.PortDeviceOpens(), 1);
}

// binary is the path as the service stores it; loaded is the result expected from Load, 1 or 0.
struct InstalledCase {
    std::string label;
    std::string binary;
    int loaded;
};

// PortLoader already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class StoppedService : public PortLoader, public testing::WithParamInterface<InstalledCase> {};

// A stopped service is started only when it names the file just checked,
// in any of the spellings the service manager keeps for a driver.
TEST_P(StoppedService, StartsOnlyOnTheCheckedFile) {
    sim.AddService("kvport", Installed(GetParam().binary));
    EXPECT_EQ(Load(), GetParam().loaded);
    // A service that is refused is left alone: it is not deleted to make room for a new one.
    EXPECT_EQ(sim.ServicesCreated(), 0);
    EXPECT_EQ(sim.ServicesDeleted(), 0);
    ASSERT_NE(sim.Service("kvport"), nullptr);
    EXPECT_EQ(sim.Service("kvport")->running, GetParam().loaded == 1);
    if (GetParam().loaded) {
        // The start is recorded with the service's own spelling of the path, so the parameter is
        // expected here and not kDriverFile.
        EXPECT_EQ(sim.StartedBinaries(), std::vector<std::string>{GetParam().binary});
    } else {
        EXPECT_TRUE(sim.StartedBinaries().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    PortLoader, StoppedService,
    testing::Values(InstalledCase{"FullPath", kDriverFile, 1},
                    InstalledCase{"OtherCase", "c:\\WINDOWS\\System32\\Drivers\\KVPORT.SYS", 1},
                    InstalledCase{"NtPrefix", "\\??\\" + kDriverFile, 1},
                    InstalledCase{"SystemRoot", "\\SystemRoot\\system32\\drivers\\kvport.sys", 1},
                    InstalledCase{"Relative", "System32\\drivers\\kvport.sys", 1},
                    InstalledCase{"ForeignBinary", "C:\\tools\\other.sys", 0},
                    InstalledCase{"SameNameElsewhere", "C:\\temp\\kvport.sys", 0},
                    InstalledCase{"LongerName", kDriverFile + ".bak", 0},
                    InstalledCase{"Empty", "", 0}),
    kv::test::ByLabel());

TEST_F(PortLoader, AnExistingServiceOfAnotherTypeIsRefused) {
    SimService service = Installed(kDriverFile);
    // The path matches, so the type alone has to cause the refusal.
    service.serviceType = SERVICE_WIN32_OWN_PROCESS;
    sim.AddService("kvport", service);
    EXPECT_EQ(Load(), 0);
    EXPECT_TRUE(sim.StartedBinaries().empty());
}

TEST_F(PortLoader, ASameSizeFileWithOtherContentIsRewritten) {
    Bytes other = kImage;
    // Flipping the last byte keeps the size, so a check of the size alone would take this file for
    // the image.
    other.back() ^= 0xFF;
    sim.PutFile(kDriverFile, other);
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(*sim.FileAt(kDriverFile), kImage);
    EXPECT_EQ(sim.FileRewrites(), 1);
    // The new content is written under another name and then moved over the driver file; the
    // single path left shows that no scratch file remains.
    EXPECT_EQ(sim.FileMoves(), 1);
    EXPECT_EQ(sim.FilePaths().size(), 1u);
}

TEST_F(PortLoader, AnIdenticalFileIsKept) {
    sim.PutFile(kDriverFile, kImage);
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(sim.FileRewrites(), 0);
    EXPECT_EQ(sim.FileMoves(), 0);
    // Equal content does not replace the signature check: the file found in place is checked as
    // well.
    EXPECT_EQ(sim.TrustChecks(), 1);
}

// The file is only needed to start the driver; one that runs is opened
// whatever state its file is in and whatever rights this process has.
struct RunningCase {
    std::string label;
    // Puts the system into the state under test, after the running service has been added.
    std::function<void(SimulatedDeviceSystem&)> arrange;
};

class RunningDriver : public PortLoader, public testing::WithParamInterface<RunningCase> {};

TEST_P(RunningDriver, OpensWithoutWritingTheFile) {
    sim.AddService("kvport", Installed(kDriverFile, true));
    GetParam().arrange(sim);
    const Bytes* before = sim.FileAt(kDriverFile);
    // A copy is needed because before points into the simulated system: a change to the file would
    // show on both sides of the later comparison.
    const Bytes original = before ? *before : Bytes{};
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(sim.PortDeviceOpens(), 1);
    EXPECT_EQ(sim.FileRewrites(), 0);
    EXPECT_EQ(sim.FileMoves(), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);
    EXPECT_EQ(sim.FileAt(kDriverFile) != nullptr, before != nullptr);
    if (before) {
        EXPECT_EQ(*sim.FileAt(kDriverFile), original);
    }
}

// The first two cases hold foreign content, which a load that had to start the driver would need
// to replace. In FileLocked the share mode of 0 keeps others from even reading it.
INSTANTIATE_TEST_SUITE_P(PortLoader, RunningDriver,
                         testing::Values(RunningCase{"NoAdministrator",
                                                     [](SimulatedDeviceSystem& s) {
                                                         s.PutFile(kDriverFile, kForeign);
                                                         s.DenyFileWrites(ERROR_ACCESS_DENIED);
                                                     }},
                                         RunningCase{"FileLocked",
                                                     [](SimulatedDeviceSystem& s) {
                                                         s.PutFile(kDriverFile, kForeign);
                                                         s.HoldFileElsewhere(kDriverFile,
                                                                             GENERIC_READ, 0);
                                                     }},
                                         RunningCase{"FileMissing", [](SimulatedDeviceSystem&) {}}),
                         kv::test::ByLabel());

// Whatever stops the image on its way into place leaves the drivers folder
// as it was found: the file another installer's service may run is not
// overwritten, and no scratch file stays behind.
struct RefusedCase {
    std::string label;
    // Resource to load: 129 holds the trusted image, 132 the one that fails the check.
    WORD resource;
    std::function<void(SimulatedDeviceSystem&)> arrange;
};

class RefusedImage : public PortLoader, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedImage, LeavesTheDriversFolderAsItWas) {
    // Each pass gets a new system, first without a driver file and then with a foreign one, so
    // that counts and files do not carry over.
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "driver file present" : "no driver file");
        SimulatedDeviceSystem machine;
        machine.SetExecutableResource(129, "KVPORT", kImage);
        machine.SetExecutableResource(132, "KVPORT", kUnsigned);
        machine.TrustImage(kImage);
        if (present) {
            machine.PutFile(kDriverFile, kForeign);
        }
        GetParam().arrange(machine);
        // Taken after arrange, so any later difference comes from the load. Comparing the whole
        // list also finds a leftover scratch file.
        const std::vector<std::string> before = machine.FilePaths();

        EXPECT_EQ(LoadKvportDriver(machine, GetParam().resource, "KVPORT"), 0);
        EXPECT_EQ(machine.FilePaths(), before);
        if (present) {
            ASSERT_NE(machine.FileAt(kDriverFile), nullptr);
            EXPECT_EQ(*machine.FileAt(kDriverFile), kForeign);
        }
        EXPECT_EQ(machine.ServiceCalls(), 0);
        // machine ends with this pass of the loop, so the loader must not keep a handle from it.
        CloseKvportHandle();
        EXPECT_EQ(machine.OpenHandles(), 0);
    }
}

// In ShortWrite and AlteredWrite the resource itself is the trusted image, so the refusal has to
// come from what reached the disk.
INSTANTIATE_TEST_SUITE_P(
    PortLoader, RefusedImage,
    testing::Values(
        RefusedCase{"Unsigned", 132, [](SimulatedDeviceSystem&) {}},
        RefusedCase{"ShortWrite", 129, [](SimulatedDeviceSystem& s) { s.ShortFileWrites(); }},
        RefusedCase{"AlteredWrite", 129, [](SimulatedDeviceSystem& s) { s.CorruptFileWrites(); }},
        RefusedCase{"NoAdministrator", 129,
                    [](SimulatedDeviceSystem& s) { s.DenyFileWrites(ERROR_ACCESS_DENIED); }},
        // Opened elsewhere without delete sharing: it cannot be replaced.
        RefusedCase{"DriverFileInUse", 129,
                    [](SimulatedDeviceSystem& s) {
                        // Read sharing lets the loader look at the file but not replace it.
                        // Without a file there is nothing to hold, so denied writes make this pass
                        // fail instead.
                        if (s.FileAt(kDriverFile)) {
                            s.HoldFileElsewhere(kDriverFile, GENERIC_READ, FILE_SHARE_READ);
                        } else {
                            s.DenyFileWrites(ERROR_ACCESS_DENIED);
                        }
                    }}),
    kv::test::ByLabel());

// The file equals resource 132, so nothing needs writing, and the refusal has to come from the
// signature check on the file in place.
TEST_F(PortLoader, AnIdenticalUnsignedFileIsNotStarted) {
    sim.PutFile(kDriverFile, kUnsigned);
    EXPECT_EQ(LoadKvportDriver(sim, 132, "KVPORT"), 0);
    EXPECT_EQ(*sim.FileAt(kDriverFile), kUnsigned);
    EXPECT_EQ(sim.FileRewrites(), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);
}

// From its check until the service has started, nobody can write, replace
// or delete the driver file, whether it was just placed or found in place.
TEST_F(PortLoader, TheCheckedFileCannotBeSwappedBeforeTheServiceStarts) {
    const std::string decoy = "C:\\windows\\system32\\drivers\\decoy.sys";
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "identical file in place" : "file placed");
        SimulatedDeviceSystem machine;
        machine.SetExecutableResource(129, "KVPORT", kImage);
        machine.TrustImage(kImage);
        // Gives the move below a source; if that move succeeded, the driver file would hold
        // kForeign.
        machine.PutFile(decoy, kForeign);
        if (present) {
            machine.PutFile(kDriverFile, kImage);
        }
        // One entry for each attempt, in order, with 0 for one that succeeded. The comparison with
        // three codes therefore also shows that there was just one start.
        std::vector<DWORD> errors;
        // Runs right before a start, when the file has already been checked, and tries to open it
        // for writing, to replace it by a move and to delete it.
        machine.BeforeEachStart([&] {
            const HANDLE file = machine.CreateFileA(kDriverFile.c_str(), GENERIC_WRITE, 0, nullptr,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            errors.push_back(file == INVALID_HANDLE_VALUE ? GetLastError() : 0);
            if (file != INVALID_HANDLE_VALUE) {
                // Closed at once, so that a granted open would not block the two attempts after it
                // and hide their results.
                machine.CloseHandle(file);
            }
            errors.push_back(
                machine.MoveFileExA(decoy.c_str(), kDriverFile.c_str(), MOVEFILE_REPLACE_EXISTING)
                    ? 0
                    : GetLastError());
            errors.push_back(machine.DeleteFileA(kDriverFile.c_str()) ? 0 : GetLastError());
        });

        EXPECT_EQ(LoadKvportDriver(machine, 129, "KVPORT"), 1);
        // These are the codes Windows gives while another handle is open without write or delete
        // sharing: a sharing violation for the open and the delete, access denied for the
        // replacing move.
        EXPECT_EQ(errors, (std::vector<DWORD>{ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED,
                                              ERROR_SHARING_VIOLATION}));
        EXPECT_EQ(*machine.FileAt(kDriverFile), kImage);
        EXPECT_EQ(machine.StartedBinaries(), std::vector<std::string>{kDriverFile});
        CloseKvportHandle();
        EXPECT_EQ(machine.OpenHandles(), 0);
    }
}

TEST_F(PortLoader, AnUnsignedImageIsNeverHandedToTheServiceManager) {
    // SetUp already makes the fixture's system trust kImage, so this test needs one that trusts
    // nothing.
    SimulatedDeviceSystem unsignedSim;
    unsignedSim.SetExecutableResource(129, "KVPORT", kImage);
    EXPECT_EQ(LoadKvportDriver(unsignedSim, 129, "KVPORT"), 0);
    EXPECT_EQ(unsignedSim.ServiceCalls(), 0);
    EXPECT_EQ(unsignedSim.TrustChecks(), 1);
    EXPECT_TRUE(unsignedSim.FilePaths().empty());
    CloseKvportHandle();
    EXPECT_EQ(unsignedSim.OpenHandles(), 0);
}

TEST_F(PortLoader, AServiceThisCallCreatedIsRemovedAfterTwoFailedStarts) {
    sim.StartNewServicesAs(SimStart::Fails);
    EXPECT_EQ(Load(), 0);
    // Each of the two rounds creates the service, fails to start it and deletes it again.
    // StartedBinaries lists attempts and not successes, hence its two entries.
    EXPECT_EQ(sim.ServicesCreated(), 2);
    EXPECT_EQ(sim.ServicesDeleted(), 2);
    EXPECT_EQ(sim.StartedBinaries().size(), 2u);
    EXPECT_EQ(sim.Service("kvport"), nullptr);
    EXPECT_EQ(sim.PortDeviceOpens(), 0);
}

TEST_F(PortLoader, AnotherInstallersServiceSurvivesAFailedStart) {
    SimService service = Installed(kDriverFile);
    service.onStart = SimStart::Fails;
    sim.AddService("kvport", service);
    EXPECT_EQ(Load(), 0);
    // Only a service created by the same load is deleted after a failed start; one that was found
    // in place stays, and is not marked for deletion either.
    EXPECT_EQ(sim.ServicesDeleted(), 0);
    ASSERT_NE(sim.Service("kvport"), nullptr);
    EXPECT_FALSE(sim.Service("kvport")->markedForDelete);
}

TEST_F(PortLoader, AServiceThatStartsAndDiesLeavesNoDevice) {
    sim.StartNewServicesAs(SimStart::StartsAndDies);
    EXPECT_EQ(Load(), 0);
    // Unlike a failed start, a start that succeeds is not tried a second time, even though no
    // device appears.
    EXPECT_EQ(sim.StartedBinaries().size(), 1u);
    EXPECT_EQ(sim.PortDeviceOpens(), 0);
}

TEST_F(PortLoader, WithoutAdministratorRightsNothingIsInstalled) {
    sim.DenyFileWrites(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);

    // The second half covers a write that ends early instead of being refused; both have to stop
    // the load before the service manager is reached.
    SimulatedDeviceSystem shortSim;
    shortSim.SetExecutableResource(129, "KVPORT", kImage);
    shortSim.TrustImage(kImage);
    shortSim.ShortFileWrites();
    EXPECT_EQ(LoadKvportDriver(shortSim, 129, "KVPORT"), 0);
    EXPECT_EQ(shortSim.ServiceCalls(), 0);
    EXPECT_EQ(shortSim.OpenHandles(), 0);
}

TEST_F(PortLoader, ADeviceHeldByAnotherProcessIsNotReinstalled) {
    sim.PutFile(kDriverFile, kImage);
    sim.AddService("kvport", Installed(kDriverFile, true));
    // The driver runs, but its device cannot be opened. That must not be taken for a missing
    // driver, which would send the load on to the service manager.
    sim.HoldPortDeviceElsewhere();
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);
}

TEST_F(PortLoader, AWow64ProcessUsesItsOwnDriversFolder) {
    // Windows redirects System32 to SysWOW64 for a 32-bit process on a 64-bit system, so the
    // driver file has to land there and not under kDriverFile.
    sim.SetWow64(TRUE);
    sim.SetExecutableResource(130, "KVPORT64", kImage);
    EXPECT_EQ(LoadKvportDriver(sim, 130, "KVPORT64"), 1);
    EXPECT_NE(sim.FileAt("C:\\windows\\SysWOW64\\drivers\\kvport.sys"), nullptr);
    EXPECT_EQ(sim.FileAt(kDriverFile), nullptr);
}

TEST_F(PortLoader, ClosingClosesOnlyARealHandle) {
    sim.AddService("kvport", Installed("C:\\tools\\other.sys"));
    EXPECT_EQ(Load(), 0); // the failed open leaves no handle behind
    // Nothing was opened, so neither call may release anything.
    CloseKvportHandle();
    CloseKvportHandle();
    EXPECT_EQ(sim.ForeignReleases(), 0);

    SimulatedDeviceSystem fresh;
    fresh.SetExecutableResource(129, "KVPORT", kImage);
    fresh.TrustImage(kImage);
    ASSERT_EQ(LoadKvportDriver(fresh, 129, "KVPORT"), 1);
    // Only the device handle is left; the one that protected the driver file during the start is
    // closed by the time the load returns.
    EXPECT_EQ(fresh.OpenHandles(), 1);
    CloseKvportHandle();
    // The first close has to forget the handle, or this one would release it a second time.
    CloseKvportHandle();
    EXPECT_EQ(fresh.OpenHandles(), 0);
    EXPECT_EQ(fresh.ForeignReleases(), 0);
}

TEST_F(PortLoader, ServiceControlRefusesWhatItCannotDo) {
    // A null name, a null path and the command 3 are turned away before the service manager is
    // called at all.
    EXPECT_EQ(ControlDriverService(sim, nullptr, kDriverFile.c_str(), 1), 0);
    EXPECT_EQ(ControlDriverService(sim, "kvport", nullptr, 1), 0);
    EXPECT_EQ(ControlDriverService(sim, "kvport", kDriverFile.c_str(), 3), 0);
    EXPECT_EQ(sim.ServiceCalls(), 0);
    sim.FailServiceManager(ERROR_ACCESS_DENIED);
    EXPECT_EQ(ControlDriverService(sim, "kvport", kDriverFile.c_str(), 1), 0);
    EXPECT_EQ(sim.Service("kvport"), nullptr);
}

// Stopping may fail on a service that does not run; whether the service is
// gone is what the result reports.
struct RemovalCase {
    std::string label;
    bool exists;
    bool running;
    bool alreadyDeleted;
    // Serves both as the expected return value and as the number of services the call deletes.
    int result;
};

class ServiceRemoval : public PortLoader, public testing::WithParamInterface<RemovalCase> {};

TEST_P(ServiceRemoval, ReportsWhetherTheServiceWasDeleted) {
    const RemovalCase& c = GetParam();
    if (c.exists) {
        SimService service = Installed(kDriverFile, c.running);
        service.markedForDelete = c.alreadyDeleted;
        // Held open by someone else, so that a marked service stays listed.
        service.openHandles = 1;
        sim.AddService("kvport", service);
    }
    // Command 2 removes the service. For one that exists, the checks below expect it stopped and
    // marked, whatever the return value is.
    EXPECT_EQ(ControlDriverService(sim, "kvport", kDriverFile.c_str(), 2), c.result);
    EXPECT_EQ(sim.ServicesDeleted(), c.result);
    if (c.exists) {
        ASSERT_NE(sim.Service("kvport"), nullptr);
        EXPECT_TRUE(sim.Service("kvport")->markedForDelete);
        EXPECT_FALSE(sim.Service("kvport")->running);
    }
}

// Stopped expects 1 although there is nothing to stop, so a failed stop must not end the removal.
// AlreadyMarked expects 0 because the mark was there before and this call deletes nothing.
INSTANTIATE_TEST_SUITE_P(PortLoader, ServiceRemoval,
                         testing::Values(RemovalCase{"Running", true, true, false, 1},
                                         RemovalCase{"Stopped", true, false, false, 1},
                                         RemovalCase{"AlreadyMarked", true, false, true, 0},
                                         RemovalCase{"Missing", false, false, false, 0}),
                         kv::test::ByLabel());

} // namespace
