// Software tracing: a message goes out only when its provider is enabled for its flag (and level).
#define WPP_CONTROL_GUIDS                                                                 \
    WPP_DEFINE_CONTROL_GUID(TestTrace, (1a2b3c4d, 5e6f, 4a1b, 8c2d, 0e1f2a3b4c5d),        \
                            WPP_DEFINE_BIT(FLAG_ONE) WPP_DEFINE_BIT(FLAG_TWO))
#include "wpptrace.h"
#include "machine_test.h"

using namespace standin;

namespace {

const GUID kControl = {0x1a2b3c4d, 0x5e6f, 0x4a1b, {0x8c, 0x2d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};

class Tracing : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        WPP_INIT_TRACING(nullptr, nullptr);
    }
    void TearDown() override
    {
        WPP_CLEANUP(nullptr);
        MachineTest::TearDown();
    }
};

TEST_F(Tracing, ControlGuidIsParsedFromTheWppForm) { EXPECT_TRUE(IsEqualGUID(standin::trace::g_ModuleProvider->control, kControl)); }

TEST_F(Tracing, MessagesGoOutByFlagAndLevel)
{
    struct Case {
        ULONG flags;
        UCHAR level;
        bool flagOnly, leveledError, leveledVerbose, otherFlag;
    };
    const Case cases[] = {
        {0, 0, false, false, false, false},
        {1u << WPP_BIT_FLAG_ONE, TRACE_LEVEL_ERROR, true, true, false, false},
        {1u << WPP_BIT_FLAG_ONE, TRACE_LEVEL_VERBOSE, true, true, true, false},
        {1u << WPP_BIT_FLAG_TWO, TRACE_LEVEL_VERBOSE, false, false, false, true},
    };
    for (const auto &c : cases) {
        trace::EnableProvider(kControl, c.flags, c.level);
        trace::ClearRecords();
        DoTraceMessage(FLAG_ONE, "flag only %d", 1);
        size_t n1 = trace::RecordCount();
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, FLAG_ONE, "error %ws", u"text");
        size_t n2 = trace::RecordCount();
        DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, FLAG_ONE, "verbose");
        size_t n3 = trace::RecordCount();
        DoTraceMessage(FLAG_TWO, "other");
        size_t n4 = trace::RecordCount();
        EXPECT_EQ(n1 == 1, c.flagOnly);
        EXPECT_EQ(n2 - n1 == 1, c.leveledError);
        EXPECT_EQ(n3 - n2 == 1, c.leveledVerbose);
        EXPECT_EQ(n4 - n3 == 1, c.otherFlag);
    }
}

TEST_F(Tracing, RecordsCarryTheFormattedTextAndItsMessageIdentity)
{
    trace::EnableProvider(kControl, ~0u, TRACE_LEVEL_VERBOSE);
    trace::ClearRecords();
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"\\asio");
    NTSTATUS st = STATUS_DEVICE_BUSY;
    DoTraceLevelMessage(TRACE_LEVEL_WARNING, FLAG_TWO, "open %wZ: %!STATUS! in %!FUNC! %I64u", &u, st, 5ULL);
    ASSERT_EQ(trace::RecordCount(), 1u);
    trace::Record r = trace::RecordAt(0);
    EXPECT_STREQ(r.text, "open \\asio: 0x80000011 in TestBody 5");
    EXPECT_EQ(r.level, TRACE_LEVEL_WARNING);
    EXPECT_EQ(r.flagIndex, (ULONG)WPP_BIT_FLAG_TWO);
    EXPECT_GT(r.messageNumber, 0);
}

TEST_F(Tracing, DebuggerOutputIsCaptured)
{
    ClearDebugOutput();
    DbgPrint("UsbAudio!DriverEntry\n");
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "value %d\n", 7);
    auto out = DebugOutput();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "UsbAudio!DriverEntry\n");
    EXPECT_EQ(out[1], "value 7\n");
}

}  // namespace
