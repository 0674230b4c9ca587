// Small builders for USB, USB Audio (1.0 and 2.0) and USB MIDI 1.0 descriptors, so that a
// device's descriptor set reads as a table.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sim::desc {

using Bytes = std::vector<uint8_t>;

// Concatenates descriptors.
Bytes Join(std::initializer_list<Bytes> parts);
Bytes Join(const std::vector<Bytes> &parts);
void Append(Bytes &to, const Bytes &what);
void PutLe(Bytes &b, uint32_t value, int bytes);

// ---- standard -------------------------------------------------------------------------------
Bytes Device(uint16_t bcdUSB, uint8_t deviceClass, uint8_t subClass, uint8_t protocol, uint8_t maxPacket0,
             uint16_t vendorId, uint16_t productId, uint16_t bcdDevice, uint8_t iManufacturer, uint8_t iProduct,
             uint8_t iSerialNumber, uint8_t numConfigurations = 1);
// The configuration descriptor followed by `body`; wTotalLength and bNumInterfaces (distinct
// interface numbers in the body) are computed.
Bytes Configuration(uint8_t value, uint8_t attributes, uint8_t maxPower2mA, const std::vector<Bytes> &body);
Bytes Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls, uint8_t subClass,
                uint8_t protocol, uint8_t iInterface = 0);
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval);
// The 9-byte endpoint of audio class 1.0 and MIDI (bRefresh, bSynchAddress).
Bytes AudioEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval,
                    uint8_t refresh = 0, uint8_t synchAddress = 0);
Bytes SsCompanion(uint8_t maxBurst, uint8_t attributes, uint16_t bytesPerInterval);
Bytes Iad(uint8_t firstInterface, uint8_t count, uint8_t cls, uint8_t subClass, uint8_t protocol,
          uint8_t iFunction = 0);
Bytes String(const std::u16string &text);
Bytes Languages(std::initializer_list<uint16_t> ids);

// ---- USB Audio 2.0 class-specific ------------------------------------------------------------
namespace uac2 {
// AC header followed by the entities; wTotalLength covers header and entities.
Bytes AcHeader(uint16_t bcdADC, uint8_t category, uint8_t controls, const std::vector<Bytes> &entities);
Bytes ClockSource(uint8_t id, uint8_t attributes, uint8_t controls, uint8_t assocTerminal = 0, uint8_t iName = 0);
Bytes ClockSelector(uint8_t id, const std::vector<uint8_t> &sources, uint8_t controls);
Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t clock, uint8_t channels,
                    uint32_t channelConfig, uint16_t controls);
Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t source, uint8_t clock, uint16_t controls);
// bmaControls for the master channel and each logical channel (channels + 1 entries).
Bytes FeatureUnit(uint8_t id, uint8_t source, const std::vector<uint32_t> &controls);
Bytes AsGeneral(uint8_t terminalLink, uint8_t controls, uint8_t formatType, uint32_t formats, uint8_t channels,
                uint32_t channelConfig);
Bytes FormatTypeI(uint8_t subslotSize, uint8_t bitResolution);
Bytes AsEndpoint(uint8_t attributes = 0, uint8_t controls = 0, uint8_t lockDelayUnits = 0, uint16_t lockDelay = 0);
}  // namespace uac2

// ---- USB Audio 1.0 class-specific ------------------------------------------------------------
namespace uac1 {
Bytes AcHeader(const std::vector<uint8_t> &streamingInterfaces, const std::vector<Bytes> &entities);
Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t channels, uint16_t channelConfig);
Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t source);
// controlSize bytes per entry, master first.
Bytes FeatureUnit(uint8_t id, uint8_t source, uint8_t controlSize, const std::vector<uint32_t> &controls);
Bytes AsGeneral(uint8_t terminalLink, uint8_t delay, uint16_t formatTag);
// Discrete rates (bSamFreqType = count) or, with `continuous`, the range rates[0]..rates[1].
Bytes FormatTypeI(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution, const std::vector<uint32_t> &rates,
                  bool continuous);
Bytes AsEndpoint(uint8_t attributes, uint8_t lockDelayUnits = 0, uint16_t lockDelay = 0);
}  // namespace uac1

// ---- USB MIDI 1.0 ----------------------------------------------------------------------------
namespace midi {
Bytes MsHeader(const std::vector<Bytes> &jacks);
Bytes InJack(uint8_t type, uint8_t id);  // type 1 embedded, 2 external
Bytes OutJack(uint8_t type, uint8_t id, uint8_t sourceId, uint8_t sourcePin = 1);
Bytes MsEndpoint(const std::vector<uint8_t> &jackIds);
}  // namespace midi

}  // namespace sim::desc
