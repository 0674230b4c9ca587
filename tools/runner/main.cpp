// The runner: boots a simulated machine, installs the package, plugs simulated N-2 devices and lets
// an ASIO host play a test signal through the package's ASIO driver into the device, which checks
// every sample it receives; then prints a summary and writes a WAV of what the device received.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/asio_host/asio_host.h"
#include "sim/asio_host/device_check.h"
#include "sim/asio_host/front_registration.h"
#include "sim/engine/engine_beside.h"
#include "sim/engine/frame_follow.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "runner_args.h"
#include "summary.h"
#ifdef RUNNER_SNAPSHOT
#include "dialog_snapshot.h"
#endif
#include "standin/iomgr.h"
#include "standin/ks_client.h"
#include "standin/machine.h"
#include "standin/pnp.h"
#include "standin/usbsim.h"
#include "standin/usermode.h"
#include "standin/wide.h"

using namespace standin;

namespace {

// The same string serves as the ASIO key name and as the description registered under it.
constexpr char16_t kIsoAsioName[] = u"KESTRAVO N-2 USB Audio (Isochronous)";
constexpr char16_t kBulkAsioName[] = u"KESTRAVO N-2 USB Audio (Bulk)";
// RegisterAsioDrivers maps each mode driver's module at this path and registers the same path
// under its key.
constexpr char16_t kIsoAsioPath[] = u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asio_iso.dll";
constexpr char16_t kBulkAsioPath[] = u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asio_blk.dll";
constexpr CLSID kIsoAsioClsid = {0x3ee94dbe, 0x2a02, 0x4137, {0xb1, 0x51, 0x1f, 0x73, 0x6a, 0xeb, 0x8f, 0x65}};
constexpr CLSID kBulkAsioClsid = {0x809fc08c, 0xd4d9, 0x4b1c, {0xa1, 0x33, 0xaa, 0x41, 0x13, 0x0d, 0x88, 0x0d}};
// StoreSettings writes the stream settings under this key in HKEY_CURRENT_USER.
constexpr char16_t kSettingsKey[] = u"SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio";
// WritePanelSnapshot reads the "ControlPanel" value from this key in HKEY_LOCAL_MACHINE, using the
// 64-bit view.
constexpr char16_t kSetupKey[] = u"SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio Setup";
// FindWindowW looks up the panel's dialog by this exact title.
constexpr char16_t kPanelTitle[] = u"KESTRAVO N-2 USB Audio Control Panel";

// Counts the CPU time of every thread in this process, which covers the machine, the drivers, the
// devices and the host together.
double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs the body on a machine thread inside a new process and ends the process.
void InProcess(const ProcessOptions &options, const std::function<void()> &body)
{
    // The thread's lambda captures p and body by reference. This only holds because JoinThread
    // waits for the thread before the process is ended and InProcess returns.
    Process *p = CreateUserProcess(options);
    PKTHREAD t = StartThread("runner", [&] {
        ProcessScope scope(p);
        body();
    });
    JoinThread(t);
    EndUserProcess(p);
}

// The ASIO drivers' registrations: the mode drivers' modules where the installation puts them and
// their keys under SOFTWARE\ASIO.
bool RegisterAsioDrivers()
{
    // The modules are mapped before the keys are written, so a host that loads either registered
    // path finds its code.
    MapModule(kIsoAsioPath, RUNNER_ISO_ASIO_MODULE);
    MapModule(kBulkAsioPath, RUNNER_BLK_ASIO_MODULE);
    bool ok = false;
    ProcessOptions admin;
    admin.admin = true;
    admin.sessionId = 0;
    admin.userSid = kLocalSystem;
    // ok stays false unless the body runs. The bulk key is not attempted if the isochronous key
    // fails.
    InProcess(admin, [&] {
        ok = sim::RegisterAsioDriverKey(kIsoAsioName, kIsoAsioClsid, kIsoAsioName, kIsoAsioPath) &&
             sim::RegisterAsioDriverKey(kBulkAsioName, kBulkAsioClsid, kBulkAsioName, kBulkAsioPath);
    });
    return ok;
}

// The user's ASIO settings: 48 kHz, 256-frame buffers.
void StoreSettings()
{
    // Runs in a process with default options, so HKEY_CURRENT_USER belongs to that process's user.
    // If the key cannot be created, nothing is stored and the runner goes on.
    InProcess({}, [] {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return;
        // The comment above gives index 3 as the 256-frame buffer choice. The later onSwitch
        // arithmetic also assumes 256 frames at 48 kHz.
        DWORD rate = 48000, index = 3;
        RegSetValueExW(key, u"sampling_rate", 0, REG_DWORD, (const BYTE *)&rate, 4);
        RegSetValueExW(key, u"buffer_size_index", 0, REG_DWORD, (const BYTE *)&index, 4);
        RegCloseKey(key);
    });
}

#ifdef RUNNER_SNAPSHOT
// Starts the installed control panel as Explorer would (CreateProcessW of the program the "ControlPanel"
// value names), lets it list the devices, writes a picture of its dialog and closes it.
bool WritePanelSnapshot(const std::string &path, std::string *why)
{
    bool written = false;
    ProcessOptions shell;
    shell.imagePath = u"C:\\Windows\\explorer.exe";
    InProcess(shell, [&] {
        WCHAR panel[MAX_PATH] = {};
        // One WCHAR is held back so the zeroed buffer stays terminated even if the stored string
        // has no terminator.
        DWORD size = sizeof(panel) - sizeof(WCHAR), type = 0;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS ||
            RegQueryValueExW(key, u"ControlPanel", nullptr, &type, (BYTE *)panel, &size) != ERROR_SUCCESS ||
            type != REG_SZ) {
            if (key) RegCloseKey(key);
            *why = "the installation stored no \"ControlPanel\" path";
            return;
        }
        RegCloseKey(key);
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(panel, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            *why = "CreateProcessW of " + StandinNarrow(panel) + " failed (" + std::to_string(GetLastError()) + ")";
            return;
        }
        // Only the thread handle is closed here; the process handle is still needed for the waits
        // and for TerminateProcess.
        CloseHandle(pi.hThread);
        // The dialog is up once the program waits for input; its device watchers post what they
        // found, which it handles while idle.
        WaitForInputIdle(pi.hProcess, 30000);
        ThePnpManager().WaitForNotifications();
        // Three more rounds of a 200 ms sleep and an idle wait give the dialog time to handle the
        // device messages posted to it before the picture is taken.
        for (int i = 0; i < 3; ++i) {
            Sleep(200);
            WaitForInputIdle(pi.hProcess, 30000);
        }
        HWND dialog = FindWindowW(nullptr, kPanelTitle);
        // written is set inside the condition, so it stays false when no dialog was found.
        if (!dialog) *why = "the panel's dialog did not appear";
        else if (!(written = snapshot::WriteDialogSnapshot(dialog, path))) *why = "the picture could not be written";
        // IsWindow also covers a null dialog, so WM_CLOSE is only posted to a real window.
        if (IsWindow(dialog)) PostMessageW(dialog, WM_CLOSE, 0, 0);
        // If the panel has not exited after 30 seconds it is terminated and the run fails. why is
        // only replaced when the picture had been written, so an earlier reason survives.
        if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 1);
            if (written) *why = "the panel did not close";
            written = false;
        }
        CloseHandle(pi.hProcess);
    });
    return written;
}
#endif

// The MIDI function: a Windows MIDI client plays a scale into the device's first cable and reads
// back what the device sends, through the "Midi" filter of that device.
struct MidiRound {
    // Holds the last status of an open, write or read; it stays STATUS_UNSUCCESSFUL if the client
    // thread returns before any of them.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::u16string reference;
    // Counted in 4-byte packets: the number expected and the number the device collected.
    size_t sent = 0, arrived = 0;  // USB-MIDI event packets
    bool outExact = false;
    // Counted in MIDI bytes: the number the device queued and the number the capture pin returned.
    size_t inSent = 0, inRead = 0;  // MIDI bytes
    bool inExact = false;
};

MidiRound PlayMidi(sim::N2Device &device, const std::u16string &instance)
{
    MidiRound m;
    // The client runs on a machine thread and is joined at once, so m is complete when PlayMidi
    // returns.
    JoinThread(StartThread("midi client", [&] {
        auto sleepMs = [](LONGLONG ms) {
            LARGE_INTEGER t;
            // A negative value is a relative delay in 100-ns units, so 1 ms becomes -10000.
            t.QuadPart = -ms * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        };
        // The device is matched by instance path without regard to case, and the reference must
        // contain "Midi". If several match, the last one wins; if none do, reference stays empty.
        for (const InterfaceInfo &i : ThePnpManager().Interfaces(KSCATEGORY_AUDIO))
            if (_wcsicmp(i.instancePath.c_str(), instance.c_str()) == 0 && i.reference.find(u"Midi") != std::u16string::npos)
                m.reference = i.reference;
        KsClient out, in;
        KSDATAFORMAT f{};
        f.FormatSize = sizeof(KSDATAFORMAT);
        f.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        f.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
        f.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        // The first streaming pin of each data flow: render (IN) and capture (OUT).
        auto open = [&](KsClient &c, KSPIN_DATAFLOW flow) {
            NTSTATUS st = c.OpenFilter(m.reference, KSCATEGORY_AUDIO, instance);
            std::vector<KsPinInfo> pins;
            if (NT_SUCCESS(st)) st = c.ReadPins(&pins);
            if (!NT_SUCCESS(st)) return st;
            for (ULONG pin = 0; pin < pins.size(); ++pin) {
                if (pins[pin].dataFlow != flow || pins[pin].communication != KSPIN_COMMUNICATION_SINK) continue;
                if (!NT_SUCCESS(st = c.CreatePin(pin, &f))) return st;
                for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
                    if (!NT_SUCCESS(st = c.SetState(state))) return st;
                return STATUS_SUCCESS;
            }
            return STATUS_NOT_FOUND;
        };
        // DATAFLOW_IN is data flowing into the filter, that is, towards the device. If the first
        // open fails the second is skipped, and m.status keeps the failing status.
        if (!NT_SUCCESS(m.status = open(out, KSPIN_DATAFLOW_IN)) || !NT_SUCCESS(m.status = open(in, KSPIN_DATAFLOW_OUT)))
            return;
        std::vector<uint8_t> notes;
        std::vector<sim::Bytes::value_type> want;
        // Each note adds two 3-byte messages to notes and two 4-byte packets to want. For 8 notes
        // that is 48 bytes written and 64 bytes, or 16 packets, expected at the device.
        for (uint8_t n : {60, 62, 64, 65, 67, 69, 71, 72}) {
            notes.insert(notes.end(), {0x90, n, 0x40, 0x80, n, 0x00});
            want.insert(want.end(), {0x09, 0x90, n, 0x40, 0x08, 0x80, n, 0x00});
        }
        ULONG_PTR written = 0;
        if (!NT_SUCCESS(m.status = out.WriteBytes(notes.data(), ULONG(notes.size()), &written))) return;
        m.sent = want.size() / 4;
        // Polls for up to about 2 seconds in 1 ms steps until the device holds at least the
        // expected 64 bytes.
        for (int i = 0; i < 2000 && device.MidiOut().size() < want.size(); ++i) sleepMs(1);
        sim::Bytes got = device.MidiOut();
        m.arrived = got.size() / 4;
        // The output only counts as exact if every byte was accepted and the device's packets
        // match want byte for byte, in order.
        m.outExact = written == notes.size() && sim::Bytes(want.begin(), want.end()) == got;
        // back is the two queued packets with each packet's first byte dropped: the 6 MIDI bytes
        // the capture pin should return.
        const std::vector<uint8_t> back = {0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00};
        device.QueueMidiIn({0x09, 0x90, 0x3C, 0x7F, 0x08, 0x80, 0x3C, 0x00});
        m.inSent = back.size();
        std::vector<uint8_t> read;
        // Each read takes at most 64 bytes, with a 1 ms sleep only while bytes are still missing.
        // A failed read ends the round with its status.
        for (int i = 0; i < 2000 && read.size() < back.size(); ++i) {
            UCHAR buf[64];
            ULONG_PTR n = 0;
            if (!NT_SUCCESS(m.status = in.ReadBytes(buf, sizeof buf, &n))) return;
            read.insert(read.end(), buf, buf + n);
            if (read.size() < back.size()) sleepMs(1);
        }
        m.inRead = read.size();
        // Bytes beyond the expected six also make the round inexact.
        m.inExact = read == back;
        // Both pins are stepped back down in the reverse order of the open; the results are not
        // checked.
        for (KsClient *c : {&out, &in})
            for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) c->SetState(state);
    }));
    return m;
}

const char *TypeName(ASIOSampleType t)
{
    // Names the sample type for the format line; any type not listed here prints as "other".
    switch (t) {
    case ASIOSTInt16LSB: return "16-bit integer";
    case ASIOSTInt24LSB: return "24-bit integer";
    case ASIOSTInt32LSB: return "32-bit integer";
    case ASIOSTFloat32LSB: return "32-bit float";
    case ASIOSTDSDInt8MSB1: return "DSD";
    default: return "other";
    }
}

}  // namespace

int main(int argc, char **argv)
{
    runner::Args args;
    std::string error;
    // A bad command line exits with 2. --help exits with 0 before any machine is booted.
    if (!runner::ParseArgs(argc, argv, &args, &error)) {
        std::fprintf(stderr, "error: %s (--help lists the options)\n", error.c_str());
        return 2;
    }
    if (args.help) {
        std::fputs(runner::Usage("kestravo_runner").c_str(), stdout);
        return 0;
    }
#ifndef RUNNER_SNAPSHOT
    // This check exists only in builds without cairo, where a snapshot request is refused before
    // the machine boots.
    if (!args.snapshot.empty()) {
        std::fputs("error: --snapshot: this build draws no pictures (cairo was not found when it was configured; "
                   "scripts/run.sh --snapshot FILE installs it)\n",
                   stderr);
        return 2;
    }
#endif
    // Output paths are checked before booting, so a bad path fails without any simulation work.
    if (!runner::CheckOutputs(args, &error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 2;
    }
    const double seconds = args.seconds;
    const std::string &wav = args.wav;
    MachineOptions options;
    if (args.realTime) {
        options.clock = ClockMode::Real;
        // A stream's deadlines are a millisecond or two: the host's timed sleeps overshoot more.
        options.punctualClock = true;
    }
    Machine &m = Machine::Boot(options);
    RTL_OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    RtlGetVersion(&v);
    std::printf("KESTRAVO N-2 on a simulated Windows %u.%u build %u, %s clock\n", v.dwMajorVersion, v.dwMinorVersion,
                v.dwBuildNumber, m.Clock() == ClockMode::Virtual ? "virtual" : "real");
    std::printf("  Windows (kernel, Plug and Play, USB host, port class, registry, COM) and the N-2 hardware are\n"
                "  simulated; the drivers are the package's own code.\n");

    // Scenario Both plugs the isochronous device first and the bulk device second.
    std::vector<sim::N2Profile> profiles;
    switch (args.scenario) {
    case runner::Scenario::Bulk: profiles = {sim::N2Profile::BulkSuperSpeed()}; break;
    case runner::Scenario::Both: profiles = {sim::N2Profile::IsoDuplex(), sim::N2Profile::BulkSuperSpeed()}; break;
    case runner::Scenario::Uac1: profiles = {sim::N2Profile::Uac1()}; break;
    case runner::Scenario::Midi: profiles = {sim::N2Profile::BulkMidi()}; break;
    case runner::Scenario::Iso: profiles = {sim::N2Profile::IsoDuplex()}; break;
    }

    // Every check below adds to failed; the process exits with 1 if any check failed.
    bool failed = false;
    NTSTATUS installed = sim::install::InstallPackage();
    bool asioRegistered = RegisterAsioDrivers();
    std::printf("installed:      %s\n", NT_SUCCESS(installed) && asioRegistered
                                            ? "kernel drivers, co-installer, Control Panel applet, ASIO drivers"
                                            : "FAILED");
    failed = failed || !NT_SUCCESS(installed) || !asioRegistered;
    // Settings are stored after installation and before any device is plugged or any host runs.
    StoreSettings();

    // These are parallel vectors indexed by device. A service entry stays empty unless that
    // device's driver started.
    std::vector<std::shared_ptr<sim::N2Device>> devices;
    std::vector<PDEVICE_OBJECT> pdos;
    std::vector<std::u16string> services;
    std::printf("devices:\n");
    for (const auto &profile : profiles) {
        auto device = sim::N2Device::Create(profile);
        PDEVICE_OBJECT pdo = device->Plug();
        DeviceNodeInfo info;
        std::u16string service;
        if (pdo && ThePnpManager().DeviceOf(pdo, &info)) {
            std::printf("  %-22s %s\n", profile.name.c_str(), StandinNarrow(info.instancePath.c_str()).c_str());
            if (info.service.empty()) {
                std::printf("      driver: (none installed)\n");
                failed = true;
            } else if (info.started) {
                std::printf("      driver: %s, started\n", StandinNarrow(info.service.c_str()).c_str());
                service = info.service;
            } else {
                std::printf("      driver: %s, NOT started (0x%08X)\n", StandinNarrow(info.service.c_str()).c_str(),
                            (unsigned)info.problem);
                failed = true;
            }
        } else {
            std::printf("  %-22s FAILED to plug\n", profile.name.c_str());
            failed = true;
        }
        // With loopback on, the host's output returns as its input; the capture check is only
        // asked for on these profiles.
        if (profile.capture) device->SetCaptureSource(sim::CaptureSource::Loopback);
        // Failed devices are kept as well, so all three vectors stay aligned with profiles.
        devices.push_back(device);
        pdos.push_back(pdo);
        services.push_back(service);
    }

#ifdef RUNNER_SNAPSHOT
    if (!args.snapshot.empty()) {
        std::string why;
        bool written = WritePanelSnapshot(args.snapshot, &why);
        std::printf("control panel:  %s%s\n", written ? "snapshot written to " : "snapshot FAILED: ",
                    written ? args.snapshot.c_str() : why.c_str());
        failed = failed || !written;
    }
#endif

    // The device the host's stream reaches: the front driver keeps the isochronous mode driver when an
    // isochronous device is there, else the bulk one.
    size_t target = devices.size();
    // target stays at devices.size() when no device runs either mode driver. In scenario Both, if
    // the isochronous driver failed to start and the bulk one started, target becomes 1 and the
    // bulk device moves to the front.
    for (size_t i = 0; i < devices.size() && target == devices.size(); ++i)
        if (services[i] == sim::install::kIsoService) target = i;
    for (size_t i = 0; i < devices.size() && target == devices.size(); ++i)
        if (services[i] == sim::install::kBulkService) target = i;
    // Each of the three vectors is swapped the same way, so index 0 describes one device
    // throughout.
    if (target != devices.size()) std::swap(devices[0], devices[target]), std::swap(services[0], services[target]),
                                  std::swap(pdos[0], pdos[target]);
    if (!devices.empty() && !services[0].empty() && devices[0]->Profile().midi) {
        // A function with MIDI is the device's MIDI personality only: no wave endpoint and no ASIO
        // channel, so ASIO hosts find no device there, and a MIDI client plays through its port.
        sim::AsioHostOptions o;
        o.wow64 = true;
        o.driverName = sim::kFrontAsioKeyName;
        o.seconds = 0.1;
        sim::AsioHostReport r = sim::RunAsioHostProcess(o);
        // Counts as a clean refusal only if the driver was found and created, init returned
        // ASIOFalse, and releaseCount is 0.
        bool refused = r.found && r.createResult == S_OK && r.initResult == ASIOFalse && r.releaseCount == 0;
        std::printf("ASIO:           \"%s\" finds no audio on the MIDI function: init %d, \"%s\"%s\n",
                    StandinNarrow(o.driverName.c_str()).c_str(), (int)r.initResult, r.errorMessage.c_str(),
                    refused ? "" : " (NOT the clean refusal expected)");
        DeviceNodeInfo node;
        ThePnpManager().DeviceOf(pdos[0], &node);
        MidiRound m = PlayMidi(*devices[0], node.instancePath);
        std::printf("midi:           through \"%s\" of %s: %zu events out, %zu arrived at the device as USB-MIDI "
                    "packets%s; %zu bytes from the device, %zu read back%s\n",
                    StandinNarrow(m.reference.c_str()).c_str(), StandinNarrow(node.instancePath.c_str()).c_str(), m.sent,
                    m.arrived, m.outExact ? " in order, exact" : " (WRONG)", m.inSent, m.inRead,
                    m.inExact ? " in order, exact" : " (WRONG)");
        if (!NT_SUCCESS(m.status)) std::printf("error:          midi: 0x%08X\n", (unsigned)m.status);
        failed = failed || !refused || !NT_SUCCESS(m.status) || !m.outExact || !m.inExact;
        std::printf("wav:            none: the MIDI function receives no audio (no file written or changed)\n");
    } else if (!devices.empty() && !services[0].empty() && devices[0]->Profile().render) {
        const sim::N2Profile &profile = devices[0]->Profile();
        bool bulk = services[0] == sim::install::kBulkService;
        sim::AsioHostOptions o;
        // Defaults to the mode driver that matches the target's service. The front driver key
        // under a 32-bit host replaces it when that key is registered; otherwise the run fails.
        o.driverName = bulk ? kBulkAsioName : kIsoAsioName;
        // A 32-bit host through the front driver, as the installation registered it.
        if (sim::FrontAsioRegistered()) {
            o.driverName = sim::kFrontAsioKeyName;
            o.wow64 = true;
        } else {
            std::printf("front driver:   not registered by the installation; the host uses the mode driver\n");
            failed = true;
        }
        o.seconds = seconds;
        o.capture = profile.capture ? sim::AsioCaptureCheck::Loopback : sim::AsioCaptureCheck::None;
        // The device's dry frames count from a quarter second in to the host's stop: the ones at the
        // start (before the stream primes the device) and at the stop are no glitch.
        uint64_t dryFrom = 0, dryTo = 0;
        bool dryFromSet = false;
        // The Windows audio engine plays through a WaveRT endpoint beside the host: on another device
        // when there is one, else on the host's device, whose driver may refuse it while the ASIO
        // session holds the direction.
        size_t engineAt = 0;
        // engineAt is the first other device with a started render driver. If there is none it
        // stays 0, which is the host's own device.
        for (size_t i = 1; i < devices.size() && !engineAt; ++i)
            if (!services[i].empty() && devices[i]->Profile().render) engineAt = i;
        DeviceNodeInfo engineNode;
        ThePnpManager().DeviceOf(pdos[engineAt], &engineNode);
        // The engine runs 300 ms shorter than the stream, with a 300 ms minimum: 5 seconds gives
        // 4700 ms, and 0.5 seconds gives 300 ms.
        const ULONG engineMs = ULONG(seconds * 1000 > 600 ? seconds * 1000 - 300 : 300);
        sim::EngineBeside engine(engineNode.instancePath, KSPIN_DATAFLOW_IN, sim::EngineFormat{48000, 2, 16, false}, 10,
                                 engineMs);
        o.onSwitch = [&](LONG, uint64_t n) {
            // The engine starts at buffer switch 20 of the ASIO stream.
            if (n == 20) engine.Go();
            // (n + 1) × 256 first reaches 12000 at n = 46, which is 12032 frames or a quarter
            // second at 48 kHz.
            if (!dryFromSet && double(n + 1) * 256 >= 12000) {
                dryFrom = devices[0]->RenderStats().underruns;
                dryFromSet = true;
            }
        };
        // Runs shorter than 10 seconds get one progress call at the end. That call only updates
        // dryTo and prints nothing.
        o.progressSeconds = seconds >= 10 ? 5 : seconds;
        o.progress = [&](double elapsed, uint64_t frames) {
            dryTo = devices[0]->RenderStats().underruns;
            if (seconds < 10) return;
            std::printf("  ... %.0f of %.0f s, %llu frames sent\n", elapsed, seconds, (unsigned long long)frames);
            std::fflush(stdout);
        };
        std::printf("streaming:      %.1f machine seconds through \"%s\"\n", seconds,
                    StandinNarrow(o.driverName.c_str()).c_str());
        std::fflush(stdout);
        double cpu0 = ProcessCpuSeconds();
        m.ClearWorstWakeLateness();  // what the stream met, not the installation
        // Blocks until the host process ends. The engine is joined after it, so both streams have
        // stopped before they are checked.
        sim::AsioHostReport r = sim::RunAsioHostProcess(o);
        const sim::EngineBesideRun &windows = engine.Join();
        double cpu = ProcessCpuSeconds() - cpu0;
        sim::PlayedCheck played = sim::CheckPlayedSignal(*devices[0], uint32_t(r.activeOutputs));
        // If the host reported no rate, 48000 is used, so the millisecond figures below never
        // divide by zero.
        double rate = r.sampleRate > 0 ? r.sampleRate : 48000;
        std::printf("driver chosen:  \"%s\" under the ASIO key answers as %s (version %d)%s%s\n",
                    StandinNarrow(o.driverName.c_str()).c_str(), r.driverName.c_str(), (int)r.driverVersion,
                    r.errorMessage.empty() ? "" : ", says: ", r.errorMessage.c_str());
        std::printf("format:         %.0f Hz, %d out / %d in, %s, %d-frame buffers; device receives %u-bit, %u channels\n",
                    r.sampleRate, (int)r.activeOutputs, (int)r.activeInputs, TypeName(r.outputType), (int)r.bufferSize,
                    played.bits, played.channels);
        const uint64_t reached = played.firstSignalFrame + played.framesVerified + played.framesLost;
        std::printf("frames:         %llu sent by the host: %llu lost before the first reached the device, %llu verified "
                    "at the device sample by sample, %llu lost in %llu dropouts, %llu not yet played when the host "
                    "stopped; %llu wrong\n",
                    (unsigned long long)r.outputFrames, (unsigned long long)played.firstSignalFrame,
                    (unsigned long long)played.framesVerified, (unsigned long long)played.framesLost,
                    (unsigned long long)played.dropouts,
                    (unsigned long long)(r.outputFrames > reached ? r.outputFrames - reached : 0),
                    (unsigned long long)played.wrongFrames);
        if (r.activeInputs) {
            // The start may lose a few output frames: the check runs from the signal frame that came back first.
            std::string from =
                r.captureAligned ? " from signal frame " + std::to_string(r.captureFirstSignalFrame) + " on" : "";
            std::printf("capture:        %llu frames looped back to the host, %llu checked against the signal%s: %llu "
                        "slips (the signal jumped, frames lost or repeated), %llu wrong samples, %llu frames silent "
                        "in dropouts\n",
                        (unsigned long long)r.inputFrames, (unsigned long long)r.inputFramesChecked, from.c_str(),
                        (unsigned long long)r.captureSlips, (unsigned long long)r.captureErrors,
                        (unsigned long long)r.captureDropoutFrames);
        }
        sim::StreamStats render = devices[0]->RenderStats();
        // Clamped at 0 in case dryTo was never updated past dryFrom.
        uint64_t dry = dryTo >= dryFrom ? dryTo - dryFrom : 0;
        std::printf("glitches:       %llu at the host (late switches %llu, position steps %llu); the device ran dry "
                    "for %llu frames while streaming (%llu in all, with the start and the stop)\n",
                    (unsigned long long)r.Glitches(), (unsigned long long)r.lateSwitches,
                    (unsigned long long)r.positionGlitches, (unsigned long long)dry,
                    (unsigned long long)render.underruns);
        // On the wall clock a thread the host runs late (a loaded machine) can cost audio: the worst
        // such wait, beside the losses it may explain.
        if (m.Clock() == ClockMode::Real) {
            // Lateness is held in 100-ns units, so dividing by 10000 gives milliseconds.
            std::printf("host:           worst host wake lateness %.2f ms\n", m.WorstWakeLateness() / 10000.0);
            const std::vector<runner::Glitch> glitches = runner::StreamGlitches(played, r);
            for (const std::string &line : runner::GlitchesBesideHostLateness(glitches, m.LateWakes(), 5))
                std::printf("%s\n", line.c_str());
        }
        // The driver's latency is converted at the stream rate; for example, 300 frames at 48000
        // Hz is 6.25 ms. Without loopback this printf ends the line itself; otherwise the next
        // printf finishes it.
        std::printf("latency:        the driver reports %d in + %d out = %d frames (%.2f ms); round trip measured from "
                    "the host's output to its looped-back input: %s",
                    (int)r.inputLatency, (int)r.outputLatency, (int)(r.inputLatency + r.outputLatency),
                    (r.inputLatency + r.outputLatency) * 1000.0 / rate,
                    r.measuredRoundTrip >= 0 ? "" : "none (no loopback)\n");
        if (r.measuredRoundTrip >= 0)
            std::printf("%lld frames (%.2f ms)\n", (long long)r.measuredRoundTrip, r.measuredRoundTrip * 1000.0 / rate);
        // Falls back to the requested length if the host reported no streamed time.
        double audio = r.streamedSeconds > 0 ? r.streamedSeconds : seconds;
        std::printf("CPU:            %.3f s per second of audio, of this whole process (the simulated machine, "
                    "drivers, devices and host together): %.2f s for %.2f s\n",
                    cpu / audio, cpu, audio);
        // What the device received, as a WAV: every streaming period of the played format.
        runner::Received received = runner::JoinReceived(devices[0]->DecodeRender(), played.channels, played.bits);
        std::string wavError;
        if (runner::WriteReceivedWav(wav, received, &wavError)) {
            std::string periods =
                received.periods > 1 ? ", " + std::to_string(received.periods) + " streaming periods joined" : "";
            std::printf("wav:            %s: %.2f s of what the device received (%u-bit, %u channels, %u Hz%s)\n",
                        wav.c_str(), received.rate ? double(received.Frames()) / received.rate : 0.0, received.bits,
                        received.channels, received.rate, periods.c_str());
        } else {
            std::printf("error:          wav: %s\n", wavError.c_str());
            failed = true;
        }
        // The Windows stream.
        std::printf("windows stream: 16-bit stereo 48000 Hz render through \"%s\" of %s, %.1f s%s\n",
                    StandinNarrow(windows.reference.c_str()).c_str(), StandinNarrow(engineNode.instancePath.c_str()).c_str(),
                    engineMs / 1000.0, windows.startedBeforeJoin ? " beside the host" : " (the host ended first)");
        // The Windows stream counts only if it started before the host ended. On another device it
        // must also match the expected pattern.
        bool windowsOk = windows.startedBeforeJoin;
        if (engineAt) {
            uint32_t bits = 16;
            std::vector<int32_t> got;
            for (const auto &d : devices[engineAt]->DecodeRender()) {
                // The device's bit depth comes from the last decoded period that reports one, with
                // 16 as the default.
                if (d.format.bits) bits = d.format.bits;
                got.insert(got.end(), d.samples.begin(), d.samples.end());
            }
            sim::FrameFollow f = sim::FollowFrames(got, devices[engineAt]->Profile().renderChannels,
                                                   [&](uint64_t k, uint32_t ch) {
                                                       // The engine's 16-bit pattern is shifted up to the
                                                       // device's depth, for example by 8 bits on a 24-bit
                                                       // device. Channels from 2 up are expected to be
                                                       // silent.
                                                       return ch < 2 ? int32_t(uint32_t(sim::AudioEngine::PatternSample(
                                                                                   k, ch, 16)) << (bits - 16))
                                                                     : 0;
                                                   });
            // elapsed is in 100-ns ticks: 4.7 seconds is 47,000,000 ticks, which gives 225,600
            // expected frames.
            uint64_t expected = uint64_t(windows.stats.elapsed) * 48000 / 10000000;
            std::printf("                %llu frames written, %llu verified at the device sample by sample from frame "
                        "%lld, %llu wrong, %llu gaps, %u engine glitches\n",
                        (unsigned long long)windows.framesWritten, (unsigned long long)f.matched,
                        f.first == ~0ull ? -1LL : (long long)f.first, (unsigned long long)f.mismatched,
                        (unsigned long long)f.gaps, (unsigned)windows.stats.glitches);
            // Verification must start at frame 0, and up to 3 × 480 = 1440 frames may be missing
            // from the count.
            windowsOk = windowsOk && windows.status == STATUS_SUCCESS && f.ok() && f.first == 0 &&
                        f.matched + 3 * 480 >= expected && windows.stats.glitches == 0;
            if (windows.status != STATUS_SUCCESS)
                std::printf("error:          windows stream: 0x%08X\n", (unsigned)windows.status);
        } else if (windows.status == STATUS_DEVICE_BUSY) {
            std::printf("                refused (device busy): the ASIO session holds the device's render, as the "
                        "driver must\n");
        } else if (NT_SUCCESS(windows.status)) {
            std::printf("                played beside the host into the same render (the driver mixes it in): "
                        "%llu frames written\n",
                        (unsigned long long)windows.framesWritten);
        } else {
            std::printf("error:          windows stream: 0x%08X\n", (unsigned)windows.status);
            windowsOk = false;
        }
        for (const std::string &e : r.errors) std::printf("error:          %s\n", e.c_str());
        if (!played.ok()) std::printf("error:          device: %s\n", played.firstError.c_str());
        // The first signal frame may come at most one buffer late, and at most 8 buffers may go
        // unverified. With 256-frame buffers that is 2048 frames.
        bool ok = windowsOk && r.ok() && played.ok() && dry == 0 && r.Glitches() == 0 && played.firstSignalFrame <= uint64_t(r.bufferSize) &&
                  played.firstSignalFrame + played.framesVerified + uint64_t(r.bufferSize) * 8 >= r.outputFrames;
        failed = failed || !ok;
    } else {
        std::printf("streaming:      nothing to play to (no started device with an output)\n");
        failed = true;
    }

    // Every device plugged is unplugged, and removals, notifications and deferred work are all
    // drained before the pool report. This way, allocations freed on removal are not reported as
    // leaks.
    for (PDEVICE_OBJECT pdo : pdos)
        if (pdo) UsbUnplug(pdo);
    UsbWaitForRemovals();
    ThePnpManager().WaitForNotifications();
    IoWaitForDeferredWork();
    std::string leaks = PoolLeakReport();
    std::printf("pool:           %s\n", leaks.empty() ? "nothing outstanding" : leaks.c_str());
    failed = failed || !leaks.empty();
    std::printf("result:         %s\n", failed ? "FAILED" : "ok");
    Machine::Shutdown();
    return failed ? 1 : 0;
}
