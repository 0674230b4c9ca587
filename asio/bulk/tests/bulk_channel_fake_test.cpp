// The channel stand-in's late writes, as the driver's tests use them: a delayed write is taken into
// the device's stream and completed only after its delay, the writes behind it wait for it in order,
// and once the delays are used up writes are taken at once again.
#include <cstring>

#include "blk_channel_codes.h"
#include "blk_fixture.h"
#include "bulk_device_list.h"

namespace blktest {
namespace {

constexpr DWORD kFrames = 256;

// Slot s of frame k of the n-th buffer a test writes.
int32_t Tagged(int n, DWORD k, DWORD s)
{
    return (int32_t)(0x10000000u * (uint32_t)(n + 1) + 0x100u * k + s + 1);
}

struct Write {
    std::vector<BlkSampleFrame> frames = std::vector<BlkSampleFrame>(kFrames);
    OVERLAPPED ov = {};
    void Fill(int n)
    {
        for (DWORD k = 0; k < kFrames; ++k)
            for (DWORD s = 0; s < BLK_FRAME_SLOTS; ++s) frames[k].slot[s] = Tagged(n, k, s);
    }
    bool Done(HANDLE h)
    {
        DWORD got = 0;
        return GetOverlappedResult(h, &ov, &got, FALSE) && got == kFrames * BLK_FRAME_BYTES;
    }
};

BOOL Control(HANDLE h, DWORD code, const void *in, DWORD inLength)
{
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, code, (LPVOID)in, inLength, nullptr, 0, nullptr, &ov) ||
              (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(h, &ov, &got, TRUE));
    CloseHandle(ov.hEvent);
    return ok;
}

TEST_F(BulkAsioTest, ADelayedWriteIsTakenAndCompletedAfterItsDelayWithTheWritesBehindItInOrder)
{
    PlugN2();
    Run([&] {
        BulkDeviceList list;
        list.makeActiveDeviceList();
        ASSERT_EQ(list.Count(), 1);
        HANDLE h = CreateFileW(list.GetAt(0)->devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD rate = 48000, size = kFrames;
        BlkClaimParams claim = {0, 1, 0, 0};
        ASSERT_TRUE(Control(h, IOCTL_BLK_SET_SAMPLE_RATE, &rate, 4));
        ASSERT_TRUE(Control(h, IOCTL_BLK_SET_BUFFER_SIZE, &size, 4));
        ASSERT_TRUE(Control(h, IOCTL_BLK_CLAIM, &claim, sizeof(claim)));
        ASSERT_TRUE(Control(h, IOCTL_BLK_ASIO_START, nullptr, 0));

        // The first write 30 ms late, two behind it; then a fourth once the delay is used up.
        fake_->DelayBulkWrites(u"N2A", 30 * 10000, 1);
        Write w[4];
        for (int n = 0; n < 3; ++n) {
            w[n].Fill(n);
            ASSERT_FALSE(WriteFile(h, w[n].frames.data(), kFrames * BLK_FRAME_BYTES, nullptr, &w[n].ov));
            ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        }
        Sleep(25);
        for (int n = 0; n < 3; ++n) EXPECT_FALSE(w[n].Done(h)) << "write " << n << " before the delay ended";
        EXPECT_EQ(fake_->BulkStream(u"N2A").writes, 3);
        Sleep(10);
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(w[n].Done(h)) << "write " << n << " after the delay";
        w[3].Fill(3);
        ASSERT_FALSE(WriteFile(h, w[3].frames.data(), kFrames * BLK_FRAME_BYTES, nullptr, &w[3].ov));
        Sleep(100);
        EXPECT_TRUE(w[3].Done(h));
        ASSERT_TRUE(Control(h, IOCTL_BLK_ASIO_STOP, nullptr, 0));
        CloseHandle(h);
    });
    sim::BulkStreamState s = fake_->BulkStream(u"N2A");
    const DWORD slots = 8;
    ASSERT_EQ(s.played.size(), 4 * kFrames * slots) << "every frame written played once";
    for (int n = 0; n < 4; ++n)
        for (DWORD k = 0; k < kFrames; ++k)
            for (DWORD slot = 0; slot < slots; ++slot)
                ASSERT_EQ(s.played[((size_t)n * kFrames + k) * slots + slot], Tagged(n, k, slot))
                    << "write " << n << " frame " << k << " slot " << slot;
}

}  // namespace
}  // namespace blktest
