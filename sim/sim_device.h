// The simulated USB device framework: a device is its descriptors plus behaviour. This base
// answers the standard requests, keeps the configuration and alternate settings, records every
// request and every data byte for tests, and injects faults on demand. Subclasses add class and
// vendor requests and what the data endpoints do.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/usb_zero_length.h"
#include "standin/usbsim.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// What a device keeps of its data for tests, appended inside transfers while the host controller
// waits for the device. Kept in chunks that never move: a growing vector would copy everything it
// holds (and touch as many fresh pages) in one transfer, milliseconds once it holds megabytes, and
// a stream on the wall clock would lose the time.
template <class T>
class RecordLog {
public:
    void Append(const T *data, size_t n)
    {
        while (n) {
            size_t at = size_ % kChunk;
            if (at == 0 && size_ / kChunk == chunks_.size()) chunks_.emplace_back(new T[kChunk]);
            size_t take = std::min(n, kChunk - at);
            std::copy(data, data + take, chunks_[size_ / kChunk].get() + at);
            size_ += take;
            data += take;
            n -= take;
        }
    }
    void Push(const T &v) { Append(&v, 1); }
    size_t Size() const { return size_; }
    // Where element i is kept (it stays there until Clear).
    const T *At(size_t i) const { return chunks_[i / kChunk].get() + i % kChunk; }
    std::vector<T> ToVector() const
    {
        std::vector<T> out;
        out.reserve(size_);
        for (size_t c = 0; c * kChunk < size_; ++c)
            out.insert(out.end(), chunks_[c].get(), chunks_[c].get() + std::min(kChunk, size_ - c * kChunk));
        return out;
    }
    void Clear()
    {
        chunks_.clear();
        size_ = 0;
    }

private:
    static constexpr size_t kChunk = (size_t(1) << 20) / sizeof(T);
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t size_ = 0;
};

struct ControlRecord {
    standin::UsbSetup setup;
    Bytes data;  // OUT: what the host sent; IN: what the device answered
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    LONGLONG time = 0;
};

// Matches control requests; -1 matches anything.
struct RequestMatch {
    int bmRequestType = -1;
    int bRequest = -1;
    int wValue = -1;
    int wIndex = -1;
    bool Matches(const standin::UsbSetup &s) const;
};

// An endpoint of the active alternate settings, as the descriptors declare it.
struct EndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternate = 0;
};

class SimDevice : public standin::UsbDeviceModel,
                  public standin::UsbZeroLengthPackets,
                  public std::enable_shared_from_this<SimDevice> {
public:
    // strings: index -> text (index 0, the language list, is built from `languages`).
    SimDevice(standin::UsbSpeed speed, Bytes deviceDescriptor, Bytes configurationDescriptor,
              std::map<uint8_t, std::u16string> strings, std::vector<uint16_t> languages = {0x0409});
    ~SimDevice() override;

    // A device that presents exactly these bytes (for malformed-descriptor tests and fuzzing);
    // string descriptors as given (index -> raw descriptor bytes, index 0 included if wanted).
    static std::shared_ptr<SimDevice> FromRaw(standin::UsbSpeed speed, Bytes deviceDescriptor,
                                              Bytes configurationDescriptor, std::map<uint8_t, Bytes> rawStrings = {});

    // ---- standin::UsbDeviceModel ----
    standin::UsbSpeed Speed() const override { return speed_; }
    std::vector<UCHAR> DeviceDescriptor() const override { return deviceDescriptor_; }
    std::vector<UCHAR> ConfigurationDescriptor() const override { return configuration_; }
    std::u16string SerialNumber() const override;
    USBD_STATUS Control(const standin::UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG now) override;
    USBD_STATUS BulkOut(UCHAR endpoint, const UCHAR *data, ULONG length, ULONG &taken, LONGLONG now) override;
    USBD_STATUS BulkIn(UCHAR endpoint, UCHAR *data, ULONG length, ULONG &given, LONGLONG now) override;
    bool BulkInEnded(UCHAR endpoint) override;
    USBD_STATUS IsoOut(UCHAR endpoint, const UCHAR *data, ULONG length, ULONGLONG microframe, LONGLONG now) override;
    USBD_STATUS IsoIn(UCHAR endpoint, UCHAR *data, ULONG maxLength, ULONG &length, ULONGLONG microframe,
                      LONGLONG now) override;
    USBD_STATUS SetConfiguration(UCHAR value, LONGLONG now) override;
    USBD_STATUS SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting, LONGLONG now) override;
    void ResetEndpoint(UCHAR endpoint) override;
    LONGLONG CompletionLag(UCHAR endpoint) const override;
    LONGLONG BulkForecast(UCHAR endpoint, ULONG pendingBytes, LONGLONG from) const override;
    void Attached(PDEVICE_OBJECT pdo) override;
    void Unplugged() override;

    // ---- plugging ----
    // Plugs this device into the machine (Plug and Play loads its driver); returns the PDO.
    PDEVICE_OBJECT Plug(const standin::UsbPlugOptions &options = {});
    // Surprise removal now (also from a completion path).
    void Drop();
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    bool IsPlugged() const { return pdo_ != nullptr && !unplugged_; }

    // ---- what happened ----
    std::vector<ControlRecord> Requests() const;
    // Every byte an OUT endpoint took / an IN endpoint gave, in order, kept from the time
    // SetRecordEndpointBytes(true) was called (asking without it stops the program).
    Bytes Received(uint8_t endpoint) const;
    Bytes Sent(uint8_t endpoint) const;
    uint64_t ReceivedCount(uint8_t endpoint) const;
    uint64_t SentCount(uint8_t endpoint) const;
    void ClearRecords();
    // Off: only counts are kept (long runs, benchmarks).
    void SetRecordData(bool on);
    // Keeps every byte of every data endpoint for Received/Sent. Off by default: streaming tests
    // check what the device decoded instead, and a copy of every transferred byte is most of a
    // sanitized streaming test's time.
    void SetRecordEndpointBytes(bool on);

    uint8_t Configuration() const;
    uint8_t AlternateSetting(uint8_t interfaceNumber) const;
    // Endpoints of the current configuration and alternate settings.
    std::vector<EndpointInfo> ActiveEndpoints() const;

    // ---- faults ----
    void StallRequest(const RequestMatch &match, int times = -1);
    void ShortReply(const RequestMatch &match, uint16_t maxLength);
    // Halts the endpoint: transfers fail with USBD_STATUS_STALL_PID until the host resets the pipe.
    void StallEndpoint(uint8_t endpoint);
    // The next `count` transfers on the endpoint fail with `status`.
    void FailTransfers(uint8_t endpoint, USBD_STATUS status, int count = 1);
    // Completions on the endpoint (0xFF: every endpoint) are reported `hundredNs` late.
    void SetLag(uint8_t endpoint, LONGLONG hundredNs);
    // The next `count` completions on the endpoint are reported `hundredNs` late instead of with the
    // lag SetLag gave: one late completion, or (under a standing lag) one early one. Completions
    // still come in order on each pipe.
    void LagNext(uint8_t endpoint, LONGLONG hundredNs, int count = 1);
    // Surprise removal once the endpoint has moved `bytes` bytes.
    void DropAfter(uint8_t endpoint, uint64_t bytes);
    void ClearFaults();

protected:
    // Class, vendor and other requests not handled by the base. Return USBD_STATUS_STALL_PID for
    // requests the device does not know.
    virtual USBD_STATUS OnRequest(const standin::UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG now);
    // Data endpoints (called with the device lock held). Defaults: OUT takes everything, IN NAKs.
    virtual USBD_STATUS OnBulkOut(uint8_t endpoint, const UCHAR *data, ULONG length, ULONG &taken, LONGLONG now);
    virtual USBD_STATUS OnBulkIn(uint8_t endpoint, UCHAR *data, ULONG length, ULONG &given, LONGLONG now);
    // After whole packets (or none) fewer than asked: true sends a zero-length packet. Default: no.
    virtual bool OnBulkInEnded(uint8_t endpoint);
    virtual USBD_STATUS OnIsoOut(uint8_t endpoint, const UCHAR *data, ULONG length, ULONGLONG microframe,
                                 LONGLONG now);
    virtual USBD_STATUS OnIsoIn(uint8_t endpoint, UCHAR *data, ULONG maxLength, ULONG &length,
                                ULONGLONG microframe, LONGLONG now);
    // The bulk or interrupt forecast (lock held, no fault pending on the endpoint): a lower bound on
    // when the transfer could finish (standin::UsbDeviceModel::BulkForecast). Default: `from`.
    virtual LONGLONG OnBulkForecast(uint8_t endpoint, ULONG pendingBytes, LONGLONG from) const;
    // Configuration or an interface's alternate setting changed (lock held).
    virtual void OnAlternateChanged(uint8_t interfaceNumber, uint8_t alternate, LONGLONG now);
    virtual void OnConfigurationChanged(uint8_t value, LONGLONG now);

    const EndpointInfo *FindActiveEndpoint(uint8_t address) const;
    // Before a change of behaviour made outside the bus's calls (without the lock): the host
    // controller catches up with the device as it was and looks at it again.
    void Changing();
    bool RecordingData() const { return recordData_; }
    mutable std::recursive_mutex lock_;

private:
    USBD_STATUS StandardRequest(const standin::UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG now);
    USBD_STATUS DescriptorRequest(const standin::UsbSetup &setup, UCHAR *data, ULONG &length);
    bool EndpointFault(uint8_t endpoint, USBD_STATUS &status);
    void Moved(uint8_t endpoint, bool out, const UCHAR *data, ULONG length);
    void RebuildEndpoints();
    bool InterfaceExists(uint8_t number, uint8_t alternate) const;

    struct EndpointState {
        RecordLog<uint8_t> data;
        uint64_t count = 0;
        bool halted = false;
        USBD_STATUS failStatus = USBD_STATUS_SUCCESS;
        int failCount = 0;
        uint64_t dropAfter = 0;  // 0: none
    };
    struct RequestFault {
        RequestMatch match;
        int times;
        bool stall;
        uint16_t maxLength;
    };

    standin::UsbSpeed speed_;
    Bytes deviceDescriptor_;
    Bytes configuration_;
    std::map<uint8_t, Bytes> strings_;
    uint8_t configurationValue_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    std::vector<EndpointInfo> endpoints_;
    std::map<uint8_t, EndpointState> endpointState_;
    std::vector<ControlRecord> requests_;
    std::vector<RequestFault> requestFaults_;
    std::map<uint8_t, LONGLONG> lag_;
    struct NextLag {
        LONGLONG hundredNs = 0;
        int count = 0;
    };
    mutable std::map<uint8_t, NextLag> lagNext_;  // taken by the completions it applies to
    bool recordData_ = true;
    bool recordEndpointBytes_ = false;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool unplugged_ = false;
    bool dropPending_ = false;
};

}  // namespace sim
