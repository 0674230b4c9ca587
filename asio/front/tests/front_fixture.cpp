/*
 * Builds the test machine for the front driver. SetUp makes a 32-bit administrator process and
 * maps the front module, the two mode driver modules and the fake mode module into one package
 * folder. TearDown ends that process before freeing the fakes and requires an empty I/O leak
 * report. Each test body runs on a fresh host thread through Run. The helpers register the drivers
 * in the registry, plug devices behind the channel fake and check that the device received the
 * counting signal written by Host::Switch. Host finds its object through a static per-slot table,
 * because ASIO callbacks carry no context pointer.
 */
#include "front_fixture.h"

#include <cstring>

#include "blk_channel_codes.h"
#include "standin/iomgr.h"
#include "standin/registry.h"

using namespace standin;

namespace fronttest {

// The front's CLSID serves as both the class id and the interface id in CreateFront.
const CLSID kFrontClsid = {0x9105881A, 0xC47C, 0x4EC4, {0xB2, 0x96, 0xE2, 0x69, 0x39, 0xBB, 0xD5, 0x65}};
const CLSID kIsoClsid = {0x3ee94dbe, 0x2a02, 0x4137, {0xb1, 0x51, 0x1f, 0x73, 0x6a, 0xeb, 0x8f, 0x65}};
const CLSID kBulkClsid = {0x809fc08c, 0xd4d9, 0x4b1c, {0xa1, 0x33, 0xaa, 0x41, 0x13, 0x0d, 0x88, 0x0d}};

#define FRONT_TEST_FOLDER u"C:\\Program Files (x86)\\KESTRAVO\\"
const char16_t kBulkModule[] = FRONT_TEST_FOLDER u"kestravo_n2_asio_blk.dll";
const char16_t kIsoModule[] = FRONT_TEST_FOLDER u"kestravo_n2_asio_iso.dll";

namespace {
constexpr char16_t kFolder[] = FRONT_TEST_FOLDER;
}

// One Host per slot, looked up by the template callbacks. A slot left empty makes its callbacks do
// nothing, or answer 0 where an answer is due.
Host *Host::hosts_[2] = {nullptr, nullptr};

Host::Host(int slot) : slot_(slot)
{
    hosts_[slot] = this;
    // Slot 0 gets the slot-0 functions; any other slot gets those of slot 1. The second callback
    // entry is left nullptr.
    if (slot == 0) {
        callbacks = {BufferSwitch<0>, nullptr, Message<0>, BufferSwitchTimeInfo<0>};
    } else {
        callbacks = {BufferSwitch<1>, nullptr, Message<1>, BufferSwitchTimeInfo<1>};
    }
}

Host::~Host()
{
    // The slot is cleared only if it still points here, so a newer Host in the same slot keeps its
    // place when an older one is destroyed.
    if (hosts_[slot_] == this) hosts_[slot_] = nullptr;
}

ASIOError Host::Create(IASIO *driver, LONG size, bool inputs)
{
    asio = driver;
    // The outputs come first and the inputs are appended after them, so output channels 0 and 1
    // are always entries 0 and 1.
    infos = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 1, {nullptr, nullptr}}};
    if (inputs) {
        infos.push_back({ASIOTrue, 0, {nullptr, nullptr}});
        infos.push_back({ASIOTrue, 1, {nullptr, nullptr}});
    }
    frames = size;
    // The driver fills each entry's two buffer pointers, which Switch writes through.
    return driver->createBuffers(infos.data(), (LONG)infos.size(), size, &callbacks);
}

void Host::Switch(LONG half)
{
    // Frame numbers continue across switches. With frames 512, the first switch writes frames 0 to
    // 511 (channel 0 gets 1, 5, 9 and so on, channel 1 gets 2, 6, 10 and so on), and the next
    // switch starts at frame 512, giving 2049 on channel 0.
    ULONG base = produced.load();
    for (const ASIOBufferInfo &b : infos) {
        if (b.isInput) continue;
        // The output buffers are treated as 32-bit samples.
        auto *p = static_cast<ULONG *>(b.buffers[half]);
        for (LONG f = 0; f < frames; ++f) p[f] = OutputValue(base + (ULONG)f, (ULONG)b.channelNum);
    }
    produced = base + (ULONG)frames;
    // The switch is counted before outputReady, and onSwitch receives that count, starting at 1.
    int n = ++switches;
    asio->outputReady();
    if (onSwitch) onSwitch(n);
}

template <int S>
void Host::BufferSwitch(LONG half, ASIOBool)
{
    if (hosts_[S]) hosts_[S]->Switch(half);
}

template <int S>
ASIOTime *Host::BufferSwitchTimeInfo(ASIOTime *t, LONG half, ASIOBool)
{
    // The rate is read only when a time structure was passed. The switch runs either way.
    if (hosts_[S] && t) hosts_[S]->timeInfoRate = t->timeInfo.sampleRate;
    if (hosts_[S]) hosts_[S]->Switch(half);
    return t;
}

template <int S>
LONG Host::Message(LONG selector, LONG value, void *, double *)
{
    if (hosts_[S]) hosts_[S]->messages++;
    switch (selector) {
    case kAsioSelectorSupported:
        // Only the engine version and reset request selectors are reported as supported.
        return value == kAsioEngineVersion || value == kAsioResetRequest;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        // Time information is claimed only by a live host that set timeInfo.
        return hosts_[S] && hosts_[S]->timeInfo ? 1 : 0;
    case kAsioResetRequest:
        if (!hosts_[S]) return 0;
        hosts_[S]->resets++;
        // A reset request is counted and then answered by onReset, or with 1 when none is set.
        // With no host in the slot, the answer is 0 and nothing is counted.
        return hosts_[S]->onReset ? hosts_[S]->onReset() : 1;
    default:
        return 0;
    }
}

void FrontTest::SetUp()
{
    MachineTest::SetUp();
    // Owned as a raw pointer and deleted in TearDown after the process has ended.
    channels_ = new sim::ChannelFake;
    iso_ = std::make_shared<IsoSessionFake>();
    ProcessOptions o;
    o.wow64 = true;  // the front driver is a 32-bit module
    // The process runs as administrator.
    o.admin = true;
    process_ = CreateUserProcess(o);
    MapModule(std::u16string(kFolder) + u"kestravo_n2_asio.dll", FRONT_ASIO_MODULE_PATH);
    MapModule(kIsoModule, ISO_ASIO_MODULE_PATH);
    MapModule(kBulkModule, BLK_ASIO_MODULE_PATH);
    MapModule(std::u16string(kFolder) + u"fake_mode.dll", FAKE_MODE_MODULE_PATH);
}

void FrontTest::TearDown()
{
    // The host process ends first, then the channel fake and the isochronous fake are freed. Only
    // after that must the I/O leak report be empty.
    EndUserProcess(process_);
    delete channels_;
    iso_.reset();
    EXPECT_EQ(IoLeakReport(), "");
    MachineTest::TearDown();
}

void FrontTest::Run(std::function<void()> body)
{
    // body is copied into the thread's function. ProcessScope makes the thread's calls act inside
    // the host process.
    RunOnThread("host", [this, body] {
        ProcessScope scope(process_);
        body();
    });
}

void FrontTest::RegisterDrivers()
{
    // The bulk driver is registered first, then the isochronous one, then the front registers
    // itself.
    RegisterMode(kBulkClsid, u"kestravo_n2_asio_blk.dll", u"KESTRAVO N-2 USB Audio (Bulk)");
    RegisterMode(kIsoClsid, u"kestravo_n2_asio_iso.dll", u"KESTRAVO N-2 USB Audio (Isoch)");
    RegisterFront();
}

void FrontTest::RegisterMode(const CLSID &clsid, const std::u16string &file, const std::u16string &name)
{
    Run([&] {
        WCHAR text[40];
        // The braced GUID text is 38 characters plus its terminator, so 40 WCHARs is enough.
        StringFromGUID2(clsid, text, 40);
        std::u16string server = std::u16string(u"CLSID\\") + text + u"\\InprocServer32";
        std::u16string path = std::u16string(kFolder) + file;
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        // Registers the COM server with the package folder's path, terminator included.
        RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE *)path.c_str(), (DWORD)(path.size() + 1) * 2);
        RegCloseKey(key);
        std::u16string maker = u"SOFTWARE\\QMB\\" + name;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, maker.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        // The maker's key for this driver holds the CLSID text and the description, both as the
        // code here writes them.
        RegSetValueExW(key, u"CLSID", 0, REG_SZ, (const BYTE *)text, (DWORD)(wcslen(text) + 1) * 2);
        RegSetValueExW(key, u"Description", 0, REG_SZ, (const BYTE *)name.c_str(), (DWORD)(name.size() + 1) * 2);
        RegCloseKey(key);
    });
}

void FrontTest::RegisterFront()
{
    Run([&] {
        HMODULE front = LoadLibraryW((std::u16string(kFolder) + u"kestravo_n2_asio.dll").c_str());
        ASSERT_NE(front, nullptr);
        // The front module's own DllRegisterServer must return S_OK. The module is unloaded
        // afterwards.
        auto reg = (HRESULT(STDAPICALLTYPE *)())GetProcAddress(front, "DllRegisterServer");
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(front);
    });
}

std::u16string FrontTest::PlugIso(const std::u16string &serial)
{
    // Every isochronous device shares the one session fake, so Rendered gathers whatever any of
    // them played.
    channels_->SetHandler(serial, iso_);
    return channels_->Plug({serial, u"KESTRAVO_N2", {u"zelwave"}, u"KESTRAVO N-2 USB Audio"});
}

std::u16string FrontTest::PlugBulk(const std::u16string &serial)
{
    std::vector<uint8_t> text(serial.size() * 2);
    std::memcpy(text.data(), serial.data(), text.size());
    // The bulk device answers the speed query with 3 and the serial query with the serial's UTF-16
    // bytes, without a terminator.
    channels_->Script(serial, IOCTL_BLK_GET_USB_SPEED, sim::Word(3));
    channels_->Script(serial, IOCTL_BLK_GET_SERIAL_STRING, sim::BytesReply(text));
    sim::BulkStreamOptions o;
    o.ranges = true;
    // Playback and capture each get the same single range record.
    o.renderRanges.push_back(sim::BulkRangeRecord(44100, 768000, 2, 32, 32));
    o.captureRanges.push_back(sim::BulkRangeRecord(44100, 768000, 2, 32, 32));
    channels_->EnableBulkStreaming(serial, o);
    return channels_->Plug({serial, u"KESTRAVO_N2_BLK", {u"zelwave"}, u"KESTRAVO N-2 " + serial});
}

IASIO *FrontTest::CreateFront(HRESULT *hr)
{
    IASIO *asio = nullptr;
    // On failure nullptr is returned, and the HRESULT is still passed back through hr.
    HRESULT r = CoCreateInstance(kFrontClsid, nullptr, CLSCTX_INPROC_SERVER, kFrontClsid, (void **)&asio);
    if (hr) *hr = r;
    return SUCCEEDED(r) ? asio : nullptr;
}

void FrontTest::ExpectIsoPlayed(size_t atLeast)
{
    // The rendered bytes are read as 32-bit words, two channels interleaved.
    std::vector<BYTE> data = iso_->Rendered();
    ASSERT_GE(data.size(), 8u) << "nothing played";
    std::vector<ULONG> words(data.size() / 4);
    std::memcpy(words.data(), data.data(), words.size() * 4);
    size_t first = 0;
    while (first + 1 < words.size() && words[first] == 0) first += 2;
    size_t frames = (words.size() - first) / 2;
    ASSERT_GE(frames, atLeast) << "too little of the host's signal played";
    for (size_t n = 0; n < frames; ++n)
        for (ULONG c = 0; c < 2; ++c)
            ASSERT_EQ(words[first + n * 2 + c], Host::OutputValue((ULONG)n, c)) << "frame " << n << " channel " << c;
}

void FrontTest::ExpectBulkPlayed(const std::u16string &serial, size_t atLeast)
{
    sim::BulkStreamState s = channels_->BulkStream(serial);
    // The played stream carries 8 slots per frame. Only slots 0 and 1 are checked, and a frame
    // counts as silent when slot 0 is 0.
    const size_t slots = 8;
    size_t frames = s.played.size() / slots;
    size_t first = 0;
    while (first < frames && s.played[first * slots] == 0) ++first;
    ASSERT_GE(frames - first, atLeast) << "too little of the host's signal played";
    for (size_t f = first; f < frames; ++f)
        for (ULONG c = 0; c < 2; ++c)
            ASSERT_EQ((ULONG)s.played[f * slots + c], Host::OutputValue((ULONG)(f - first), c))
                << "frame " << (f - first) << " channel " << c;
}

}  // namespace fronttest
