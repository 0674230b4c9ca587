// The private channel in front of port class: "\asio" in any case opens it, other names go to port
// class, requests the driver does not hook are refused there, and removal ends the channel.
#include "iso_fixture.h"

using namespace standin;

namespace isotest {
namespace {

class ChannelTest : public IsoDriverTest {
protected:
    NTSTATUS Send(PFILE_OBJECT file, UCHAR major)
    {
        IoRequest r;
        r.major = major;
        r.ioControlCode = 0x222000;
        return IoSendRequestSync(file, r, nullptr);
    }
};

TEST_F(ChannelTest, OnlyTheChannelNameOpensTheChannel)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    struct Case {
        const char16_t *name;
        NTSTATUS status;
    } cases[] = {{u"\\asio", STATUS_SUCCESS},
                 {u"\\ASIO", STATUS_SUCCESS},
                 {u"\\asio2", STATUS_OBJECT_NAME_NOT_FOUND},
                 {u"\\asi", STATUS_OBJECT_NAME_NOT_FOUND}};
    for (const Case &c : cases) {
        PFILE_OBJECT file = nullptr;
        std::u16string name = c.name;
        EXPECT_EQ(OpenFile(p, name, &file), c.status) << std::string(name.begin(), name.end());
        if (file) {
            EXPECT_NE(file->FsContext2, nullptr);
            EXPECT_EQ(file->FsContext, nullptr);  // no KS object behind it
        }
        Close(file);
    }
    // The wave filter itself still opens through port class.
    PFILE_OBJECT filter = nullptr;
    EXPECT_EQ(OpenFile(p, u"\\zelwave_44100", &filter), STATUS_SUCCESS);
    if (filter) {
        EXPECT_NE(filter->FsContext, nullptr);
    }
    Close(filter);
}

TEST_F(ChannelTest, RequestsTheDriverDoesNotHookAreRefusedByPortClass)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(OpenFile(p, u"\\asio", &file), STATUS_SUCCESS);
    EXPECT_EQ(Send(file, IRP_MJ_FLUSH_BUFFERS), STATUS_INVALID_DEVICE_REQUEST);
    Close(file);
}

TEST_F(ChannelTest, SurpriseRemovalEndsTheChannelAndOpenHandlesCloseCleanly)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(OpenFile(p, u"\\asio", &file), STATUS_SUCCESS);
    CUSBAudioAdapter *a = Adapter(p);
    Kernel([&] { ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS); });
    ThePnpManager().Unplug(p.pdo);
    ThePnpManager().WaitForNotifications();
    // The stack waits for the handle; the adapter has already stopped.
    EXPECT_EQ(a->OpenCount(kIsoRender), 0);
    EXPECT_EQ(Send(file, IRP_MJ_DEVICE_CONTROL), STATUS_DELETE_PENDING);
    EXPECT_EQ(Send(file, IRP_MJ_READ), STATUS_DELETE_PENDING);
    Close(file);
    p.pdo = nullptr;
    UsbWaitForRemovals();
}

TEST_F(ChannelTest, AnOrderlyRemovalRefusesNewChannelHandles)
{
    Plugged &p = Plug(sim::N2Profile::IsoRenderOnly());
    ASSERT_TRUE(Started(p));
    std::u16string path = AudioInterfacePath(p);
    EXPECT_EQ(ThePnpManager().Remove(p.pdo), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    EXPECT_NE(IoOpenFile(path + u"\\asio", GENERIC_READ, 0, UserMode, &file), STATUS_SUCCESS);
    Close(file);
}

}  // namespace
}  // namespace isotest
