// The USB host as the phone-cable service uses it: listing and hot-plug reports of devices,
// opening one, control transfers on its default endpoint, its configuration descriptors, and
// asynchronous bulk transfers on a claimed interface. libusb stands behind it (libusb_host.cpp);
// tests give a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::usb {

using marrowvane_core::Result;
using marrowvane_core::Status;

// One device as the host reports it. `id` stays the same while the device stays plugged in.
struct DeviceDescription {
  uint64_t id = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint8_t device_class = 0;
  std::vector<uint8_t> interface_classes;
  // The device's strings, already turned into UTF-8 (see `string_of`); none when it has none.
  std::optional<std::string> manufacturer;
  std::optional<std::string> product_name;
  std::optional<std::string> serial;
  bool operator==(const DeviceDescription&) const = default;
};

struct HotPlug {
  // Arrived, or left (then only `device.id` is meaningful).
  bool arrived = true;
  DeviceDescription device;
};

// A bulk endpoint of a claimed interface.
class BulkEndpoint {
 public:
  // Called once per transfer, from any thread: the bytes moved or the transfer's error, and the
  // buffer handed back.
  using Done = std::function<void(Result<size_t>, std::vector<uint8_t>)>;
  virtual ~BulkEndpoint() = default;
  // wMaxPacketSize, its lower 11 bits.
  virtual size_t max_packet() const = 0;
  // Starts one transfer: IN fills up to buffer.size() bytes, OUT sends the first `length` bytes
  // (0 sends a zero-length packet). Dropping the endpoint cancels what is still submitted.
  virtual void submit(std::vector<uint8_t> buffer, size_t length, Done done) = 0;
};

// An opened device. Control transfers are vendor requests to the device on its default
// endpoint; they and `claim` block, so callers run them on the blocking pool.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual Result<std::vector<uint8_t>> control_in(uint8_t request_type, uint8_t request, uint16_t value,
                                                  uint16_t index, uint16_t length,
                                                  std::chrono::milliseconds timeout) = 0;
  virtual Status control_out(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                             std::span<const uint8_t> data, std::chrono::milliseconds timeout) = 0;
  virtual Result<uint8_t> active_configuration() = 0;
  // Each configuration descriptor with everything that follows it (interfaces, endpoints).
  virtual Result<std::vector<std::vector<uint8_t>>> configuration_descriptors() = 0;
  // Claims an interface, detaching a kernel driver that holds it.
  virtual Status claim(uint8_t interface) = 0;
  // An endpoint of a claimed interface; fails when the interface has no bulk endpoint at that
  // address pointing that way (bit 7 of the address: IN).
  virtual Result<std::shared_ptr<BulkEndpoint>> endpoint(uint8_t interface, uint8_t address) = 0;
};

class UsbHost {
 public:
  virtual ~UsbHost() = default;
  virtual Result<std::vector<DeviceDescription>> list() = 0;
  // Starts hot-plug reports, once; they come on the host's own thread.
  virtual Status watch(std::function<void(HotPlug)> reports) = 0;
  // Ends hot-plug reports and drops the function that took them.
  virtual void stop_watching() = 0;
  // Opens a device by its id; blocks.
  virtual Result<std::shared_ptr<UsbDevice>> open(uint64_t id) = 0;
};

// The text of a USB string descriptor's UTF-16LE units: a unit that is not part of a valid
// character (a lone surrogate, an odd trailing byte) becomes U+FFFD.
std::string string_of(std::span<const uint8_t> utf16le);

// The accessory protocol version a phone answers to "get protocol" (two bytes, little-endian);
// none when the answer is shorter or names version 0 (the phone does not speak it).
std::optional<uint16_t> accessory_protocol(std::span<const uint8_t> answer);

// The interface and bulk endpoints an accessory's cable uses: the first interface of the
// configuration with both a bulk IN and a bulk OUT endpoint, each the first of its direction.
struct BulkPair {
  uint8_t interface = 0;
  uint8_t in = 0;
  uint8_t out = 0;
  bool operator==(const BulkPair&) const = default;
};
// Walks a configuration descriptor. Fails "a descriptor runs past the end" or "a descriptor
// of length {}" on a truncated or looping walk; nothing when no interface has both endpoints.
Result<std::optional<BulkPair>> bulk_pair(std::span<const uint8_t> configuration);

}  // namespace marrowvane_platform::usb
