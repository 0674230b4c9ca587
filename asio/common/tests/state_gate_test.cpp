// Which operation runs in which driver state, for both driver flavours, and what a refusal answers.
#include <gtest/gtest.h>

#include "asio_states.h"

namespace {

// One-letter verdicts keep each table row on one line.
constexpr GateVerdict R = GateVerdict::Run;
constexpr GateVerdict N = GateVerdict::NotPresent;
constexpr GateVerdict T = GateVerdict::InitTwice;
constexpr GateVerdict K = GateVerdict::OkNoEffect;

struct Row {
    AsioOp op;
    const char *name;
    // The iso flavour has a fifth column, state 4 (suspended); bulk has no suspended state.
    GateVerdict iso[5];   // LOADED, INITIALIZED, PREPARED, RUNNING, suspended
    GateVerdict bulk[4];  // LOADED, INITIALIZED, PREPARED, RUNNING
};

// Flavours differ in three places: iso stop in INITIALIZED is OkNoEffect, iso start is admitted
// while suspended, and outputReady runs in every bulk state but only while RUNNING for iso.
const Row kRows[] = {
    {AsioOp::Init, "init", {R, T, T, T, T}, {R, T, T, T}},
    {AsioOp::GetDriverName, "getDriverName", {R, R, R, R, R}, {R, R, R, R}},
    {AsioOp::GetDriverVersion, "getDriverVersion", {R, R, R, R, R}, {R, R, R, R}},
    {AsioOp::GetErrorMessage, "getErrorMessage", {R, R, R, R, R}, {R, R, R, R}},
    {AsioOp::ControlPanel, "controlPanel", {R, R, R, R, R}, {R, R, R, R}},
    {AsioOp::Future, "future", {R, R, R, R, R}, {R, R, R, R}},
    {AsioOp::GetChannels, "getChannels", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::GetChannelInfo, "getChannelInfo", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::GetLatencies, "getLatencies", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::GetBufferSize, "getBufferSize", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::CanSampleRate, "canSampleRate", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::GetSampleRate, "getSampleRate", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::SetSampleRate, "setSampleRate", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::GetClockSources, "getClockSources", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::SetClockSource, "setClockSource", {N, R, R, R, R}, {N, R, R, R}},
    {AsioOp::GetSamplePosition, "getSamplePosition", {N, R, R, R, R}, {N, R, R, R}},
    // Buffers in use are never replaced, in either flavour.
    {AsioOp::CreateBuffers, "createBuffers", {N, R, N, N, N}, {N, R, N, N}},
    {AsioOp::DisposeBuffers, "disposeBuffers", {N, N, R, N, N}, {N, N, R, N}},
    {AsioOp::Start, "start", {N, N, R, N, R}, {N, N, R, N}},
    {AsioOp::Stop, "stop", {N, K, R, R, R}, {N, N, N, R}},
    {AsioOp::OutputReady, "outputReady", {K, K, K, R, K}, {R, R, R, R}},
};

TEST(StateGate, EveryOperationInEveryStateForBothFlavours)
{
    // This checks only the number of rows, not their order; each row carries its own op.
    static_assert(sizeof(kRows) / sizeof(kRows[0]) == (size_t)AsioOp::Count, "one row per operation");
    for (const Row &row : kRows) {
        // The column index is passed as the state value, so the column order must follow the state
        // numbering.
        for (LONG state = 0; state < 5; ++state) {
            EXPECT_EQ(StateGate(GateFlavour::Iso, row.op, state), row.iso[state])
                << "iso " << row.name << " in " << state;
        }
        for (LONG state = 0; state < 4; ++state) {
            EXPECT_EQ(StateGate(GateFlavour::Bulk, row.op, state), row.bulk[state])
                << "bulk " << row.name << " in " << state;
        }
    }
}

TEST(StateGate, NamesForTraces)
{
    // State 4 and above, and negative states, have no trace name of their own and print Unknown.
    const char *states[] = {"LOADED", "INITIALIZED", "PREPARED", "RUNNING", "Unknown", "Unknown"};
    for (LONG s = 0; s < 6; ++s) EXPECT_STREQ(DriverStateName(s), states[s]);
    EXPECT_STREQ(DriverStateName(-1), "Unknown");
    struct E {
        LONG value;
        const char *name;
    };
    const E errors[] = {{0, "ASE_OK"},
                        {0x3F4847A0, "ASE_SUCCESS"},
                        {-1000, "ASE_NotPresent"},
                        {-999, "ASE_HWMalfunction"},
                        {-998, "ASE_InvalidParameter"},
                        {-997, "ASE_InvalidMode"},
                        {-996, "ASE_SPNotAdvancing"},
                        {-995, "ASE_NoClock"},
                        {-994, "ASE_NoMemory"},
                        {-993, "Unknown"},
                        {1, "Unknown"}};
    // Codes outside the listed ones, such as -993 or 1, must print Unknown rather than a
    // neighbouring name.
    for (const E &e : errors) EXPECT_STREQ(AsioErrorName(e.value), e.name);
}

}  // namespace
