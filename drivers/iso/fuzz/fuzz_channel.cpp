// Fuzz target for the isochronous driver's private channel: each input is a sequence of operations
// from two user-mode handles on one simulated duplex device (control codes with any lengths and
// contents, overlapped reads and writes, CancelIo, close and reopen) mixed with what the engine does
// (captured bytes, a pipe reset). After each input both handles close; every request must have
// completed exactly once and the session must be back to nothing: no owner, no rings, no open
// direction, no pool of the session left.
//
//   iso_channel_fuzz_driver [--inputs N] [--seed S] [FILE]...   (plain driver, no libFuzzer)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "isochannel.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/iomgr.h"
#include "standin/machine.h"
#include "standin/pnp.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

// Cuts the fuzz input into values front to back; once the bytes run out every Byte returns 0, so
// an operation cut short still runs with zeros in its missing fields, and the step loop stops at
// the next Empty check.
struct Reader {
    const uint8_t *p;
    size_t n;
    bool Empty() const { return n == 0; }
    uint8_t Byte()
    {
        if (!n) return 0;
        n--;
        return *p++;
    }
    // Assembles four bytes little-endian with the first byte lowest, so bytes 01 02 03 04 give
    // 0x04030201.
    ULONG Word()
    {
        ULONG v = Byte();
        v |= ULONG(Byte()) << 8;
        v |= ULONG(Byte()) << 16;
        v |= ULONG(Byte()) << 24;
        return v;
    }
};

// An overlapped read or write that has been issued. The OVERLAPPED is on the heap and the vector's
// storage moves with the vector, so neither address the driver holds changes when the entry is
// moved into the deque.
struct Pending {
    HANDLE handle;
    std::unique_ptr<OVERLAPPED> ov;
    std::vector<uint8_t> buffer;
};

// Step maps a pick byte below twice this table's length (20 entries, so 0..39) to kCodes[pick %
// 20]; the indexes in Seed depend on this order.
const ULONG kCodes[] = {IOCTL_ISO_GET_RATE_RANGE,    IOCTL_ISO_QUERY_FORMAT,   IOCTL_ISO_GET_SAMPLE_RATE,
                        IOCTL_ISO_SET_SAMPLE_RATE,   IOCTL_ISO_GET_DSD_SUPPORT, 0x222014,
                        IOCTL_ISO_ACQUIRE,           IOCTL_ISO_PREPARE,        IOCTL_ISO_START,
                        IOCTL_ISO_STOP,              IOCTL_ISO_UNPREPARE,      IOCTL_ISO_RELEASE,
                        IOCTL_ISO_GET_IN_TRANSFER_MS, IOCTL_ISO_PING,          IOCTL_ISO_GET_RESET_FLAG,
                        IOCTL_ISO_ARM_CAPTURE,       IOCTL_ISO_GET_POSITION,   IOCTL_ISO_SYNC_POSITION,
                        IOCTL_ISO_SET_TRANSFER_MODE, IOCTL_ISO_MODE_SWITCH_STATUS};
// Step chooses from this table with a byte modulo six for SET_SAMPLE_RATE and QUERY_FORMAT inputs;
// Seed's index 1 selects 48000.
const ULONG kRates[] = {44100, 48000, 96000, 12345, 0, 0xFFFFFFFF};

// What the inputs reached, so a run shows it did more than refuse.
struct Reached {
    // These counters add up over all inputs of the process, and main prints them at the end.
    unsigned long starts = 0, done = 0, cancelled = 0;
} g_reached;

// Aborting turns every broken rule into a crash, which the fuzzer records together with the input.
[[noreturn]] void Fail(const char *what)
{
    fprintf(stderr, "iso channel fuzz: %s\n", what);
    abort();
}

class ChannelRig {
public:
    // Boots the machine, installs the driver and plugs a duplex device with DSD marked native,
    // then takes the first enabled audio interface. When it has a reference string, the last path
    // component is cut before "\asio" is appended, so "X\ref" becomes "X\asio"; without one,
    // "\asio" is appended to the whole path.
    void Boot()
    {
        Machine::Boot();
        if (sim::install::InstallIsoDriver() != STATUS_SUCCESS) Fail("driver not installed");
        sim::N2Profile profile = sim::N2Profile::IsoDuplex();
        profile.dsdNative = true;
        device_ = sim::N2Device::Create(profile);
        pdo_ = device_->Plug();
        if (!pdo_) Fail("device not plugged");
        for (const auto &i : ThePnpManager().Interfaces(KSCATEGORY_AUDIO))
            if (i.enabled) {
                path_ = i.userPath;
                size_t slash = path_.rfind(u'\\');
                if (!i.reference.empty() && slash != std::u16string::npos) path_.resize(slash);
                path_ += u"\\asio";
                break;
            }
        if (path_.empty()) Fail("no audio interface");
        process_ = CreateUserProcess();
    }

    // Ends the user process first so its handles close, then unplugs the device and waits for
    // removals, PnP notifications and deferred work before it drops the device and uninstalls the
    // driver.
    void Shutdown()
    {
        if (!process_) return;
        EndUserProcess(process_);
        process_ = nullptr;
        UsbUnplug(pdo_);
        UsbWaitForRemovals();
        ThePnpManager().WaitForNotifications();
        IoWaitForDeferredWork();
        device_.reset();
        sim::install::UninstallIsoDriver();
        Machine::Shutdown();
    }

    // Runs one input on two fresh handles, closes both, waits for every queued request, then
    // checks that the session holds no owner, rings, open direction or claim.
    void RunOne(const uint8_t *data, size_t size)
    {
        ProcessScope scope(process_);
        h_[0] = Open();
        h_[1] = Open();
        Reader r{data, size};
        // Caps an input at 200 operations; any bytes left after that are ignored.
        int steps = 0;
        while (!r.Empty() && steps++ < 200) Step(r);
        for (HANDLE &h : h_) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
        // Every request completes, once, after its handle's cleanup.
        while (!pending_.empty()) {
            // Requests are checked oldest first. Each must signal within 60 s; Internal holds its
            // NTSTATUS and InternalHigh its byte count, which may not exceed the buffer it was
            // given.
            Pending &p = pending_.front();
            if (WaitForSingleObject(p.ov->hEvent, 60000) != WAIT_OBJECT_0) Fail("request never completed");
            NTSTATUS status = NTSTATUS(p.ov->Internal);
            if (status == STATUS_CANCELLED) g_reached.cancelled++;
            if (status == STATUS_SUCCESS) g_reached.done++;
            if (p.ov->InternalHigh > p.buffer.size()) Fail("more bytes than the request holds");
            CloseHandle(p.ov->hEvent);
            pending_.pop_front();
        }
        CUSBAudioAdapter *a = Adapter();
        if (!a) Fail("adapter gone");
        if (a->Session().Owner() != 0) Fail("owner left after close");
        bool rings = false;
        // The ring state is read on a kernel thread through RunKernel.
        RunKernel([&] { rings = a->Session().CaptureRing().HasBuffer() || a->Session().RenderRing().HasBuffer(); });
        if (rings) Fail("rings left after close");
        if (a->OpenCount(kIsoRender) != 0 || a->OpenCount(kIsoCapture) != 0) Fail("direction left open");
        // A failed acquisition of both directions counts as a claim left behind. A successful one
        // is released at once, so the next input starts from the same state.
        RunKernel([&] {
            if (a->AcquireDirections(TRUE, TRUE, FALSE) != STATUS_SUCCESS) Fail("claims left after close");
            a->ReleaseDirections(TRUE, TRUE);
        });
    }

private:
    // Opens with overlapped I/O and shared read and write, so both handles can coexist and their
    // reads and writes can stay pending.
    HANDLE Open()
    {
        HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) Fail("channel not opened");
        return h;
    }

    // Takes the top of pdo_'s stack and drops the reference at once, keeping only the pointer;
    // when nothing is attached the top is pdo_ itself and the result is null.
    CUSBAudioAdapter *Adapter()
    {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo_);
        ObDereferenceObject(top);
        return top == pdo_ ? nullptr : static_cast<CUSBAudioAdapter *>(IsoExtension(top)->Adapter);
    }

    // Runs the body on a new thread and joins it, so to the caller the kernel-side work is
    // synchronous.
    static void RunKernel(const std::function<void()> &body) { JoinThread(StartThread("fuzz-kernel", body)); }

    // Sends one control code and waits if it pends. With outLength 0 a null output pointer is
    // passed, but the vector always holds at least one byte. START counts as reached only when it
    // completes with STATUS_SUCCESS.
    void Control(HANDLE h, ULONG code, std::vector<uint8_t> in, ULONG outLength)
    {
        std::vector<uint8_t> out(outLength ? outLength : 1);
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        if (!DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                             outLength ? out.data() : nullptr, outLength, &n, &ov) &&
            GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(h, &ov, &n, TRUE);
        if (n > outLength) Fail("more output than the buffer holds");
        if (code == IOCTL_ISO_START && NTSTATUS(ov.Internal) == STATUS_SUCCESS) g_reached.starts++;
        CloseHandle(ov.hEvent);
    }

    // Issues an overlapped read or write and queues it for the checks in RunOne; a request that
    // completes at once is queued as well. A call failing with anything other than
    // ERROR_IO_PENDING is dropped, and its event is closed.
    void Transfer(HANDLE h, bool read, DWORD length, uint8_t fill)
    {
        Pending p;
        p.handle = h;
        p.ov = std::make_unique<OVERLAPPED>();
        std::memset(p.ov.get(), 0, sizeof(OVERLAPPED));
        p.ov->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        p.buffer.assign(length ? length : 1, fill);
        BOOL ok = read ? ReadFile(h, p.buffer.data(), length, nullptr, p.ov.get())
                       : WriteFile(h, p.buffer.data(), length, nullptr, p.ov.get());
        if (!ok && GetLastError() != ERROR_IO_PENDING) {
            CloseHandle(p.ov->hEvent);
            return;
        }
        pending_.push_back(std::move(p));
    }

    // The low bit of op picks the handle, and (op >> 1) % 10 picks the action; for example op 0x0F
    // uses handle 1 and action 7, data moved by the engine.
    void Step(Reader &r)
    {
        uint8_t op = r.Byte();
        HANDLE h = h_[op & 1];
        switch ((op >> 1) % 10) {
        case 0:
        case 1: {
            uint8_t pick = r.Byte();
            // A pick of 40 or more reads one more byte b and builds 0x222000 | b << 2, so b = 1
            // gives 0x222004.
            ULONG code = pick < 2 * SIZEOF_ARRAY(kCodes) ? kCodes[pick % SIZEOF_ARRAY(kCodes)]
                                                         : 0x222000 | (ULONG(r.Byte()) << 2);
            // Both lengths fall in 0..27.
            ULONG inLength = r.Byte() % 28, outLength = r.Byte() % 28;
            std::vector<uint8_t> in(inLength);
            // The braced initializer calls Byte left to right, so fields follow input order:
            // frames = byte * 4 + (byte & 3), two one-bit flags, a raw byte, and a value 0..2.
            // Seed's bytes 16 0 1 1 50 0 give frames 64.
            if (code == IOCTL_ISO_PREPARE && inLength >= sizeof(IsoPrepareParams)) {
                IsoPrepareParams params = {ULONG(r.Byte()) * 4 + (r.Byte() & 3), r.Byte() & 1u, r.Byte() & 1u,
                                           r.Byte(), USHORT(r.Byte() % 3)};
                // Frames top out at 255 * 4 + 3 = 1023, the only value with all ten low bits set;
                // it becomes 65537, the one way to go past 1023.
                if ((params.frames & 0x3FF) == 0x3FF) params.frames = 65537;
                std::memcpy(in.data(), &params, sizeof(params));
            } else if (code == IOCTL_ISO_SET_SAMPLE_RATE || code == IOCTL_ISO_QUERY_FORMAT) {
                // The rate byte is consumed even when inLength is below 4; the buffer then stays
                // zero.
                ULONG rate = kRates[r.Byte() % SIZEOF_ARRAY(kRates)];
                if (inLength >= 4) std::memcpy(in.data(), &rate, 4);
            } else {
                for (uint8_t &b : in) b = r.Byte();
            }
            Control(h, code, in, outLength);
            break;
        }
        case 2:
        case 3:
            // Read length is byte * 4 + (byte & 3), 0..1023, with the buffer prefilled 0xEE;
            // Seed's bytes 64 0 ask for 256 bytes.
            Transfer(h, true, DWORD(r.Byte()) * 4 + (r.Byte() & 3), 0xEE);
            break;
        case 4:
            // Write length is byte * 8 + (byte & 7), 0..2047, filled with a third byte; Seed's 32
            // 0 0x22 writes 256 bytes of 0x22.
            Transfer(h, false, DWORD(r.Byte()) * 8 + (r.Byte() & 7), r.Byte());
            break;
        case 5:
            // Cancels this handle's requests issued from this thread; they stay in pending_ and
            // must still complete.
            CancelIo(h);
            break;
        case 6: {
            // Requests issued on the old handle stay in pending_ and are checked like the rest.
            CloseHandle(h);
            h_[op & 1] = Open();
            break;
        }
        case 7: {
            // Plays the engine at DISPATCH_LEVEL with byte * 8 bytes (64 gives 512). With a
            // capture ring it writes them, completes reads until none is left, and balances
            // against the render ring if there is one; with only a render ring it drains that ring
            // and wakes the worker; with neither it does nothing.
            ULONG bytes = ULONG(r.Byte()) * 8;
            uint8_t fill = r.Byte();
            CUSBAudioAdapter *a = Adapter();
            RunKernel([&] {
                std::vector<uint8_t> data(bytes, fill);
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                AsioSession &s = a->Session();
                if (s.CaptureRing().HasBuffer()) {
                    s.CaptureRing().Write(data.data(), bytes, FALSE);
                    while (s.CompleteReads()) {
                    }
                    if (s.RenderRing().HasBuffer()) SampleRing::Balance(s.CaptureRing(), s.RenderRing());
                } else if (s.RenderRing().HasBuffer()) {
                    s.RenderRing().Read(data.data(), bytes, TRUE);
                    s.WakeWorker();
                }
                KeLowerIrql(old);
            });
            break;
        }
        case 8: {
            CUSBAudioAdapter *a = Adapter();
            // The byte is consumed either way, and only an odd value triggers the reset.
            if (r.Byte() & 1) RunKernel([&] { a->Session().MarkResetAndCancel(); });
            break;
        }
        case 9:
            // Sleeps 0..7 ms so that driver threads can interleave with the handles' calls.
            Sleep(r.Byte() % 8);
            break;
        }
    }

    std::shared_ptr<sim::N2Device> device_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::u16string path_;
    Process *process_ = nullptr;
    // The two handles Step chooses between; RunOne sets both to invalid after closing them.
    HANDLE h_[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    // Requests in issue order; RunOne empties it at the end of each input.
    std::deque<Pending> pending_;
};

ChannelRig *g_rig = nullptr;

void ShutdownRig()
{
    if (!g_rig) return;
    g_rig->Shutdown();
    delete g_rig;
    g_rig = nullptr;
}

// Boots on the first call only and registers ShutdownRig with atexit, so one machine serves all
// inputs and is torn down once.
ChannelRig &Rig()
{
    if (!g_rig) {
        g_rig = new ChannelRig;
        g_rig->Boot();
        atexit(ShutdownRig);
    }
    return *g_rig;
}

// Xorshift with shifts 13, 7 and 17; a zero state would stay zero forever, which is why main
// replaces seed 0 with 1.
struct Rng {
    uint64_t s;
    uint64_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// A session the ASIO driver would run, as a starting point for mutations.
std::vector<uint8_t> Seed()
{
    // Builds an op byte that Step decodes back into the same kind and handle; for example op(7, 0)
    // is 14 and op(2, 0) is 4.
    auto op = [](int kind, int handle) { return uint8_t((kind << 1) | handle); };
    std::vector<uint8_t> s;
    // Appends op, kCodes index, input length and output length, the order Step reads them in.
    auto control = [&](int handle, int index, int in, int out) {
        s.insert(s.end(), {op(0, handle), uint8_t(index), uint8_t(in), uint8_t(out)});
    };
    control(0, 6, 0, 0);                                   // ACQUIRE
    control(0, 7, 18, 0);                                  // PREPARE
    s.insert(s.end(), {16, 0, 1, 1, 50, 0});               //   64 frames, duplex, 50 %
    control(0, 8, 0, 0);                                   // START
    s.insert(s.end(), {op(2, 0), 64, 0, op(2, 0), 64, 0}); // two reads
    control(0, 15, 0, 0);                                  // ARM_CAPTURE
    // Engine 64 * 8 = 512 bytes of 0x11, a write of 256 bytes of 0x22, then engine 80 * 8 = 640
    // bytes of 0x33.
    s.insert(s.end(), {op(7, 0), 64, 0x11, op(4, 0), 32, 0, 0x22, op(7, 0), 80, 0x33});
    control(1, 3, 4, 0);                                   // SET_SAMPLE_RATE from the other handle
    s.push_back(1);
    // A 32-byte read, CancelIo on handle 0, and a pipe reset whose odd byte makes it fire.
    s.insert(s.end(), {op(2, 0), 8, 0, op(5, 0), op(8, 0), 1});
    control(0, 9, 0, 0);                                   // STOP
    return s;
}

}  // namespace

// Always returns 0; a failed check aborts instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Rig().RunOne(data, size);
    return 0;
}

#ifndef ISO_CHANNEL_LIBFUZZER
// Runs each file named on the command line, then the seed, then the requested number of mutations
// of it. The printed count includes the seed but not the files.
int main(int argc, char **argv)
{
    unsigned long inputs = 50;
    uint64_t seed = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--inputs" && i + 1 < argc)
            inputs = std::strtoul(argv[++i], nullptr, 0);
        else if (a == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 0);
        else
            files.push_back(a);
    }
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    Rng rng{seed ? seed : 1};
    std::vector<uint8_t> base = Seed();
    LLVMFuzzerTestOneInput(base.data(), base.size());
    for (unsigned long i = 0; i < inputs; i++) {
        std::vector<uint8_t> input = base;
        // Each mutation applies 1..12 edits: overwrite, insert, delete, or append eight random
        // bytes.
        unsigned edits = 1 + rng.Next() % 12;
        for (unsigned e = 0; e < edits; e++) {
            // On an empty input the position is 0, which only insert and append use.
            size_t at = input.empty() ? 0 : rng.Next() % input.size();
            switch (rng.Next() % 4) {
            case 0:
                if (!input.empty()) input[at] = uint8_t(rng.Next());
                break;
            case 1:
                input.insert(input.begin() + at, uint8_t(rng.Next()));
                break;
            case 2:
                if (!input.empty()) input.erase(input.begin() + at);
                break;
            default:
                for (int k = 0; k < 8; k++) input.push_back(uint8_t(rng.Next()));
                break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    printf("iso channel fuzz: %lu inputs, no fault (%lu starts, %lu requests done, %lu cancelled)\n", inputs + 1,
           g_reached.starts, g_reached.done, g_reached.cancelled);
    return 0;
}
#endif
