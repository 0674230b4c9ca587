// Named objects: namespaces, creation and opening, security descriptors, mutex ownership and waits.
#include "win32_test.h"

using namespace standin;

namespace {

class Objects : public Win32Test {};

TEST_F(Objects, GlobalNamesAreMachineWideAndOtherNamesStayInTheirSession)
{
    Process *creator = Track(NewProcess(1));
    Process *service = Track(NewProcess(0, kUserAlice));
    HANDLE mutex, event, local, svc;
    RunIn(creator, [&] {
        mutex = CreateMutexW(nullptr, FALSE, TEXT("Global\\{27B6E594-6699-447D-B146-FAE8456BF079}"));
        event = CreateEventW(nullptr, TRUE, FALSE, TEXT("SessionEvent"));
        local = CreateEventW(nullptr, TRUE, FALSE, TEXT("Local\\LocalEvent"));
        ASSERT_TRUE(mutex && event && local);
    });
    RunIn(service, [&] { svc = CreateEventW(nullptr, TRUE, FALSE, TEXT("ServiceEvent")); });

    struct Case {
        ULONG session;
        const char16_t *name;
        bool mutex;
        DWORD error;  // 0: opens
    };
    const Case cases[] = {
        {2, u"Global\\{27B6E594-6699-447D-B146-FAE8456BF079}", true, 0},
        {1, u"Global\\{27B6E594-6699-447D-B146-FAE8456BF079}", true, 0},
        {2, u"SessionEvent", false, ERROR_FILE_NOT_FOUND},
        {1, u"SessionEvent", false, 0},
        {1, u"Local\\SessionEvent", false, 0},
        {2, u"Local\\LocalEvent", false, ERROR_FILE_NOT_FOUND},
        {1, u"LocalEvent", false, 0},
        {1, u"Global\\SessionEvent", false, ERROR_FILE_NOT_FOUND},
        {1, u"Global\\ServiceEvent", false, 0},  // session 0's own names are the global ones
        {2, u"sessionevent", false, ERROR_FILE_NOT_FOUND},
        {1, u"sessionevent", false, ERROR_FILE_NOT_FOUND},  // names are case-sensitive
    };
    for (const Case &c : cases) {
        Process *opener = Track(NewProcess(c.session, kUserAlice));
        RunIn(opener, [&] {
            HANDLE h = c.mutex ? OpenMutexW(SYNCHRONIZE, FALSE, c.name) : OpenEventW(SYNCHRONIZE, FALSE, c.name);
            DWORD err = GetLastError();
            if (c.error == 0) {
                EXPECT_NE(h, nullptr) << StandinNarrow(c.name) << " from session " << c.session;
                CloseHandle(h);
            } else {
                EXPECT_EQ(h, nullptr) << StandinNarrow(c.name) << " from session " << c.session;
                EXPECT_EQ(err, c.error);
            }
        });
    }
    RunIn(creator, [&] {
        CloseHandle(mutex);
        CloseHandle(event);
        CloseHandle(local);
    });
    RunIn(service, [&] { CloseHandle(svc); });
}

TEST_F(Objects, CreatingAnExistingObjectOpensItAndSaysSo)
{
    Process *a = Track(NewProcess(1));
    Process *b = Track(NewProcess(1));
    HANDLE first, second, wrongType;
    RunIn(a, [&] {
        SetLastError(1234);
        first = CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Shared"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    });
    RunIn(b, [&] {
        second = CreateEventW(nullptr, FALSE, TRUE, TEXT("Global\\Shared"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        EXPECT_EQ(WaitForSingleObject(second, 0), (DWORD)WAIT_TIMEOUT) << "the existing event keeps its state";
        wrongType = CreateMutexW(nullptr, FALSE, TEXT("Global\\Shared"));
        EXPECT_EQ(wrongType, nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    });
    RunIn(a, [&] { SetEvent(first); });
    RunIn(b, [&] {
        EXPECT_EQ(WaitForSingleObject(second, 0), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(second, 0), (DWORD)WAIT_OBJECT_0) << "manual reset, as created";
        CloseHandle(second);
    });
    RunIn(a, [&] {
        CloseHandle(first);
        // The name went with the last handle.
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Shared")), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

// A DACL that lets authenticated users only wait and set.
struct GuardedDacl {
    BYTE aclBuffer[256];
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    GuardedDacl()
    {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(sid);
        EXPECT_TRUE(CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, sid, &size));
        PACL acl = reinterpret_cast<PACL>(aclBuffer);
        EXPECT_TRUE(InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION));
        EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE | EVENT_MODIFY_STATE, sid));
        size = sizeof(sid);
        EXPECT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size));
        EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid));
        EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
        sa = {sizeof(sa), &sd, FALSE};
    }
};

TEST_F(Objects, ADaclRefusesFullAccessAndAdmitsTheAccessItGrants)
{
    Process *service = Track(NewProcess(0, kLocalSystem));
    HANDLE guarded;
    RunIn(service, [&] {
        GuardedDacl dacl;
        guarded = CreateEventW(&dacl.sa, TRUE, FALSE, TEXT("Global\\Guarded"));
        ASSERT_NE(guarded, nullptr);
    });
    struct Case {
        const char16_t *user;
        bool create;  // create-or-open asks for full access
        DWORD access;
        DWORD error;
    };
    const Case cases[] = {
        {kUserBob, false, EVENT_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {kUserBob, true, 0, ERROR_ACCESS_DENIED},
        {kUserBob, false, SYNCHRONIZE | EVENT_MODIFY_STATE, 0},
        {kUserBob, false, SYNCHRONIZE, 0},
        {kUserBob, false, GENERIC_READ, ERROR_ACCESS_DENIED},
        {kUserAlice, false, WRITE_DAC, ERROR_ACCESS_DENIED},
        {kLocalSystem, true, 0, 0},
    };
    for (const Case &c : cases) {
        Process *p = Track(NewProcess(1, c.user));
        RunIn(p, [&] {
            HANDLE h = c.create ? CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Guarded"))
                                : OpenEventW(c.access, FALSE, TEXT("Global\\Guarded"));
            DWORD err = GetLastError();
            if (c.error) {
                EXPECT_EQ(h, nullptr) << StandinNarrow(c.user) << " access 0x" << std::hex << c.access;
                EXPECT_EQ(err, c.error);
            } else {
                EXPECT_NE(h, nullptr) << StandinNarrow(c.user) << " access 0x" << std::hex << c.access;
                CloseHandle(h);
            }
        });
    }
    Process *bob = Track(NewProcess(1, kUserBob));
    RunIn(bob, [&] {
        HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\Guarded"));
        EXPECT_FALSE(SetEvent(waitOnly)) << "the handle holds only the access asked for";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        HANDLE limited = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, TEXT("Global\\Guarded"));
        EXPECT_TRUE(SetEvent(limited));
        EXPECT_EQ(WaitForSingleObject(waitOnly, 0), (DWORD)WAIT_OBJECT_0);
        CloseHandle(waitOnly);
        CloseHandle(limited);
    });
    RunIn(service, [&] { CloseHandle(guarded); });
}

TEST_F(Objects, AnAceForOneUserAdmitsThatUserOnly)
{
    Process *bob = Track(NewProcess(1, kUserBob));
    Process *alice = Track(NewProcess(1, kUserAlice));
    HANDLE owner;
    RunIn(bob, [&] {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID bobSid = nullptr;
        ASSERT_TRUE(AllocateAndInitializeSid(&nt, 5, 21, 1004336348, 1177238915, 682003330, 1002, 0, 0, 0, &bobSid));
        BYTE aclBuffer[128];
        PACL acl = reinterpret_cast<PACL>(aclBuffer);
        ASSERT_TRUE(InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION));
        ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, bobSid));
        BYTE tiny[12];
        PACL full = reinterpret_cast<PACL>(tiny);
        ASSERT_TRUE(InitializeAcl(full, sizeof(tiny), ACL_REVISION));
        EXPECT_FALSE(AddAccessAllowedAce(full, ACL_REVISION, GENERIC_ALL, bobSid)) << "no room for the entry";
        SECURITY_DESCRIPTOR sd;
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
        SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
        owner = CreateSemaphoreW(&sa, 0, 1, TEXT("Global\\BobsOnly"));
        FreeSid(bobSid);
        ASSERT_NE(owner, nullptr);
    });
    RunIn(alice, [&] {
        EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, TEXT("Global\\BobsOnly")), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    });
    RunIn(bob, [&] {
        HANDLE again = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, TEXT("Global\\BobsOnly"));
        EXPECT_NE(again, nullptr);
        CloseHandle(again);
        CloseHandle(owner);
    });
}

TEST_F(Objects, CreateMutexExOpensAnExistingMutexWithTheAccessAsked)
{
    Process *service = Track(NewProcess(0, kLocalSystem));
    Process *bob = Track(NewProcess(1, kUserBob));
    HANDLE owner;
    RunIn(service, [&] {
        GuardedDacl dacl;
        // SYNCHRONIZE | EVENT_MODIFY_STATE reads as SYNCHRONIZE | MUTANT_QUERY_STATE-sized bits for a mutex.
        owner = CreateMutexExW(&dacl.sa, TEXT("Global\\GuardedMutex"), 0, MUTEX_ALL_ACCESS);
        ASSERT_NE(owner, nullptr);
    });
    RunIn(bob, [&] {
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, TEXT("Global\\GuardedMutex")), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        HANDLE h = CreateMutexExW(nullptr, TEXT("Global\\GuardedMutex"), 0, SYNCHRONIZE);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD)WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(h));
        CloseHandle(h);
    });
    RunIn(service, [&] { CloseHandle(owner); });
}

struct Holder {
    HANDLE started;
    HANDLE go;
    bool exitInside;
};

DWORD WINAPI HoldMutexThenEnd(LPVOID p)
{
    auto *h = static_cast<Holder *>(p);
    HANDLE m = CreateMutexW(nullptr, TRUE, TEXT("Global\\Abandoned"));
    SetEvent(h->started);
    WaitForSingleObject(h->go, INFINITE);
    if (h->exitInside) ExitProcess(3);
    CloseHandle(m);
    return 0;
}

TEST_F(Objects, MutexOfAnEndedProcessIsAbandonedToTheNextWaiter)
{
    for (bool exitInside : {false, true}) {
        Process *owner = NewProcess(1);
        Process *other = Track(NewProcess(2));
        Holder holder{nullptr, nullptr, exitInside};
        RunIn(owner, [&] {
            holder.started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            holder.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            CloseHandle(CreateThread(nullptr, 0, HoldMutexThenEnd, &holder, 0, nullptr));
            WaitForSingleObject(holder.started, INFINITE);
        });
        HANDLE opened, process;
        RunIn(other, [&] {
            opened = OpenMutexW(SYNCHRONIZE, FALSE, TEXT("Global\\Abandoned"));
            ASSERT_NE(opened, nullptr);
            EXPECT_EQ(WaitForSingleObject(opened, 0), (DWORD)WAIT_TIMEOUT);
            process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, UserProcessId(owner));
        });
        if (exitInside)
            RunIn(owner, [&] { SetEvent(holder.go); });
        else
            EndUserProcess(owner, 9);
        RunIn(other, [&] {
            EXPECT_EQ(WaitForSingleObject(process, INFINITE), (DWORD)WAIT_OBJECT_0);
            EXPECT_EQ(WaitForSingleObject(opened, INFINITE), (DWORD)WAIT_ABANDONED);
            EXPECT_EQ(WaitForSingleObject(opened, 0), (DWORD)WAIT_OBJECT_0) << "recursive for its new owner";
            EXPECT_TRUE(ReleaseMutex(opened));
            EXPECT_TRUE(ReleaseMutex(opened));
            EXPECT_FALSE(ReleaseMutex(opened));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
            DWORD code = 0;
            EXPECT_TRUE(GetExitCodeProcess(process, &code));
            EXPECT_EQ(code, exitInside ? 3u : 9u);
            CloseHandle(opened);
            CloseHandle(process);
        });
        EXPECT_TRUE(UserProcessEnded(owner));
    }
}

TEST_F(Objects, WaitForMultipleObjectsReportsTheLowestIndexAndAbandonment)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HANDLE e0 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE e1 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE m2 = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE all[3] = {e0, e1, m2};
    // A thread takes the mutex and ends without releasing it.
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID m) -> DWORD { return WaitForSingleObject((HANDLE)m, INFINITE); }, m2, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), (DWORD)WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, (DWORD)WAIT_OBJECT_0);
    CloseHandle(t);

    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), (DWORD)WAIT_ABANDONED_0 + 2);
    EXPECT_TRUE(ReleaseMutex(m2));
    SetEvent(e1);
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), (DWORD)WAIT_OBJECT_0 + 1);
    SetEvent(e0);
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), (DWORD)WAIT_OBJECT_0);
    ResetEvent(e0);
    ResetEvent(e1);
    EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 10), (DWORD)WAIT_TIMEOUT);
    HANDLE dup[2] = {e0, e0};
    EXPECT_EQ(WaitForMultipleObjects(2, dup, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject((HANDLE)(ULONG_PTR)0x7ff0, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    for (HANDLE h : all) CloseHandle(h);
}

TEST_F(Objects, SemaphoreRefusesAReleasePastItsLimit)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(WaitForSingleObject(s, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    CloseHandle(s);
}

TEST_F(Objects, DuplicateHandleGivesAnotherProcessTheAccessAsked)
{
    Process *a = Track(NewProcess(1));
    Process *b = Track(NewProcess(1));
    HANDLE ev, inB = nullptr;
    RunIn(a, [&] {
        ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, UserProcessId(b));
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, target, &inB, SYNCHRONIZE, FALSE, 0));
        CloseHandle(target);
    });
    RunIn(b, [&] {
        EXPECT_EQ(WaitForSingleObject(inB, 0), (DWORD)WAIT_TIMEOUT);
        EXPECT_FALSE(SetEvent(inB)) << "only SYNCHRONIZE was given";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        HANDLE more = nullptr;
        EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), inB, GetCurrentProcess(), &more, EVENT_MODIFY_STATE, FALSE, 0))
            << "a duplicate never holds more than its source";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    });
    RunIn(a, [&] {
        SetEvent(ev);
        HANDLE moved = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &moved, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
        EXPECT_FALSE(CloseHandle(ev)) << "the source went with the duplication";
        EXPECT_TRUE(SetEvent(moved));
        CloseHandle(moved);
    });
    RunIn(b, [&] {
        EXPECT_EQ(WaitForSingleObject(inB, 0), (DWORD)WAIT_OBJECT_0);
        CloseHandle(inB);
    });
}

TEST_F(Objects, EndingAProcessClosesItsHandlesAndSignalsIt)
{
    Process *p = NewProcess(1);
    Process *watcher = Track(NewProcess(1));
    RunIn(p, [&] { CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\LeftOpen")); });
    HANDLE hp;
    RunIn(watcher, [&] {
        hp = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, UserProcessId(p));
        ASSERT_NE(hp, nullptr);
        EXPECT_EQ(WaitForSingleObject(hp, 0), (DWORD)WAIT_TIMEOUT);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(hp, &code));
        EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    });
    EndUserProcess(p, 5);
    RunIn(watcher, [&] {
        EXPECT_EQ(WaitForSingleObject(hp, 0), (DWORD)WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(hp, &code));
        EXPECT_EQ(code, 5u);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\LeftOpen")), nullptr);
        CloseHandle(hp);
    });
}

// Authenticated users may wait and set; with ownerRights, the owner gets only what that entry says.
struct OwnedDacl {
    BYTE aclBuffer[256];
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    explicit OwnedDacl(bool ownerRights)
    {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(sid);
        PACL acl = reinterpret_cast<PACL>(aclBuffer);
        EXPECT_TRUE(InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION));
        EXPECT_TRUE(CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, sid, &size));
        EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE | EVENT_MODIFY_STATE, sid));
        if (ownerRights) {
            size = sizeof(sid);
            EXPECT_TRUE(CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, sid, &size));
            EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, sid));
        }
        EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
        sa = {sizeof(sa), &sd, FALSE};
    }
};

TEST_F(Objects, TheOwnerMayRewriteTheDaclUnlessAnOwnerRightsEntrySaysOtherwise)
{
    Process *alice = Track(NewProcess(1, kUserAlice));
    HANDLE plain = nullptr, limited = nullptr;
    RunIn(alice, [&] {
        OwnedDacl a(false), b(true);
        plain = CreateEventW(&a.sa, TRUE, FALSE, TEXT("Global\\OwnedPlain"));
        limited = CreateEventW(&b.sa, TRUE, FALSE, TEXT("Global\\OwnedLimited"));
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(limited, nullptr);
    });
    struct Case {
        const char16_t *user;
        const char16_t *name;
        DWORD access;
        bool granted;
    };
    const Case cases[] = {
        {kUserAlice, TEXT("Global\\OwnedPlain"), WRITE_DAC | READ_CONTROL, true},  // the owner's implicit rights
        {kUserBob, TEXT("Global\\OwnedPlain"), WRITE_DAC, false},
        {kUserAlice, TEXT("Global\\OwnedLimited"), WRITE_DAC, false},  // OWNER RIGHTS replaces them
        {kUserAlice, TEXT("Global\\OwnedLimited"), READ_CONTROL, false},
        {kUserAlice, TEXT("Global\\OwnedLimited"), SYNCHRONIZE | EVENT_MODIFY_STATE, true},
        {kUserBob, TEXT("Global\\OwnedPlain"), MAXIMUM_ALLOWED, true},
        {kUserBob, TEXT("Global\\OwnedPlain"), MAXIMUM_ALLOWED | WRITE_DAC, false},  // a named right is missing
        {kUserBob, TEXT("Global\\OwnedPlain"), MAXIMUM_ALLOWED | EVENT_MODIFY_STATE, true},
    };
    for (const Case &c : cases) {
        Process *p = Track(NewProcess(1, c.user));
        RunIn(p, [&] {
            HANDLE h = OpenEventW(c.access, FALSE, c.name);
            EXPECT_EQ(h != nullptr, c.granted) << StandinNarrow(c.user) << " " << StandinNarrow(c.name) << " 0x"
                                               << std::hex << c.access;
            if (!h) {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
                return;
            }
            if (c.access & MAXIMUM_ALLOWED) {
                EXPECT_TRUE(SetEvent(h)) << "the rights granted are in the handle";
            }
            CloseHandle(h);
        });
    }
    RunIn(alice, [&] {
        CloseHandle(plain);
        CloseHandle(limited);
    });
}

}  // namespace

namespace standin {
namespace {

class KernelView : public Win32Test {};

TEST_F(KernelView, KernelCodeReferencesAUserEventByItsHandle)
{
    Process *p = Track(NewProcess(1));
    RunIn(p, [] {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        PVOID object = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
                  STATUS_SUCCESS);
        KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        ObDereferenceObject(object);
        HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
        EXPECT_EQ(ObReferenceObjectByHandle(m, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
                  STATUS_OBJECT_TYPE_MISMATCH);
        CloseHandle(m);
        CloseHandle(h);
    });
}

}  // namespace
}  // namespace standin
