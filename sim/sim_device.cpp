#include "sim/sim_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

using standin::UsbSetup;

// A negative field is a wildcard, so a match with only bRequest set to 1 accepts every request
// number 1 whatever its type, value and index.
bool RequestMatch::Matches(const UsbSetup &s) const
{
    return (bmRequestType < 0 || bmRequestType == s.bmRequestType) && (bRequest < 0 || bRequest == s.bRequest) &&
           (wValue < 0 || wValue == s.wValue) && (wIndex < 0 || wIndex == s.wIndex);
}

// Builds a string descriptor: bLength, type 3, then UTF-16LE code units. The text is cut to 126
// units so the length fits one byte (2 + 126 * 2 = 254), and empty text gives just {2, 3}.
static Bytes StringDescriptor(const std::u16string &text)
{
    Bytes b{0, 0x03};
    for (char16_t c : text.substr(0, 126)) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    b[0] = uint8_t(b.size());
    return b;
}

// String descriptors exist only when languages is non-empty; with no languages the table stays
// empty and every string request stalls.
SimDevice::SimDevice(standin::UsbSpeed speed, Bytes deviceDescriptor, Bytes configurationDescriptor,
                     std::map<uint8_t, std::u16string> strings, std::vector<uint16_t> languages)
    : speed_(speed), deviceDescriptor_(std::move(deviceDescriptor)), configuration_(std::move(configurationDescriptor))
{
    if (!languages.empty()) {
        Bytes langs{0, 0x03};
        for (uint16_t id : languages) {
            langs.push_back(uint8_t(id));
            langs.push_back(uint8_t(id >> 8));
        }
        langs[0] = uint8_t(langs.size());
        strings_[0] = langs;
        // Index 0 is skipped because slot 0 already holds the language list built above.
        for (auto &[index, text] : strings)
            if (index != 0) strings_[index] = StringDescriptor(text);
    }
}

SimDevice::~SimDevice() = default;

// Keeps the given string descriptors byte for byte, with no encoding and no language table added.
std::shared_ptr<SimDevice> SimDevice::FromRaw(standin::UsbSpeed speed, Bytes deviceDescriptor,
                                              Bytes configurationDescriptor, std::map<uint8_t, Bytes> rawStrings)
{
    auto dev = std::make_shared<SimDevice>(speed, std::move(deviceDescriptor), std::move(configurationDescriptor),
                                           std::map<uint8_t, std::u16string>{}, std::vector<uint16_t>{});
    // Without an index 0 entry here, DescriptorRequest skips its language check for every string.
    dev->strings_ = std::move(rawStrings);
    return dev;
}

// Decodes the string named by iSerialNumber, the byte at offset 16 of the device descriptor; index
// 0, a missing entry or a too-short descriptor give an empty string.
std::u16string SimDevice::SerialNumber() const
{
    std::lock_guard g(lock_);
    if (deviceDescriptor_.size() < 18) return {};
    auto it = strings_.find(deviceDescriptor_[16]);
    if (deviceDescriptor_[16] == 0 || it == strings_.end() || it->second.size() < 2) return {};
    std::u16string s;
    // Decoding stops at the descriptor's own bLength, clamped to the bytes actually stored: with
    // bLength 6 it reads bytes 2..5, two characters, and a bLength larger than the stored bytes
    // cannot read past them.
    size_t len = std::min<size_t>(it->second[0], it->second.size());
    for (size_t i = 2; i + 1 < len; i += 2) s.push_back(char16_t(it->second[i] | (it->second[i + 1] << 8)));
    return s;
}

// ---- control -------------------------------------------------------------------------------------

USBD_STATUS SimDevice::Control(const UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG now)
{
    // Each request, stalled or not, is appended to requests_ with its setup, time, data and
    // status.
    std::lock_guard g(lock_);
    bool in = (setup.bmRequestType & 0x80) != 0;
    ControlRecord rec;
    rec.setup = setup;
    rec.time = now;
    // OUT data is recorded before the handler runs, clamped to both wLength and the caller's
    // buffer.
    if (!in && data && setup.wLength) rec.data.assign(data, data + std::min<ULONG>(setup.wLength, length));

    USBD_STATUS status = USBD_STATUS_SUCCESS;
    const RequestFault *shortFault = nullptr;
    bool stalled = false;
    // Faults whose times is 0 are spent. The first matching stall fault wins and uses up one of
    // its times, where a negative count never runs out. Among short-reply faults, the last one
    // that matches is used.
    for (auto &f : requestFaults_) {
        if (f.times == 0 || !f.match.Matches(setup)) continue;
        if (f.stall) {
            if (f.times > 0) --f.times;
            stalled = true;
            break;
        }
        shortFault = &f;
    }
    // The reply can never exceed what the setup asked for or what the caller's buffer holds.
    ULONG capacity = std::min<ULONG>(setup.wLength, length);
    if (stalled) {
        status = USBD_STATUS_STALL_PID;
        length = 0;
    } else {
        ULONG len = capacity;
        // Bits 5..6 of bmRequestType hold the request type, and 0 means standard.
        if ((setup.bmRequestType & 0x60) == 0)
            status = StandardRequest(setup, data, len, now);
        else
            status = OnRequest(setup, data, len, now);
        // A failed handler returns no data, whatever length it set.
        if (!USBD_SUCCESS(status)) len = 0;
        // A short-reply fault trims only IN replies.
        if (in && shortFault && len > shortFault->maxLength) len = shortFault->maxLength;
        // For OUT requests the caller sees the whole capacity as taken on success, whatever the
        // handler wrote back into len.
        length = in ? std::min(len, capacity) : (USBD_SUCCESS(status) ? capacity : 0);
        if (in && data) rec.data.assign(data, data + length);
    }
    rec.status = status;
    requests_.push_back(std::move(rec));
    return status;
}

USBD_STATUS SimDevice::StandardRequest(const UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG now)
{
    uint8_t recipient = setup.bmRequestType & 0x1F;
    switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
        return DescriptorRequest(setup, data, length);
    case USB_REQUEST_SET_CONFIGURATION:
        length = 0;
        return SetConfiguration(uint8_t(setup.wValue), now);
    case USB_REQUEST_SET_INTERFACE:
        length = 0;
        return SetInterface(uint8_t(setup.wIndex), uint8_t(setup.wValue), now);
    case USB_REQUEST_GET_CONFIGURATION:
        if (length >= 1 && data) data[0] = configurationValue_, length = 1;
        return USBD_STATUS_SUCCESS;
    case USB_REQUEST_GET_INTERFACE: {
        auto it = alternates_.find(uint8_t(setup.wIndex));
        if (it == alternates_.end()) return USBD_STATUS_STALL_PID;
        if (length >= 1 && data) data[0] = it->second, length = 1;
        return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_GET_STATUS: {
        uint16_t value = 0;
        // endpointState_[] makes a default entry for an endpoint not seen before, which reads as
        // not halted; device and interface recipients always get 0.
        if (recipient == BMREQUEST_TO_ENDPOINT) value = endpointState_[uint8_t(setup.wIndex)].halted ? 1 : 0;
        ULONG n = std::min<ULONG>(length, 2);
        if (data) std::memcpy(data, &value, n);
        length = n;
        return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_CLEAR_FEATURE:
        length = 0;
        // Only ENDPOINT_HALT on an endpoint has an effect; any other feature succeeds and changes
        // nothing.
        if (recipient == BMREQUEST_TO_ENDPOINT && setup.wValue == USB_FEATURE_ENDPOINT_STALL)
            endpointState_[uint8_t(setup.wIndex)].halted = false;
        return USBD_STATUS_SUCCESS;
    case USB_REQUEST_SET_FEATURE:
        length = 0;
        if (recipient == BMREQUEST_TO_ENDPOINT && setup.wValue == USB_FEATURE_ENDPOINT_STALL)
            endpointState_[uint8_t(setup.wIndex)].halted = true;
        return USBD_STATUS_SUCCESS;
    default:
        return USBD_STATUS_STALL_PID;
    }
}

// Answers only device-recipient requests: the device and configuration descriptors at index 0, or
// any string in the table. Index 0, the language list, is given for any wIndex.
USBD_STATUS SimDevice::DescriptorRequest(const UsbSetup &setup, UCHAR *data, ULONG &length)
{
    uint8_t type = uint8_t(setup.wValue >> 8), index = uint8_t(setup.wValue);
    const Bytes *src = nullptr;
    if ((setup.bmRequestType & 0x1F) != BMREQUEST_TO_DEVICE) return USBD_STATUS_STALL_PID;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0)
        src = &deviceDescriptor_;
    else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0)
        src = &configuration_;
    else if (type == USB_STRING_DESCRIPTOR_TYPE) {
        auto it = strings_.find(index);
        if (it == strings_.end()) return USBD_STATUS_STALL_PID;
        // With a language table present, a string is served only when wIndex is one of the
        // language IDs listed in string 0.
        if (index != 0 && strings_.count(0)) {
            // Only the languages of string 0 are answered.
            const Bytes &langs = strings_[0];
            bool known = false;
            for (size_t i = 2; i + 1 < langs.size(); i += 2)
                known |= uint16_t(langs[i] | (langs[i + 1] << 8)) == setup.wIndex;
            if (!known) return USBD_STATUS_STALL_PID;
        }
        src = &it->second;
    }
    if (!src) return USBD_STATUS_STALL_PID;
    // The reply is cut to the requested length, so a host asking for 9 bytes of the configuration
    // gets only its header.
    ULONG n = std::min<ULONG>(length, ULONG(src->size()));
    if (data && n) std::memcpy(data, src->data(), n);
    length = n;
    return USBD_STATUS_SUCCESS;
}

// The default stalls every class and vendor request; subclasses override this to answer them.
USBD_STATUS SimDevice::OnRequest(const UsbSetup &, UCHAR *, ULONG &length, LONGLONG)
{
    length = 0;
    return USBD_STATUS_STALL_PID;
}

// ---- configuration ---------------------------------------------------------------------------------

bool SimDevice::InterfaceExists(uint8_t number, uint8_t alternate) const
{
    const Bytes &c = configuration_;
    // Descriptors are walked by bLength. A bLength below 2 ends the walk, because a zero length
    // would never advance i.
    for (size_t i = 0; i + 4 <= c.size() && c[i] >= 2; i += c[i])
        if (c[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[i] >= 9 && i + 9 <= c.size() && c[i + 2] == number &&
            c[i + 3] == alternate)
            return true;
    return false;
}

USBD_STATUS SimDevice::SetConfiguration(UCHAR value, LONGLONG now)
{
    // Control already holds lock_ when it reaches this through StandardRequest, so lock_ must let
    // the same thread lock it again.
    std::lock_guard g(lock_);
    // Value 0 unconfigures. Any other value must equal bConfigurationValue, the byte at offset 5
    // of the single configuration descriptor.
    if (value != 0 && (configuration_.size() < 9 || configuration_[5] != value)) return USBD_STATUS_STALL_PID;
    configurationValue_ = value;
    alternates_.clear();
    if (value != 0) {
        const Bytes &c = configuration_;
        for (size_t i = 0; i + 4 <= c.size() && c[i] >= 2; i += c[i])
            if (c[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[i] >= 9 && i + 9 <= c.size()) alternates_[c[i + 2]] = 0;
    }
    // Halts are cleared here, but armed failure counts and drop thresholds stay.
    for (auto &[ep, st] : endpointState_) st.halted = false;
    RebuildEndpoints();
    OnConfigurationChanged(value, now);
    // The hooks run in ascending interface-number order, after OnConfigurationChanged and with the
    // endpoint list already rebuilt.
    for (auto &[num, alt] : alternates_) OnAlternateChanged(num, alt, now);
    return USBD_STATUS_SUCCESS;
}

// Stalls while unconfigured, and for any interface and alternate pair the configuration descriptor
// does not list.
USBD_STATUS SimDevice::SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting, LONGLONG now)
{
    std::lock_guard g(lock_);
    if (configurationValue_ == 0 || !InterfaceExists(interfaceNumber, alternateSetting)) return USBD_STATUS_STALL_PID;
    alternates_[interfaceNumber] = alternateSetting;
    RebuildEndpoints();
    OnAlternateChanged(interfaceNumber, alternateSetting, now);
    return USBD_STATUS_SUCCESS;
}

void SimDevice::RebuildEndpoints()
{
    endpoints_.clear();
    if (configurationValue_ == 0) return;
    const Bytes &c = configuration_;
    bool active = false;
    uint8_t number = 0, alt = 0;
    // An endpoint belongs to the most recent interface descriptor before it and is listed only
    // when that interface's selected alternate matches. A descriptor that runs past the end of the
    // buffer stops the walk.
    for (size_t i = 0; i + 2 <= c.size() && c[i] >= 2 && i + c[i] <= c.size(); i += c[i]) {
        if (c[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[i] >= 9) {
            number = c[i + 2];
            alt = c[i + 3];
            auto it = alternates_.find(number);
            active = it != alternates_.end() && it->second == alt;
        } else if (c[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && c[i] >= 7 && active) {
            EndpointInfo e;
            e.address = c[i + 2];
            e.attributes = c[i + 3];
            // All 16 bits of wMaxPacketSize are kept, including any bits above the size field.
            e.maxPacket = uint16_t(c[i + 4] | (c[i + 5] << 8));
            e.interval = c[i + 6];
            e.interfaceNumber = number;
            e.alternate = alt;
            endpoints_.push_back(e);
        }
    }
}

// The base hooks do nothing.
void SimDevice::OnAlternateChanged(uint8_t, uint8_t, LONGLONG) {}
void SimDevice::OnConfigurationChanged(uint8_t, LONGLONG) {}

uint8_t SimDevice::Configuration() const
{
    std::lock_guard g(lock_);
    return configurationValue_;
}

uint8_t SimDevice::AlternateSetting(uint8_t interfaceNumber) const
{
    std::lock_guard g(lock_);
    auto it = alternates_.find(interfaceNumber);
    // An interface not in the current configuration reads as alternate 0.
    return it == alternates_.end() ? 0 : it->second;
}

std::vector<EndpointInfo> SimDevice::ActiveEndpoints() const
{
    std::lock_guard g(lock_);
    return endpoints_;
}

const EndpointInfo *SimDevice::FindActiveEndpoint(uint8_t address) const
{
    // Takes no lock and returns a pointer into endpoints_ that stays valid only until the next
    // RebuildEndpoints, so callers must already hold lock_.
    for (const auto &e : endpoints_)
        if (e.address == address) return &e;
    return nullptr;
}

// ---- data --------------------------------------------------------------------------------------

bool SimDevice::EndpointFault(uint8_t endpoint, USBD_STATUS &status)
{
    // A halted endpoint stalls every transfer. A positive failCount fails that many transfers with
    // failStatus, and a negative one fails them all.
    auto &st = endpointState_[endpoint];
    if (st.halted) {
        status = USBD_STATUS_STALL_PID;
        return true;
    }
    if (st.failCount != 0) {
        if (st.failCount > 0) --st.failCount;
        status = st.failStatus;
        // A stall failure also halts the endpoint, so FailTransfers(ep, stall, 1) keeps stalling
        // after its count runs out until CLEAR_FEATURE, ResetEndpoint or ClearFaults.
        if (status == USBD_STATUS_STALL_PID) st.halted = true;
        return true;
    }
    return false;
}

void SimDevice::Moved(uint8_t endpoint, bool out, const UCHAR *data, ULONG length)
{
    (void)out;
    // Empty transfers neither count nor trigger a drop.
    if (!length) return;
    auto &st = endpointState_[endpoint];
    st.count += length;
    if (recordEndpointBytes_ && recordData_ && data) st.data.Append(data, length);
    // The unplug fires once the running byte count reaches the threshold, and the threshold is
    // cleared first so it fires only once.
    if (st.dropAfter && st.count >= st.dropAfter) {
        st.dropAfter = 0;
        Drop();
    }
}

USBD_STATUS SimDevice::BulkOut(UCHAR endpoint, const UCHAR *data, ULONG length, ULONG &taken, LONGLONG now)
{
    std::lock_guard g(lock_);
    taken = 0;
    USBD_STATUS status;
    if (EndpointFault(endpoint, status)) return status;
    status = OnBulkOut(endpoint, data, length, taken, now);
    // Only the bytes the hook took are counted or recorded; a faulted transfer takes 0.
    Moved(endpoint, true, data, taken);
    return status;
}

USBD_STATUS SimDevice::BulkIn(UCHAR endpoint, UCHAR *data, ULONG length, ULONG &given, LONGLONG now)
{
    std::lock_guard g(lock_);
    given = 0;
    USBD_STATUS status;
    if (EndpointFault(endpoint, status)) return status;
    status = OnBulkIn(endpoint, data, length, given, now);
    Moved(endpoint, false, data, given);
    return status;
}

USBD_STATUS SimDevice::IsoOut(UCHAR endpoint, const UCHAR *data, ULONG length, ULONGLONG microframe, LONGLONG now)
{
    std::lock_guard g(lock_);
    USBD_STATUS status;
    if (EndpointFault(endpoint, status)) return status;
    status = OnIsoOut(endpoint, data, length, microframe, now);
    // On success the whole packet length is counted, however much of it the hook used.
    if (USBD_SUCCESS(status)) Moved(endpoint, true, data, length);
    return status;
}

USBD_STATUS SimDevice::IsoIn(UCHAR endpoint, UCHAR *data, ULONG maxLength, ULONG &length, ULONGLONG microframe,
                             LONGLONG now)
{
    std::lock_guard g(lock_);
    length = 0;
    USBD_STATUS status;
    if (EndpointFault(endpoint, status)) return status;
    status = OnIsoIn(endpoint, data, maxLength, length, microframe, now);
    if (USBD_SUCCESS(status)) Moved(endpoint, false, data, length);
    return status;
}

bool SimDevice::BulkInEnded(UCHAR endpoint)
{
    std::lock_guard g(lock_);
    return OnBulkInEnded(endpoint);
}

bool SimDevice::OnBulkInEnded(uint8_t) { return false; }

USBD_STATUS SimDevice::OnBulkOut(uint8_t, const UCHAR *, ULONG length, ULONG &taken, LONGLONG)
{
    taken = length;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS SimDevice::OnBulkIn(uint8_t, UCHAR *, ULONG, ULONG &given, LONGLONG)
{
    given = 0;
    return USBD_STATUS_SUCCESS;
}

// The default hooks accept every OUT byte and send nothing IN.
USBD_STATUS SimDevice::OnIsoOut(uint8_t, const UCHAR *, ULONG, ULONGLONG, LONGLONG) { return USBD_STATUS_SUCCESS; }

USBD_STATUS SimDevice::OnIsoIn(uint8_t, UCHAR *, ULONG, ULONG &length, ULONGLONG, LONGLONG)
{
    length = 0;
    return USBD_STATUS_SUCCESS;
}

// Clears only the halt; armed failures and drop thresholds stay.
void SimDevice::ResetEndpoint(UCHAR endpoint)
{
    std::lock_guard g(lock_);
    auto &st = endpointState_[endpoint];
    st.halted = false;
}

LONGLONG SimDevice::BulkForecast(UCHAR endpoint, ULONG pendingBytes, LONGLONG from) const
{
    std::lock_guard g(lock_);
    auto it = endpointState_.find(endpoint);
    // While any fault is armed, the forecast is `from`, so the bus tries at once and meets the
    // fault instead of waiting on a prediction.
    if (it != endpointState_.end() && (it->second.halted || it->second.failCount || it->second.dropAfter)) return from;
    return OnBulkForecast(endpoint, pendingBytes, from);
}

LONGLONG SimDevice::OnBulkForecast(uint8_t, ULONG, LONGLONG from) const { return from; }

// Tells the bus that device behaviour is about to change, calling it outside lock_; this does
// nothing unless the device is attached and not unplugged.
void SimDevice::Changing()
{
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard g(lock_);
        if (!pdo_ || unplugged_) return;
        pdo = pdo_;
    }
    standin::UsbDeviceChanged(pdo);
}

LONGLONG SimDevice::CompletionLag(UCHAR endpoint) const
{
    std::lock_guard g(lock_);
    // The bus asks once per finished transfer.
    auto next = lagNext_.find(endpoint);
    // Lag set by LagNext wins for its remaining count, one use per call.
    if (next != lagNext_.end() && next->second.count > 0) {
        next->second.count--;
        return next->second.hundredNs;
    }
    auto it = lag_.find(endpoint);
    if (it != lag_.end()) return it->second;
    // Entry 0xFF is the lag for every endpoint that has no lag of its own; with neither set, the
    // lag is 0.
    it = lag_.find(0xFF);
    return it == lag_.end() ? 0 : it->second;
}

// ---- records ----------------------------------------------------------------------------------

std::vector<ControlRecord> SimDevice::Requests() const
{
    std::lock_guard g(lock_);
    return requests_;
}

namespace {
// Aborts the process with a message instead of returning bytes that were never kept.
void RequireEndpointBytes(bool on, const char *what)
{
    if (on) return;
    std::fprintf(stderr, "sim: %s asked for endpoint bytes that were not kept: call SetRecordEndpointBytes(true) first\n",
                 what);
    std::abort();
}
}  // namespace

// Both directions share one map keyed by endpoint address, so bit 7 decides the direction:
// Received answers only OUT addresses, and Sent only IN addresses.
Bytes SimDevice::Received(uint8_t endpoint) const
{
    std::lock_guard g(lock_);
    RequireEndpointBytes(recordEndpointBytes_, "Received");
    auto it = endpointState_.find(endpoint);
    return (it == endpointState_.end() || (endpoint & 0x80)) ? Bytes{} : it->second.data.ToVector();
}

Bytes SimDevice::Sent(uint8_t endpoint) const
{
    std::lock_guard g(lock_);
    RequireEndpointBytes(recordEndpointBytes_, "Sent");
    auto it = endpointState_.find(endpoint);
    return (it == endpointState_.end() || !(endpoint & 0x80)) ? Bytes{} : it->second.data.ToVector();
}

// The counts are kept whether or not the bytes are recorded.
uint64_t SimDevice::ReceivedCount(uint8_t endpoint) const
{
    std::lock_guard g(lock_);
    auto it = endpointState_.find(endpoint);
    return (it == endpointState_.end() || (endpoint & 0x80)) ? 0 : it->second.count;
}

uint64_t SimDevice::SentCount(uint8_t endpoint) const
{
    std::lock_guard g(lock_);
    auto it = endpointState_.find(endpoint);
    return (it == endpointState_.end() || !(endpoint & 0x80)) ? 0 : it->second.count;
}

void SimDevice::ClearRecords()
{
    std::lock_guard g(lock_);
    // Zeroing count does not move an armed drop threshold. DropAfter(ep, 100) at count 50 sets
    // 150, and after ClearRecords that threshold needs 150 new bytes.
    requests_.clear();
    for (auto &[ep, st] : endpointState_) {
        st.data.Clear();
        st.count = 0;
    }
}

void SimDevice::SetRecordData(bool on)
{
    std::lock_guard g(lock_);
    recordData_ = on;
}

void SimDevice::SetRecordEndpointBytes(bool on)
{
    std::lock_guard g(lock_);
    recordEndpointBytes_ = on;
}

// ---- faults -----------------------------------------------------------------------------------

void SimDevice::StallRequest(const RequestMatch &match, int times)
{
    Changing();
    std::lock_guard g(lock_);
    requestFaults_.push_back({match, times, true, 0});
}

void SimDevice::ShortReply(const RequestMatch &match, uint16_t maxLength)
{
    Changing();
    std::lock_guard g(lock_);
    requestFaults_.push_back({match, -1, false, maxLength});
}

void SimDevice::StallEndpoint(uint8_t endpoint)
{
    Changing();
    std::lock_guard g(lock_);
    endpointState_[endpoint].halted = true;
}

void SimDevice::FailTransfers(uint8_t endpoint, USBD_STATUS status, int count)
{
    Changing();
    std::lock_guard g(lock_);
    endpointState_[endpoint].failStatus = status;
    endpointState_[endpoint].failCount = count;
}

void SimDevice::SetLag(uint8_t endpoint, LONGLONG hundredNs)
{
    Changing();
    std::lock_guard g(lock_);
    lag_[endpoint] = hundredNs;
}

void SimDevice::LagNext(uint8_t endpoint, LONGLONG hundredNs, int count)
{
    Changing();
    std::lock_guard g(lock_);
    lagNext_[endpoint] = {hundredNs, count};
}

void SimDevice::DropAfter(uint8_t endpoint, uint64_t bytes)
{
    Changing();
    std::lock_guard g(lock_);
    auto &st = endpointState_[endpoint];
    // The threshold is relative to the bytes already moved and at least 1, so a value of 0 drops
    // on the next non-empty transfer.
    st.dropAfter = st.count + std::max<uint64_t>(bytes, 1);
}

// Also clears halts the host set with SET_FEATURE.
void SimDevice::ClearFaults()
{
    Changing();
    std::lock_guard g(lock_);
    requestFaults_.clear();
    lag_.clear();
    lagNext_.clear();
    for (auto &[ep, st] : endpointState_) {
        st.halted = false;
        st.failCount = 0;
        st.dropAfter = 0;
    }
}

// ---- plugging ----------------------------------------------------------------------------------

PDEVICE_OBJECT SimDevice::Plug(const standin::UsbPlugOptions &options)
{
    // shared_from_this requires that the device is already owned by a shared_ptr.
    return standin::UsbPlug(shared_from_this(), options);
}

void SimDevice::Attached(PDEVICE_OBJECT pdo)
{
    std::lock_guard g(lock_);
    pdo_ = pdo;
    unplugged_ = false;
}

void SimDevice::Drop()
{
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard g(lock_);
        if (!pdo_ || unplugged_) return;
        pdo = pdo_;
    }
    standin::UsbUnplug(pdo);
}

// Once this is set, Drop and Changing no longer call the bus.
void SimDevice::Unplugged()
{
    std::lock_guard g(lock_);
    unplugged_ = true;
}

}  // namespace sim
