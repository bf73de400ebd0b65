#include <windows.h>

#include "com/class_factory.h"
#include "com/unknown.h"
#include "platform/com_ptr.h"
#include "tests/support/case_label.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// {6B1C55A2-3E0F-4C57-9A43-0D6F2B7E1C01}
constexpr CLSID kProbeClsid = {
    0x6b1c55a2, 0x3e0f, 0x4c57, {0x9a, 0x43, 0x0d, 0x6f, 0x2b, 0x7e, 0x1c, 0x01}};
// {6B1C55A2-3E0F-4C57-9A43-0D6F2B7E1C02}
constexpr CLSID kOtherClsid = {
    0x6b1c55a2, 0x3e0f, 0x4c57, {0x9a, 0x43, 0x0d, 0x6f, 0x2b, 0x7e, 0x1c, 0x02}};
// The probe answers its class id as an interface id, as the driver does.
const IID& kProbeIid = kProbeClsid;

// How the table's creation function behaves in a case.
enum class Creation { Succeeds, OutOfMemory, ReportsFailure };
// A table entry holds a plain function pointer, so a test case can only reach Create through a
// global. It has to be set before CreateInstance is called.
Creation g_creation = Creation::Succeeds;
int g_destroyed = 0;
// Index 0 counts detach calls, index 1 attach calls.
int g_loadCalls[2] = {};

struct IProbe : IUnknown {
    virtual int STDMETHODCALLTYPE Answer() = 0;
};

// Has two sets of reference methods. The public ones go to the owner, which is the outer object
// when aggregated and the probe itself otherwise. The non-delegating ones act on the probe's own
// count and interfaces, and whoever aggregates it holds it through those.
class CProbe : public IProbe, public CUnknown {
public:
    explicit CProbe(IUnknown* outer) : CUnknown(L"probe", outer) {}
    // Counted before the extra pair of calls below, so a second run of the destructor would show
    // up as 2 where the tests expect 1.
    ~CProbe() override {
        ++g_destroyed;
        // A release while the destructor runs must not destroy twice.
        NonDelegatingAddRef();
        NonDelegatingRelease();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return GetOwner()->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }
    int STDMETHODCALLTYPE Answer() override { return 42; }

    // Answers only its own interface here and leaves the rest to the base class, which supplies
    // IUnknown and turns down unknown ids.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, kProbeIid)) {
            return GetInterface(static_cast<IProbe*>(this), ppv);
        }
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // The two failures differ on purpose. Without memory there is no object and the result is left
    // alone, so the factory has to supply E_OUTOFMEMORY itself. A reported failure still returns a
    // live object, which the factory must destroy before passing the code on.
    static INonDelegatingUnknown* Create(IUnknown* outer, HRESULT* result) {
        switch (g_creation) {
        case Creation::OutOfMemory:
            return nullptr;
        case Creation::ReportsFailure:
            *result = E_ACCESSDENIED;
            break;
        case Creation::Succeeds:
            break;
        }
        return new CProbe(outer);
    }
};

void CountLoads(BOOL attach, const CLSID*) {
    ++g_loadCalls[attach ? 1 : 0];
}

// The probe is the second row, so a lookup has to go past the first one. The first row has no load
// routine, so a null routine must be skipped.
const CClassEntry kTable[] = {
    {L"other", &kOtherClsid, &CProbe::Create, nullptr},
    {L"probe", &kProbeClsid, &CProbe::Create, &CountLoads},
};
// Has to match the number of rows in kTable.
constexpr int kTableSize = 2;

// An outer object that only counts, to stand for an aggregating caller.
class OuterStub : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Plain counting without deletion, since the object lives on the test's stack. It starts at 1
    // and must be back at 1 once the inner object is gone.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    ULONG m_refs = 1;
};

class ComServer : public testing::Test {
protected:
    // Objects or locks left by an earlier test would distort the counts, so they are caught here
    // before the test body starts.
    void SetUp() override {
        g_creation = Creation::Succeeds;
        g_destroyed = 0;
        ASSERT_EQ(0, CBaseObject::ObjectCount());
        ASSERT_EQ(S_OK, CanUnloadNow());
    }
    void TearDown() override { EXPECT_EQ(0, CBaseObject::ObjectCount()); }

    // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    static kv::ComPtr<IClassFactory> Factory() {
        kv::ComPtr<IClassFactory> factory;
        EXPECT_EQ(S_OK, GetClassObject(kTable, kTableSize, kProbeClsid, IID_IClassFactory,
                                       factory.ReceiveVoid()));
        return factory;
    }
};

struct ClassObjectCase {
    const char* label;
    const CLSID* clsid;
    const IID* iid;
    HRESULT expected;
};

class ClassObject : public ComServer, public testing::WithParamInterface<ClassObjectCase> {};

TEST_P(ClassObject, HandsOutFactoriesForTableClassesOnly) {
    const ClassObjectCase& c = GetParam();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.expected, GetClassObject(kTable, kTableSize, *c.clsid, *c.iid, &out));
    if (SUCCEEDED(c.expected)) {
        ASSERT_NE(nullptr, out);
        // The factory arrives with exactly one reference.
        EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());
    } else {
        EXPECT_EQ(nullptr, out);
    }
}

// IID_IDispatch stands in for a class id that is not in the table. The last row has both a wrong
// class and a wrong interface and expects E_NOINTERFACE, so the interface has to be checked before
// the class is looked up.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassObject,
    testing::Values(ClassObjectCase{"Factory", &kProbeClsid, &IID_IClassFactory, S_OK},
                    ClassObjectCase{"Unknown", &kProbeClsid, &IID_IUnknown, S_OK},
                    ClassObjectCase{"SecondEntry", &kOtherClsid, &IID_IClassFactory, S_OK},
                    ClassObjectCase{"UnknownClass", &IID_IDispatch, &IID_IClassFactory,
                                    CLASS_E_CLASSNOTAVAILABLE},
                    ClassObjectCase{"ClassAsInterface", &kProbeClsid, &kProbeIid, E_NOINTERFACE},
                    ClassObjectCase{"OtherInterfaceUnknownClass", &IID_IDispatch, &IID_IDispatch,
                                    E_NOINTERFACE}),
    kv::test::ByLabel());

// The final count shows that CreateInstance refuses a null output without leaving an object
// behind.
TEST_F(ComServer, NullOutPointersAreRefused) {
    EXPECT_EQ(E_POINTER,
              GetClassObject(kTable, kTableSize, kProbeClsid, IID_IClassFactory, nullptr));
    kv::ComPtr<IClassFactory> factory = Factory();
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, kProbeIid, nullptr));
    EXPECT_EQ(E_POINTER, factory->QueryInterface(IID_IUnknown, nullptr));
    EXPECT_EQ(0, CBaseObject::ObjectCount());
}

TEST_F(ComServer, FactoryAnswersOnlyItsOwnInterfaces) {
    kv::ComPtr<IClassFactory> factory = Factory();
    kv::ComPtr<IUnknown> unknown;
    EXPECT_EQ(S_OK, factory->QueryInterface(IID_IUnknown, unknown.ReceiveVoid()));
    // COM identity: asking for IUnknown must give the same pointer as the factory itself.
    EXPECT_EQ(static_cast<IUnknown*>(factory.Get()), unknown.Get());
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(kProbeIid, &out));
    EXPECT_EQ(nullptr, out);
}

struct CreateCase {
    const char* label;
    bool aggregated;
    const IID* iid;
    Creation creation;
    HRESULT expected;
};

class CreateInstance : public ComServer, public testing::WithParamInterface<CreateCase> {};

TEST_P(CreateInstance, ReturnsTheQueryResultAndLeavesNoStrayObject) {
    const CreateCase& c = GetParam();
    g_creation = c.creation;
    OuterStub outer;
    kv::ComPtr<IClassFactory> factory = Factory();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.expected, factory->CreateInstance(c.aggregated ? &outer : nullptr, *c.iid, &out));
    if (FAILED(c.expected)) {
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(0, CBaseObject::ObjectCount());
        return;
    }
    ASSERT_NE(nullptr, out);
    // The factory is still alive at this point, so a count of 1 also shows that factories are not
    // counted as objects.
    EXPECT_EQ(1, CBaseObject::ObjectCount());
    if (c.aggregated) {
        // The aggregating caller gets the inner IUnknown, which counts itself.
        auto* inner = static_cast<INonDelegatingUnknown*>(out);
        EXPECT_EQ(0u, inner->NonDelegatingRelease());
    } else {
        EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());
    }
    EXPECT_EQ(1, g_destroyed);
    EXPECT_EQ(1u, outer.m_refs);
}

// An aggregating caller may ask for IUnknown only, so the same class id that works alone fails
// with an outer object. UnansweredInterface creates an object first and then fails the query, so
// that object has to be destroyed again.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateInstance,
    testing::Values(
        CreateCase{"ByClassId", false, &kProbeIid, Creation::Succeeds, S_OK},
        CreateCase{"ByUnknown", false, &IID_IUnknown, Creation::Succeeds, S_OK},
        CreateCase{"UnansweredInterface", false, &IID_IDispatch, Creation::Succeeds, E_NOINTERFACE},
        CreateCase{"AggregatedUnknown", true, &IID_IUnknown, Creation::Succeeds, S_OK},
        CreateCase{"AggregatedByClassId", true, &kProbeIid, Creation::Succeeds, E_NOINTERFACE},
        CreateCase{"NoMemory", false, &kProbeIid, Creation::OutOfMemory, E_OUTOFMEMORY},
        CreateCase{"CreationFails", false, &kProbeIid, Creation::ReportsFailure, E_ACCESSDENIED}),
    kv::test::ByLabel());

// Even without an outer object, a request for IUnknown returns the non-delegating interface, hence
// the cast. The count runs from 1 to 2 with the query, back to 1 with the release, and to 0 at
// Reset, which destroys the probe. The module must not unload before that.
TEST_F(ComServer, InnerUnknownLeadsToTheInterfaceAndDiesOnce) {
    kv::ComPtr<IClassFactory> factory = Factory();
    void* out = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, &out));
    auto* inner = static_cast<INonDelegatingUnknown*>(out);
    kv::ComPtr<IProbe> probe;
    ASSERT_EQ(S_OK, inner->NonDelegatingQueryInterface(kProbeIid, probe.ReceiveVoid()));
    EXPECT_EQ(42, probe->Answer());
    EXPECT_EQ(1u, inner->NonDelegatingRelease());
    EXPECT_EQ(S_FALSE, CanUnloadNow());
    probe.Reset();
    EXPECT_EQ(1, g_destroyed);
    EXPECT_EQ(S_OK, CanUnloadNow());
}

struct LockCase {
    const char* label;
    std::vector<BOOL> calls;
    HRESULT expected;
};

class ServerLocks : public ComServer, public testing::WithParamInterface<LockCase> {};

// The factory is alive during the check, yet NoLocks expects S_OK: only locks and created objects
// keep the server loaded.
TEST_P(ServerLocks, KeepTheServerLoadedUntilBalanced) {
    kv::ComPtr<IClassFactory> factory = Factory();
    for (BOOL lock : GetParam().calls) {
        EXPECT_EQ(S_OK, factory->LockServer(lock));
    }
    EXPECT_EQ(GetParam().expected, CanUnloadNow());
    // Drains what the case left locked, since the lock count outlives the test and the next SetUp
    // expects an unloadable server.
    while (CClassFactory::LockCount() > 0) {
        factory->LockServer(FALSE);
    }
}

// Traced: TRUE, TRUE, FALSE takes the count through 1, 2, 1 and gives S_FALSE. An unlock at zero
// leaves it at zero, so FALSE, TRUE ends at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerLocks,
    testing::Values(LockCase{"NoLocks", {}, S_OK}, LockCase{"OneLock", {TRUE}, S_FALSE},
                    LockCase{"TwoLocksOneUnlock", {TRUE, TRUE, FALSE}, S_FALSE},
                    LockCase{"Balanced", {TRUE, TRUE, FALSE, FALSE}, S_OK},
                    LockCase{"UnlockOnly", {FALSE, FALSE}, S_OK},
                    // A stray unlock must not cancel a later caller's lock.
                    LockCase{"StrayUnlockThenLock", {FALSE, TRUE}, S_FALSE}),
    kv::test::ByLabel());

// Runs without the fixture, so it resets its own counters. One call per direction is expected,
// from the only row that has a routine.
TEST(ComLoadRoutines, RunOnAttachAndDetach) {
    g_loadCalls[0] = g_loadCalls[1] = 0;
    NotifyLoad(kTable, kTableSize, TRUE);
    NotifyLoad(kTable, kTableSize, FALSE);
    EXPECT_EQ(1, g_loadCalls[1]);
    EXPECT_EQ(1, g_loadCalls[0]);
}

} // namespace
