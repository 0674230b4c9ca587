// The runner's command line and what it makes of a stream: checked without booting a machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "runner_args.h"
#include "summary.h"

namespace {

// Prepends a program name because ParseArgs starts at argv[1]; argv is taken by value, so the
// case's own list stays unchanged.
runner::Args Parse(std::vector<const char *> argv, std::string *error, bool *ok)
{
    argv.insert(argv.begin(), "kestravo_runner");
    runner::Args a;
    *ok = runner::ParseArgs(int(argv.size()), argv.data(), &a, error);
    return a;
}

// A command line and the exact message it must be refused with.
struct BadLine {
    std::vector<const char *> argv;
    const char *error;
};

TEST(RunnerArgs, ABadCommandLineIsRefusedWithItsReason)
{
    // Malformed --seconds text fails IsPlainDecimal, while well-formed text outside 0.5 to 3600
    // fails the range check. Other cases cover repeats, missing values, clashing devices and
    // unknown options, including a bare "3".
    const BadLine cases[] = {
        {{"--seconds", "0.1"}, "--seconds: '0.1' is not a number of seconds from 0.5 to 3600"},
        {{"--seconds", "4000"}, "--seconds: '4000' is not a number of seconds from 0.5 to 3600"},
        {{"--seconds", "3600.5"}, "--seconds: '3600.5' is not a number of seconds from 0.5 to 3600"},
        {{"--seconds", "5abc"}, "--seconds: '5abc' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", ""}, "--seconds: '' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "nan"}, "--seconds: 'nan' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "1e2"}, "--seconds: '1e2' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "0x10"}, "--seconds: '0x10' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "inf"}, "--seconds: 'inf' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "+5"}, "--seconds: '+5' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "-1"}, "--seconds: '-1' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", " 5"}, "--seconds: ' 5' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "5."}, "--seconds: '5.' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", ".5"}, "--seconds: '.5' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "2.5.1"}, "--seconds: '2.5.1' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds", "1,5"}, "--seconds: '1,5' is not a plain decimal number (digits, at most one point: 2.5)"},
        {{"--seconds"}, "--seconds needs a value"},
        {{"--seconds", "5", "--seconds", "7"}, "--seconds is given twice: give it once"},
        {{"--wav", "a.wav", "--bulk", "--wav", "b.wav"}, "--wav is given twice: give it once"},
        {{"--snapshot", "a.png", "--snapshot", "a.png"}, "--snapshot is given twice: give it once"},
        {{"--bulk", "--uac1"}, "--bulk and --uac1 choose different devices: give one of them"},
        {{"--midi", "--both"}, "--midi and --both choose different devices: give one of them"},
        {{"--midi", "--wav", "x.wav"}, "--wav with --midi: the MIDI function receives no audio, so there is no WAV to write"},
        {{"--wav"}, "--wav needs a value"},
        {{"--snapshot", ""}, "--snapshot: an empty name"},
        {{"--bluk"}, "unknown option '--bluk'"},
        {{"3"}, "unknown option '3'"},
    };
    for (const BadLine &c : cases) {
        std::string error;
        bool ok = true;
        Parse(c.argv, &error, &ok);
        // The expected message is streamed so that a failure shows which case it was.
        EXPECT_FALSE(ok) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(RunnerArgs, AGoodCommandLineGivesEveryValue)
{
    std::string error;
    bool ok = false;
    // --bulk appears twice and is accepted because both name the same device; every valued option
    // is set.
    runner::Args a = Parse({"--bulk", "--seconds", "2.5", "--wav", "out/w.wav", "--snapshot", "p.png", "--real-time",
                            "--bulk"},
                           &error, &ok);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(a.scenario, runner::Scenario::Bulk);
    EXPECT_EQ(a.seconds, 2.5);
    EXPECT_EQ(a.wav, "out/w.wav");
    EXPECT_EQ(a.snapshot, "p.png");
    EXPECT_TRUE(a.realTime);
    EXPECT_FALSE(a.help);
    // A lone --midi keeps the default seconds and WAV path, since the WAV is refused only when
    // --wav is given.
    a = Parse({"--midi"}, &error, &ok);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(a.scenario, runner::Scenario::Midi);
    EXPECT_EQ(a.seconds, 3);
    EXPECT_EQ(a.wav, "kestravo_n2_received.wav");
}

TEST(RunnerArgs, OutputsThatCannotBeWrittenAreRefusedBeforeTheRun)
{
    // mkdtemp replaces the X's with a new, empty directory, so "none" inside it never exists.
    char dir[] = "/tmp/runner_args_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    struct Case {
        std::string wav, snapshot, error;
    };
    // Covers a missing parent directory, the directory itself, a trailing slash, a bad snapshot
    // behind a good WAV, and a new file in the writable directory, which passes with an empty
    // error.
    const Case cases[] = {
        {d + "/none/w.wav", "", "--wav: cannot write '" + d + "/none/w.wav': directory '" + d + "/none': No such file or directory"},
        {d, "", "--wav: '" + d + "' is a directory"},
        {d + "/", "", "--wav: '" + d + "/' names no file"},
        {d + "/w.wav", d + "/none/p.png",
         "--snapshot: cannot write '" + d + "/none/p.png': directory '" + d + "/none': No such file or directory"},
        {d + "/w.wav", "", ""},
    };
    for (const Case &c : cases) {
        runner::Args a;
        a.wav = c.wav;
        a.snapshot = c.snapshot;
        std::string error;
        // CheckOutputs must fail exactly when an error is expected, and leave error empty when it
        // passes.
        EXPECT_EQ(runner::CheckOutputs(a, &error), c.error.empty()) << c.wav;
        EXPECT_EQ(error, c.error);
    }
    // No case creates a file, so the directory is still empty and rmdir can remove it.
    rmdir(dir);
}

TEST(RunnerArgs, TheUsageNamesTheProgramItIsPrintedFor)
{
    // rfind starting at position 0 can only match at the start, so this checks that the text
    // begins with the usage line naming the program.
    EXPECT_EQ(runner::Usage("scripts/run.sh").rfind("usage: scripts/run.sh [--bulk | --both | --uac1 | --midi]", 0), 0u);
}

// Builds one decoded period with just the fields JoinReceived reads.
sim::N2Device::Decoded Period(uint32_t rate, uint8_t channels, uint8_t bits, std::vector<int32_t> samples)
{
    sim::N2Device::Decoded d;
    d.format.rate = rate;
    d.format.channels = channels;
    d.format.bits = bits;
    d.samples = std::move(samples);
    return d;
}

// A driver that restarts its stream selects the alternate setting again: the device records a new
// period each time, and the WAV holds all of them, not the first.
TEST(RunnerWav, TheWavHoldsEveryStreamingPeriodOfThePlayedFormat)
{
    // The 16-bit period and the empty one are skipped, and the odd fifth sample of the third is
    // cut. That leaves 4 + 4 + 2 = 10 samples from 3 periods, or 5 stereo frames.
    std::vector<sim::N2Device::Decoded> periods = {
        Period(48000, 2, 24, {1, 2, 3, 4}),
        Period(48000, 2, 16, {99, 99}),  // another format: not the played one
        Period(48000, 2, 24, {5, 6, 7, 8, 9}),  // a last odd sample is no whole frame
        Period(48000, 2, 24, {}),
        Period(48000, 2, 24, {10, 11}),
    };
    runner::Received r = runner::JoinReceived(periods, 2, 24);
    EXPECT_EQ(r.samples, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11}));
    EXPECT_EQ(r.periods, 3u);
    EXPECT_EQ(r.rate, 48000u);
    EXPECT_EQ(r.Frames(), 5u);

    char path[] = "/tmp/runner_wav_XXXXXX";
    // mkstemp creates the file; it is closed so WriteReceivedWav can open it by path.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string error;
    ASSERT_TRUE(runner::WriteReceivedWav(path, r, &error)) << error;
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    // A 44-byte header, then 10 samples of 3 bytes each at 24 bits.
    ASSERT_EQ(bytes.size(), 44u + 10 * 3);
    // WAV samples are little-endian, so the first byte of the last sample holds 11.
    EXPECT_EQ(bytes[44 + 9 * 3], 11);  // the last sample of the last period
}

TEST(RunnerWav, AWavThatCannotBeWrittenSaysWhy)
{
    runner::Received r = runner::JoinReceived({Period(48000, 2, 24, {1, 2})}, 2, 24);
    std::string error;
    // Writes to /dev/full fail with ENOSPC, whose strerror text ends the message.
    EXPECT_FALSE(runner::WriteReceivedWav("/dev/full", r, &error));
    EXPECT_EQ(error, "cannot write '/dev/full': No space left on device");
    // Joining nothing leaves no samples, which is refused before any file is opened.
    EXPECT_FALSE(runner::WriteReceivedWav("/tmp/w.wav", runner::JoinReceived({}, 2, 24), &error));
    EXPECT_EQ(error, "the device received no audio in the format played");
}

}  // namespace
