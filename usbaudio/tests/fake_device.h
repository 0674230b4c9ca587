// A scriptable USB device for the device-model tests: it presents exactly the descriptors it is
// given and answers class and vendor requests through a handler, so a test can send the model
// hostile descriptors and short or lying control replies through the real USB stack.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "standin/usbsim.h"

namespace usbatest {

using Bytes = std::vector<uint8_t>;

struct Request {
    standin::UsbSetup setup;
    Bytes data;
};

class FakeDevice : public standin::UsbDeviceModel {
public:
    // Answers a class or vendor request: IN fills `reply` (its size is what is transferred);
    // return a USBD status.
    using Handler = std::function<USBD_STATUS(const standin::UsbSetup &, const Bytes &out, Bytes &reply)>;

    FakeDevice(standin::UsbSpeed speed, Bytes device, Bytes configuration)
        : speed_(speed), device_(std::move(device)), configuration_(std::move(configuration))
    {
        strings_[0] = {4, 3, 0x09, 0x04};
    }

    // Raw string descriptors by index (index 0 is the language list); an absent index stalls.
    void SetString(uint8_t index, Bytes raw) { strings_[index] = std::move(raw); }
    void RemoveString(uint8_t index) { strings_.erase(index); }
    // A different answer for the second and later reads of a string descriptor.
    void SetStringReread(uint8_t index, Bytes raw) { rereads_[index] = std::move(raw); }
    // The configuration as answered to a full-length read (may differ from the 9-byte read).
    void SetConfigurationReread(Bytes raw) { configurationReread_ = std::move(raw); }
    void SetHandler(Handler h)
    {
        std::lock_guard<std::mutex> g(lock_);
        handler_ = std::move(h);
    }

    std::vector<Request> Requests() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    // Class and vendor requests only (the standard ones are the stack's business).
    std::vector<Request> ClassRequests() const
    {
        std::vector<Request> out;
        for (const Request &r : Requests())
            if (r.setup.bmRequestType & 0x60) out.push_back(r);
        return out;
    }
    void ClearRequests()
    {
        std::lock_guard<std::mutex> g(lock_);
        requests_.clear();
    }
    std::map<uint8_t, uint8_t> Alternates() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return alternates_;
    }
    uint8_t Configuration() const { return configurationValue_; }

    // ---- standin::UsbDeviceModel ----
    standin::UsbSpeed Speed() const override { return speed_; }
    std::vector<UCHAR> DeviceDescriptor() const override { return device_; }
    std::vector<UCHAR> ConfigurationDescriptor() const override { return configuration_; }

    USBD_STATUS Control(const standin::UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG) override
    {
        std::lock_guard<std::mutex> g(lock_);
        Request r{setup, {}};
        bool in = (setup.bmRequestType & 0x80) != 0;
        if (!in) r.data.assign(data, data + setup.wLength);
        requests_.push_back(r);
        Bytes reply;
        USBD_STATUS status = USBD_STATUS_STALL_PID;
        if ((setup.bmRequestType & 0x60) == 0) {
            status = Standard(setup, reply);
        } else if (handler_) {
            status = handler_(setup, r.data, reply);
        }
        if (in) {
            length = (ULONG)std::min<size_t>(reply.size(), setup.wLength);
            if (length) memcpy(data, reply.data(), length);
        } else {
            length = setup.wLength;
        }
        return status;
    }
    USBD_STATUS BulkOut(UCHAR, const UCHAR *, ULONG length, ULONG &taken, LONGLONG) override
    {
        taken = length;
        return USBD_STATUS_SUCCESS;
    }
    // IN endpoints answer NAK (transfers stay pending) while set.
    void SetNakIn(bool nak) { nakIn_ = nak; }

    USBD_STATUS BulkIn(UCHAR, UCHAR *data, ULONG length, ULONG &given, LONGLONG) override
    {
        if (nakIn_) {
            given = 0;
            return USBD_STATUS_SUCCESS;
        }
        memset(data, 0x5A, length);
        given = length;
        return USBD_STATUS_SUCCESS;
    }
    USBD_STATUS IsoOut(UCHAR, const UCHAR *, ULONG, ULONGLONG, LONGLONG) override { return USBD_STATUS_SUCCESS; }
    USBD_STATUS IsoIn(UCHAR, UCHAR *, ULONG, ULONG &length, ULONGLONG, LONGLONG) override
    {
        length = 0;
        return USBD_STATUS_SUCCESS;
    }
    USBD_STATUS SetConfiguration(UCHAR value, LONGLONG) override
    {
        configurationValue_ = value;
        return USBD_STATUS_SUCCESS;
    }
    USBD_STATUS SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting, LONGLONG) override
    {
        std::lock_guard<std::mutex> g(lock_);
        int &refusals = refusals_[{interfaceNumber, alternateSetting}];
        if (refusals > 0) {
            refusals--;
            return USBD_STATUS_STALL_PID;
        }
        alternates_[interfaceNumber] = alternateSetting;
        return USBD_STATUS_SUCCESS;
    }
    // The next `times` SET_INTERFACE requests to that alternate stall (the device stays put).
    void RefuseSetInterface(uint8_t interfaceNumber, uint8_t alternateSetting, int times)
    {
        std::lock_guard<std::mutex> g(lock_);
        refusals_[{interfaceNumber, alternateSetting}] = times;
    }

private:
    USBD_STATUS Standard(const standin::UsbSetup &setup, Bytes &reply)
    {
        if (setup.bRequest != 6 || setup.bmRequestType != 0x80) return USBD_STATUS_SUCCESS;
        uint8_t type = setup.wValue >> 8, index = setup.wValue & 0xFF;
        switch (type) {
        case 1: reply = device_; return USBD_STATUS_SUCCESS;
        case 2:
            reply = (setup.wLength > 9 && !configurationReread_.empty()) ? configurationReread_ : configuration_;
            return USBD_STATUS_SUCCESS;
        case 3: {
            auto it = strings_.find(index);
            if (it == strings_.end()) return USBD_STATUS_STALL_PID;
            int &reads = stringReads_[index];
            auto again = rereads_.find(index);
            reply = (reads++ > 0 && again != rereads_.end()) ? again->second : it->second;
            return USBD_STATUS_SUCCESS;
        }
        default: return USBD_STATUS_STALL_PID;
        }
    }

    standin::UsbSpeed speed_;
    Bytes device_;
    Bytes configuration_;
    Bytes configurationReread_;
    std::map<uint8_t, Bytes> strings_;
    std::map<uint8_t, Bytes> rereads_;
    std::map<uint8_t, int> stringReads_;
    Handler handler_;
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::map<uint8_t, uint8_t> alternates_;
    std::map<std::pair<uint8_t, uint8_t>, int> refusals_;
    uint8_t configurationValue_ = 0;
    std::atomic<bool> nakIn_{false};
};

}  // namespace usbatest
