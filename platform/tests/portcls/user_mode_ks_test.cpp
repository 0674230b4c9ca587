// KS requests from a user-mode process, as Windows' audio engine makes them: the filter opened with
// CreateFileW, properties with DeviceIoControl (the port captures the process's buffers and refuses
// ones it cannot reach), the pin created relative to the filter's handle with KsCreatePin, the
// cyclic buffer handed out as a view in the process, which goes when the pin's handle or the whole
// process does.
#include <windows.h>
#include <ks.h>

#include "portcls_fixture.h"
#include "standin/usermode.h"

namespace pctest {
namespace {

using standin::ProcessScope;

class UserModeKs : public PortClassFixture {
protected:
    std::u16string WavePath()
    {
        for (auto &i : standin::ThePnpManager().Interfaces(KSCATEGORY_AUDIO))
            if (i.reference == u"wave") return i.userPath;
        return {};
    }

    // Runs body in a fresh user process (ended afterwards unless the body ended it).
    void InProcess(std::function<void(standin::Process *)> body)
    {
        standin::Process *p = standin::CreateUserProcess();
        // The scope is left before the process is ended, so the end runs outside the process. A
        // body that already ended the process, as the mid-stream test does, is not ended a second
        // time.
        Run([&] {
            {
                ProcessScope scope(p);
                body(p);
            }
            if (!standin::UserProcessEnded(p)) standin::EndUserProcess(p);
        });
    }

    // Sends an IOCTL_KS_PROPERTY request synchronously, with no OVERLAPPED. The cast only meets
    // DeviceIoControl's non-const input parameter.
    static BOOL Ioctl(HANDLE h, const void *in, DWORD inLength, void *out, DWORD outLength, DWORD *returned)
    {
        return DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<void *>(in), inLength, out, outLength, returned,
                               nullptr);
    }

    // The render pin with 48 kHz stereo 16-bit PCM, made with KsCreatePin.
    static DWORD CreateRenderPin(HANDLE filter, HANDLE *pin)
    {
        // The connect header plus the format is rounded up to whole 8-byte words, so the block is
        // aligned and zeroed. The format must follow the KSPIN_CONNECT directly, which is where
        // connect + 1 points.
        std::vector<ULONGLONG> storage((sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT_WAVEFORMATEX) + 7) / 8, 0);
        auto *connect = reinterpret_cast<KSPIN_CONNECT *>(storage.data());
        connect->PinId = 0;
        auto *f = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX *>(connect + 1);
        f->DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
        f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        f->WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
        f->WaveFormatEx.nChannels = 2;
        f->WaveFormatEx.nSamplesPerSec = 48000;
        f->WaveFormatEx.wBitsPerSample = 16;
        // A frame is 2 channels × 16 bits / 8 = 4 bytes, and the byte rate is 48000 × 4 = 192000.
        f->WaveFormatEx.nBlockAlign = 4;
        f->WaveFormatEx.nAvgBytesPerSec = 192000;
        // Pin 0 is the render pin. The result is a Win32 error code, ERROR_SUCCESS when the pin
        // was made.
        return KsCreatePin(filter, connect, GENERIC_READ | GENERIC_WRITE, pin);
    }

    // On failure, error takes GetLastError and the returned structure stays all zero, so callers
    // check error before using the address.
    static KSRTAUDIO_BUFFER AllocateBuffer(HANDLE pin, ULONG bytes, DWORD *error)
    {
        KSRTAUDIO_BUFFER_PROPERTY request{};
        request.Property = Prop(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET);
        request.RequestedBufferSize = bytes;
        KSRTAUDIO_BUFFER answer{};
        DWORD returned = 0;
        *error = Ioctl(pin, &request, sizeof(request), &answer, sizeof(answer), &returned) ? ERROR_SUCCESS
                                                                                             : GetLastError();
        return answer;
    }
};

TEST_F(UserModeKs, PropertiesFromAProcessAreAnsweredIntoItsBuffersAndBadBuffersAreRefused)
{
    Plug();
    InProcess([&](standin::Process *) {
        HANDLE filter = CreateFileW(WavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        KSPROPERTY count = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
        ULONG pins = 0;
        DWORD returned = 0;
        // KSPROPERTY_PIN_CTYPES answers one ULONG. The driver has at least a render and a capture
        // pin, hence two or more.
        ASSERT_TRUE(Ioctl(filter, &count, sizeof(count), &pins, sizeof(pins), &returned));
        EXPECT_EQ(returned, sizeof(ULONG));
        EXPECT_GE(pins, 2u);
        // A size query answers the size and writes nothing.
        KSP_PIN ranges{};
        ranges.Property = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET);
        // With no output buffer the port answers ERROR_MORE_DATA and puts the needed length in
        // returned. That length is at least a KSMULTIPLE_ITEM header plus one range.
        EXPECT_FALSE(Ioctl(filter, &ranges, sizeof(ranges), nullptr, 0, &returned));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
        EXPECT_GE(returned, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE));
        // Addresses the process cannot reach: the request fails, nothing faults.
        struct Case {
            const char *what;
            const void *in;
            void *out;
        } cases[] = {
            {"request in unmapped memory", reinterpret_cast<const void *>(0x1000), &pins},
            {"value in unmapped memory", &count, reinterpret_cast<void *>(0x2000)},
            {"value in read-only memory", &count, const_cast<GUID *>(&KSPROPSETID_Pin)},
        };
        // Each case passes a property-sized input and a ULONG-sized output. The port must answer
        // ERROR_NOACCESS for the unreachable address instead of touching it.
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_FALSE(Ioctl(filter, c.in, sizeof(KSPROPERTY), c.out, sizeof(ULONG), &returned));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
        }
        // Reads back the constant's first field to show the refused write left the read-only
        // memory unchanged.
        EXPECT_EQ(KSPROPSETID_Pin.Data1, 0x8C134960u) << "read-only memory stays as it was";
        CloseHandle(filter);
    });
}

TEST_F(UserModeKs, KsCreatePinMakesAPinBelowTheFilterAndItsBufferIsAViewInTheProcess)
{
    Plug();
    // Live mappings are counted before the process starts, so the pin's system mapping and view
    // can be measured against this number.
    const int64_t mappingsBefore = standin::IoLiveCounts().mappings;
    InProcess([&](standin::Process *) {
        HANDLE filter = CreateFileW(WavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        HANDLE pin = nullptr;
        ASSERT_EQ(CreateRenderPin(filter, &pin), (DWORD)ERROR_SUCCESS);
        // A second one is refused: one render pin per filter instance.
        HANDLE second = nullptr;
        // The driver allows one render pin per filter instance. A second KsCreatePin on the same
        // filter handle therefore fails while the first pin is open.
        EXPECT_NE(CreateRenderPin(filter, &second), (DWORD)ERROR_SUCCESS);
        DWORD error = 0;
        // 3840 bytes is 960 four-byte frames, 20 ms at 48 kHz. The checks below use
        // ActualBufferSize, whatever size was delivered.
        KSRTAUDIO_BUFFER buffer = AllocateBuffer(pin, 3840, &error);
        ASSERT_EQ(error, (DWORD)ERROR_SUCCESS);
        auto *view = static_cast<UCHAR *>(buffer.BufferAddress);
        auto *system = static_cast<UCHAR *>(LastBufferMapping());
        ASSERT_NE(view, nullptr);
        ASSERT_NE(system, nullptr);
        // The two addresses differ, yet the writes below reach the same pages in both directions
        // and at both ends of the buffer.
        EXPECT_NE(view, system) << "the process gets a view of its own, not the system mapping";
        // Both are the same pages.
        view[0] = 0x5A;
        view[buffer.ActualBufferSize - 1] = 0xA5;
        EXPECT_EQ(system[0], 0x5A);
        EXPECT_EQ(system[buffer.ActualBufferSize - 1], 0xA5);
        system[7] = 0x77;
        EXPECT_EQ(view[7], 0x77);
        EXPECT_EQ(standin::IoLiveCounts().mappings, mappingsBefore + 2) << "the system mapping and the view";
        // Closing only the pin must drop both mappings, while the filter handle is still open.
        CloseHandle(pin);
        EXPECT_EQ(standin::IoLiveCounts().mappings, mappingsBefore) << "the view goes with the pin";
        CloseHandle(filter);
    });
    // These are read after the process has ended: the stream freed its buffer and was destroyed.
    EXPECT_GE(Log().Find("Stream::FreeAudioBuffer"), 0);
    EXPECT_GE(Log().Find("Stream::~"), 0);
}

TEST_F(UserModeKs, AnEventHandleFromTheProcessIsRegisteredAndAKernelHandleIsNot)
{
    Plug();
    InProcess([&](standin::Process *) {
        HANDLE filter = CreateFileW(WavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        HANDLE pin = nullptr;
        ASSERT_EQ(CreateRenderPin(filter, &pin), (DWORD)ERROR_SUCCESS);
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
        request.Property = Prop(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET);
        request.RequestedBufferSize = 3840;
        // Asks for two notifications per pass through the buffer.
        request.NotificationCount = 2;
        KSRTAUDIO_BUFFER answer{};
        DWORD returned = 0;
        ASSERT_TRUE(Ioctl(pin, &request, sizeof(request), &answer, sizeof(answer), &returned));
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY reg{};
        reg.Property = Prop(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET);
        // A kernel handle means nothing in a process.
        HANDLE kernelEvent = nullptr;
        PKEVENT kevent = nullptr;
        // Makes a kernel event and its handle. Registering this handle from the process must fail.
        ASSERT_EQ(standin::KsCreateEventHandle(SynchronizationEvent, &kernelEvent, &kevent), STATUS_SUCCESS);
        reg.NotificationEvent = kernelEvent;
        EXPECT_FALSE(Ioctl(pin, &reg, sizeof(reg), nullptr, 0, &returned));
        // The process's own event is.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        reg.NotificationEvent = event;
        ASSERT_TRUE(Ioctl(pin, &reg, sizeof(reg), nullptr, 0, &returned));
        KSPROPERTY state = Prop(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
        // The state is stepped through ACQUIRE and PAUSE to RUN in that order, each step a
        // separate set request.
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
            ASSERT_TRUE(Ioctl(pin, &state, sizeof(state), &s, sizeof(s), &returned));
        // The stream advances with the machine clock and must signal the registered event within
        // 100 ms.
        EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_OBJECT_0) << "the stream signals the process's event";
        KSPROPERTY get = Prop(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET);
        KSSTATE now = KSSTATE_STOP;
        ASSERT_TRUE(Ioctl(pin, &get, sizeof(get), &now, sizeof(now), &returned));
        EXPECT_EQ(now, KSSTATE_RUN);
        CloseHandle(pin);
        CloseHandle(event);
        CloseHandle(filter);
        // The kernel event's reference and handle are released last, after the pin is closed.
        ObDereferenceObject(kevent);
        ZwClose(kernelEvent);
    });
    // Closing the pin unregistered the process's event with the miniport.
    EXPECT_GE(Log().Find("Stream::UnregisterNotificationEvent"), 0);
}

TEST_F(UserModeKs, EndingTheProcessMidStreamClosesItsPinAndTakesItsViewAway)
{
    Plug();
    const int64_t mappingsBefore = standin::IoLiveCounts().mappings;
    InProcess([&](standin::Process *p) {
        HANDLE filter = CreateFileW(WavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        HANDLE pin = nullptr;
        ASSERT_EQ(CreateRenderPin(filter, &pin), (DWORD)ERROR_SUCCESS);
        DWORD error = 0;
        // The buffer's address is not kept. The process never closes anything, so only its end can
        // take the view away.
        AllocateBuffer(pin, 3840, &error);
        ASSERT_EQ(error, (DWORD)ERROR_SUCCESS);
        KSPROPERTY state = Prop(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
        DWORD returned = 0;
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
            ASSERT_TRUE(Ioctl(pin, &state, sizeof(state), &s, sizeof(s), &returned));
        // Lets the running stream advance before the process ends.
        Sleep(20);
        // Nothing closed by the process itself: its end does it.
        standin::EndUserProcess(p);
    });
    // Ending the process released both the view and the system mapping.
    EXPECT_EQ(standin::IoLiveCounts().mappings, mappingsBefore);
    int stop = Log().Find("Stream::SetState STOP");
    ASSERT_GE(stop, 0) << "the port stepped the running pin down";
    // The search starts at the STOP entry, so the buffer must have been freed after the stream was
    // stepped down, not before.
    EXPECT_GT(Log().Find("Stream::FreeAudioBuffer", stop), stop);
    EXPECT_GE(Log().Find("Stream::~"), 0);
}

}  // namespace
}  // namespace pctest
