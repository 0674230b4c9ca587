// What happens around an ASIO host's own calls, for tests of hosts that call a driver from more than
// one thread: a host call on another thread of the host's process, and the control panel holding the
// settings mutex from its own process meanwhile. Both run on machine threads, so they take part in
// virtual time.
//
//   sim::PanelSettingsHold panel(panelProcess);      // held once the constructor returns
//   sim::HostThread other([&] { answer = asio->disposeBuffers(); });
//   ... asio->start() ...
//   panel.Release();
//   other.Join();
//
// DisposeWhileStarting runs just that and gives both answers.
#pragma once

#include <windows.h>
#include <iasiodrv.h>

#include <atomic>
#include <functional>

#include "settings_store.h"
#include "standin/machine.h"
#include "standin/usermode.h"

namespace sim {

// Runs the body on a new thread of the calling thread's process; Join (or the destructor) waits for it.
class HostThread {
public:
    explicit HostThread(std::function<void()> body) : body_(std::move(body))
    {
        handle_ = CreateThread(nullptr, 0, Run, this, 0, &id_);
    }
    ~HostThread() { Join(); }
    HostThread(const HostThread &) = delete;
    HostThread &operator=(const HostThread &) = delete;

    void Join()
    {
        if (!handle_) return;
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        handle_ = nullptr;
    }
    DWORD Id() const { return id_; }

private:
    static DWORD WINAPI Run(LPVOID self)
    {
        static_cast<HostThread *>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
};

// The panel's process takes the settings mutex as the panel does and holds it until Release.
class PanelSettingsHold {
public:
    explicit PanelSettingsHold(standin::Process *panel)
    {
        thread_ = standin::StartThread("panel", [this, panel] {
            standin::ProcessScope scope(panel);
            HANDLE mutex = nullptr;
            if (CreateSettingsMutex(mutex, SETTINGS_MUTEX_NAME)) {
                SettingsLock lock(mutex);
                holding_ = lock.Held();
                settled_ = true;
                while (!release_) Sleep(1);
            }
            settled_ = true;
            if (mutex) CloseHandle(mutex);
        });
        while (!settled_) Sleep(1);
    }
    ~PanelSettingsHold() { Release(); }
    PanelSettingsHold(const PanelSettingsHold &) = delete;
    PanelSettingsHold &operator=(const PanelSettingsHold &) = delete;

    // Whether the panel got the mutex.
    bool Holding() const { return holding_; }
    void Release()
    {
        if (!thread_) return;
        release_ = true;
        standin::JoinThread(thread_);
        thread_ = nullptr;
    }

private:
    PKTHREAD thread_ = nullptr;
    std::atomic<bool> settled_{false}, holding_{false}, release_{false};
};

// How many buffer switches a host's counter of them grew by while the caller slept `ms`.
inline int SwitchesWithin(const std::atomic<int> &switches, DWORD ms)
{
    int before = switches.load();
    Sleep(ms);
    return switches.load() - before;
}

// The host's answers when one of its threads gives the buffers back while the panel holds the
// settings (so disposeBuffers waits for them) and its own thread starts meanwhile.
struct DisposeStartRace {
    bool panelHeld = false;
    ASIOError started = -1;
    ASIOError disposed = -1;
};
inline DisposeStartRace DisposeWhileStarting(IASIO *asio, standin::Process *panelProcess)
{
    DisposeStartRace race;
    PanelSettingsHold panel(panelProcess);
    race.panelHeld = panel.Holding();
    if (!race.panelHeld) return race;
    HostThread other([&] { race.disposed = asio->disposeBuffers(); });
    Sleep(10);
    race.started = asio->start();
    panel.Release();
    other.Join();
    return race;
}

}  // namespace sim
