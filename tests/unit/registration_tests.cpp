#include <windows.h>
#include <objbase.h>

#include "com/registration.h"
#include "platform/reg_key.h"
#include "driver/driver_clsid.h"
#include "tests/support/registry_sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr char kDll[] = "C:\\Program Files\\Korvan\\KVHDASIO64.DLL";
// The form expected in the registry: registration stores the path in lower case, and the tests
// compare it exactly.
constexpr char kDllLower[] = "c:\\program files\\korvan\\kvhdasio64.dll";
constexpr char kMovedDll[] = "D:\\Audio\\KVHDASIO64.dll";
constexpr char kEntry[] = "SOFTWARE\\ASIO\\Korvan ASIO";

// The braced text of a GUID takes 38 characters and a terminator, so 64 is ample. Passing -1 as
// the length converts the terminator too, which lets the narrow buffer be returned as a string.
std::string ClsidText() {
    wchar_t wide[64] = {};
    StringFromGUID2(CLSID_KorvanASIO, wide, 64);
    char narrow[64] = {};
    WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof(narrow), nullptr, nullptr);
    return narrow;
}

// A sandboxed machine registry with the two roots a real one always has.
class Registration : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kv::test::CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE"));
        ASSERT_TRUE(kv::test::CreateKey(HKEY_CLASSES_ROOT, "CLSID"));
        m_clsidPath = "CLSID\\" + ClsidText();
        m_serverPath = m_clsidPath + "\\InprocServer32";
    }

    long Register(const char* path = kDll) {
        return RegisterDriver(CLSID_KorvanASIO, path, kDriverName, kDriverName, "Apartment");
    }

    // The marker set beforehand stays in place if the helper writes nothing, so a failed
    // comparison shows an absent value apart from an empty one.
    std::string Read(HKEY root, const std::string& path, const char* value) {
        std::string out = "<missing>";
        kv::test::ReadString(root, path.c_str(), value, out);
        return out;
    }

    // Takes the path already in lower case, since the comparison is case-sensitive. A null value
    // name reads a key's default value.
    void ExpectRegisteredAt(const char* lowerPath) {
        EXPECT_EQ(kDriverName, Read(HKEY_CLASSES_ROOT, m_clsidPath, nullptr));
        EXPECT_EQ(lowerPath, Read(HKEY_CLASSES_ROOT, m_serverPath, nullptr));
        EXPECT_EQ("Apartment", Read(HKEY_CLASSES_ROOT, m_serverPath, "ThreadingModel"));
        EXPECT_EQ(ClsidText(), Read(HKEY_LOCAL_MACHINE, kEntry, "CLSID"));
        EXPECT_EQ(kDriverName, Read(HKEY_LOCAL_MACHINE, kEntry, "Description"));
    }

    // Built with the fixture, before SetUp runs, so the two root keys already land in the sandbox.
    kv::test::RegistrySandbox m_sandbox{kv::test::RegistrySandbox::LocalMachine |
                                        kv::test::RegistrySandbox::ClassesRoot};
    std::string m_clsidPath;
    std::string m_serverPath;
};

TEST_F(Registration, FreshMachineGetsBothKeys) {
    // Only SOFTWARE exists at this point, so registration has to create the ASIO level itself.
    ASSERT_FALSE(kv::test::KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO"));
    EXPECT_EQ(kRegistrationDone, Register());
    ExpectRegisteredAt(kDllLower);
}

TEST_F(Registration, TwiceIsTheSameAsOnce) {
    ASSERT_EQ(kRegistrationDone, Register());
    // Keys of our own under the class survive a re-registration at the same
    // place; the driver entry is rebuilt from scratch.
    ASSERT_TRUE(kv::test::CreateKey(HKEY_CLASSES_ROOT, (m_clsidPath + "\\Extra").c_str()));
    ASSERT_TRUE(kv::test::CreateKey(HKEY_LOCAL_MACHINE, (std::string(kEntry) + "\\Old").c_str()));
    EXPECT_EQ(kRegistrationDone, Register());
    ExpectRegisteredAt(kDllLower);
    EXPECT_TRUE(kv::test::KeyExists(HKEY_CLASSES_ROOT, (m_clsidPath + "\\Extra").c_str()));
    EXPECT_FALSE(kv::test::KeyExists(HKEY_LOCAL_MACHINE, (std::string(kEntry) + "\\Old").c_str()));
}

TEST_F(Registration, NewLocationReplacesTheWholeClassTree) {
    ASSERT_EQ(kRegistrationDone, Register());
    // Two levels deep, so removing the class key takes a recursive delete.
    const std::string deep = m_clsidPath + "\\Extra\\Deeper";
    ASSERT_TRUE(kv::test::CreateKey(HKEY_CLASSES_ROOT, deep.c_str()));
    EXPECT_EQ(kRegistrationDone, Register(kMovedDll));
    ExpectRegisteredAt("d:\\audio\\kvhdasio64.dll");
    EXPECT_FALSE(kv::test::KeyExists(HKEY_CLASSES_ROOT, (m_clsidPath + "\\Extra").c_str()));
}

TEST_F(Registration, UnterminatedStoredPathIsReadAtItsSize) {
    // Another tool wrote the same path without its terminating zero; read
    // past its size it would not compare equal and the class tree would go.
    ASSERT_TRUE(kv::test::WriteRaw(HKEY_CLASSES_ROOT, m_serverPath.c_str(), nullptr, REG_SZ,
                                   kDllLower, static_cast<DWORD>(std::strlen(kDllLower))));
    // The marker goes only if the stored path is taken for a different one, so its survival proves
    // the comparison matched.
    ASSERT_TRUE(kv::test::CreateKey(HKEY_CLASSES_ROOT, (m_clsidPath + "\\Extra").c_str()));
    EXPECT_EQ(kRegistrationDone, Register());
    EXPECT_TRUE(kv::test::KeyExists(HKEY_CLASSES_ROOT, (m_clsidPath + "\\Extra").c_str()));
}

// The value planted here is a number, not text, and it must give way to the path string.
TEST_F(Registration, StoredPathOfAnotherTypeIsReplaced) {
    const DWORD number = 7;
    ASSERT_TRUE(kv::test::WriteRaw(HKEY_CLASSES_ROOT, m_serverPath.c_str(), nullptr, REG_DWORD,
                                   &number, sizeof(number)));
    EXPECT_EQ(kRegistrationDone, Register());
    ExpectRegisteredAt(kDllLower);
}

// Stands for any write the machine refuses (a host without the right to
// write HKLM): Wine does not enforce registry rights, so the refusal here is
// a parent key that registration must not create.
TEST_F(Registration, MissingSoftwareKeyIsReportedNotCreated) {
    // RegDeleteKeyA refuses a key that has subkeys; this works because SetUp left SOFTWARE empty.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE"));
    EXPECT_EQ(kRegistrationIncomplete, Register());
    EXPECT_FALSE(kv::test::KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE"));
    // The class half was still written.
    EXPECT_EQ(kDllLower, Read(HKEY_CLASSES_ROOT, m_serverPath, nullptr));
}

TEST_F(Registration, UnregisterRemovesOnlyOurKeys) {
    // A neighbour under the shared ASIO parent: unregistering may delete the driver's own entry
    // but not the level above it.
    ASSERT_TRUE(kv::test::CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Other Driver"));
    ASSERT_EQ(kRegistrationDone, Register());
    ASSERT_TRUE(kv::test::CreateKey(HKEY_CLASSES_ROOT, (m_clsidPath + "\\Extra\\Deeper").c_str()));
    EXPECT_EQ(kRegistrationDone, UnregisterDriver(CLSID_KorvanASIO, kDll, kDriverName));
    EXPECT_FALSE(kv::test::KeyExists(HKEY_CLASSES_ROOT, m_clsidPath.c_str()));
    EXPECT_FALSE(kv::test::KeyExists(HKEY_LOCAL_MACHINE, kEntry));
    EXPECT_TRUE(kv::test::KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Other Driver"));
    EXPECT_TRUE(kv::test::KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
}

TEST_F(Registration, UnregisteringWhatIsNotThereSucceeds) {
    EXPECT_EQ(kRegistrationDone, UnregisterDriver(CLSID_KorvanASIO, kDll, kDriverName));
    // The second round takes away the parent key as well, and that must still count as done.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID"));
    EXPECT_EQ(kRegistrationDone, UnregisterDriver(CLSID_KorvanASIO, kDll, kDriverName));
}

TEST_F(Registration, KeyHelpersNeverCreateMissingParents) {
    EXPECT_EQ(-1, CreateRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", "Child"));
    EXPECT_FALSE(kv::test::KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere"));
    EXPECT_EQ(0, CreateRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "Child"));
    // Creating a key that already exists succeeds, whereas deleting one that is already gone
    // returns -1, unlike UnregisterDriver, which reports absent keys as done.
    EXPECT_EQ(0, CreateRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "Child"));
    EXPECT_EQ(0, DeleteRegistryTree(HKEY_LOCAL_MACHINE, "SOFTWARE", "Child"));
    EXPECT_EQ(-1, DeleteRegistryTree(HKEY_LOCAL_MACHINE, "SOFTWARE", "Child"));
    EXPECT_EQ(-1, DeleteRegistryTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", "Child"));
}

} // namespace
