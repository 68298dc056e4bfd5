// A USB host played by the test, one call per libusb call: devices plugged and pulled, control
// requests recorded and answered from a script, and bulk endpoints whose far end is the phone.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "core/async/sync.h"
#include "core/cable/stream.h"
#include "platform/usb/usb_host.h"

namespace marrowvane_platform::usb::testing {

namespace async = marrowvane_core::async;
using marrowvane_core::Error;

// The error every fake returns for a device that is gone.
inline Error no_device() { return Error("LIBUSB_ERROR_NO_DEVICE"); }

// An accessory's configuration: interface 0 with only a bulk IN endpoint, interface 1 with both.
inline std::vector<uint8_t> accessory_configuration(uint8_t value = 1) {
  std::vector<uint8_t> c = {9, 2, 0, 0, 2, value, 0, 0x80, 50,
                            9, 4, 0, 0, 1, 0xFF, 0, 0, 0,
                            7, 5, 0x82, 2, 0, 2, 0,
                            9, 4, 1, 0, 2, 0xFF, 0x42, 1, 0,
                            7, 5, 0x03, 3, 8, 0, 1,  // an interrupt endpoint is passed over
                            7, 5, 0x81, 2, 0, 2, 0,
                            7, 5, 0x01, 2, 0, 2, 0};
  c[2] = static_cast<uint8_t>(c.size());
  return c;
}

// A bulk endpoint: IN transfers take the phone's packets in order, OUT transfers hand their
// bytes to the phone at once.
class FakeBulk final : public BulkEndpoint {
 public:
  explicit FakeBulk(bool in, size_t packet = 512) : in_(in), packet_(packet) {}
  size_t max_packet() const override { return packet_; }
  // Whether OUT transfers are kept for the test to look at.
  bool record_ = true;
  // After a pull, every transfer fails at once. An OUT transfer is recorded and handed to the
  // phone in full, and an IN transfer takes the oldest queued packet or waits for the next feed.
  void submit(std::vector<uint8_t> buffer, size_t length, Done done) override {
    std::unique_lock lock(mu_);
    if (gone_) {
      // Completions run after unlocking, because a done handler that submits again would otherwise
      // lock the non-recursive mutex twice.
      lock.unlock();
      return done(tl::unexpected<Error>(no_device()), std::move(buffer));
    }
    if (!in_) {
      if (record_) sent_.emplace_back(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(length));
      // The callback is copied under the lock, so on_out may replace it at the same time.
      auto to_phone = on_out_;
      lock.unlock();
      if (to_phone) to_phone(std::span<const uint8_t>(buffer.data(), length));
      return done(length, std::move(buffer));
    }
    if (packets_.empty()) return void(pending_.emplace_back(std::move(buffer), std::move(done)));
    auto p = std::move(packets_.front());
    packets_.pop_front();
    lock.unlock();
    // The buffer must be at least as large as the packet; feed's packets are meant to stay within
    // max_packet.
    std::copy(p.begin(), p.end(), buffer.begin());
    done(p.size(), std::move(buffer));
  }
  // The phone sends one packet (at most the packet size).
  void feed(std::vector<uint8_t> packet) {
    std::unique_lock lock(mu_);
    if (gone_) return;
    // A packet waits in the queue only when no transfer is waiting, and a waiting transfer takes
    // it at once otherwise.
    if (pending_.empty()) return packets_.push_back(std::move(packet));
    auto [buffer, done] = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    std::copy(packet.begin(), packet.end(), buffer.begin());
    done(packet.size(), std::move(buffer));
  }
  // The cable is pulled: every submitted transfer fails, and every later one.
  void pull() {
    std::deque<std::pair<std::vector<uint8_t>, Done>> pending;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      pending.swap(pending_);
    }
    // The waiting transfers are failed outside the lock, for the same reason as in submit.
    for (auto& [b, d] : pending) d(tl::unexpected<Error>(no_device()), std::move(b));
  }
  // Counts only IN transfers still waiting for a packet, not every transfer ever submitted.
  size_t submitted() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  std::vector<std::vector<uint8_t>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void on_out(std::function<void(std::span<const uint8_t>)> f) {
    std::lock_guard lock(mu_);
    on_out_ = std::move(f);
  }

 private:
  bool in_;
  size_t packet_;
  std::mutex mu_;
  bool gone_ = false;
  std::deque<std::pair<std::vector<uint8_t>, Done>> pending_;
  // At most one of pending_ and packets_ is non-empty: submit waits only when no packet is queued,
  // and feed queues only when no transfer waits.
  std::deque<std::vector<uint8_t>> packets_;
  std::vector<std::vector<uint8_t>> sent_;
  std::function<void(std::span<const uint8_t>)> on_out_;
};

// The phone's end of an accessory's endpoints as a byte stream.
class PhoneEnd final : public marrowvane_core::cable::ByteStream {
 public:
  PhoneEnd(std::shared_ptr<FakeBulk> in, std::shared_ptr<FakeBulk> out) : in_(std::move(in)), out_(std::move(out)) {
    // The callback holds its own reference to the shared state, so a late delivery still finds the
    // state alive; the destructor also removes the callback.
    out_->on_out([st = st_](std::span<const uint8_t> bytes) {
      uint64_t n;
      {
        std::lock_guard lock(st->mu);
        st->bytes.insert(st->bytes.end(), bytes.begin(), bytes.end());
        n = ++st->count;
      }
      st->moved.set(n);
    });
  }
  ~PhoneEnd() override { out_->on_out(nullptr); }
  // Waits until there are bytes or the end, then takes up to the buffer's size from the front;
  // after close with nothing left it returns 0.
  async::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
    auto st = st_;
    // The watched value is only a delivery counter, so the real condition is checked against the
    // bytes under the mutex.
    auto wait = st->moved.wait_for([st](const uint64_t&) {
      std::lock_guard lock(st->mu);
      return !st->bytes.empty() || st->closed;
    });
    auto waited = co_await std::move(wait);
    if (!waited) co_return tl::unexpected<Error>(waited.error());
    std::lock_guard lock(st->mu);
    size_t n = std::min(buffer.size(), st->bytes.size());
    std::copy_n(st->bytes.begin(), n, buffer.begin());
    st->bytes.erase(st->bytes.begin(), st->bytes.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  async::Task<Result<size_t>> write_some(std::span<const uint8_t> bytes) override {
    // Splits the bytes into packet-sized pieces, each one IN packet: 1200 bytes at 512 become 512,
    // 512 and 176. All bytes are always reported as written.
    for (size_t off = 0; off < bytes.size(); off += in_->max_packet()) {
      auto p = bytes.subspan(off, std::min(in_->max_packet(), bytes.size() - off));
      in_->feed(std::vector<uint8_t>(p.begin(), p.end()));
    }
    co_return bytes.size();
  }
  // The phone's side ends too: its reads give the end.
  void close() {
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
    }
    // Changes the watched value so every waiting read wakes, sees `closed` and ends.
    st_->moved.set(~uint64_t{0});
  }

 private:
  struct State {
    std::mutex mu;
    std::deque<uint8_t> bytes;
    // Counts OUT deliveries and serves as the watched value, so each delivery publishes a new
    // number.
    uint64_t count = 0;
    bool closed = false;
    async::Watch<uint64_t> moved;
  };
  std::shared_ptr<FakeBulk> in_, out_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

struct ControlRequest {
  uint8_t type, request;
  uint16_t value, index;
  std::vector<uint8_t> data;
  bool operator==(const ControlRequest&) const = default;
};

// A phone, before or after its switch to accessory mode.
class FakeDevice final : public UsbDevice {
 public:
  // What it answers to the version request, the string index it refuses, and what it does once
  // told to start.
  std::vector<uint8_t> protocol = {2, 0};
  // Empty by default; an empty optional equals no index, so no string is refused.
  std::optional<uint16_t> refuse_string;
  std::function<void()> on_start;
  // As an accessory: its configurations and endpoints.
  uint8_t active = 1;
  std::vector<std::vector<uint8_t>> configurations;
  std::shared_ptr<FakeBulk> in = std::make_shared<FakeBulk>(true), out = std::make_shared<FakeBulk>(false);

  // Records the request and, whatever was asked, answers with `protocol` cut to `length`: a length
  // of 1 gives {2}.
  Result<std::vector<uint8_t>> control_in(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                                          std::chrono::milliseconds timeout) override {
    record({type, request, value, index, {}}, timeout);
    auto answer = protocol;
    answer.resize(std::min<size_t>(answer.size(), length));
    return answer;
  }
  Status control_out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                     std::chrono::milliseconds timeout) override {
    record({type, request, value, index, std::vector<uint8_t>(data.begin(), data.end())}, timeout);
    // Only request 52 for the index in refuse_string fails; every other request succeeds after
    // being recorded.
    if (request == 52 && refuse_string == index) return tl::unexpected<Error>(Error("LIBUSB_ERROR_PIPE"));
    // on_start runs on the caller's thread, inside control_out, before it returns.
    if (request == 53 && on_start) on_start();
    return {};
  }
  Result<uint8_t> active_configuration() override { return active; }
  Result<std::vector<std::vector<uint8_t>>> configuration_descriptors() override { return configurations; }
  Status claim(uint8_t interface) override {
    std::lock_guard lock(mu_);
    claimed_.push_back(interface);
    return {};
  }
  // The interface number is ignored; only the two addresses below give an endpoint, and the same
  // shared endpoint on each call.
  Result<std::shared_ptr<BulkEndpoint>> endpoint(uint8_t, uint8_t address) override {
    if (address == 0x81) return std::shared_ptr<BulkEndpoint>(in);
    if (address == 0x01) return std::shared_ptr<BulkEndpoint>(out);
    return tl::unexpected<Error>(Error("no such endpoint"));
  }
  std::vector<ControlRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::chrono::milliseconds> timeouts() {
    std::lock_guard lock(mu_);
    return timeouts_;
  }
  std::vector<uint8_t> claimed() {
    std::lock_guard lock(mu_);
    return claimed_;
  }

 private:
  void record(ControlRequest r, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    timeouts_.push_back(timeout);
  }
  std::mutex mu_;
  std::vector<ControlRequest> requests_;
  std::vector<std::chrono::milliseconds> timeouts_;
  std::vector<uint8_t> claimed_;
};

// Devices are kept by id; plug and pull change the map under the lock and then report to the
// watcher, if any, outside it.
class FakeHost final : public UsbHost {
 public:
  Result<std::vector<DeviceDescription>> list() override {
    std::lock_guard lock(mu_);
    ++lists_;
    std::vector<DeviceDescription> out;
    for (auto& [id, d] : devices_) out.push_back(d.first);
    return out;
  }
  Status watch(std::function<void(HotPlug)> reports) override {
    std::lock_guard lock(mu_);
    reports_ = std::move(reports);
    return {};
  }
  void stop_watching() override {
    std::lock_guard lock(mu_);
    reports_ = nullptr;
  }
  // Each open of the same id gives the same FakeDevice, so the test sees every request made
  // through any opened handle.
  Result<std::shared_ptr<UsbDevice>> open(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return tl::unexpected<Error>(no_device());
    return std::shared_ptr<UsbDevice>(it->second.second);
  }
  size_t lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  void plug(DeviceDescription d, std::shared_ptr<FakeDevice> device) {
    std::function<void(HotPlug)> reports;
    {
      std::lock_guard lock(mu_);
      devices_[d.id] = {d, std::move(device)};
      reports = reports_;
    }
    // Reporting after unlocking lets the watcher call list or open from inside the report without
    // locking mu_ twice.
    if (reports) reports(HotPlug{true, d});
  }
  void pull(uint64_t id) {
    std::function<void(HotPlug)> reports;
    {
      std::lock_guard lock(mu_);
      devices_.erase(id);
      reports = reports_;
    }
    // A removal report carries only the id; every other field keeps its default value.
    DeviceDescription d;
    d.id = id;
    if (reports) reports(HotPlug{false, d});
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::pair<DeviceDescription, std::shared_ptr<FakeDevice>>> devices_;
  std::function<void(HotPlug)> reports_;
  size_t lists_ = 0;
};

}  // namespace marrowvane_platform::usb::testing
