// What the USB host stack costs to move audio: one second of bulk render at 768 kHz in 32-bit
// stereo, and one second of 32 channels at 192 kHz, in process CPU time (the schedule runs on
// the machine's DPC threads), beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sim/n2_device.h"
#include "standin/machine.h"
#include "usbdlib.h"
#include "usbioctl.h"
#include "wdm.h"

using namespace standin;

namespace {

struct Xfer {
    KEVENT done;
    PIRP irp = nullptr;
    URB urb{};
    std::vector<uint8_t> data;
};

NTSTATUS OnDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(&static_cast<Xfer *>(context)->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SubmitSync(PDEVICE_OBJECT pdo, PURB urb)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS s = IoCallDriver(pdo, irp);
    if (s == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        s = iosb.Status;
    }
    return s;
}

// Boots a virtual-time machine, plugs a bulk device and opens its 32-bit render alternate.
struct Rig {
    std::shared_ptr<sim::N2Device> dev;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
    std::vector<uint8_t> config;

    Rig(uint8_t channels, uint32_t rate)
    {
        Machine::Boot();
        sim::N2Profile p = sim::N2Profile::BulkSuperSpeed();
        p.renderChannels = channels;
        dev = sim::N2Device::Create(p);
        dev->SetRecordData(false);
        pdo = dev->Plug();
        config = dev->ConfigurationDescriptor();
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (UCHAR i = 0; i < cd->bNumInterfaces; ++i)
            list.push_back({USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1), nullptr});
        list.push_back({nullptr, nullptr});
        PURB sc = USBD_CreateConfigurationRequestEx(cd, list.data());
        SubmitSync(pdo, sc);
        USBD_CONFIGURATION_HANDLE handle = sc->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(sc);

        URB req{};
        uint8_t r[4] = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24)};
        UsbBuildVendorRequest(&req, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0,
                              0, 1, 0x0100, USHORT(dev->StreamingClock() << 8), r, nullptr, 4, nullptr);
        SubmitSync(pdo, &req);

        std::vector<uint8_t> si(sizeof(URB) + 64, 0);
        auto *u = reinterpret_cast<PURB>(si.data());
        USHORT size = USHORT(sizeof(struct _URB_HEADER) + sizeof(PVOID) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                             sizeof(USBD_PIPE_INFORMATION));
        UsbBuildSelectInterfaceRequest(u, size, handle, dev->RenderInterface(), 3);
        SubmitSync(pdo, u);
        pipe = u->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    }
    ~Rig()
    {
        UsbUnplug(pdo);
        dev.reset();
        Machine::Shutdown();
    }

    // Streams `seconds` of audio with three 8 ms transfers in flight; returns the bytes moved.
    uint64_t Stream(double seconds)
    {
        sim::StreamFormat f = dev->RenderFormat();
        ULONG bytes = f.rate * 8 / 1000 * f.FrameBytes();
        uint64_t total = uint64_t(seconds * f.rate) * f.FrameBytes(), moved = 0;
        Xfer x[3];
        auto start = [&](Xfer &t) {
            if (!t.irp) t.irp = IoAllocateIrp(pdo->StackSize, FALSE);
            else IoReuseIrp(t.irp, STATUS_SUCCESS);
            t.data.resize(bytes, 0x5A);
            KeInitializeEvent(&t.done, NotificationEvent, FALSE);
            UsbBuildInterruptOrBulkTransferRequest(&t.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                                   t.data.data(), nullptr, bytes, 0, nullptr);
            PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(t.irp);
            s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            s->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            s->Parameters.Others.Argument1 = &t.urb;
            IoSetCompletionRoutine(t.irp, OnDone, &t, TRUE, TRUE, TRUE);
            IoCallDriver(pdo, t.irp);
        };
        for (auto &t : x) start(t);
        for (size_t i = 0; moved < total; ++i) {
            Xfer &t = x[i % 3];
            KeWaitForSingleObject(&t.done, Executive, KernelMode, FALSE, nullptr);
            moved += t.urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
            start(t);
        }
        for (auto &t : x) KeWaitForSingleObject(&t.done, Executive, KernelMode, FALSE, nullptr);
        for (auto &t : x) IoFreeIrp(t.irp);
        return moved;
    }
};

void StreamOneSecond(benchmark::State &state, uint8_t channels, uint32_t rate)
{
    Rig rig(channels, rate);
    uint64_t bytes = 0;
    for (auto _ : state) bytes += rig.Stream(1.0);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["underruns"] = double(rig.dev->RenderStats().underruns);
}

void BM_UsbBulk768kStereo32(benchmark::State &state) { StreamOneSecond(state, 2, 768000); }
void BM_UsbBulk192k32Channels(benchmark::State &state) { StreamOneSecond(state, 32, 192000); }

void Memcpy(benchmark::State &state, size_t bytes)
{
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
void BM_Memcpy768kStereo32(benchmark::State &state) { Memcpy(state, 768000u * 2 * 4); }
void BM_Memcpy192k32Channels(benchmark::State &state) { Memcpy(state, 192000u * 32 * 4); }

}  // namespace

BENCHMARK(BM_UsbBulk768kStereo32)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy768kStereo32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbBulk192k32Channels)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy192k32Channels)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
