#include "sim/usb_descriptors.h"

#include <set>

namespace sim::desc {

void PutLe(Bytes &b, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(value >> (8 * i)));
}

void Append(Bytes &to, const Bytes &what) { to.insert(to.end(), what.begin(), what.end()); }

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) Append(out, p);
    return out;
}

Bytes Join(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const auto &p : parts) Append(out, p);
    return out;
}

static Bytes Sized(Bytes b)
{
    b[0] = uint8_t(b.size());
    return b;
}

Bytes Device(uint16_t bcdUSB, uint8_t deviceClass, uint8_t subClass, uint8_t protocol, uint8_t maxPacket0,
             uint16_t vendorId, uint16_t productId, uint16_t bcdDevice, uint8_t iManufacturer, uint8_t iProduct,
             uint8_t iSerialNumber, uint8_t numConfigurations)
{
    Bytes b{18, 0x01};
    PutLe(b, bcdUSB, 2);
    b.insert(b.end(), {deviceClass, subClass, protocol, maxPacket0});
    PutLe(b, vendorId, 2);
    PutLe(b, productId, 2);
    PutLe(b, bcdDevice, 2);
    b.insert(b.end(), {iManufacturer, iProduct, iSerialNumber, numConfigurations});
    return b;
}

Bytes Configuration(uint8_t value, uint8_t attributes, uint8_t maxPower2mA, const std::vector<Bytes> &body)
{
    Bytes rest = Join(body);
    std::set<uint8_t> interfaces;
    for (size_t i = 0; i + 1 < rest.size() && rest[i] != 0; i += rest[i])
        if (rest[i + 1] == 0x04 && i + 2 < rest.size()) interfaces.insert(rest[i + 2]);
    Bytes b{9, 0x02};
    PutLe(b, uint32_t(9 + rest.size()), 2);
    b.insert(b.end(), {uint8_t(interfaces.size()), value, 0, attributes, maxPower2mA});
    Append(b, rest);
    return b;
}

Bytes Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls, uint8_t subClass,
                uint8_t protocol, uint8_t iInterface)
{
    return {9, 0x04, number, alternate, numEndpoints, cls, subClass, protocol, iInterface};
}

Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval)
{
    Bytes b{7, 0x05, address, attributes};
    PutLe(b, maxPacketSize, 2);
    b.push_back(interval);
    return b;
}

Bytes AudioEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval, uint8_t refresh,
                    uint8_t synchAddress)
{
    Bytes b = Endpoint(address, attributes, maxPacketSize, interval);
    b[0] = 9;
    b.push_back(refresh);
    b.push_back(synchAddress);
    return b;
}

Bytes SsCompanion(uint8_t maxBurst, uint8_t attributes, uint16_t bytesPerInterval)
{
    Bytes b{6, 0x30, maxBurst, attributes};
    PutLe(b, bytesPerInterval, 2);
    return b;
}

Bytes Iad(uint8_t firstInterface, uint8_t count, uint8_t cls, uint8_t subClass, uint8_t protocol, uint8_t iFunction)
{
    return {8, 0x0B, firstInterface, count, cls, subClass, protocol, iFunction};
}

Bytes String(const std::u16string &text)
{
    Bytes b{0, 0x03};
    for (char16_t c : text) PutLe(b, c, 2);
    return Sized(b);
}

Bytes Languages(std::initializer_list<uint16_t> ids)
{
    Bytes b{0, 0x03};
    for (uint16_t id : ids) PutLe(b, id, 2);
    return Sized(b);
}

namespace uac2 {
Bytes AcHeader(uint16_t bcdADC, uint8_t category, uint8_t controls, const std::vector<Bytes> &entities)
{
    Bytes rest = Join(entities);
    Bytes b{9, 0x24, 0x01};
    PutLe(b, bcdADC, 2);
    b.push_back(category);
    PutLe(b, uint32_t(9 + rest.size()), 2);
    b.push_back(controls);
    Append(b, rest);
    return b;
}

Bytes ClockSource(uint8_t id, uint8_t attributes, uint8_t controls, uint8_t assocTerminal, uint8_t iName)
{
    return {8, 0x24, 0x0A, id, attributes, controls, assocTerminal, iName};
}

Bytes ClockSelector(uint8_t id, const std::vector<uint8_t> &sources, uint8_t controls)
{
    Bytes b{0, 0x24, 0x0B, id, uint8_t(sources.size())};
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(controls);
    b.push_back(0);  // iClockSelector
    return Sized(b);
}

Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t clock, uint8_t channels,
                    uint32_t channelConfig, uint16_t controls)
{
    Bytes b{17, 0x24, 0x02, id};
    PutLe(b, type, 2);
    b.insert(b.end(), {assoc, clock, channels});
    PutLe(b, channelConfig, 4);
    b.push_back(0);  // iChannelNames
    PutLe(b, controls, 2);
    b.push_back(0);  // iTerminal
    return b;
}

Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t source, uint8_t clock, uint16_t controls)
{
    Bytes b{12, 0x24, 0x03, id};
    PutLe(b, type, 2);
    b.insert(b.end(), {assoc, source, clock});
    PutLe(b, controls, 2);
    b.push_back(0);
    return b;
}

Bytes FeatureUnit(uint8_t id, uint8_t source, const std::vector<uint32_t> &controls)
{
    Bytes b{0, 0x24, 0x06, id, source};
    for (uint32_t c : controls) PutLe(b, c, 4);
    b.push_back(0);  // iFeature
    return Sized(b);
}

Bytes AsGeneral(uint8_t terminalLink, uint8_t controls, uint8_t formatType, uint32_t formats, uint8_t channels,
                uint32_t channelConfig)
{
    Bytes b{16, 0x24, 0x01, terminalLink, controls, formatType};
    PutLe(b, formats, 4);
    b.push_back(channels);
    PutLe(b, channelConfig, 4);
    b.push_back(0);  // iChannelNames
    return b;
}

Bytes FormatTypeI(uint8_t subslotSize, uint8_t bitResolution) { return {6, 0x24, 0x02, 0x01, subslotSize, bitResolution}; }

Bytes AsEndpoint(uint8_t attributes, uint8_t controls, uint8_t lockDelayUnits, uint16_t lockDelay)
{
    Bytes b{8, 0x25, 0x01, attributes, controls, lockDelayUnits};
    PutLe(b, lockDelay, 2);
    return b;
}
}  // namespace uac2

namespace uac1 {
Bytes AcHeader(const std::vector<uint8_t> &streamingInterfaces, const std::vector<Bytes> &entities)
{
    Bytes rest = Join(entities);
    Bytes b{0, 0x24, 0x01};
    PutLe(b, 0x0100, 2);
    size_t headerLen = 8 + streamingInterfaces.size();
    PutLe(b, uint32_t(headerLen + rest.size()), 2);
    b.push_back(uint8_t(streamingInterfaces.size()));
    b.insert(b.end(), streamingInterfaces.begin(), streamingInterfaces.end());
    b = Sized(b);
    Append(b, rest);
    return b;
}

Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t channels, uint16_t channelConfig)
{
    Bytes b{12, 0x24, 0x02, id};
    PutLe(b, type, 2);
    b.insert(b.end(), {assoc, channels});
    PutLe(b, channelConfig, 2);
    b.insert(b.end(), {0, 0});
    return b;
}

Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t source)
{
    Bytes b{9, 0x24, 0x03, id};
    PutLe(b, type, 2);
    b.insert(b.end(), {assoc, source, 0});
    return b;
}

Bytes FeatureUnit(uint8_t id, uint8_t source, uint8_t controlSize, const std::vector<uint32_t> &controls)
{
    Bytes b{0, 0x24, 0x06, id, source, controlSize};
    for (uint32_t c : controls) PutLe(b, c, controlSize);
    b.push_back(0);
    return Sized(b);
}

Bytes AsGeneral(uint8_t terminalLink, uint8_t delay, uint16_t formatTag)
{
    Bytes b{7, 0x24, 0x01, terminalLink, delay};
    PutLe(b, formatTag, 2);
    return b;
}

Bytes FormatTypeI(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution, const std::vector<uint32_t> &rates,
                  bool continuous)
{
    Bytes b{0, 0x24, 0x02, 0x01, channels, subframeSize, bitResolution, uint8_t(continuous ? 0 : rates.size())};
    for (uint32_t r : rates) PutLe(b, r, 3);
    return Sized(b);
}

Bytes AsEndpoint(uint8_t attributes, uint8_t lockDelayUnits, uint16_t lockDelay)
{
    Bytes b{7, 0x25, 0x01, attributes, lockDelayUnits};
    PutLe(b, lockDelay, 2);
    return b;
}
}  // namespace uac1

namespace midi {
Bytes MsHeader(const std::vector<Bytes> &jacks)
{
    Bytes rest = Join(jacks);
    Bytes b{7, 0x24, 0x01};
    PutLe(b, 0x0100, 2);
    PutLe(b, uint32_t(7 + rest.size()), 2);
    Append(b, rest);
    return b;
}

Bytes InJack(uint8_t type, uint8_t id) { return {6, 0x24, 0x02, type, id, 0}; }

Bytes OutJack(uint8_t type, uint8_t id, uint8_t sourceId, uint8_t sourcePin)
{
    return {9, 0x24, 0x03, type, id, 1, sourceId, sourcePin, 0};
}

Bytes MsEndpoint(const std::vector<uint8_t> &jackIds)
{
    Bytes b{0, 0x25, 0x01, uint8_t(jackIds.size())};
    b.insert(b.end(), jackIds.begin(), jackIds.end());
    return Sized(b);
}
}  // namespace midi

}  // namespace sim::desc
