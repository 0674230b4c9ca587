// The ASIO interface as the platform declares it: 32-bit integers, COM's table without a destructor,
// and the methods in their table order.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "iasiodrv.h"

namespace {

// long is 32 bits on Windows in 64-bit builds too, so these types stay at 4 bytes.
static_assert(sizeof(ASIOBool) == 4 && sizeof(ASIOError) == 4 && sizeof(ASIOSampleType) == 4, "32-bit long");
// Without a virtual destructor, no extra slot shifts the table. This lets slot 3 be init, as the
// probe below assumes.
static_assert(!std::has_virtual_destructor_v<IUnknown> && !std::has_virtual_destructor_v<IASIO>,
              "COM interfaces have no destructor slot");
// Not destructible means a host cannot delete a driver directly; it has to go through Release.
static_assert(!std::is_destructible_v<IUnknown> && !std::is_destructible_v<IASIO>,
              "delete through an interface pointer does not compile");
// These offsets fix where the host and the driver expect the fields of the shared time and buffer
// records.
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64, "ASIOTime layout");
static_assert(offsetof(AsioTimeInfo, flags) == 32 && offsetof(ASIOTimeCode, flags) == 16, "time info layout");
static_assert(offsetof(ASIOBufferInfo, buffers) == 8, "ASIOBufferInfo layout");
static_assert(ASE_NoMemory == -994 && ASE_NotPresent == -1000 && ASE_SUCCESS == 0x3F4847A0, "ASIOError values");
// Selector and flag values must match the numbers hosts send through future and the time-info
// records.
static_assert(kAsioResetRequest == 3 && kAsioSupportsTimeInfo == 7 && kAsioEngineVersion == 2, "message selectors");
static_assert(kAsioCanInputMonitor == 9 && kAsioCanTimeInfo == 10 && kAsioCanTimeCode == 11, "future selectors");
static_assert(kClockSourceChanged == 0x20 && kSampleRateChanged == 0x10, "time info flags");
static_assert(ASIOSTInt32LSB == 18 && ASIOSTDSDInt8MSB1 == 33, "sample types");

// Each method records its own slot number, so a call through the raw table shows the order.
class SlotProbe final : public IASIO {
public:
    int last = -1;
    // Each override stores its own slot number in last. The non-void ones also return it; the void
    // ones only record it.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return last = 0; }
    ULONG STDMETHODCALLTYPE AddRef() override { return last = 1; }
    ULONG STDMETHODCALLTYPE Release() override { return last = 2; }
    ASIOBool init(void *) override { return last = 3; }
    void getDriverName(char *) override { last = 4; }
    LONG getDriverVersion() override { return last = 5; }
    void getErrorMessage(char *) override { last = 6; }
    ASIOError start() override { return last = 7; }
    ASIOError stop() override { return last = 8; }
    ASIOError getChannels(LONG *, LONG *) override { return last = 9; }
    ASIOError getLatencies(LONG *, LONG *) override { return last = 10; }
    ASIOError getBufferSize(LONG *, LONG *, LONG *, LONG *) override { return last = 11; }
    ASIOError canSampleRate(ASIOSampleRate) override { return last = 12; }
    ASIOError getSampleRate(ASIOSampleRate *) override { return last = 13; }
    ASIOError setSampleRate(ASIOSampleRate) override { return last = 14; }
    ASIOError getClockSources(ASIOClockSource *, LONG *) override { return last = 15; }
    ASIOError setClockSource(LONG) override { return last = 16; }
    ASIOError getSamplePosition(ASIOSamples *, ASIOTimeStamp *) override { return last = 17; }
    ASIOError getChannelInfo(ASIOChannelInfo *) override { return last = 18; }
    ASIOError createBuffers(ASIOBufferInfo *, LONG, LONG, ASIOCallbacks *) override { return last = 19; }
    ASIOError disposeBuffers() override { return last = 20; }
    ASIOError controlPanel() override { return last = 21; }
    ASIOError future(LONG, void *) override { return last = 22; }
    ASIOError outputReady() override { return last = 23; }
};

TEST(AsioInterface, MethodsSitInTheirTableSlots)
{
    SlotProbe probe;
    IASIO *asio = &probe;
    // The first pointer-sized word of a COM object is its table pointer. Indexing it gives the
    // entry for each slot.
    void **table = *reinterpret_cast<void ***>(asio);
    // Slots whose methods take no argument but this, called through the raw table.
    using NoArgs = LONG (*)(IASIO *);
    // Slots 1, 2, 5, 7, 8, 20, 21 and 23 are AddRef, Release, getDriverVersion, start, stop,
    // disposeBuffers, controlPanel and outputReady.
    for (int slot : {1, 2, 5, 7, 8, 20, 21, 23}) {
        // Reset before each call, so a slot that reaches no probe override leaves -1 and the check
        // fails.
        probe.last = -1;
        reinterpret_cast<NoArgs>(table[slot])(asio);
        EXPECT_EQ(probe.last, slot);
    }
    using OnePointer = LONG (*)(IASIO *, void *);
    // Slots 3, 4, 6, 13 and 18 are init, getDriverName, getErrorMessage, getSampleRate and
    // getChannelInfo. Each takes one pointer, which the probe ignores, so null is passed.
    for (int slot : {3, 4, 6, 13, 18}) {
        probe.last = -1;
        reinterpret_cast<OnePointer>(table[slot])(asio, nullptr);
        EXPECT_EQ(probe.last, slot);
    }
}

}  // namespace
