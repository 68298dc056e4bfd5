// Bluetooth LE discovery on Linux: BlueZ on the system bus through GDBus. This computer's beacon
// is the value of a read-only GATT characteristic whose service it advertises; the scanner reads
// the beacon of every computer advertising the same service and hands on what it says.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/nearby.h"

namespace marrowvane_platform::linux_ {

namespace bluez {
inline constexpr const char* kServiceUuid = "022a8fba-ef6b-4c74-b9f4-2b36b63b7bb3";
inline constexpr const char* kCharacteristicUuid = "d3bb7c9e-6738-4669-a0a9-3198ab84845f";
// Where this program's own objects live on the bus.
inline constexpr const char* kAppPath = "/org/marrowvane/nearby";
inline constexpr const char* kAdvertisementPath = "/org/marrowvane/nearby/advertisement";
}  // namespace bluez

class BluezNearby final : public marrowvane_core::nearby::Nearby {
 public:
  BluezNearby();
  ~BluezNearby() override;
  BluezNearby(const BluezNearby&) = delete;
  BluezNearby& operator=(const BluezNearby&) = delete;

  marrowvane_core::nearby::Support support() override;
  // Waits for the objects to be exported and BlueZ to be asked; fails only without a system bus.
  marrowvane_core::Status start(const marrowvane_core::nearby::Beacon& beacon,
                                marrowvane_core::nearby::Offer offer) override;
  void update(const marrowvane_core::nearby::Beacon& beacon) override;
  void stop() override;

  struct Shared;
  struct Radio;

 private:
  std::mutex radio_mu_;
  std::unique_ptr<Radio> radio_;
  std::mutex shared_mu_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace marrowvane_platform::linux_
