// The private channel driven from user mode exactly as the bulk ASIO driver drives it: the device's
// audio interface path with "\zelwave..." cut and "\asio" appended, overlapped DeviceIoControl,
// ReadFile and WriteFile, CancelIo, handle close and process end.
#include "channel_client.h"

#include <cstring>

namespace blktest {
namespace {

using namespace standin;

// Adds only a streaming probe to the user-process fixture; each test plugs its own device and
// opens its clients through ChannelPath.
class ChannelClientTest : public ChannelUserTest {
protected:
    // The driver streams while it refuses a clock-source change (a streaming thread exists).
    static bool Streams(ChannelClient &c)
    {
        ULONG id = sim::n2::kClockInternalA;
        // The probe asks for a clock-source change. Success means the change went through, so
        // there is no streaming thread; STATUS_UNSUCCESSFUL means a stream is running. Any other
        // error fails the expectation. A successful probe may leave the clock source changed.
        IoResult r = c.Ioctl(IOCTL_BLK_SET_CLOCK_SOURCE, &id, 4);
        EXPECT_TRUE(r.ok() || r.error == ErrorOf(STATUS_UNSUCCESSFUL));
        return !r.ok();
    }
};

// Rows whose needs are not met, and rows with their plain answers. Each must come back without
// pending: every request but the stop notification completes synchronously.
TEST_F(ChannelClientTest, EveryRowChecksItsNeedsAndAnswersSynchronously)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ASSERT_TRUE(c.Open(ChannelPath(p)));

    // These values sit at the edges of each check: 31 and 32769 are refused as buffer sizes where
    // 512 is taken, and 32769 is refused as a margin where 32768 is taken. Direction 2 is refused
    // where 0 and 1 are taken.
    ULONG render = 0, capture = 1, two = 2, big = 32769, small = 31, fine = 512, margin = 32768;
    BlkClaimParams claim = {0, 1, 0, 0};
    // A row gives an output buffer only when outLength is non-zero, and must end with exactly the
    // status and byte count it lists.
    struct Row {
        const char *what;
        ULONG code;
        const void *in;
        ULONG inLength;
        ULONG outLength;
        NTSTATUS status;
        ULONG information;
    } rows[] = {
        {"unknown code", 0x222040, nullptr, 0, 4, STATUS_NOT_SUPPORTED, 0},
        {"stop notification code with buffered method", 0x222020, nullptr, 0, 4, STATUS_NOT_SUPPORTED, 0},
        {"range count with 2-byte input", IOCTL_BLK_GET_RANGE_COUNT, &render, 2, 4, STATUS_INVALID_PARAMETER, 0},
        {"range count with short output", IOCTL_BLK_GET_RANGE_COUNT, &render, 4, 3, STATUS_INVALID_PARAMETER, 0},
        {"range count of direction 2", IOCTL_BLK_GET_RANGE_COUNT, &two, 4, 4, STATUS_INVALID_PARAMETER, 0},
        {"ranges of direction 2", IOCTL_BLK_GET_RANGES, &two, 4, 880, STATUS_INVALID_PARAMETER, 0},
        {"ranges with 87-byte output", IOCTL_BLK_GET_RANGES, &capture, 4, 87, STATUS_INVALID_PARAMETER, 0},
        {"DSD support with no output", IOCTL_BLK_GET_DSD_SUPPORT, nullptr, 0, 0, STATUS_SUCCESS, 0},
        {"DSD support", IOCTL_BLK_GET_DSD_SUPPORT, nullptr, 0, 4, STATUS_SUCCESS, 4},
        {"transfer mode with 2-byte input", IOCTL_BLK_SET_TRANSFER_MODE, &render, 2, 0, STATUS_UNSUCCESSFUL, 0},
        {"mode switch status", IOCTL_BLK_MODE_SWITCH_STATUS, nullptr, 0, 0, STATUS_SUCCESS, 0},
        {"buffer size without input", IOCTL_BLK_SET_BUFFER_SIZE, nullptr, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"buffer size 31", IOCTL_BLK_SET_BUFFER_SIZE, &small, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"buffer size 32769", IOCTL_BLK_SET_BUFFER_SIZE, &big, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"buffer size 512", IOCTL_BLK_SET_BUFFER_SIZE, &fine, 4, 0, STATUS_SUCCESS, 0},
        {"margin 32769", IOCTL_BLK_SET_MARGIN, &big, 4, 0, STATUS_INVALID_PARAMETER, 0},
        {"margin 32768", IOCTL_BLK_SET_MARGIN, &margin, 4, 0, STATUS_SUCCESS, 0},
        {"margin read", IOCTL_BLK_GET_MARGIN, nullptr, 0, 4, STATUS_SUCCESS, 4},
        {"error count", IOCTL_BLK_GET_ERROR_COUNT, nullptr, 0, 4, STATUS_SUCCESS, 4},
        {"error count with short output", IOCTL_BLK_GET_ERROR_COUNT, nullptr, 0, 2, STATUS_INVALID_PARAMETER, 0},
        {"USB speed with short output", IOCTL_BLK_GET_USB_SPEED, nullptr, 0, 2, STATUS_INVALID_PARAMETER, 0},
        {"USB speed", IOCTL_BLK_GET_USB_SPEED, nullptr, 0, 4, STATUS_SUCCESS, 4},
        {"sample rate", IOCTL_BLK_GET_SAMPLE_RATE, nullptr, 0, 4, STATUS_SUCCESS, 4},
        {"sample rate without input", IOCTL_BLK_SET_SAMPLE_RATE, nullptr, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"clock source without input", IOCTL_BLK_SET_CLOCK_SOURCE, nullptr, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"DSD switch with 1-byte input", IOCTL_BLK_SET_DSD_NATIVE, &render, 1, 0, STATUS_INVALID_PARAMETER, 0},
        {"serial with 1-byte output", IOCTL_BLK_GET_SERIAL_STRING, nullptr, 0, 1, STATUS_INVALID_PARAMETER, 0},
        {"claim with 8-byte input", IOCTL_BLK_CLAIM, &claim, 8, 0, STATUS_INVALID_PARAMETER, 0},
        {"stop notification without output", IOCTL_BLK_WAIT_STOP, nullptr, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"release without a claim", IOCTL_BLK_RELEASE, nullptr, 0, 0, STATUS_SUCCESS, 0},
        {"stop of a client never started", IOCTL_BLK_ASIO_STOP, nullptr, 0, 0, STATUS_SUCCESS, 0},
        {"start without a claim", IOCTL_BLK_ASIO_START, nullptr, 0, 0, STATUS_INVALID_DEVICE_STATE, 0},
    };
    // Counts vendor requests of type 0x41, request 1, before the rows run. The check after the
    // loop then catches any row that reached the device, such as the refused transfer-mode row.
    size_t vendorBefore = Requests(p, 0x41, 1).size();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        UCHAR out[1024];
        // The buffer is reused across rows; only pending, status and byte count are checked.
        memset(out, 0xEE, sizeof out);
        IoResult r = c.Ioctl(row.code, row.in, row.inLength, row.outLength ? out : nullptr, row.outLength);
        // A row that pended would still be waited for by Ioctl, so this check is what enforces
        // synchronous completion.
        EXPECT_FALSE(r.pended);
        EXPECT_EQ(r.error, ErrorOf(row.status));
        EXPECT_EQ(r.bytes, row.information);
    }
    EXPECT_EQ(Requests(p, 0x41, 1).size(), vendorBefore) << "a refused transfer-mode request reached the device";

    // The rows left the margin at 32768, so reading it back shows that the successful set took
    // effect.
    ULONG word = 0;
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_MARGIN, nullptr, 0, &word, 4).ok());
    EXPECT_EQ(word, 32768u);
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_USB_SPEED, nullptr, 0, &word, 4).ok());
    // The SuperSpeed profile must report super speed; a fresh device of this profile reports no
    // errors and native DSD.
    EXPECT_EQ(word, ULONG(BLK_USB_SPEED_SUPER));
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_ERROR_COUNT, nullptr, 0, &word, 4).ok());
    EXPECT_EQ(word, 0u);
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_GET_DSD_SUPPORT, nullptr, 0, &word, 4).ok());
    EXPECT_EQ(word, 1u);
}

TEST_F(ChannelClientTest, RangesComeAsTheDeviceModelListsThemAndNeedRoomForAll)
{
    Plugged &p = Plug(sim::N2Profile::BulkHighSpeed());
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ASSERT_TRUE(c.Open(ChannelPath(p)));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    ASSERT_TRUE(adapter);
    for (ULONG direction : {ULONG(0), ULONG(1)}) {
        SCOPED_TRACE(direction);
        ULONG expected = 0;
        // A null buffer first asks only for the count; the second call fills the model, so the
        // driver's reply can be compared byte for byte with what the adapter lists.
        ASSERT_EQ(adapter->GetDataRanges(direction, nullptr, &expected), STATUS_SUCCESS);
        ASSERT_GE(expected, 2u);
        std::vector<KSDATARANGE_AUDIO> model(expected);
        ASSERT_EQ(adapter->GetDataRanges(direction, model.data(), &expected), STATUS_SUCCESS);

        ULONG count = 0;
        IoResult r = c.Ioctl(IOCTL_BLK_GET_RANGE_COUNT, &direction, 4, &count, 4);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.bytes, 4u);
        EXPECT_EQ(count, expected);

        // Eight spare bytes past the records show that a larger output is accepted, while the byte
        // count must still cover exactly count records.
        std::vector<UCHAR> reply(BLK_RANGE_RECORD_SIZE * count + 8, 0xEE);
        // One byte short of room for every record fails the whole request with
        // STATUS_BUFFER_TOO_SMALL and no bytes, instead of returning a partial list.
        r = c.Ioctl(IOCTL_BLK_GET_RANGES, &direction, 4, reply.data(), BLK_RANGE_RECORD_SIZE * count - 1);
        EXPECT_EQ(r.error, ErrorOf(STATUS_BUFFER_TOO_SMALL));
        EXPECT_EQ(r.bytes, 0u);
        r = c.Ioctl(IOCTL_BLK_GET_RANGES, &direction, 4, reply.data(), ULONG(reply.size()));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.bytes, BLK_RANGE_RECORD_SIZE * count);
        EXPECT_EQ(memcmp(reply.data(), model.data(), BLK_RANGE_RECORD_SIZE * count), 0);
        ULONG low = 0;
        // The minimum rate is read from its offset in the first record and must equal the model's
        // first range.
        memcpy(&low, reply.data() + BLK_RANGE_MIN_RATE_OFFSET, 4);
        EXPECT_EQ(low, model[0].MinimumSampleFrequency);
    }
}

TEST_F(ChannelClientTest, SerialStringIsCutToTheOutputBuffer)
{
    sim::N2Profile profile = sim::N2Profile::BulkHighSpeed();
    profile.serial = u"N2A";
    Plugged &p = Plug(profile);
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ASSERT_TRUE(c.Open(ChannelPath(p)));
    struct {
        ULONG out;
        std::u16string text;
    } cases[] = {{2, u"N"}, {4, u"N2"}, {6, u"N2A"}, {4000, u"N2A"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.out);
        // The buffer holds out/2 + 1 characters, so it is never smaller than the size the driver
        // is told it may fill.
        std::vector<char16_t> buffer(k.out / 2 + 1, u'#');
        IoResult r = c.Ioctl(IOCTL_BLK_GET_SERIAL_STRING, nullptr, 0, buffer.data(), k.out);
        ASSERT_TRUE(r.ok());
        // The byte count covers the characters only, with no terminator: N2A gives 6.
        EXPECT_EQ(r.bytes, k.text.size() * 2);
        EXPECT_EQ(std::u16string(buffer.data(), k.text.size()), k.text);
    }
    // The longest serial a string descriptor can carry, asked with a far larger buffer.
    sim::N2Profile longer = sim::N2Profile::BulkSuperSpeed();
    // 126 characters is the most a string descriptor can hold: 2 header bytes plus 252 bytes of
    // UTF-16 text make 254, the largest even length below the 255 that a one-byte length allows.
    longer.serial = std::u16string(126, u'7');
    Plugged &q = Plug(longer);
    ASSERT_TRUE(Started(q));
    ChannelClient d;
    ASSERT_TRUE(d.Open(ChannelPath(q)));
    std::vector<char16_t> buffer(40000, 0);
    IoResult r = d.Ioctl(IOCTL_BLK_GET_SERIAL_STRING, nullptr, 0, buffer.data(), 80000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, 252u);
    // Reading it as a terminated string works because the vector is zero-filled past the 252 bytes
    // written.
    EXPECT_EQ(std::u16string(buffer.data()), longer.serial);
}

TEST_F(ChannelClientTest, ADeviceWithoutASerialStringAnswersWithAFailure)
{
    sim::N2Profile profile = sim::N2Profile::BulkHighSpeed();
    // An empty serial leaves the device without a serial string. The driver must fail and return
    // no bytes instead of answering with an empty string.
    profile.serial.clear();
    Plugged &p = Plug(profile);
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ASSERT_TRUE(c.Open(ChannelPath(p)));
    char16_t buffer[16];
    IoResult r = c.Ioctl(IOCTL_BLK_GET_SERIAL_STRING, nullptr, 0, buffer, sizeof buffer);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.bytes, 0u);
}

// Claims between handles on a DSD-capable device (directions exclusive) and on one without native
// DSD (PCM claims share).
TEST_F(ChannelClientTest, ClaimsAreKeptPerHandleReplacedByANewClaimAndReleasedOnce)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    ChannelClient a, b;
    ASSERT_TRUE(a.Open(ChannelPath(p)));
    ASSERT_TRUE(b.Open(ChannelPath(p)));
    const BlkClaimParams render = {0, 1, 0, 0}, capture = {1, 0, 0, 0}, dsd = {0, 1, 1, 0};

    EXPECT_TRUE(a.Claim(render).ok());
    // On this DSD-capable device, a second handle cannot claim a direction another handle holds.
    EXPECT_EQ(b.Claim(render).error, ErrorOf(STATUS_DEVICE_BUSY));
    // A release by a handle that holds nothing gives back nothing of the other's claim.
    EXPECT_TRUE(b.Release().ok());
    EXPECT_EQ(b.Claim(render).error, ErrorOf(STATUS_DEVICE_BUSY));
    // A new claim on the same handle replaces its old one.
    EXPECT_TRUE(a.Claim(capture).ok());
    // Once a has moved its claim to capture, render is free for b.
    EXPECT_TRUE(b.Claim(render).ok());
    EXPECT_EQ(b.Claim(capture).error, ErrorOf(STATUS_DEVICE_BUSY));
    EXPECT_TRUE(a.Release().ok());
    EXPECT_TRUE(a.Release().ok());  // the second release gives back nothing more
    EXPECT_EQ(a.Claim(render).error, ErrorOf(STATUS_DEVICE_BUSY));  // b still holds render...
    EXPECT_TRUE(a.Claim(capture).ok());                               // ...and b kept render after its refusal
    EXPECT_TRUE(a.Release().ok());
    EXPECT_TRUE(b.Release().ok());

    // A DSD claim shuts out every other claim, also after a Windows stream's PCM release.
    EXPECT_TRUE(a.Claim(dsd).ok());
    EXPECT_EQ(b.Claim(capture).error, ErrorOf(STATUS_DEVICE_BUSY));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    ASSERT_TRUE(adapter);
    // A Windows stream's claim through the adapter is refused while the DSD claim holds. Its PCM
    // release must leave a's DSD claim in place, as the next refusal of b shows.
    ASSERT_EQ(adapter->ClaimAsio(FALSE, FALSE, FALSE), STATUS_DEVICE_BUSY);
    adapter->ReleaseAsio(FALSE, FALSE);
    EXPECT_EQ(b.Claim(capture).error, ErrorOf(STATUS_DEVICE_BUSY));
    EXPECT_TRUE(a.Release().ok());
    // After a releases, capture and render can again go to separate handles.
    EXPECT_TRUE(b.Claim(capture).ok());
    EXPECT_TRUE(a.Claim(render).ok());

    sim::N2Profile plain = sim::N2Profile::BulkHighSpeed();
    plain.dsdNative = false;
    // A different serial gives the second device its own instance path, so ChannelPath finds this
    // device's interface and not the first one's.
    plain.serial = u"N2SIM0002";
    Plugged &q = Plug(plain);
    ASSERT_TRUE(Started(q));
    ChannelClient c, d;
    ASSERT_TRUE(c.Open(ChannelPath(q)));
    ASSERT_TRUE(d.Open(ChannelPath(q)));
    EXPECT_TRUE(c.Claim(render).ok());
    // With native DSD off, two handles claiming render both succeed.
    EXPECT_TRUE(d.Claim(render).ok());
}

TEST_F(ChannelClientTest, AStartNeedsAClaimAndASecondStartDoesNotStartAgain)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ASSERT_TRUE(c.Open(ChannelPath(p)));
    // Before any claim, a start is refused.
    EXPECT_EQ(c.Ioctl(IOCTL_BLK_ASIO_START).error, ErrorOf(STATUS_INVALID_DEVICE_STATE));
    ASSERT_TRUE(c.Claim({1, 1, 0, 0}).ok());
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_START).ok());
    EXPECT_TRUE(Streams(c));
    // A second start succeeds, but the single stop below ends streaming, so it did not count as
    // another start.
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_START).ok());
    // The buffer size cannot change under a started client; the same value is no change.
    ULONG size = 32768, other = 1024;
    EXPECT_TRUE(c.Ioctl(IOCTL_BLK_SET_BUFFER_SIZE, &size, 4).ok());
    EXPECT_EQ(c.Ioctl(IOCTL_BLK_SET_BUFFER_SIZE, &other, 4).error, ErrorOf(STATUS_UNSUCCESSFUL));
    // One stop ends the one start: the device streams no more.
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
    EXPECT_FALSE(Streams(c));
    // A stop with nothing started still succeeds.
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
    // Once the client has stopped, the buffer size can change again.
    EXPECT_TRUE(c.Ioctl(IOCTL_BLK_SET_BUFFER_SIZE, &other, 4).ok());
    // Reads and writes need the started client and the claim of their direction.
    UCHAR frame[128] = {};
    // The client is stopped, so the write fails.
    EXPECT_EQ(c.Write(frame, sizeof frame).error, ErrorOf(STATUS_UNSUCCESSFUL));
    ASSERT_TRUE(c.Claim({1, 0, 0, 0}).ok());
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_START).ok());
    // After a new claim of the kind the claims test calls capture and a new start, the write still
    // fails without pending, because this claim does not cover the write's direction.
    IoResult w = c.Write(frame, sizeof frame);
    EXPECT_FALSE(w.pended);
    EXPECT_EQ(w.error, ErrorOf(STATUS_UNSUCCESSFUL));
    ChannelOp read;
    // A read under the capture claim is accepted and pends. CancelIo ends it with
    // STATUS_CANCELLED, which Finish waits for.
    EXPECT_TRUE(c.BeginRead(read, 128));
    c.Cancel();
    EXPECT_EQ(read.Finish(c).error, ErrorOf(STATUS_CANCELLED));
}

TEST_F(ChannelClientTest, StopNotificationPendsUntilTheStopAndRefusesASecondOrAnUnmappableOne)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    ChannelClient c;
    ASSERT_TRUE(c.Open(ChannelPath(p)));
    ASSERT_TRUE(c.Claim({1, 1, 0, 0}).ok());
    ChannelOp wait, second;
    // The notification pends from the claim on, before any start, and a start alone does not
    // complete it.
    ASSERT_TRUE(c.BeginWaitStop(wait));
    EXPECT_FALSE(wait.Done());
    // A second one is refused at once and the first stays.
    EXPECT_FALSE(c.BeginWaitStop(second));
    EXPECT_EQ(second.Finish(c).error, ErrorOf(STATUS_DEVICE_BUSY));
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_START).ok());
    EXPECT_FALSE(wait.Done());
    ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
    // The stop completes it with success and no bytes in its 4-byte buffer.
    IoResult r = wait.Finish(c);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, 0u);

    // Failing the next mapping makes the notification's buffer unmappable, so the request is
    // refused without pending.
    IoFailNextMappings(1);
    ChannelOp unmapped;
    EXPECT_FALSE(c.BeginWaitStop(unmapped));
    EXPECT_EQ(unmapped.Finish(c).error, ErrorOf(STATUS_INSUFFICIENT_RESOURCES));
    // The handle is not left with a notification that nothing can end.
    ChannelOp again;
    // A new notification pends, which shows the refused one was not kept on the handle; Cancel
    // then ends it with STATUS_CANCELLED.
    ASSERT_TRUE(c.BeginWaitStop(again));
    c.Cancel();
    EXPECT_EQ(again.Finish(c).error, ErrorOf(STATUS_CANCELLED));
}

// A second client waits for the first's claim: it is served after the first closes, and after the
// first's process ends without ever stopping (its stop notification completes at cleanup).
TEST_F(ChannelClientTest, ASecondClientIsServedOnceTheFirstClosesOrItsProcessEnds)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    const BlkClaimParams both = {1, 1, 0, 0};
    for (bool endProcess : {false, true}) {
        SCOPED_TRACE(endProcess ? "process ended" : "handle closed");
        Process *first = CreateUserProcess();
        ChannelOp wait;
        wait.owned = false;  // its event belongs to the first process
        // The client is on the heap so that it can be deleted after its process has ended, once
        // Forget has cleared its handle.
        auto *a = new ChannelClient;
        {
            // Opening, claiming, waiting and starting inside the first process's scope makes the
            // handle and the notification belong to that process.
            ProcessScope scope(first);
            ASSERT_TRUE(a->Open(ChannelPath(p)));
            ASSERT_TRUE(a->Claim(both).ok());
            ASSERT_TRUE(a->BeginWaitStop(wait));
            ASSERT_TRUE(a->Ioctl(IOCTL_BLK_ASIO_START).ok());
        }
        ChannelClient b;
        ASSERT_TRUE(b.Open(ChannelPath(p)));
        EXPECT_EQ(b.Claim(both).error, ErrorOf(STATUS_DEVICE_BUSY));
        // Ending the process closes its handles, so Forget keeps the client's destructor from
        // closing the handle a second time. In the other case, the handle is closed from inside
        // its own process.
        if (endProcess) {
            EndUserProcess(first);
            a->Forget();
        } else {
            ProcessScope scope(first);
            a->Close();
        }
        delete a;
        // The wait is read straight from the OVERLAPPED because its handle is gone, so Finish
        // cannot be used.
        EXPECT_TRUE(wait.Done());
        EXPECT_EQ(NTSTATUS(ULONG(wait.ov.Internal)), STATUS_SUCCESS);
        // If b's probe changes the clock, the driver has stopped the first client's stream at
        // cleanup.
        EXPECT_FALSE(Streams(b)) << "the first client's start was not stopped";
        EXPECT_TRUE(b.Claim(both).ok());
        EXPECT_TRUE(b.Ioctl(IOCTL_BLK_ASIO_START).ok());
        EXPECT_TRUE(b.Ioctl(IOCTL_BLK_ASIO_STOP).ok());
        EXPECT_TRUE(b.Release().ok());
        // In the close case, the first process is ended only after b's checks.
        if (!endProcess) EndUserProcess(first);
    }
}

// What ends a client's session from the driver's side: each completes the stop notification, and
// the client can still stop, release and close cleanly afterwards.
TEST_F(ChannelClientTest, PowerDownRemovalRateAndDsdChangesCompleteTheStopNotification)
{
    enum Event { kPowerQuery, kPowerSet, kRate, kDsd, kRemoval };
    for (Event event : {kPowerQuery, kPowerSet, kRate, kDsd, kRemoval}) {
        SCOPED_TRACE(int(event));
        Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
        ASSERT_TRUE(Started(p));
        ChannelClient c, panel;
        ASSERT_TRUE(c.Open(ChannelPath(p)));
        ASSERT_TRUE(panel.Open(ChannelPath(p)));
        ASSERT_TRUE(c.Claim({1, 1, 0, 0}).ok());
        ChannelOp wait;
        ASSERT_TRUE(c.BeginWaitStop(wait));
        // Rate and DSD changes are tested on a claimed client that has not started; the other
        // events use a started client.
        bool started = event != kRate && event != kDsd;
        if (started) {
            ASSERT_TRUE(c.Ioctl(IOCTL_BLK_ASIO_START).ok());
        }
        switch (event) {
        case kPowerQuery:
            // The machine-wide suspend goes through the power query; kPowerSet instead moves only
            // this device to D3.
            ASSERT_EQ(ThePnpManager().Suspend(), STATUS_SUCCESS);
            break;
        case kPowerSet:
            ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
            break;
        case kRate: {
            ULONG rate = 96000;
            // The second handle, which holds no claim, changes the rate, and that alone must end
            // the claimed client's session.
            ASSERT_TRUE(panel.Ioctl(IOCTL_BLK_SET_SAMPLE_RATE, &rate, 4).ok());
            break;
        }
        case kDsd: {
            USHORT on = 1;
            // The DSD switch takes a 2-byte value; the row table shows a 1-byte input is refused.
            ASSERT_TRUE(panel.Ioctl(IOCTL_BLK_SET_DSD_NATIVE, &on, 2).ok());
            break;
        }
        case kRemoval:
            UsbUnplug(p.pdo);
            break;
        }
        // Finish waits for the notification; the event must have completed it with success and no
        // bytes.
        IoResult r = wait.Finish(c);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.bytes, 0u);
        // Power is restored before the client stops, releases and closes.
        if (event == kPowerQuery) {
            ASSERT_EQ(ThePnpManager().Resume(), STATUS_SUCCESS);
        }
        if (event == kPowerSet) {
            ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
        }
        IoResult stop = c.Ioctl(IOCTL_BLK_ASIO_STOP);
        EXPECT_FALSE(stop.pended);
        // After removal, the stop's status is not checked, only that it answers without pending.
        if (event != kRemoval) {
            EXPECT_TRUE(stop.ok());
        }
        EXPECT_TRUE(c.Release().ok());
        c.Close();
        panel.Close();
        if (event == kRemoval) {
            // UsbUnplug has already removed the device, so pdo is cleared by hand and the removal
            // waited for. Calling Unplug here would unplug the device again.
            p.pdo = nullptr;
            UsbWaitForRemovals();
        } else {
            Unplug(p);
        }
    }
}

}  // namespace
}  // namespace blktest
