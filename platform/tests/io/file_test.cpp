// File objects opened through device interfaces, cleanup and close, requests with each buffering
// method, cancel, and surprise removal with a handle open.
#include "io_fixture.h"

using namespace standin;

namespace iotest {
namespace {

class FileTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        InstallDriverNode();
        pdo_ = Plug();
    }
    void TearDown() override
    {
        if (pdo_) Pnp().Unplug(pdo_);
        IoTest::TearDown();
    }
    PFILE_OBJECT Open(const std::u16string &suffix = u"\\asio")
    {
        PFILE_OBJECT f = nullptr;
        EXPECT_EQ(IoOpenFile(InterfacePath(suffix), GENERIC_READ | GENERIC_WRITE, 0, UserMode, &f), STATUS_SUCCESS);
        return f;
    }
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(FileTest, CreateGetsWhatFollowsTheInterfaceLinkAsFileName)
{
    struct Case {
        std::u16string suffix;
        bool lowerCasePath;
        NTSTATUS status;
        const char *event;
    } cases[] = {
        {u"\\asio", false, STATUS_SUCCESS, "create \\asio"},
        {u"\\ASIO", false, STATUS_SUCCESS, "create \\ASIO"},
        {u"\\asio", true, STATUS_SUCCESS, "create \\asio"},
        {u"", false, STATUS_SUCCESS, "create \\wave"},
        {u"\\other", false, STATUS_OBJECT_NAME_NOT_FOUND, "create \\other"},
    };
    for (auto &c : cases) {
        Reset();
        std::u16string path = InterfacePath(c.suffix);
        if (c.lowerCasePath)
            for (auto &ch : path) ch = towlower(ch);
        PFILE_OBJECT f = nullptr;
        EXPECT_EQ(IoOpenFile(path, GENERIC_READ, 0, UserMode, &f), c.status);
        EXPECT_TRUE(HasEvent(c.event)) << c.event;
        if (f) ObDereferenceObject(f);
        // A failed create gets neither cleanup nor close.
        EXPECT_EQ(HasEvent("close"), NT_SUCCESS(c.status)) << c.event;
        EXPECT_EQ(IoLiveCounts().fileObjects, 0);
    }
}

TEST_F(FileTest, OpenOfAPathThatMatchesNoInterfaceFails)
{
    PFILE_OBJECT f = nullptr;
    std::u16string path = InterfacePath();
    std::u16string otherInstance = path;
    otherInstance.insert(otherInstance.find(u"#{"), u"0");  // not the link of any device
    EXPECT_EQ(IoOpenFile(otherInstance, GENERIC_READ, 0, UserMode, &f), STATUS_OBJECT_NAME_NOT_FOUND);
    std::u16string glued = path.substr(0, path.rfind(u'\\')) + u"x\\wave";  // not a component boundary
    EXPECT_EQ(IoOpenFile(glued, GENERIC_READ, 0, UserMode, &f), STATUS_OBJECT_NAME_NOT_FOUND);
    path.back() = u'x';  // "\wavx": the link, but a name the driver refuses
    Reset();
    EXPECT_EQ(IoOpenFile(path, GENERIC_READ, 0, UserMode, &f), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(HasEvent("create \\wavx"));
    EXPECT_EQ(IoOpenFile(u"\\\\?\\usb#nothing", GENERIC_READ, 0, UserMode, &f), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(f, nullptr);
}

TEST_F(FileTest, CleanupComesWithARequestPendingAndCloseOnlyAfterItCompletes)
{
    HANDLE h;
    ASSERT_EQ(IoOpenFileHandle(InterfacePath(u"\\asio"), GENERIC_READ, 0, UserMode, true, &h), STATUS_SUCCESS);
    PVOID obj;
    ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &obj, nullptr), STATUS_SUCCESS);
    auto *f = static_cast<PFILE_OBJECT>(obj);
    NTSTATUS done = STATUS_PENDING;
    IoRequest r;
    r.ioControlCode = IOCTL_IOTEST_PEND;
    r.completion = [&](NTSTATUS st, ULONG_PTR) { done = st; };
    EXPECT_EQ(IoSendRequest(f, std::move(r)), STATUS_PENDING);
    ObDereferenceObject(f);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);

    EXPECT_TRUE(HasEvent("cleanup pending=1"));
    EXPECT_FALSE(HasEvent("close"));
    EXPECT_EQ(done, STATUS_PENDING);
    EXPECT_EQ(IoLiveCounts().fileObjects, 1);  // the pending IRP holds the file object

    CompletePendingFromDpc(STATUS_SUCCESS);
    EXPECT_EQ(done, STATUS_SUCCESS);
    ASSERT_TRUE(WaitForEvent("close"));
    EXPECT_LT(IndexOf("cleanup pending=1"), IndexOf("completed from DPC at IRQL 2"));
    EXPECT_LT(IndexOf("completed from DPC at IRQL 2"), IndexOf("close"));
}

TEST_F(FileTest, RequestsUseTheBufferingOfTheirControlCode)
{
    struct Case {
        const char *name;
        ULONG code;
        std::vector<uint8_t> input;
        ULONG outputLength;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"buffered echo", IOCTL_IOTEST_ECHO, {1, 2, 3, 4}, 8, {1, 2, 3, 4}},
        {"buffered, short output", IOCTL_IOTEST_ECHO, {1, 2, 3, 4}, 2, {1, 2}},
        {"direct fill", IOCTL_IOTEST_FILL, {}, 5, {0, 1, 2, 3, 4}},
        {"direct fill across pages", IOCTL_IOTEST_FILL, {}, 5000, {}},
        {"neither", IOCTL_IOTEST_NEITHER, {9, 8, 7}, 3, {9, 8, 7}},
    };
    PFILE_OBJECT f = Open();
    for (auto &c : cases) {
        std::vector<uint8_t> out(c.outputLength + 16, 0xEE);
        IoRequest r;
        r.ioControlCode = c.code;
        r.input = c.input.data();
        r.inputLength = (ULONG)c.input.size();
        r.output = out.data();
        r.outputLength = c.outputLength;
        ULONG_PTR info = 0;
        EXPECT_EQ(IoSendRequestSync(f, std::move(r), &info), STATUS_SUCCESS) << c.name;
        std::vector<uint8_t> expected = c.expected;
        if (expected.empty())
            for (ULONG i = 0; i < c.outputLength; ++i) expected.push_back((uint8_t)i);
        EXPECT_EQ(info, expected.size()) << c.name;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << c.name;
        EXPECT_EQ(out[c.outputLength], 0xEE) << c.name << ": written past the buffer";
    }
    ObDereferenceObject(f);
}

TEST_F(FileTest, ReportingMoreOutputThanTheCallersBufferIsFatal)
{
    // Windows copies Information bytes back, past the caller's buffer: caught at completion.
    PFILE_OBJECT f = Open();
    EXPECT_DEATH({
        std::vector<uint8_t> out(8 + 16, 0xEE);
        IoRequest r;
        r.ioControlCode = IOCTL_IOTEST_OVERSTATE;
        r.output = out.data();
        r.outputLength = 8;
        IoSendRequestSync(f, std::move(r));
    }, "completed with Information 108, more than its 8-byte output buffer");
    ObDereferenceObject(f);
}

TEST_F(FileTest, ReadOnADirectIoDeviceGoesThroughAnMdl)
{
    PFILE_OBJECT f = Open();
    uint8_t buf[6] = {};
    IoRequest r;
    r.major = IRP_MJ_READ;
    r.output = buf;
    r.outputLength = 4;
    ULONG_PTR info = 0;
    EXPECT_EQ(IoSendRequestSync(f, std::move(r), &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 4u);
    EXPECT_EQ(buf[0], 0xA0);
    EXPECT_EQ(buf[3], 0xA3);
    EXPECT_EQ(buf[4], 0);
    ObDereferenceObject(f);
}

TEST_F(FileTest, ARequestWithoutItsBufferFailsCleanly)
{
    PFILE_OBJECT f = Open();
    IoRequest r;
    r.ioControlCode = IOCTL_IOTEST_ECHO;
    r.outputLength = 16;  // but no buffer
    EXPECT_EQ(IoSendRequestSync(f, std::move(r)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoLiveCounts().irps, 0);
    ObDereferenceObject(f);
}

TEST_F(FileTest, CancelIoCancelsTheThreadsPendingRequests)
{
    PFILE_OBJECT f = Open();
    NTSTATUS done[2] = {STATUS_PENDING, STATUS_PENDING};
    for (auto &d : done) {
        IoRequest r;
        r.ioControlCode = IOCTL_IOTEST_PEND;
        r.completion = [&d](NTSTATUS st, ULONG_PTR) { d = st; };
        EXPECT_EQ(IoSendRequest(f, std::move(r)), STATUS_PENDING);
    }
    EXPECT_EQ(IoOutstandingRequests(f), 2u);
    // Another thread's requests are not touched.
    RunOnThread("other", [&]() { IoCancelThreadRequests(f, KeGetCurrentThread()); });
    EXPECT_EQ(done[0], STATUS_PENDING);
    IoCancelThreadRequests(f, KeGetCurrentThread());
    EXPECT_EQ(done[0], STATUS_CANCELLED);
    EXPECT_EQ(done[1], STATUS_CANCELLED);
    EXPECT_EQ(IoOutstandingRequests(f), 0u);
    ObDereferenceObject(f);
}

TEST_F(FileTest, CancelRacingCompletionCompletesEachRequestOnce)
{
    PFILE_OBJECT f = Open();
    PKTHREAD self = KeGetCurrentThread();
    int cancelled = 0, completed = 0;
    for (int i = 0; i < 200; ++i) {
        int calls = 0;
        NTSTATUS done = STATUS_PENDING;
        IoRequest r;
        r.ioControlCode = IOCTL_IOTEST_PEND;
        r.completion = [&](NTSTATUS st, ULONG_PTR) {
            ++calls;
            done = st;
        };
        ASSERT_EQ(IoSendRequest(f, std::move(r)), STATUS_PENDING);
        PKTHREAD canceller = StartThread("canceller", [&]() { IoCancelThreadRequests(f, self); });
        CompletePendingFromDpc(STATUS_SUCCESS);
        JoinThread(canceller);
        ASSERT_EQ(calls, 1);
        ASSERT_TRUE(done == STATUS_SUCCESS || done == STATUS_CANCELLED) << std::hex << done;
        (done == STATUS_CANCELLED ? cancelled : completed)++;
    }
    EXPECT_EQ(cancelled + completed, 200);
    ObDereferenceObject(f);
}

TEST_F(FileTest, SurpriseRemovalWithAHandleOpenWaitsForTheCloseBeforeRemove)
{
    HANDLE h;
    ASSERT_EQ(IoOpenFileHandle(InterfacePath(u"\\asio"), GENERIC_READ, 0, UserMode, true, &h), STATUS_SUCCESS);
    Pnp().Unplug(pdo_);
    EXPECT_TRUE(HasEvent("surprise removal"));
    EXPECT_FALSE(HasEvent("remove"));
    EXPECT_TRUE(Pnp().Interfaces(GUID_IOTEST_INTERFACE).empty());

    // The old handle still reaches the driver, which fails the request.
    PVOID obj;
    ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &obj, nullptr), STATUS_SUCCESS);
    uint8_t b[4] = {};
    IoRequest r;
    r.ioControlCode = IOCTL_IOTEST_ECHO;
    r.input = b;
    r.inputLength = 4;
    EXPECT_EQ(IoSendRequestSync(static_cast<PFILE_OBJECT>(obj), std::move(r)), STATUS_NO_SUCH_DEVICE);
    ObDereferenceObject(obj);

    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_LT(IndexOf("surprise removal"), IndexOf("close"));
    EXPECT_LT(IndexOf("close"), IndexOf("remove"));
    EXPECT_TRUE(HasEvent("unload"));
    EXPECT_EQ(IoLiveCounts().deviceObjects, 0);
    pdo_ = nullptr;
}

TEST_F(FileTest, ReplugWhileAnOldHandleIsOpenStartsAFreshStack)
{
    HANDLE old;
    std::u16string path = InterfacePath(u"\\asio");
    ASSERT_EQ(IoOpenFileHandle(path, GENERIC_READ, 0, UserMode, true, &old), STATUS_SUCCESS);
    Pnp().Unplug(pdo_);
    Reset();
    pdo_ = Plug();
    EXPECT_EQ(TheState().Events(), (std::vector<std::string>{"add device", "bus start", "start 0"}));
    EXPECT_EQ(InterfacePath(u"\\asio"), path);  // the same link again
    PFILE_OBJECT f = nullptr;
    ASSERT_EQ(IoOpenFile(path, GENERIC_READ, 0, UserMode, &f), STATUS_SUCCESS);

    ZwClose(old);  // the old stack goes now, the new one stays
    EXPECT_TRUE(HasEvent("remove"));
    EXPECT_FALSE(HasEvent("unload"));
    // The old stack's driver disables its interface as it goes: the fresh stack's, under the same
    // link, stays enabled and opens.
    EXPECT_EQ(Pnp().Interfaces(GUID_IOTEST_INTERFACE).size(), 1u);
    PFILE_OBJECT later = nullptr;
    ASSERT_EQ(IoOpenFile(path, GENERIC_READ, 0, UserMode, &later), STATUS_SUCCESS);
    ObDereferenceObject(later);
    uint8_t b[2] = {1, 2}, out[2] = {};
    IoRequest r;
    r.ioControlCode = IOCTL_IOTEST_ECHO;
    r.input = b;
    r.inputLength = 2;
    r.output = out;
    r.outputLength = 2;
    EXPECT_EQ(IoSendRequestSync(f, std::move(r)), STATUS_SUCCESS);
    EXPECT_EQ(out[1], 2);
    ObDereferenceObject(f);
}

}  // namespace
}  // namespace iotest
