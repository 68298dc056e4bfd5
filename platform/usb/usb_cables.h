// The phone-cable service on USB: phones of the known makers are offered to the user, a chosen
// (or remembered) phone is switched into accessory mode, and a phone back as an accessory is
// opened and its bulk endpoints carry a cable link.
//
// Locks: `plugged`, `watching` and `switched` are each held for one look-up or change, never two
// at once, nor with the remembered set's lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "platform/platform.h"
#include "platform/usb/usb_host.h"

namespace marrowvane_platform::usb {

using marrowvane_core::cable::accessory::PluggedPhone;

// What every task of the service needs, copied to each.
struct Watching {
  marrowvane_core::async::Executor ex;
  std::string name;
  marrowvane_core::cable::Cables cables;
  marrowvane_core::async::SharedPtr<std::set<std::string>> remembered;
  std::function<void(CableEvent)> events;
};

struct Inner {
  std::shared_ptr<UsbHost> host;
  std::mutex plugged_lock;
  std::map<uint64_t, std::pair<DeviceDescription, PluggedPhone>> plugged;
  std::mutex watching_lock;
  std::optional<Watching> watching;
  std::mutex switched_lock;
  std::vector<std::pair<std::string, marrowvane_core::clock::Instant>> switched;
};

class UsbCables final : public PhoneCables {
 public:
  explicit UsbCables(std::shared_ptr<UsbHost> host);
  // Ends the hot-plug reports, and with them the watch task.
  ~UsbCables() override;
  Status start(const marrowvane_core::async::Executor& ex, marrowvane_core::cable::Cables transport, std::string name,
               marrowvane_core::async::SharedPtr<std::set<std::string>> remembered,
               std::function<void(CableEvent)> events) override;
  void use_cable(const std::string& serial) override;
  void stop() override;

 private:
  std::shared_ptr<Inner> inner_;
};

// The service on libusb; nothing when libusb cannot start.
std::shared_ptr<PhoneCables> libusb_cables();

// The name a phone is shown by: its product string, else its maker's, cleaned as outside text;
// "A phone" when nothing is left.
std::string name_of(const DeviceDescription& device);
// Whether a device is a phone in accessory mode (18D1:2D00 to 2D05).
bool is_accessory(const DeviceDescription& device);
// Whether a device is a phone to offer: a known maker, and no HID, storage, hub or video class.
bool is_phone(const DeviceDescription& device);

// The service's tasks, spawned on the runtime of `Watching`.
void arrived(const std::shared_ptr<Inner>& inner, const Watching& w, const DeviceDescription& device);
void tell_plugged(Inner& inner, const Watching& w);
marrowvane_core::async::Task<void> switch_to_accessory(DeviceDescription device, PluggedPhone phone,
                                                       std::shared_ptr<Inner> inner, Watching w);
marrowvane_core::async::Task<void> open_accessory(DeviceDescription device, std::shared_ptr<Inner> inner, Watching w);
// Waits 61 s for the far end of cable `number` to say hello: `Remember` the serial if it did,
// else `Forget` it. The cable stays either way.
marrowvane_core::async::Task<void> watch_hello(std::string serial, uint32_t number,
                                               marrowvane_core::cable::Cables cables,
                                               std::function<void(CableEvent)> events);

}  // namespace marrowvane_platform::usb
