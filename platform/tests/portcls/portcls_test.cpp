// The port class library against the test adapter driver: dispatch through the driver's hooks,
// filter properties, intersection, pin state and buffers, subdevice unregistration, power and MIDI.
#include <algorithm>

#include "portcls_fixture.h"

using namespace pctest;
using standin::KsClient;
using standin::KsFormat;

namespace {

std::u16string AsioPath(const std::u16string &filterPath)
{
    // The channel's path: the interface path without its reference string, then "\asio".
    return filterPath.substr(0, filterPath.rfind(u'\\')) + u"\\asio";
}

class PortClassTest : public PortClassFixture {};

TEST_F(PortClassTest, DriverHooksForwardToPortClassWithoutRecursion)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(u"wave"), STATUS_SUCCESS);
        ULONG pin = 0;
        ASSERT_EQ(c.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
        auto format = Negotiate(c, pin);
        ASSERT_EQ(c.CreatePin(pin, AsFormat(format)), STATUS_SUCCESS);
        c.ClosePin();
        c.CloseFilter();
    });
    DriverState &s = State();
    EXPECT_GT(s.forwarded, 5) << "create, properties, close reach PcDispatchIrp through the hooks";
    EXPECT_EQ(s.maxHookDepth, 1) << "PcDispatchIrp called back into the driver's dispatch table";
    EXPECT_EQ(s.asioOpens, 0);
}

// Two devices whose drivers name their filters alike are told apart by the device instance.
TEST_F(PortClassTest, FilterIsPickedByItsDeviceInstanceWhenAsked)
{
    Plug();
    Run([&] {
        auto interfaces = standin::ThePnpManager().Interfaces(KSCATEGORY_AUDIO);
        ASSERT_EQ(interfaces.size(), 1u);
        std::u16string instance = interfaces[0].instancePath, lower = instance;
        for (auto &ch : lower)
            if (ch >= u'A' && ch <= u'Z') ch = char16_t(ch - u'A' + u'a');
        KsClient c;
        ASSERT_EQ(c.OpenFilter(u"wave", KSCATEGORY_AUDIO, instance), STATUS_SUCCESS);
        EXPECT_EQ(c.FilterPath(), interfaces[0].symbolicLink);
        c.CloseFilter();
        EXPECT_EQ(c.OpenFilter(u"wave", KSCATEGORY_AUDIO, lower), STATUS_SUCCESS) << "instance paths compare case-blind";
        c.CloseFilter();
        EXPECT_EQ(c.OpenFilter(u"wave", KSCATEGORY_AUDIO, u"USB\\VID_0000&PID_0000\\OTHER"), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(c.OpenFilter(u"", KSCATEGORY_AUDIO, instance + u"X"), STATUS_OBJECT_NAME_NOT_FOUND)
            << "the whole instance path must match";
    });
}

TEST_F(PortClassTest, PinFactoriesAreAnsweredFromTheDescriptor)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(u"wave"), STATUS_SUCCESS);
        std::vector<standin::KsPinInfo> pins;
        ASSERT_EQ(c.ReadPins(&pins), STATUS_SUCCESS);
        ASSERT_EQ(pins.size(), 3u);
        EXPECT_EQ(pins[0].dataFlow, KSPIN_DATAFLOW_IN);
        EXPECT_EQ(pins[0].communication, KSPIN_COMMUNICATION_SINK);
        EXPECT_EQ(pins[0].category, KSCATEGORY_AUDIO);
        EXPECT_EQ(pins[0].rangeCount, 2u) << "the attribute list after the float range is not a range";
        ASSERT_EQ(pins[0].audioRanges.size(), 2u);
        EXPECT_EQ(pins[0].audioRanges[1].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
        EXPECT_EQ(pins[1].communication, KSPIN_COMMUNICATION_BRIDGE);
        EXPECT_EQ(pins[1].category, KSNODETYPE_SPEAKER);
        EXPECT_EQ(pins[2].dataFlow, KSPIN_DATAFLOW_OUT);

        // The flagged range is followed by its attributes as a KSMULTIPLE_ITEM.
        KSP_PIN request{};
        request.Property = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET);
        ULONG_PTR size = 0;
        EXPECT_EQ(c.Property(false, &request, sizeof(request), nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
        std::vector<ULONGLONG> buffer((size + 7) / 8);
        ASSERT_EQ(c.Property(false, &request, sizeof(request), buffer.data(), (ULONG)size, &size), STATUS_SUCCESS);
        auto *bytes = reinterpret_cast<const UCHAR *>(buffer.data());
        auto *attrs = reinterpret_cast<const KSMULTIPLE_ITEM *>(bytes + sizeof(KSMULTIPLE_ITEM) +
                                                                2 * sizeof(KSDATARANGE_AUDIO));
        EXPECT_EQ(attrs->Count, 1u);
        auto *mode = reinterpret_cast<const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE *>(attrs + 1);
        EXPECT_EQ(mode->AttributeHeader.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
        EXPECT_EQ(mode->SignalProcessingMode, AUDIO_SIGNALPROCESSINGMODE_RAW);

        // A pin that does not exist.
        request.Property.Id = KSPROPERTY_PIN_DATAFLOW;
        request.PinId = 7;
        KSPIN_DATAFLOW flow;
        EXPECT_EQ(c.Property(false, &request, sizeof(request), &flow, sizeof(flow)), STATUS_INVALID_PARAMETER);
    });
}

TEST_F(PortClassTest, BasicSupportAndNodePropertiesReachTheRightHandler)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(u"wave"), STATUS_SUCCESS);
        // The filter's component id item has no basic-support handler: the port answers it.
        KSPROPERTY basic = Prop(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_BASICSUPPORT);
        ULONG access = 0;
        ULONG_PTR got = 0;
        ASSERT_EQ(c.Property(false, &basic, sizeof(basic), &access, sizeof(access), &got), STATUS_SUCCESS);
        EXPECT_EQ(got, sizeof(ULONG));
        EXPECT_EQ(access, (ULONG)(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT));
        KSPROPERTY_DESCRIPTION description{};
        ASSERT_EQ(c.Property(false, &basic, sizeof(basic), &description, sizeof(description), &got), STATUS_SUCCESS);
        EXPECT_EQ(got, sizeof(KSPROPERTY_DESCRIPTION));
        EXPECT_EQ(description.DescriptionSize, sizeof(KSPROPERTY_DESCRIPTION));
        // A verb the item does not offer.
        KSPROPERTY set = Prop(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_SET);
        KSCOMPONENTID id{};
        EXPECT_EQ(c.Property(false, &set, sizeof(set), &id, sizeof(id)), STATUS_INVALID_DEVICE_REQUEST);
        KSPROPERTY get = Prop(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET);
        ASSERT_EQ(c.Property(false, &get, sizeof(get), &id, sizeof(id), &got), STATUS_SUCCESS);
        EXPECT_EQ(id.Version, 1u);

        // The volume node's handler, with its node id and channel.
        KSNODEPROPERTY_AUDIO_CHANNEL node{};
        node.NodeProperty.Property =
            Prop(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY);
        node.NodeProperty.NodeId = 1;
        node.Channel = 1;
        LONG level = 0;
        ASSERT_EQ(c.Property(false, &node, sizeof(node), &level, sizeof(level), &got), STATUS_SUCCESS);
        EXPECT_EQ(level, -6 * 65536);
        node.NodeProperty.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;
        node.Channel = -1;
        EXPECT_EQ(c.Property(false, &node, sizeof(node), nullptr, 0, &got), STATUS_BUFFER_OVERFLOW);
        std::vector<ULONGLONG> answer((got + 7) / 8);
        ASSERT_EQ(c.Property(false, &node, sizeof(node), answer.data(), (ULONG)got, &got), STATUS_SUCCESS);
        auto *d = reinterpret_cast<const KSPROPERTY_DESCRIPTION *>(answer.data());
        EXPECT_EQ(d->MembersListCount, 1u);
        // The DAC node has no table; a node that does not exist is refused.
        node.NodeProperty.NodeId = 0;
        node.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        EXPECT_EQ(c.Property(false, &node, sizeof(node), &level, sizeof(level)), STATUS_NOT_FOUND);
        node.NodeProperty.NodeId = 9;
        EXPECT_EQ(c.Property(false, &node, sizeof(node), &level, sizeof(level)), STATUS_INVALID_PARAMETER);
        // A request shorter than a KSPROPERTY.
        EXPECT_EQ(c.Property(false, &node, 8, &level, sizeof(level)), STATUS_INVALID_BUFFER_SIZE);

        // A pin-factory property the filter does not answer reaches the pin's table.
        KSP_PIN jack{};
        jack.Property = Prop(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET);
        jack.PinId = 1;
        EXPECT_EQ(c.Property(false, &jack, sizeof(jack), nullptr, 0, &got), STATUS_BUFFER_OVERFLOW);
        std::vector<ULONGLONG> jacks((got + 7) / 8);
        ASSERT_EQ(c.Property(false, &jack, sizeof(jack), jacks.data(), (ULONG)got, &got), STATUS_SUCCESS);
        auto *jd = reinterpret_cast<const KSJACK_DESCRIPTION *>(reinterpret_cast<const KSMULTIPLE_ITEM *>(jacks.data()) + 1);
        EXPECT_EQ(jd->ChannelMapping, (DWORD)KSAUDIO_SPEAKER_STEREO);
        jack.PinId = 0;  // no table on the render pin
        EXPECT_EQ(c.Property(false, &jack, sizeof(jack), jacks.data(), (ULONG)got), STATUS_NOT_FOUND);
    });
    auto calls = NodeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].node, 1u);
    EXPECT_EQ(calls[0].channel, 1);
    EXPECT_EQ(calls[0].verb, (ULONG)KSPROPERTY_TYPE_GET);
    EXPECT_EQ(calls[1].channel, -1);
    EXPECT_TRUE(calls[1].verb & KSPROPERTY_TYPE_BASICSUPPORT);
}

TEST_F(PortClassTest, SignalProcessingModesComeFromTheMiniport)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        KSP_PIN request{};
        request.Property = Prop(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                                KSPROPERTY_TYPE_GET);
        ULONG_PTR size = 0;
        ASSERT_EQ(c.Property(false, &request, sizeof(request), nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
        ASSERT_EQ(size, sizeof(KSMULTIPLE_ITEM) + sizeof(GUID));
        std::vector<ULONGLONG> out((size + 7) / 8);
        ASSERT_EQ(c.Property(false, &request, sizeof(request), out.data(), (ULONG)size, &size), STATUS_SUCCESS);
        auto *item = reinterpret_cast<const KSMULTIPLE_ITEM *>(out.data());
        EXPECT_EQ(item->Count, 1u);
        EXPECT_EQ(*reinterpret_cast<const GUID *>(item + 1), AUDIO_SIGNALPROCESSINGMODE_RAW);
        request.PinId = 1;  // the bridge pin
        EXPECT_EQ(c.Property(false, &request, sizeof(request), out.data(), (ULONG)size, &size), STATUS_NOT_SUPPORTED);
    });
}

TEST_F(PortClassTest, IntersectionAsksForTheSizeThenTheFormat)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        std::vector<ULONGLONG> format;
        ASSERT_EQ(c.Intersect(0, KsFormat{48000, 2, 24, false}, &format), STATUS_SUCCESS);
        auto *f = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(format.data());
        EXPECT_EQ(f->DataFormat.FormatSize, sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
        EXPECT_EQ(f->WaveFormatExt.Format.nBlockAlign, 6);
        EXPECT_EQ(f->WaveFormatExt.Format.nAvgBytesPerSec, 288000u);
        // Float matches the second range only.
        ASSERT_EQ(c.Intersect(0, KsFormat{44100, 2, 32, true}, &format), STATUS_SUCCESS);
        EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT *>(format.data())->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
        EXPECT_EQ(c.Intersect(0, KsFormat{96000, 2, 16, false}, &format), STATUS_NO_MATCH);
        EXPECT_EQ(c.Intersect(1, KsFormat{}, &format), STATUS_NO_MATCH) << "the bridge pin has no audio range";

        // A range list whose size runs past the request.
        struct {
            KSP_PIN pin;
            KSMULTIPLE_ITEM items;
        } bad{};
        bad.pin.Property = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET);
        bad.items.Size = 4096;
        bad.items.Count = 1;
        ULONGLONG out[16];
        EXPECT_EQ(c.Property(false, &bad, sizeof(bad), out, sizeof(out)), STATUS_INVALID_BUFFER_SIZE);
    });
    EXPECT_GE(Log().Find("Miniport::DataRangeIntersection size"), 0);
    EXPECT_GT(Log().Find("Miniport::DataRangeIntersection data"), Log().Find("Miniport::DataRangeIntersection size"));
}

TEST_F(PortClassTest, PinCreationRefusesWhatTheDescriptorForbids)
{
    Plug();
    Run([&] {
        KsClient c, second;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        ASSERT_EQ(second.OpenFilter(), STATUS_SUCCESS);
        auto format = Negotiate(c, 0);
        auto wrongRate = format;
        reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(wrongRate.data())->WaveFormatExt.Format.nSamplesPerSec =
            96000;
        struct Case {
            ULONG pin;
            const std::vector<ULONGLONG> *format;
            NTSTATUS expected;
        } cases[] = {
            {9, &format, STATUS_INVALID_PARAMETER},
            {1, &format, STATUS_INVALID_DEVICE_REQUEST},  // bridge pin
            {0, &wrongRate, STATUS_NO_MATCH},
        };
        for (auto &k : cases) EXPECT_EQ(c.CreatePin(k.pin, AsFormat(*k.format)), k.expected) << "pin " << k.pin;
        ASSERT_EQ(c.CreatePin(0, AsFormat(format)), STATUS_SUCCESS);
        EXPECT_EQ(second.CreatePin(0, AsFormat(format)), STATUS_DEVICE_BUSY) << "one instance of the render pin";
        c.ClosePin();
        EXPECT_EQ(second.CreatePin(0, AsFormat(format)), STATUS_SUCCESS) << "the instance came back at close";
    });
}

// Sends a create or close for a file object the test built itself, as the I/O manager does for a
// create relative to another file object.
NTSTATUS SendFileIrp(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT file)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->FileObject = file;
    irp->RequestorMode = KernelMode;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

TEST_F(PortClassTest, PinCreateRelativeToTheFilterFileObject)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        auto format = Negotiate(c, 0);
        // "{pin name}\" then the connect structure and the format, relative to the filter.
        std::vector<ULONGLONG> name(32, 0);
        static const char16_t pinName[] = KSSTRING_Pin u"\\";
        ULONG textBytes = sizeof(pinName) - sizeof(char16_t);
        KSPIN_CONNECT connect{};
        connect.PinId = 0;
        auto *bytes = reinterpret_cast<UCHAR *>(name.data());
        memcpy(bytes, pinName, textBytes);
        memcpy(bytes + textBytes, &connect, sizeof(connect));
        memcpy(bytes + textBytes + sizeof(connect), format.data(), AsFormat(format)->FormatSize);
        FILE_OBJECT pin{};
        pin.Type = IO_TYPE_FILE;
        pin.Size = sizeof(FILE_OBJECT);
        pin.DeviceObject = c.FilterFile()->DeviceObject;
        pin.RelatedFileObject = c.FilterFile();
        pin.FileName.Buffer = reinterpret_cast<PWSTR>(bytes);
        pin.FileName.Length = pin.FileName.MaximumLength =
            (USHORT)(textBytes + sizeof(connect) + AsFormat(format)->FormatSize);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(State().fdo);
        ASSERT_EQ(SendFileIrp(top, IRP_MJ_CREATE, &pin), STATUS_SUCCESS);
        EXPECT_NE(pin.FsContext, nullptr);
        // A pin is no parent of another pin.
        FILE_OBJECT nested = pin;
        nested.FsContext = nullptr;
        nested.RelatedFileObject = &pin;
        EXPECT_EQ(SendFileIrp(top, IRP_MJ_CREATE, &nested), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(SendFileIrp(top, IRP_MJ_CLOSE, &pin), STATUS_SUCCESS);
        EXPECT_EQ(pin.FsContext, nullptr);
        ObDereferenceObject(top);
    });
    EXPECT_GE(Log().Find("Miniport::NewStream pin 0 render"), 0);
    EXPECT_GE(Log().Find("Stream::~"), 0);
}

TEST_F(PortClassTest, MalformedPinRequestsAreRefused)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        auto format = Negotiate(c, 0);
        KSPIN_CONNECT connect{};
        connect.PinId = 0;
        auto request = [&](size_t connectBytes, ULONG formatSize, size_t formatBytes) {
            std::u16string name = KSSTRING_Pin u"\\";
            std::vector<UCHAR> bytes(connectBytes + formatBytes);
            memcpy(bytes.data(), &connect, std::min(connectBytes, sizeof(connect)));
            if (formatBytes) {
                std::vector<UCHAR> f(reinterpret_cast<const UCHAR *>(format.data()),
                                     reinterpret_cast<const UCHAR *>(format.data()) + AsFormat(format)->FormatSize);
                reinterpret_cast<KSDATAFORMAT *>(f.data())->FormatSize = formatSize;
                f.resize(formatBytes);
                memcpy(bytes.data() + connectBytes, f.data(), formatBytes);
            }
            if (bytes.size() % 2) bytes.push_back(0);
            name.append(reinterpret_cast<const char16_t *>(bytes.data()), bytes.size() / 2);
            HANDLE h = nullptr;
            NTSTATUS st = standin::IoOpenFileHandle(c.FilterPath() + u"\\" + name, FILE_ALL_ACCESS, 0, KernelMode,
                                                    true, &h);
            if (NT_SUCCESS(st)) ZwClose(h);
            return st;
        };
        struct Case {
            const char *what;
            size_t connectBytes;
            ULONG formatSize;
            size_t formatBytes;
            NTSTATUS expected;
        } cases[] = {
            {"connect cut short", 40, 0, 0, STATUS_INVALID_BUFFER_SIZE},
            {"format size past the name", sizeof(KSPIN_CONNECT), 4096, 104, STATUS_INVALID_BUFFER_SIZE},
            {"format size below a header", sizeof(KSPIN_CONNECT), 16, 104, STATUS_INVALID_BUFFER_SIZE},
            {"well formed", sizeof(KSPIN_CONNECT), 104, 104, STATUS_SUCCESS},
        };
        for (auto &k : cases) EXPECT_EQ(request(k.connectBytes, k.formatSize, k.formatBytes), k.expected) << k.what;
        HANDLE h = nullptr;
        EXPECT_EQ(standin::IoOpenFileHandle(c.FilterPath() + u"\\nothing", FILE_ALL_ACCESS, 0, KernelMode, true, &h),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

TEST_F(PortClassTest, SurpriseRemovalLeavesOpenPinsUntilClosed)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        ASSERT_EQ(c.CreatePin(0, AsFormat(Negotiate(c, 0))), STATUS_SUCCESS);
        ASSERT_EQ(c.AllocateBuffer(9600, true), STATUS_SUCCESS);
        ASSERT_EQ(c.RegisterEvent(), STATUS_SUCCESS);
        ASSERT_EQ(c.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        standin::ThePnpManager().Unplug(pdo_);
        KsClient late;
        EXPECT_NE(late.OpenFilter(), STATUS_SUCCESS) << "the interfaces are gone";
        KSAUDIO_POSITION p{};
        EXPECT_EQ(c.GetPosition(&p), STATUS_SUCCESS) << "the open pin still answers";
        c.ClosePin();
        c.CloseFilter();  // the last handle: the device is removed now
    });
    pdo_ = nullptr;
    EXPECT_GE(Log().Find("Adapter::~"), 0);
}

TEST_F(PortClassTest, StateStepsOneAtATimeAndCloseTearsDown)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        ASSERT_EQ(c.CreatePin(0, AsFormat(Negotiate(c, 0))), STATUS_SUCCESS);
        ASSERT_EQ(c.AllocateBuffer(9600, true), STATUS_SUCCESS);
        EXPECT_EQ(c.BufferSize(), 9600u);
        ASSERT_EQ(c.RegisterEvent(), STATUS_SUCCESS);
        Log().Clear();
        ULONGLONG start = KeQueryInterruptTime();
        ASSERT_EQ(c.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        KSSTATE state;
        ASSERT_EQ(c.GetState(&state), STATUS_SUCCESS);
        EXPECT_EQ(state, KSSTATE_RUN);
        EXPECT_EQ(c.AllocateBuffer(9600, true), STATUS_INVALID_DEVICE_STATE) << "no new buffer while running";
        LARGE_INTEGER t = standin::RelativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        KSAUDIO_POSITION p{};
        ASSERT_EQ(c.GetPosition(&p), STATUS_SUCCESS);
        ULONGLONG frames = (KeQueryInterruptTime() - start) * 48000 / 10000000;
        EXPECT_GE(frames, 480u);
        EXPECT_EQ(p.PlayOffset, frames * 4 % 9600) << "48 kHz, 4-byte frames";
        // Closing while running: the port walks down to STOP, then events and buffer go.
        c.ClosePin();
    });
    std::vector<std::string> expected = {
        "Stream::SetState ACQUIRE", "Stream::SetState PAUSE",   "Stream::SetState RUN",
        "Stream::UnregisterNotificationEvent",  // the client's, before it closes
        "Stream::SetState PAUSE",   "Stream::SetState ACQUIRE", "Stream::SetState STOP",
        "Stream::FreeAudioBuffer 9600", "Stream::~"};
    EXPECT_EQ(Log().Entries(), expected);
}

TEST_F(PortClassTest, ShortPageAllocationIsNotHandedOutAsAFullBuffer)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        ASSERT_EQ(c.CreatePin(0, AsFormat(Negotiate(c, 0))), STATUS_SUCCESS);
        standin::IoLimitPageAllocations(8192);
        // The miniport honestly reports what it got.
        ASSERT_EQ(c.AllocateBuffer(19200, false), STATUS_SUCCESS);
        EXPECT_EQ(c.BufferSize(), 8192u);
        // A miniport that claims the requested size over fewer pages is refused.
        Config().reportRequestedSize = true;
        EXPECT_EQ(c.AllocateBuffer(19200, false), STATUS_INSUFFICIENT_RESOURCES);
        standin::IoLimitPageAllocations(0);
        EXPECT_EQ(c.AllocateBuffer(19200, false), STATUS_SUCCESS);
        c.ClosePin();
    });
}

TEST_F(PortClassTest, UnregisteredSubdeviceKeepsItsOpenPinUntilClosed)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(u"wave"), STATUS_SUCCESS);
        ASSERT_EQ(c.CreatePin(0, AsFormat(Negotiate(c, 0))), STATUS_SUCCESS);
        ASSERT_EQ(c.AllocateBuffer(9600, false), STATUS_SUCCESS);
        ULONGLONG start = KeQueryInterruptTime();
        ASSERT_EQ(c.SetState(KSSTATE_RUN), STATUS_SUCCESS);

        // A rate change: the driver registers its wave subdevice again under a new name.
        ASSERT_EQ(ReregisterWave(u"wave_44100"), STATUS_SUCCESS);
        auto interfaces = standin::ThePnpManager().Interfaces(KSCATEGORY_AUDIO);
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces[0].reference, u"wave_44100");
        KsClient late;
        EXPECT_NE(late.OpenFilter(u"wave"), STATUS_SUCCESS) << "the old name is gone";
        ASSERT_EQ(late.OpenFilter(u"wave_44100"), STATUS_SUCCESS);

        // The open pin still streams on the old port.
        LARGE_INTEGER t = standin::RelativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        KSAUDIO_POSITION p{};
        EXPECT_EQ(c.GetPosition(&p), STATUS_SUCCESS);
        EXPECT_EQ(p.PlayOffset, (KeQueryInterruptTime() - start) * 48000 / 10000000 * 4 % 9600);
        EXPECT_NE(p.PlayOffset, 0u);
        EXPECT_EQ(Log().Find("Miniport::~"), -1) << "the old miniport lives while its pin is open";
        c.ClosePin();
        c.CloseFilter();
        EXPECT_GE(Log().Find("Miniport::~"), 0) << "the old port and miniport go with the last pin";
    });
}

TEST_F(PortClassTest, ReregistrationWithoutPinsReplacesPortAndMiniport)
{
    Plug();
    Run([&] {
        Log().Clear();
        // The miniport releases its port right after unregistering: it must survive that call.
        ASSERT_EQ(ReregisterWave(u"wave_48000"), STATUS_SUCCESS);
        LARGE_INTEGER t = standin::RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        KsClient c;
        ASSERT_EQ(c.OpenFilter(u"wave_48000"), STATUS_SUCCESS);
        ASSERT_EQ(c.CreatePin(0, AsFormat(Negotiate(c, 0))), STATUS_SUCCESS);
    });
    auto log = Log().Entries();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Miniport::~"), 1);
    EXPECT_GE(Log().Find("Miniport::Init"), 0);
    EXPECT_EQ(standin::PcLiveCounts().ports, 1);
}

TEST_F(PortClassTest, DevicePowerPausesStreamsAroundTheAdapter)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        ASSERT_EQ(c.CreatePin(0, AsFormat(Negotiate(c, 0))), STATUS_SUCCESS);
        ASSERT_EQ(c.AllocateBuffer(9600, false), STATUS_SUCCESS);
        ASSERT_EQ(c.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        Log().Clear();
        ASSERT_EQ(standin::ThePnpManager().SetDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
        std::vector<std::string> down = {"Stream::SetState PAUSE", "Stream::PowerChangeNotify D3",
                                         "Miniport::PowerChangeNotify D3", "Adapter::PowerChangeState D3"};
        EXPECT_EQ(Log().Entries(), down);
        Log().Clear();
        ASSERT_EQ(standin::ThePnpManager().SetDevicePower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
        std::vector<std::string> up = {"Adapter::PowerChangeState D0", "Miniport::PowerChangeNotify D0",
                                       "Stream::PowerChangeNotify D0", "Stream::SetState RUN"};
        EXPECT_EQ(Log().Entries(), up);
        KSSTATE state;
        ASSERT_EQ(c.GetState(&state), STATUS_SUCCESS);
        EXPECT_EQ(state, KSSTATE_RUN);
        c.ClosePin();
    });
}

TEST_F(PortClassTest, SystemSleepTakesTheDeviceDownAndUp)
{
    Plug();
    Run([&] {
        ASSERT_EQ(standin::ThePnpManager().Suspend(), STATUS_SUCCESS);
        ASSERT_EQ(standin::ThePnpManager().Resume(), STATUS_SUCCESS);
    });
    int query = Log().Find("Adapter::QueryPowerChangeState D3");
    ASSERT_GE(query, 0) << "the adapter is asked before the system sleeps";
    int down = Log().Find("Adapter::PowerChangeState D3", query);
    ASSERT_GT(down, query);
    EXPECT_GT(Log().Find("Adapter::PowerChangeState D0", down), down);
}

TEST_F(PortClassTest, AsioOpenStaysWithTheDriver)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(), STATUS_SUCCESS);
        HANDLE h = nullptr;
        NTSTATUS st = standin::IoOpenFileHandle(AsioPath(c.FilterPath()), FILE_ALL_ACCESS, 0, KernelMode, true, &h);
        ASSERT_EQ(st, STATUS_SUCCESS);
        ZwClose(h);
    });
    EXPECT_EQ(State().asioOpens, 1);
}

TEST_F(PortClassTest, MidiBytesWrittenComeBackThroughTheServiceGroup)
{
    Config().midi = true;
    Plug();
    Run([&] {
        KsClient render, capture;
        ASSERT_EQ(render.OpenFilter(u"Midi"), STATUS_SUCCESS);
        ASSERT_EQ(capture.OpenFilter(u"Midi"), STATUS_SUCCESS);
        // MIDI pins leave the intersection to the port's default.
        KsFormat any;
        std::vector<ULONGLONG> format;
        struct {
            KSP_PIN pin;
            KSMULTIPLE_ITEM items;
            KSDATARANGE range;
        } request{};
        request.pin.Property = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET);
        request.items = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE), 1};
        request.range.FormatSize = sizeof(KSDATARANGE);
        request.range.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        request.range.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
        KSDATAFORMAT result{};
        ULONG_PTR got = 0;
        ASSERT_EQ(render.Property(false, &request, sizeof(request), &result, sizeof(result), &got), STATUS_SUCCESS);
        EXPECT_EQ(got, sizeof(KSDATAFORMAT));
        ASSERT_EQ(render.CreatePin(0, &result), STATUS_SUCCESS);
        ASSERT_EQ(capture.CreatePin(1, &result), STATUS_SUCCESS);
        ULONG_PTR n = 0;
        const UCHAR noteOn[] = {0x90, 0x40, 0x7F, 0x80, 0x40, 0x00, 0xF8};
        EXPECT_EQ(render.WriteBytes(noteOn, sizeof(noteOn), &n), STATUS_INVALID_DEVICE_STATE) << "not running";
        ASSERT_EQ(render.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(capture.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(render.WriteBytes(noteOn, sizeof(noteOn), &n), STATUS_SUCCESS);
        EXPECT_EQ(n, sizeof(noteOn));
        LARGE_INTEGER t = standin::RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        UCHAR back[16] = {};
        ASSERT_EQ(capture.ReadBytes(back, sizeof(back), &n), STATUS_SUCCESS);
        ASSERT_EQ(n, sizeof(noteOn));
        EXPECT_EQ(0, memcmp(back, noteOn, sizeof(noteOn)));
        (void)any;
    });
    int run = Log().Find("MidiRender::SetState RUN");
    EXPECT_GT(run, Log().Find("MidiRender::SetState PAUSE"));
}

TEST_F(PortClassTest, AMidiFilterWithoutCategoriesIsRegisteredAsAudioRenderAndCapture)
{
    Config().midi = true;
    Config().midiCategories = false;
    Plug();
    for (const GUID *category : {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE}) {
        auto interfaces = standin::ThePnpManager().Interfaces(*category);
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces[0].reference, u"Midi");
    }
    EXPECT_TRUE(standin::ThePnpManager().Interfaces(KSCATEGORY_REALTIME).empty());
}

}  // namespace

namespace {

class PortClassRules : public PortClassFixture {
protected:
    // Plugs the device without asking that it starts.
    void PlugAnyway()
    {
        RunOnThread("plug", [&] {
            standin::RegisterBuiltinDriver(kService, TestDriverEntry);
            standin::DriverNode node;
            node.hardwareId = kHardwareId;
            node.service = kService;
            node.className = u"MEDIA";
            standin::ThePnpManager().AddDriverNode(node);
            standin::DeviceDescription d;
            d.deviceId = kHardwareId;
            d.instanceId = u"SN0001";
            d.hardwareIds = {kHardwareId};
            d.description = u"Port class test device";
            standin::ThePnpManager().Plug(d, std::make_shared<standin::BusDevice>(), &pdo_);
        });
    }
    static size_t AudioInterfaces() { return standin::ThePnpManager().Interfaces(KSCATEGORY_AUDIO).size(); }
};

TEST_F(PortClassRules, AFilterWithoutCategoriesGetsThePortsDefaults)
{
    Config().noCategories = true;
    Plug();
    for (const GUID &category : {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE, KSCATEGORY_REALTIME}) {
        auto found = standin::ThePnpManager().Interfaces(category);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].reference, u"wave");
    }
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(u"wave"), STATUS_SUCCESS);
        KSPROPERTY p = Prop(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, KSPROPERTY_TYPE_GET);
        ULONGLONG buffer[16] = {};
        ULONG_PTR got = 0;
        ASSERT_EQ(c.Property(false, &p, sizeof(p), buffer, sizeof(buffer), &got), STATUS_SUCCESS);
        auto *item = reinterpret_cast<const KSMULTIPLE_ITEM *>(buffer);
        ASSERT_EQ(item->Count, 4u);
        EXPECT_EQ(reinterpret_cast<const GUID *>(item + 1)[3], KSCATEGORY_REALTIME);
    });
}

TEST_F(PortClassRules, ContentIdReachesTheStream)
{
    Plug();
    Run([&] {
        KsClient c;
        ASSERT_EQ(c.OpenFilter(u"wave"), STATUS_SUCCESS);
        auto format = Negotiate(c, 0);
        ASSERT_EQ(c.CreatePin(0, AsFormat(format)), STATUS_SUCCESS);
        KSP_DRMAUDIOSTREAM_CONTENTID request{};
        request.Property = Prop(KSPROPSETID_DrmAudioStream, KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, KSPROPERTY_TYPE_SET);
        KSDRMAUDIOSTREAM_CONTENTID value{};
        value.ContentId = 7;
        value.DrmRights.CopyProtect = TRUE;
        EXPECT_EQ(c.Property(true, &request, sizeof(request), &value, sizeof(value)), STATUS_SUCCESS);
        EXPECT_EQ(c.Property(true, &request, sizeof(request), &value, sizeof(ULONG)), STATUS_BUFFER_TOO_SMALL);
        c.ClosePin();
    });
    EXPECT_GE(Log().Find("Stream::SetContentId 7 copyProtect=1 digitalOutputDisable=0"), 0);
}

TEST_F(PortClassRules, PinsOfDifferentFiltersCountInTheirFilterAndAcrossThePort)
{
    Config().renderGlobalInstances = 2;
    Plug();
    Run([&] {
        KsClient a, b, c;
        for (KsClient *k : {&a, &b, &c}) ASSERT_EQ(k->OpenFilter(u"wave"), STATUS_SUCCESS);
        auto format = Negotiate(a, 0);
        ASSERT_EQ(a.CreatePin(0, AsFormat(format)), STATUS_SUCCESS);
        EXPECT_EQ(b.CreatePin(0, AsFormat(format)), STATUS_SUCCESS) << "one per filter instance, two in all";
        EXPECT_EQ(c.CreatePin(0, AsFormat(format)), STATUS_DEVICE_BUSY) << "the port's limit";
        KSP_PIN request{};
        request.Property = Prop(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET);
        KSPIN_CINSTANCES counts{};
        ASSERT_EQ(c.Property(false, &request, sizeof(request), &counts, sizeof(counts)), STATUS_SUCCESS);
        EXPECT_EQ(counts.PossibleCount, 1u);
        EXPECT_EQ(counts.CurrentCount, 0u) << "none in this filter instance";
        request.Property.Id = KSPROPERTY_PIN_GLOBALCINSTANCES;
        ASSERT_EQ(c.Property(false, &request, sizeof(request), &counts, sizeof(counts)), STATUS_SUCCESS);
        EXPECT_EQ(counts.PossibleCount, 2u);
        EXPECT_EQ(counts.CurrentCount, 2u);
        a.ClosePin();
        EXPECT_EQ(c.CreatePin(0, AsFormat(format)), STATUS_SUCCESS);
    });
}

TEST_F(PortClassRules, APinsRequestDoesNotWaitForAnotherPinsRequest)
{
    KEVENT hold, running;
    KeInitializeEvent(&hold, NotificationEvent, FALSE);
    KeInitializeEvent(&running, NotificationEvent, FALSE);
    Plug();
    Run([&] {
        KsClient render, capture;
        ASSERT_EQ(render.OpenFilter(u"wave"), STATUS_SUCCESS);
        ASSERT_EQ(capture.OpenFilter(u"wave"), STATUS_SUCCESS);
        auto out = Negotiate(render, 0);
        ASSERT_EQ(render.CreatePin(0, AsFormat(out)), STATUS_SUCCESS);
        auto in = Negotiate(capture, 2);
        ASSERT_EQ(capture.CreatePin(2, AsFormat(in)), STATUS_SUCCESS);
        ASSERT_EQ(render.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        Config().running = &running;
        Config().holdRun = &hold;
        // The render pin's request waits inside the miniport; the capture pin is answered meanwhile.
        PKTHREAD t = standin::StartThread("render run", [&] { EXPECT_EQ(render.SetState(KSSTATE_RUN), STATUS_SUCCESS); });
        KeWaitForSingleObject(&running, Executive, KernelMode, FALSE, nullptr);
        KSSTATE state = KSSTATE_RUN;
        EXPECT_EQ(capture.GetState(&state), STATUS_SUCCESS);
        EXPECT_EQ(state, KSSTATE_STOP);
        KeSetEvent(&hold, IO_NO_INCREMENT, FALSE);
        standin::JoinThread(t);
        Config().holdRun = nullptr;
        render.ClosePin();
        capture.ClosePin();
    });
}

TEST_F(PortClassRules, NewPortFailureLeavesTheDeviceWithoutSubdevices)
{
    standin::PcFailNextNewPort(1, STATUS_INSUFFICIENT_RESOURCES);
    PlugAnyway();
    EXPECT_GE(Log().Find("StartDevice"), 0);
    EXPECT_EQ(AudioInterfaces(), 0u);
    EXPECT_EQ(standin::PcLiveCounts().ports, 0);
}

TEST_F(PortClassRules, AdapterDriverInitialisationFailureFailsTheDriver)
{
    standin::PcFailNextInitialize(STATUS_INSUFFICIENT_RESOURCES);
    PlugAnyway();
    EXPECT_LT(Log().Find("StartDevice"), 0) << "the driver never loaded";
    EXPECT_EQ(AudioInterfaces(), 0u);
}

}  // namespace
