#include "blk_fixture.h"

#include <cstring>

#include "blk_channel_codes.h"
#include "settings_store.h"
#include "standin/iomgr.h"

using namespace standin;

namespace blktest {

Host *g_host = nullptr;

int32_t OutSample(uint64_t n, LONG channel)
{
    uint32_t v = (uint32_t)(n + 1) * 0x9E3779B1u + (uint32_t)channel * 0x01000193u;
    v |= 1;
    if (v == 0x96969697u) v = 3;
    return (int32_t)v;
}

static void Fill(Host &h, LONG index)
{
    size_t in = 0;
    for (auto &info : h.infos) {
        auto *b = static_cast<int32_t *>(info.buffers[index]);
        if (!b) continue;
        if (info.isInput) {
            h.captured[in].insert(h.captured[in].end(), b, b + h.words);
            ++in;
        } else {
            for (DWORD k = 0; k < h.words; ++k) b[k] = OutSample(h.produced + k, info.channelNum);
        }
    }
    h.produced += h.words;
}

static void Switch(LONG index, ASIOBool)
{
    Host &h = *g_host;
    h.lastHalf = index;
    Fill(h, index);
    if (h.onSwitch) h.onSwitch();
    ++h.switches;
    if (h.foreignOutputReady) {
        SetEvent(h.ask);
        WaitForSingleObject(h.answered, INFINITE);
    } else if (h.outputReady) {
        h.asio->outputReady();
    }
}

static ASIOTime *SwitchTimeInfo(ASIOTime *time, LONG index, ASIOBool direct)
{
    g_host->lastTime = *time;
    ++g_host->timeInfoSwitches;
    Switch(index, direct);
    return nullptr;
}

static LONG Message(LONG selector, LONG, void *, double *)
{
    Host &h = *g_host;
    switch (selector) {
    case kAsioSelectorSupported: return 1;
    case kAsioEngineVersion: return h.engineVersion;
    case kAsioSupportsTimeInfo: return h.timeInfo;
    case kAsioResetRequest:
        ++h.resets;
        return h.onReset ? h.onReset() : 1;
    default: return 0;
    }
}

static void RateChanged(ASIOSampleRate) {}

ASIOError Host::Create(const std::vector<LONG> &inputs, const std::vector<LONG> &outputs, LONG size)
{
    g_host = this;
    callbacks = {Switch, RateChanged, Message, SwitchTimeInfo};
    infos.clear();
    captured.assign(inputs.size(), {});
    for (LONG c : inputs) infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (LONG c : outputs) infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
    ASIOError e = asio->createBuffers(infos.data(), (LONG)infos.size(), size, &callbacks);
    words = static_cast<CZelAsioDriver *>(asio)->BufferFrames();
    return e;
}

void Host::StartForeign()
{
    ask = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    foreignThread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *h = static_cast<Host *>(p);
            while (WaitForSingleObject(h->ask, INFINITE) == WAIT_OBJECT_0 && !h->foreignQuit) {
                h->asio->outputReady();
                SetEvent(h->answered);
            }
            return 0;
        },
        this, 0, nullptr);
    foreignOutputReady = true;
}

void Host::StopForeign()
{
    if (!foreignThread) return;
    foreignOutputReady = false;
    InterlockedExchange(&foreignQuit, 1);
    SetEvent(ask);
    WaitForSingleObject(foreignThread, INFINITE);
    CloseHandle(foreignThread);
    CloseHandle(ask);
    CloseHandle(answered);
    foreignThread = nullptr;
}

void BulkAsioTest::SetUp()
{
    MachineTest::SetUp();
    fake_ = new sim::ChannelFake;
    process_ = CreateUserProcess();
}

void BulkAsioTest::TearDown()
{
    EndUserProcess(process_);
    delete fake_;
    EXPECT_EQ(IoLeakReport(), "");
    g_host = nullptr;
    MachineTest::TearDown();
}

static std::vector<uint8_t> RangeBytes(ULONG lo, ULONG hi, ULONG channels, ULONG bits)
{
    return sim::BulkRangeRecord(lo, hi, channels, bits, bits);
}

std::u16string BulkAsioTest::Plug(const std::u16string &id, const std::u16string &serial, ULONG speed,
                                  std::vector<Range> render, std::vector<Range> capture,
                                  sim::BulkStreamOptions options)
{
    std::vector<uint8_t> text(serial.size() * 2);
    std::memcpy(text.data(), serial.data(), text.size());
    fake_->Script(id, IOCTL_BLK_GET_USB_SPEED, sim::Word(speed));
    fake_->Script(id, IOCTL_BLK_GET_SERIAL_STRING, sim::BytesReply(text));
    options.ranges = true;
    for (auto &r : render) options.renderRanges.push_back(RangeBytes(r.minRate, r.maxRate, r.channels, r.bits));
    for (auto &r : capture) options.captureRanges.push_back(RangeBytes(r.minRate, r.maxRate, r.channels, r.bits));
    fake_->EnableBulkStreaming(id, options);
    return fake_->Plug({id, u"KESTRAVO_N2_BLK", {u"zelwave"}, u"KESTRAVO N-2 " + id});
}

std::u16string BulkAsioTest::PlugN2(const std::u16string &id, ULONG speed, bool dsd)
{
    sim::BulkStreamOptions o;
    o.dsdNative = dsd;
    return Plug(id, u"SN-" + id, speed, {{44100, 768000, 2, 32}}, {{44100, 768000, 2, 32}}, o);
}

void BulkAsioTest::StoreSettings(DWORD rate, DWORD index, const std::u16string &selected)
{
    Run([&] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, TEXT("sampling_rate"), 0, REG_DWORD, (const BYTE *)&rate, 4);
        RegSetValueExW(key, TEXT("buffer_size_index"), 0, REG_DWORD, (const BYTE *)&index, 4);
        RegSetValueExW(key, TEXT("selected"), 0, REG_SZ, (const BYTE *)selected.c_str(),
                       (DWORD)((selected.size() + 1) * 2));
        RegCloseKey(key);
    });
}

DWORD BulkAsioTest::StoredRate()
{
    DWORD v = 0;
    Run([&] {
        CmnRegUtil store;
        v = store.ReadSamplingRate();
    });
    return v;
}

std::u16string BulkAsioTest::StoredSelected()
{
    std::u16string out;
    Run([&] {
        WCHAR text[129] = {};
        CmnRegUtil store;
        store.ReadSelected(text, 64);
        out = text;
    });
    return out;
}

IASIO *BulkAsioTest::NewDriver()
{
    HRESULT hr = S_OK;
    CAsioUnknown *unknown = CZelAsioDriver::CreateInstance(nullptr, &hr);
    if (!unknown) return nullptr;
    IASIO *asio = nullptr;
    unknown->NonDelegatingAddRef();
    unknown->NonDelegatingQueryInterface(CLSID_BlkZelAsioDriver, (void **)&asio);
    unknown->NonDelegatingRelease();
    return asio;
}

void BulkAsioTest::ExpectPlayedHostStream(const std::u16string &id, const std::vector<LONG> &channels,
                                          uint64_t atLeast, int32_t silence)
{
    sim::BulkStreamState s = fake_->BulkStream(id);
    const size_t slots = 8;
    const size_t frames = s.played.size() / slots;
    ASSERT_FALSE(channels.empty());
    // The host's stream starts at its first frame; before it only silence may play.
    size_t first = 0;
    while (first < frames && s.played[first * slots + channels[0]] != OutSample(0, channels[0])) {
        ASSERT_EQ(s.played[first * slots + channels[0]], silence) << "frame " << first << " before the host's data";
        ++first;
    }
    ASSERT_GE(frames - first, atLeast) << "too little of the host's stream played";
    for (size_t f = first; f < frames; ++f) {
        for (size_t slot = 0; slot < slots; ++slot) {
            bool active = false;
            for (LONG c : channels) active = active || (size_t)c == slot;
            int32_t want = active ? OutSample(f - first, (LONG)slot) : silence;
            if (s.played[f * slots + slot] != want) {
                FAIL() << "slot " << slot << " of played frame " << f << " (host frame " << (f - first) << ")";
            }
        }
    }
}

void BulkAsioTest::ExpectCapturedDeviceStream(const Host &host, const std::vector<LONG> &inputs, uint64_t atLeast)
{
    ASSERT_EQ(host.captured.size(), inputs.size());
    const auto &first = host.captured[0];
    ASSERT_GE(first.size(), atLeast);
    // Where the device's stream joined: the frame whose sample the first word is.
    uint64_t start = 0;
    bool found = false;
    for (uint64_t f = 0; f < 4000000 && !found; ++f)
        if (sim::ChannelFake::CaptureSample(f, (ULONG)inputs[0]) == first[0]) {
            start = f;
            found = true;
        }
    ASSERT_TRUE(found);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto &got = host.captured[i];
        for (size_t k = 0; k < got.size(); ++k)
            if (got[k] != sim::ChannelFake::CaptureSample(start + k, (ULONG)inputs[i]))
                FAIL() << "input " << inputs[i] << " word " << k;
    }
}

}  // namespace blktest
