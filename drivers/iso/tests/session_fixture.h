// The channel as a user-mode client sees it: overlapped handles on "\asio", requests with their
// Win32 results, and a stand-in for the engine's capture completion.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "iso_fixture.h"
#include "isochannel.h"
#include "standin/usermode.h"

namespace isotest {

// One overlapped request in flight; its OVERLAPPED and buffer live as long as any copy.
struct UserIo {
    struct State {
        OVERLAPPED ov = {};
        std::vector<uint8_t> buffer;
    };
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::shared_ptr<State> state;
    DWORD startError = 0;
    DWORD bytes = 0;
    std::vector<uint8_t> data;  // a read's bytes once finished

    bool Pending() const;
    // Waits for the request; the Win32 error (0 on success).
    DWORD Finish();
};

struct IoResult {
    DWORD error = 0;
    DWORD bytes = 0;
    std::vector<uint8_t> data;
};

class UserChannel {
public:
    UserChannel() = default;
    explicit UserChannel(HANDLE h) : handle(h) {}
    UserChannel(UserChannel &&o) noexcept : handle(o.handle) { o.handle = INVALID_HANDLE_VALUE; }
    UserChannel &operator=(UserChannel &&o) noexcept;
    ~UserChannel() { Close(); }

    DWORD Control(ULONG code, const std::vector<uint8_t> &in = {}, ULONG outLength = 0,
                  std::vector<uint8_t> *out = nullptr);
    // A 4-byte answer (0xFFFFFFFF when the request failed).
    ULONG Word(ULONG code);
    UserIo BeginRead(DWORD length);
    UserIo BeginWrite(const std::vector<uint8_t> &data);
    IoResult Read(DWORD length);
    IoResult Write(const std::vector<uint8_t> &data);
    void Close();
    // Leaves the handle to whoever ends the process.
    void Forget() { handle = INVALID_HANDLE_VALUE; }

    HANDLE handle = INVALID_HANDLE_VALUE;
};

template <typename T>
std::vector<uint8_t> Bytes(const T &value)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    return std::vector<uint8_t>(p, p + sizeof(T));
}
inline ULONG Dword(const std::vector<uint8_t> &b, size_t offset)
{
    return ULONG(b[offset]) | ULONG(b[offset + 1]) << 8 | ULONG(b[offset + 2]) << 16 | ULONG(b[offset + 3]) << 24;
}
std::vector<uint8_t> Prepare(ULONG frames, ULONG capture, ULONG render, ULONG percent, USHORT format = 0);

class SessionTest : public IsoDriverTest {
protected:
    void SetUp() override;
    void TearDown() override;
    UserChannel Open(const Plugged &p);
    // What the engine does with captured bytes: into the capture ring, then queued reads served.
    void Capture(CUSBAudioAdapter *a, const std::vector<uint8_t> &bytes);
    bool KernelBool(const std::function<bool()> &body);
    // The device reports the endpoint's completions seconds late from now on, so the engine's chains
    // on it stand still (they resume, with a gap, when the session stops).
    void HoldCompletions(const Plugged &p, uint8_t endpoint);
    // A running duplex session of 32-frame stereo 32-bit buffers whose capture completions are held,
    // after one read that the test's own capture served: only the test moves the rings from here on.
    void StartHeldSession(const Plugged &p, UserChannel &c);
    // The duplex function with native DSD.
    static sim::N2Profile DsdDuplex()
    {
        sim::N2Profile dsd = sim::N2Profile::IsoDuplex();
        dsd.dsdNative = true;
        return dsd;
    }
    int DsdMode(const Plugged &p) { return p.device->DsdNative(p.device->RenderInterface()) ? 1 : 0; }

    standin::Process *process_ = nullptr;
    standin::ProcessScope *scope_ = nullptr;
};

}  // namespace isotest
