// Fuzz target of the bulk driver's private channel: each input is a script of control requests
// (any code, lengths and contents), READs, WRITEs, cancels, closes and time steps on one or two
// user-mode handles of a simulated bulk N-2. After each input every request must have completed
// exactly once (the stand-in aborts on a second completion) and nothing of the I/O manager may be
// left. The sanitizers catch overruns and use after free.
//
//   bulk_channel_fuzz [--inputs N] [--seed S] [FILE|DIR]...
// Files and directories given are replayed as inputs first; then N random inputs are run.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "blkchannel.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/iomgr.h"
#include "standin/machine.h"
#include "standin/pnp.h"
#include "standin/usbsim.h"
#include "standin/usermode.h"

namespace {

using Bytes = std::vector<uint8_t>;

const ULONG kCodes[] = {
    IOCTL_BLK_ASIO_START,       IOCTL_BLK_ASIO_STOP,      IOCTL_BLK_SET_BUFFER_SIZE,   IOCTL_BLK_SET_SAMPLE_RATE,
    IOCTL_BLK_SET_CLOCK_SOURCE, IOCTL_BLK_GET_USB_SPEED,  IOCTL_BLK_GET_SAMPLE_RATE,
    IOCTL_BLK_SET_SAMPLE_RATE_FORCED, IOCTL_BLK_WAIT_STOP, IOCTL_BLK_GET_SERIAL_STRING,  IOCTL_BLK_SET_DSD_NATIVE,
    IOCTL_BLK_GET_RANGE_COUNT,  IOCTL_BLK_GET_RANGES,     IOCTL_BLK_GET_DSD_SUPPORT,   IOCTL_BLK_CLAIM,
    IOCTL_BLK_RELEASE,          IOCTL_BLK_GET_ERROR_COUNT, IOCTL_BLK_SET_MARGIN,       IOCTL_BLK_GET_MARGIN,
    IOCTL_BLK_SET_TRANSFER_MODE, IOCTL_BLK_MODE_SWITCH_STATUS, 0x222020, 0x222040, 0x22203A,
};

// Reads the script: every call takes the next bytes, zero past the end.
struct Script {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t U8() { return at < size ? data[at++] : 0; }
    uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
    uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
};

// One request in flight: its OVERLAPPED and buffer live until it has completed.
struct Op {
    OVERLAPPED ov = {};
    HANDLE event = nullptr;
    Bytes buffer;
    bool pending = false;
};

struct Session {
    std::u16string path;
    standin::IoCounts baseline;  // what the plugged device holds by itself after a first session
    bool settled = false;
    int irpGrowth = 0;
    HANDLE handle[2] = {};
    std::vector<std::unique_ptr<Op>> ops;

    HANDLE Open()
    {
        HANDLE h = CreateFileW((LPCWSTR)path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        return h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    Op &NewOp(size_t bytes)
    {
        ops.push_back(std::make_unique<Op>());
        Op &op = *ops.back();
        op.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        op.ov.hEvent = op.event;
        op.buffer.assign(bytes ? bytes : 1, 0);
        return op;
    }
    static void Issued(Op &op, BOOL ok)
    {
        op.pending = !ok && GetLastError() == ERROR_IO_PENDING;
    }
};

void Fail(const char *what)
{
    std::fprintf(stderr, "bulk_channel_fuzz: %s\n", what);
    std::abort();
}

void RunInput(Session &s, const uint8_t *data, size_t size)
{
    Script in{data, size};
    for (HANDLE &h : s.handle)
        if (!h) h = s.Open();
    int steps = 0;
    while (in.More() && steps++ < 200) {
        uint8_t op = in.U8();
        HANDLE h = s.handle[op >> 7];
        switch (op & 7) {
        case 0: {  // a control request
            ULONG code = kCodes[in.U8() % (sizeof kCodes / sizeof kCodes[0])];
            ULONG inLength = in.U8() % 24;
            ULONG outLength = in.U16() % 1200;
            Op &o = s.NewOp(inLength > outLength ? inLength : outLength);
            for (ULONG i = 0; i < inLength; ++i) o.buffer[i] = in.U8();
            BOOL ok = DeviceIoControl(h, code, inLength ? o.buffer.data() : nullptr, inLength,
                                      outLength ? o.buffer.data() : nullptr, outLength, nullptr, &o.ov);
            Session::Issued(o, ok);
            if (o.pending && code != IOCTL_BLK_WAIT_STOP) Fail("a control request other than WAIT_STOP pended");
            break;
        }
        case 1: {  // a READ
            ULONG length = in.U8() == 0xFF ? 0xC00000 + 128 : in.U16() % 8192;
            Op &o = s.NewOp(length);
            Session::Issued(o, ReadFile(h, o.buffer.data(), length, nullptr, &o.ov));
            break;
        }
        case 2: {  // a WRITE
            ULONG length = in.U16() % 4096;
            Op &o = s.NewOp(length);
            for (ULONG i = 0; i < length && in.More(); i += 64) o.buffer[i] = in.U8();
            Session::Issued(o, WriteFile(h, o.buffer.data(), length, nullptr, &o.ov));
            break;
        }
        case 3:
            CancelIo(h);
            break;
        case 4:  // close and open again
            if (h) CloseHandle(h);
            s.handle[op >> 7] = s.Open();
            break;
        case 5:
            Sleep(in.U8() % 20);
            break;
        case 6: {  // a claim of what the script says
            BlkClaimParams claim = {in.U8() & 1u, in.U8() & 1u, USHORT(in.U8() & 1), 0};
            Op &o = s.NewOp(sizeof claim);
            std::memcpy(o.buffer.data(), &claim, sizeof claim);
            Session::Issued(o, DeviceIoControl(h, IOCTL_BLK_CLAIM, o.buffer.data(), sizeof claim, nullptr, 0, nullptr,
                                               &o.ov));
            break;
        }
        case 7: {  // start or stop
            Op &o = s.NewOp(4);
            ULONG code = (op & 8) ? IOCTL_BLK_ASIO_STOP : IOCTL_BLK_ASIO_START;
            Session::Issued(o, DeviceIoControl(h, code, nullptr, 0, nullptr, 0, nullptr, &o.ov));
            break;
        }
        }
    }
    // Closing the handles ends everything still pending.
    for (HANDLE &h : s.handle) {
        if (h) CloseHandle(h);
        h = nullptr;
    }
    for (auto &o : s.ops) {
        if (o->pending && WaitForSingleObject(o->event, 10000) != WAIT_OBJECT_0)
            Fail("a request was still pending after its handle closed");
        CloseHandle(o->event);
    }
    s.ops.clear();
    standin::IoWaitForDeferredWork();
    standin::IoCounts now = standin::IoLiveCounts();
    if (!s.settled) {
        s.baseline = now;
        s.settled = true;
        return;
    }
    if (now.fileObjects != s.baseline.fileObjects || now.mdls != s.baseline.mdls ||
        now.mappings != s.baseline.mappings) {
        std::fprintf(stderr, "files %lld -> %lld, MDLs %lld -> %lld, mappings %lld -> %lld\n",
                     (long long)s.baseline.fileObjects, (long long)now.fileObjects, (long long)s.baseline.mdls,
                     (long long)now.mdls, (long long)s.baseline.mappings, (long long)now.mappings);
        Fail("I/O objects left after an input");
    }
    // The engine keeps what it allocates at its first start until removal; a leak grows every time.
    if (now.irps > s.baseline.irps) {
        s.baseline.irps = now.irps;
        if (++s.irpGrowth > 2) Fail("IRPs grow from input to input");
    }
}

bool ReadInput(const std::filesystem::path &path, Bytes &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// A session as the bulk ASIO driver runs it, as a seed.
Bytes SeedSession()
{
    return {0x06, 1, 1, 0,           // claim both, PCM
            0x00, 8, 0, 4, 0,        // WAIT_STOP with a 4-byte buffer
            0x07,                    // start
            0x02, 0x00, 0x04,        // WRITE of 1024 bytes
            0x01, 0x00, 0x02,        // READ of 512 bytes
            0x05, 10,                // 10 ms
            0x82, 0x00, 0x04,        // the second handle writes (no claim)
            0x03, 0x0F,              // cancel, stop
            0x00, 15, 0, 0, 0};      // release
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t seed = 1, inputs = 200;
    std::vector<Bytes> corpus{SeedSession()};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--inputs") && i + 1 < argc) {
            inputs = std::strtoull(argv[++i], nullptr, 0);
        } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (std::filesystem::is_directory(argv[i])) {
            for (const auto &e : std::filesystem::directory_iterator(argv[i])) {
                Bytes b;
                if (e.is_regular_file() && ReadInput(e.path(), b)) corpus.push_back(b);
            }
        } else {
            Bytes b;
            if (ReadInput(argv[i], b)) corpus.push_back(b);
        }
    }

    standin::Machine::Boot({});
    if (sim::install::InstallBulkDriver() != STATUS_SUCCESS) Fail("driver not installed");
    auto device = sim::N2Device::Create(sim::N2Profile::BulkSuperSpeed());
    PDEVICE_OBJECT pdo = device->Plug();
    Session s;
    for (const auto &i : standin::ThePnpManager().Interfaces(KSCATEGORY_AUDIO)) {
        std::u16string path = i.userPath;
        size_t slash = path.rfind(u'\\');
        if (!i.reference.empty() && slash != std::u16string::npos) path.resize(slash);
        s.path = path + u"\\asio";
    }
    if (!pdo || s.path.empty()) Fail("no bulk device to fuzz");
    standin::Process *process = standin::CreateUserProcess();
    {
        standin::ProcessScope scope(process);
        for (const Bytes &b : corpus) RunInput(s, b.data(), b.size());
        uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
        auto next = [&x]() {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        for (uint64_t n = 0; n < inputs; ++n) {
            Bytes b = corpus[next() % corpus.size()];
            int edits = 1 + int(next() % 8);
            for (int e = 0; e < edits; ++e) {
                switch (next() % 3) {
                case 0:
                    if (!b.empty()) b[next() % b.size()] = uint8_t(next());
                    break;
                case 1:
                    b.insert(b.begin() + (b.empty() ? 0 : next() % b.size()), uint8_t(next()));
                    break;
                default:
                    for (int k = 0; k < 6; ++k) b.push_back(uint8_t(next()));
                    break;
                }
            }
            // Kept, so a script that aborts the run can be replayed.
            std::ofstream("bulk-channel-last-input.bin", std::ios::binary).write((const char *)b.data(), b.size());
            RunInput(s, b.data(), b.size());
        }
        std::remove("bulk-channel-last-input.bin");
    }
    standin::EndUserProcess(process);
    standin::UsbUnplug(pdo);
    standin::UsbWaitForRemovals();
    standin::IoWaitForDeferredWork();
    if (!standin::IoLeakReport().empty()) {
        std::fprintf(stderr, "%s\n", standin::IoLeakReport().c_str());
        Fail("I/O objects left after the device was removed");
    }
    std::printf("bulk_channel_fuzz: %zu corpus inputs and %llu mutations, no fault\n", corpus.size(),
                (unsigned long long)inputs);
    standin::Machine::Shutdown();
    return 0;
}
