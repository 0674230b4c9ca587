// Fuzz target: arbitrary configuration descriptors and class-request replies through the model's
// start, configuration, filter building and format selection, on the stand-in USB stack.
//
// Input layout:
//   byte 0      flags: bit 0 isochronous flavour, bits 1-2 speed (0 full, 1 high, 2 super),
//               bit 3 USB 1.1 device, bit 4 keep the header's wTotalLength and type as given
//   bytes 1-2   length L of the configuration descriptor (little-endian, clipped to what is left)
//   L bytes     the configuration descriptor
//   the rest    replies to class requests, used in turn: one length byte, then that many bytes
//               (a length byte of 0xFF stalls the request)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "fuzz_model.h"
#include "standin/machine.h"
#include "standin/usbsim.h"
#include "usbaudio.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FuzzDevice : public standin::UsbDeviceModel {
public:
    FuzzDevice(standin::UsbSpeed speed, Bytes device, Bytes configuration, Bytes replies)
        : speed_(speed), device_(std::move(device)), configuration_(std::move(configuration)),
          replies_(std::move(replies))
    {
    }
    standin::UsbSpeed Speed() const override { return speed_; }
    std::vector<UCHAR> DeviceDescriptor() const override { return device_; }
    std::vector<UCHAR> ConfigurationDescriptor() const override { return configuration_; }
    USBD_STATUS Control(const standin::UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG) override
    {
        bool in = (setup.bmRequestType & 0x80) != 0;
        Bytes reply;
        if ((setup.bmRequestType & 0x60) == 0) {
            if (setup.bRequest == 6 && setup.bmRequestType == 0x80) {
                switch (setup.wValue >> 8) {
                case 1: reply = device_; break;
                case 2: reply = configuration_; break;
                case 3: reply = (setup.wValue & 0xFF) == 0 ? Bytes{4, 3, 9, 4} : Bytes{6, 3, 'F', 0, 'Z', 0}; break;
                default: return USBD_STATUS_STALL_PID;
                }
            }
        } else if (in) {
            if (replies_.empty()) return USBD_STATUS_STALL_PID;
            uint8_t n = Next();
            if (n == 0xFF) return USBD_STATUS_STALL_PID;
            for (uint8_t i = 0; i < n; i++) reply.push_back(Next());
        }
        if (in) {
            length = (ULONG)std::min<size_t>(reply.size(), setup.wLength);
            if (length) memcpy(data, reply.data(), length);
        } else {
            length = setup.wLength;
        }
        return USBD_STATUS_SUCCESS;
    }
    USBD_STATUS BulkOut(UCHAR, const UCHAR *, ULONG length, ULONG &taken, LONGLONG) override
    {
        taken = length;
        return USBD_STATUS_SUCCESS;
    }
    USBD_STATUS BulkIn(UCHAR, UCHAR *, ULONG, ULONG &given, LONGLONG) override
    {
        given = 0;
        return USBD_STATUS_SUCCESS;
    }
    USBD_STATUS IsoOut(UCHAR, const UCHAR *, ULONG, ULONGLONG, LONGLONG) override { return USBD_STATUS_SUCCESS; }
    USBD_STATUS IsoIn(UCHAR, UCHAR *, ULONG, ULONG &length, ULONGLONG, LONGLONG) override
    {
        length = 0;
        return USBD_STATUS_SUCCESS;
    }
    USBD_STATUS SetConfiguration(UCHAR, LONGLONG) override { return USBD_STATUS_SUCCESS; }
    USBD_STATUS SetInterface(UCHAR, UCHAR, LONGLONG) override { return USBD_STATUS_SUCCESS; }

private:
    uint8_t Next()
    {
        uint8_t b = replies_[cursor_ % replies_.size()];
        cursor_++;
        return b;
    }
    standin::UsbSpeed speed_;
    Bytes device_, configuration_, replies_;
    size_t cursor_ = 0;
};

FuzzModelStats g_stats;

void Exercise(CUSBAudioCL &m, PDEVICE_OBJECT pdo)
{
    g_stats.runs++;
    if (!NT_SUCCESS(m.Initialize(pdo, 0, nullptr))) return;
    g_stats.started++;
    if (!NT_SUCCESS(m.Configure())) return;
    g_stats.configured++;
    PCFILTER_DESCRIPTOR filter;
    if (NT_SUCCESS(m.BuildFilter(&filter))) m.FreeFilter(&filter);
    ULONG lo, hi;
    m.GetSampleRateRange(&lo, &hi);
    for (ULONG dir : {0u, 1u}) {
        m.IsClockStable(dir);
        for (ULONG rate : {44100u, 48000u, 96000u}) {
            for (ULONG bits : {16u, 24u, 32u}) {
                ULONG ch = 0, b = 0, bytes = 0;
                m.SelectStreamingFormat(dir, 1, 2, bits, rate, 4, &ch, &b, &bytes);
            }
        }
        ULONG ch = 0, b = 0, bytes = 0;
        m.SelectStreamingFormat(dir, 0, 0, 0, 0, 4, &ch, &b, &bytes);
    }
    for (CUSBAudioEntity *e = m.FirstEntity(); e; e = e->m_Next) {
        char name[32];
        e->GetName(name, sizeof(name));
        if (e->IsFeatureUnit()) {
            auto *fu = static_cast<CUSBAudioFeatureUnit *>(e);
            SHORT a, b, c;
            m.GetVolumeRange(fu, 0, &a, &b, &c);
        }
    }
    m.SetDsdNativeMode(1);
    m.ApplySampleRate(TRUE);
}

// Every run goes to one machine thread that lives as long as the machine: a thread per run would
// grow the sanitizers' per-thread records (kept for every thread ever started) by every run.
struct Worker {
    PKTHREAD thread = nullptr;
    KEVENT go, done;
    const std::function<void()> *job = nullptr;  // null: end
};
Worker g_worker;

void StartWorker()
{
    KeInitializeEvent(&g_worker.go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g_worker.done, SynchronizationEvent, FALSE);
    g_worker.thread = standin::StartThread("fuzz", [] {
        for (;;) {
            KeWaitForSingleObject(&g_worker.go, Executive, KernelMode, FALSE, nullptr);
            if (!g_worker.job) return;
            (*g_worker.job)();
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                fprintf(stderr, "a run returned at IRQL %d\n", KeGetCurrentIrql());
                abort();
            }
            KeSetEvent(&g_worker.done, 0, FALSE);
        }
    });
}

void RunOnWorker(const std::function<void()> &job)
{
    g_worker.job = &job;
    KeSetEvent(&g_worker.go, 0, FALSE);
    KeWaitForSingleObject(&g_worker.done, Executive, KernelMode, FALSE, nullptr);
    g_worker.job = nullptr;
}

void StopWorker()
{
    g_worker.job = nullptr;
    KeSetEvent(&g_worker.go, 0, FALSE);
    standin::JoinThread(g_worker.thread);
    g_worker.thread = nullptr;
}

}  // namespace

void FuzzModelOnce(const uint8_t *data, size_t size)
{
    if (size < 3) return;
    uint8_t flags = data[0];
    size_t length = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    if (length > size) length = size;
    Bytes configuration(data, data + length);
    Bytes replies(data + length, data + size);
    if (!(flags & 0x10) && configuration.size() >= 4) {
        configuration[1] = 2;
        configuration[2] = uint8_t(configuration.size());
        configuration[3] = uint8_t(configuration.size() >> 8);
    }
    static const standin::UsbSpeed speeds[] = {standin::UsbSpeed::Full, standin::UsbSpeed::High,
                                               standin::UsbSpeed::Super, standin::UsbSpeed::High};
    uint16_t bcdUSB = (flags & 0x08) ? 0x0110 : 0x0200;
    Bytes device{18, 1, uint8_t(bcdUSB), uint8_t(bcdUSB >> 8), 0xEF, 2, 1, 64, 0xA0, 0xF1, 0x03, 0x2A, 0, 1, 1, 2, 3, 1};
    auto dev = std::make_shared<FuzzDevice>(speeds[(flags >> 1) & 3], device, configuration, replies);
    UsbAudioFlavour flavour = (flags & 1) ? UsbAudioFlavour::Iso : UsbAudioFlavour::Bulk;

    RunOnWorker([&] {
        // One instance id for every run, so long runs reuse one device node.
        standin::UsbPlugOptions options;
        options.instanceId = u"USBAFUZZ";
        PDEVICE_OBJECT pdo = standin::UsbPlug(dev, options);
        if (!pdo) return;
        auto *m = new (NonPagedPoolNx, USBA_POOL_TAG) CUSBAudioCL(flavour);
        if (m) {
            Exercise(*m, pdo);
            delete m;
        }
        standin::UsbUnplug(pdo);
    });
    for (ULONG tag : {USBA_POOL_TAG, DATR_POOL_TAG}) {
        if (standin::PoolStats(tag).allocations != 0) {
            fprintf(stderr, "pool tag %s left allocated\n", standin::TagName(tag).c_str());
            abort();
        }
    }
}

namespace {
bool g_booted = false;
}

void FuzzModelBoot()
{
    if (g_booted) return;
    g_booted = true;
    standin::Machine::Boot();
    StartWorker();
    // libFuzzer ends the process with exit(): the machine's threads must be gone by then.
    atexit(FuzzModelShutdown);
}

FuzzModelStats FuzzModelCounters() { return g_stats; }

void FuzzModelShutdown()
{
    if (!g_booted) return;
    g_booted = false;
    StopWorker();
    standin::Machine::Shutdown();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzModelBoot();
    FuzzModelOnce(data, size);
    return 0;
}
