// Service groups, resource lists, port creation, time intervals and the helpers for the simulated
// audio engine and tests.
#include <algorithm>

#include "kernel/internal.h"
#include "portcls/pcinternal.h"
#include "standin/portcls.h"

namespace standin::pc {

// Declared here so PcNewPort can build the two port kinds it accepts and PcLiveCounts can read the
// count of open WaveRT streams.
NTSTATUS NewPortWaveRT(PPORT *out);
NTSTATUS NewPortMidi(PPORT *out);
int64_t LiveWaveRTStreams();

namespace {

// Count of service groups alive: raised in the constructor, lowered in the destructor, and
// reported by PcLiveCounts.
std::atomic<int64_t> g_liveGroups{0};

// Members are held without a reference: a member leaves (RemoveMember) before it goes away, and
// RemoveMember waits for a service pass in progress.
class CServiceGroup : public CUnknown, public IServiceGroup {
public:
    // A single DPC serves both immediate requests and the delayed timer, so both paths end in
    // OnDpc with this group as its context.
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer)
    {
        KeInitializeDpc(&dpc_, &CServiceGroup::OnDpc, this);
        KeInitializeTimer(&timer_);
        g_liveGroups++;
    }
    ~CServiceGroup() override
    {
        // The timer is cancelled first so it cannot queue the DPC again; a queued DPC is then
        // removed, and one already running is waited for only at PASSIVE_LEVEL, where waiting is
        // allowed.
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
        g_liveGroups--;
    }
    DECLARE_STD_UNKNOWN();

    // KeInsertQueueDpc leaves a DPC that is already queued as it is, so several requests made
    // before it runs give a single service pass.
    STDMETHODIMP_(void) RequestService() override { KeInsertQueueDpc(&dpc_, nullptr, nullptr); }
    // A sink that is already a member is not added again, so each pass services it once; a null
    // sink is refused.
    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK pServiceSink) override
    {
        if (!pServiceSink) return STATUS_INVALID_PARAMETER;
        std::lock_guard<std::mutex> g(lock_);
        if (std::find(members_.begin(), members_.end(), pServiceSink) == members_.end())
            members_.push_back(pServiceSink);
        return STATUS_SUCCESS;
    }
    // Taking lock_ makes a removal wait for a service pass that holds it, after which OnDpc no
    // longer reaches this sink; removing a sink that is not a member changes nothing.
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK pServiceSink) override
    {
        std::lock_guard<std::mutex> g(lock_);
        members_.erase(std::remove(members_.begin(), members_.end(), pServiceSink), members_.end());
    }
    STDMETHODIMP_(void) SupportDelayedService() override { delayed_ = true; }
    // The delay is in 100 ns units as KeSetTimer takes them: -10000 asks for service 1 ms from
    // now, while a positive value is an absolute system time.
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override
    {
        LARGE_INTEGER due;
        due.QuadPart = (LONGLONG)ullDelay;  // negative: relative, as with KeSetTimer
        // Setting the timer again before it fires replaces the earlier due time, so the last
        // request wins.
        KeSetTimer(&timer_, due, &dpc_);
    }
    STDMETHODIMP_(void) CancelDelayedService() override { KeCancelTimer(&timer_); }

private:
    // Each member's RequestService runs with lock_ held, so the member list cannot change during a
    // pass; lock_ is a plain std::mutex, so a sink must not call AddMember or RemoveMember on this
    // group from inside RequestService.
    static VOID OnDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *self = static_cast<CServiceGroup *>(context);
        std::lock_guard<std::mutex> g(self->lock_);
        for (auto *m : self->members_) m->RequestService();
    }

    KDPC dpc_;
    KTIMER timer_;
    bool delayed_ = false;
    std::mutex lock_;
    std::vector<PSERVICESINK> members_;
};

// IUnknown, IServiceSink and IServiceGroup all get the same IServiceGroup pointer with a reference
// added; any other interface gets a null pointer and STATUS_INVALID_PARAMETER.
NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IServiceSink) ||
        IsEqualGUID(InterfaceId, IID_IServiceGroup)) {
        *Interface = static_cast<IServiceGroup *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The resource list of a USB adapter: empty.
class CResourceList : public CUnknown, public IResourceList {
public:
    // The two list pointers are stored as given, with no reference or copy taken, so they must
    // stay valid as long as this object does.
    CResourceList(PUNKNOWN outer, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated)
        : CUnknown(outer), translated_(translated), untranslated_(untranslated)
    {
    }
    DECLARE_STD_UNKNOWN();
    // Every count is zero, every lookup finds no descriptor and every addition fails with
    // STATUS_NOT_SUPPORTED, so callers always see an empty list.
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE) override { return 0; }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) override
    {
        return nullptr;
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) override
    {
        return nullptr;
    }
    STDMETHODIMP_(NTSTATUS) AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList *, CM_RESOURCE_TYPE, ULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return translated_; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return untranslated_; }

private:
    PCM_RESOURCE_LIST translated_;
    PCM_RESOURCE_LIST untranslated_;
};

// Only IUnknown and IResourceList are answered, with a reference added; anything else clears the
// out pointer and fails.
NTSTATUS CResourceList::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *Interface)
{
    if (!Interface) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IResourceList)) {
        *Interface = static_cast<IResourceList *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Kernel events with handles, for the engine's notification registration.
void DeleteKsEvent(void *) {}
// Objects of this type carry the name "Event" and a delete routine that does nothing;
// KsCreateEventHandle allocates its events through this type.
_OBJECT_TYPE g_ksEventType{ObjectTypeInfo{"Event", DeleteKsEvent, nullptr}};

}  // namespace

}  // namespace standin::pc

using namespace standin::pc;

extern "C" {

// *OutPort is cleared first so every failure leaves it null; a pending injected failure is taken
// before the class is checked, so it applies to any ClassId, and after that only the WaveRT and
// MIDI classes are built.
NTSTATUS PcNewPort(PPORT *OutPort, REFCLSID ClassId)
{
    if (!OutPort) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    NTSTATUS injected;
    if (standin::pc::TakeInjectedFailure(standin::pc::Injection::NewPort, &injected)) return injected;
    if (IsEqualGUID(ClassId, CLSID_PortWaveRT)) return NewPortWaveRT(OutPort);
    if (IsEqualGUID(ClassId, CLSID_PortMidi)) return NewPortMidi(OutPort);
    return STATUS_INVALID_PARAMETER;
}

// This always fails with STATUS_INVALID_PARAMETER, whatever the ClassId, and a non-null out
// pointer is set to null.
NTSTATUS PcNewMiniport(PMINIPORT *OutMiniport, REFCLSID ClassId)
{
    UNREFERENCED_PARAMETER(ClassId);
    if (OutMiniport) *OutMiniport = nullptr;
    // The stand-in carries no built-in miniports.
    return STATUS_INVALID_PARAMETER;
}

// The returned pointer carries the AddRef taken here, which the caller must Release.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP *OutServiceGroup, PUNKNOWN OuterUnknown)
{
    if (!OutServiceGroup) return STATUS_INVALID_PARAMETER;
    auto *group = new (NonPagedPoolNx, kTagMisc) CServiceGroup(OuterUnknown);
    if (!group) {
        *OutServiceGroup = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *OutServiceGroup = static_cast<IServiceGroup *>(group);
    (*OutServiceGroup)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS PcNewResourceList(PRESOURCELIST *OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources)
{
    if (!OutResourceList) return STATUS_INVALID_PARAMETER;
    // The pool type is the caller's, while a service group always comes from NonPagedPoolNx.
    auto *list = new (PoolType, kTagMisc) CResourceList(OuterUnknown, TranslatedResources, UntranslatedResources);
    if (!list) {
        *OutResourceList = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *OutResourceList = static_cast<IResourceList *>(list);
    (*OutResourceList)->AddRef();
    return STATUS_SUCCESS;
}

// Interrupt time counts in 100 ns units; a Since later than now gives 0 rather than a wrapped
// value, e.g. Since 500 and now 300 give 0.
ULONGLONG PcGetTimeInterval(ULONGLONG Since)
{
    ULONGLONG now = KeQueryInterruptTime();
    return now >= Since ? now - Since : 0;
}

}  // extern "C"

namespace standin {

// The event starts non-signalled with the caller's type, and the caller receives both the handle
// from the kernel handle table and the object pointer.
NTSTATUS KsCreateEventHandle(EVENT_TYPE type, HANDLE *handle, PKEVENT *event)
{
    if (!handle || !event) return STATUS_INVALID_PARAMETER;
    auto *e = static_cast<PKEVENT>(ObCreateObject(&g_ksEventType, sizeof(KEVENT)));
    // On allocation failure neither *handle nor *event is written.
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeEvent(e, type, FALSE);
    *handle = KernelHandles().Insert(e, 0x1F0003 /* EVENT_ALL_ACCESS */);
    *event = e;  // the creation reference goes to the caller
    return STATUS_SUCCESS;
}

namespace {
// One failure counter and one status per Injection kind; a counter of zero or less means calls go
// ahead.
struct Injected {
    std::mutex lock;
    int left[(int)pc::Injection::Count] = {};
    NTSTATUS status[(int)pc::Injection::Count] = {};
};
// A function-local static is built on first use, so it exists whatever order static objects are
// initialised in.
Injected &Injections()
{
    static Injected i;
    return i;
}
// This replaces the pending count rather than adding to it: with one failure pending,
// Inject(NewPort, 2, s) leaves two.
void Inject(pc::Injection which, int n, NTSTATUS status)
{
    Injected &i = Injections();
    std::lock_guard<std::mutex> g(i.lock);
    i.left[(int)which] = n;
    i.status[(int)which] = status;
}
}  // namespace

// Each true result uses up one count; after PcFailNextNewPort(2, s) the next two PcNewPort calls
// return s and the third goes ahead.
bool pc::TakeInjectedFailure(pc::Injection which, NTSTATUS *status)
{
    Injected &i = Injections();
    std::lock_guard<std::mutex> g(i.lock);
    if (i.left[(int)which] <= 0) return false;
    i.left[(int)which]--;
    *status = i.status[(int)which];
    return true;
}

void PcFailNextNewPort(int n, NTSTATUS status) { Inject(pc::Injection::NewPort, n, status); }

// Each counter is read on its own, so while other threads create or close objects the counts need
// not agree with one another.
PortClassCounts PcLiveCounts()
{
    PortClassCounts c;
    c.ports = g_livePorts.load();
    c.fileObjects = g_liveFiles.load();
    c.streams = LiveWaveRTStreams();
    c.serviceGroups = g_liveGroups.load();
    return c;
}

}  // namespace standin
