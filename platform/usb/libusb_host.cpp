// The USB host on libusb-1.0: one thread ("marrowvane-usb") handles libusb's events, hot-plug
// reports and bulk transfer completions; opening, claiming and control transfers block, so the
// service calls them on the blocking pool.
#include <libusb.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/shared_library.h"
#include "core/threads.h"
#include "platform/usb/usb_cables.h"

namespace {

// Opened when phones on cables are first looked for: a run with the setting off never loads it.
marrowvane_core::SharedLibrary g_usb("libusb-1.0.so.0", "the USB library libusb");

}  // namespace

MARROWVANE_FORWARD(g_usb, struct libusb_transfer*, libusb_alloc_transfer, (int iso_packets), (iso_packets))
MARROWVANE_FORWARD(g_usb, int, libusb_cancel_transfer, (struct libusb_transfer* transfer), (transfer))
MARROWVANE_FORWARD(g_usb, int, libusb_claim_interface, (libusb_device_handle* dev_handle, int interface_number), (dev_handle, interface_number))
MARROWVANE_FORWARD(g_usb, void, libusb_close, (libusb_device_handle* dev_handle), (dev_handle))
MARROWVANE_FORWARD(g_usb, int, libusb_control_transfer, (libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength, unsigned int timeout), (dev_handle, request_type, bRequest, wValue, wIndex, data, wLength, timeout))
MARROWVANE_FORWARD(g_usb, const char*, libusb_error_name, (int errcode), (errcode))
MARROWVANE_FORWARD(g_usb, void, libusb_exit, (libusb_context* ctx), (ctx))
MARROWVANE_FORWARD(g_usb, void, libusb_free_config_descriptor, (struct libusb_config_descriptor* config), (config))
MARROWVANE_FORWARD(g_usb, void, libusb_free_device_list, (libusb_device** list, int unref_devices), (list, unref_devices))
MARROWVANE_FORWARD(g_usb, void, libusb_free_transfer, (struct libusb_transfer* transfer), (transfer))
MARROWVANE_FORWARD(g_usb, int, libusb_get_active_config_descriptor, (libusb_device* dev, struct libusb_config_descriptor** config), (dev, config))
MARROWVANE_FORWARD(g_usb, uint8_t, libusb_get_bus_number, (libusb_device* dev), (dev))
MARROWVANE_FORWARD(g_usb, int, libusb_get_configuration, (libusb_device_handle* dev, int* config), (dev, config))
MARROWVANE_FORWARD(g_usb, libusb_device*, libusb_get_device, (libusb_device_handle* dev_handle), (dev_handle))
MARROWVANE_FORWARD(g_usb, uint8_t, libusb_get_device_address, (libusb_device* dev), (dev))
MARROWVANE_FORWARD(g_usb, int, libusb_get_device_descriptor, (libusb_device* dev, struct libusb_device_descriptor* desc), (dev, desc))
MARROWVANE_FORWARD(g_usb, ssize_t, libusb_get_device_list, (libusb_context* ctx, libusb_device*** list), (ctx, list))
MARROWVANE_FORWARD(g_usb, int, libusb_get_port_numbers, (libusb_device* dev, uint8_t* port_numbers, int port_numbers_len), (dev, port_numbers, port_numbers_len))
MARROWVANE_FORWARD(g_usb, int, libusb_handle_events_timeout_completed, (libusb_context* ctx, struct timeval* tv, int* completed), (ctx, tv, completed))
MARROWVANE_FORWARD(g_usb, int, libusb_has_capability, (uint32_t capability), (capability))
MARROWVANE_FORWARD(g_usb, void, libusb_hotplug_deregister_callback, (libusb_context* ctx, libusb_hotplug_callback_handle callback_handle), (ctx, callback_handle))
MARROWVANE_FORWARD(g_usb, int, libusb_hotplug_register_callback, (libusb_context* ctx, int events, int flags, int vendor_id, int product_id, int dev_class, libusb_hotplug_callback_fn cb_fn, void* user_data, libusb_hotplug_callback_handle* callback_handle), (ctx, events, flags, vendor_id, product_id, dev_class, cb_fn, user_data, callback_handle))
MARROWVANE_FORWARD(g_usb, int, libusb_init, (libusb_context** ctx), (ctx))
MARROWVANE_FORWARD(g_usb, void, libusb_interrupt_event_handler, (libusb_context* ctx), (ctx))
MARROWVANE_FORWARD(g_usb, int, libusb_open, (libusb_device* dev, libusb_device_handle** dev_handle), (dev, dev_handle))
MARROWVANE_FORWARD(g_usb, libusb_device*, libusb_ref_device, (libusb_device* dev), (dev))
MARROWVANE_FORWARD(g_usb, int, libusb_release_interface, (libusb_device_handle* dev_handle, int interface_number), (dev_handle, interface_number))
MARROWVANE_FORWARD(g_usb, int, libusb_set_auto_detach_kernel_driver, (libusb_device_handle* dev_handle, int enable), (dev_handle, enable))
MARROWVANE_FORWARD(g_usb, const char*, libusb_strerror, (int errcode), (errcode))
MARROWVANE_FORWARD(g_usb, int, libusb_submit_transfer, (struct libusb_transfer* transfer), (transfer))
MARROWVANE_FORWARD(g_usb, void, libusb_unref_device, (libusb_device* dev), (dev))

namespace marrowvane_platform::usb {
namespace {

using marrowvane_core::Error;
// Target under which this file's messages are logged.
constexpr std::string_view kTarget = "marrowvane_platform::usb_cable";

// Turns a negative libusb return code into an Error carrying libusb's own description of it.
Error usb_error(int code) { return Error(libusb_strerror(static_cast<libusb_error>(code))); }

// A device's id: its bus, address and port path, which hold while it stays plugged in.
uint64_t id_of(libusb_device* dev) {
  // The bus goes in the top byte and the address in the next; the port path fills bytes from bit
  // 40 downward, one port a byte. Example: bus 1, address 5, ports 2 then 3 give
  // 0x0105020300000000.
  uint64_t id = (uint64_t{libusb_get_bus_number(dev)} << 56) | (uint64_t{libusb_get_device_address(dev)} << 48);
  uint8_t ports[7];
  // A negative n (an error) makes the loop run zero times, leaving only bus and address; a seventh
  // port is read but dropped, since six bytes remain below the address.
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  for (int i = 0; i < std::min(n, 6); ++i) id |= uint64_t{ports[i]} << (40 - 8 * i);
  return id;
}

std::optional<std::string> read_string(libusb_device_handle* h, uint8_t index, uint16_t lang) {
  // Index 0 is a device's way of saying it has no such string.
  if (index == 0) return std::nullopt;
  uint8_t buf[255];
  int n = libusb_get_string_descriptor(h, index, lang, buf, sizeof buf);
  // A reply needs at least the two-byte header (length, type) and must be a string descriptor.
  if (n < 2 || buf[1] != LIBUSB_DT_STRING) return std::nullopt;
  // The payload is the descriptor's own length, capped by what was read, less the header; e.g. n =
  // 10 and buf[0] = 8 give 6 payload bytes.
  const size_t len = std::min<size_t>(static_cast<size_t>(n), buf[0]);
  return string_of(std::span<const uint8_t>(buf + 2, len > 2 ? len - 2 : 0));
}

// Reads a device's description; its strings only where it can be opened.
std::optional<DeviceDescription> describe(libusb_device* dev) {
  libusb_device_descriptor d;
  // Without the device descriptor nothing is reported for this device, and callers skip it.
  if (libusb_get_device_descriptor(dev, &d) != 0) return std::nullopt;
  DeviceDescription out;
  out.id = id_of(dev);
  out.vendor = d.idVendor;
  out.product = d.idProduct;
  out.device_class = d.bDeviceClass;
  libusb_config_descriptor* config = nullptr;
  // Collects the interface class of every alternate setting of the active configuration, in order;
  // there are none when the configuration cannot be read.
  if (libusb_get_active_config_descriptor(dev, &config) == 0 && config) {
    for (int i = 0; i < config->bNumInterfaces; ++i)
      for (int a = 0; a < config->interface[i].num_altsetting; ++a)
        out.interface_classes.push_back(config->interface[i].altsetting[a].bInterfaceClass);
    libusb_free_config_descriptor(config);
  }
  libusb_device_handle* h = nullptr;
  // Opening can fail, for example without rights to the device; then manufacturer, product name
  // and serial stay unset.
  if (libusb_open(dev, &h) == 0) {
    uint8_t langs[4];
    uint16_t lang = 0x0409;
    // String descriptor 0 lists the supported language ids; the first one, little-endian at bytes
    // 2 and 3, is used, otherwise 0x0409.
    if (libusb_get_string_descriptor(h, 0, 0, langs, sizeof langs) >= 4) lang = static_cast<uint16_t>(langs[2] | (langs[3] << 8));
    out.manufacturer = read_string(h, d.iManufacturer, lang);
    out.product_name = read_string(h, d.iProduct, lang);
    out.serial = read_string(h, d.iSerialNumber, lang);
    libusb_close(h);
  }
  return out;
}

// One open device handle, shared by the device, each endpoint made from it and every submitted
// transfer, so it closes only after the last of them is gone.
struct Handle {
  libusb_device_handle* h = nullptr;
  std::set<int> claimed;
  ~Handle() {
    // Interfaces recorded by claim are released before the handle closes.
    for (int i : claimed) libusb_release_interface(h, i);
    libusb_close(h);
  }
};

// Transfers still submitted on an endpoint, so that dropping it cancels them.
struct Live {
  std::mutex mu;
  std::set<libusb_transfer*> transfers;
};

// Everything a transfer needs until it completes; owned through the transfer's user_data from
// submission until transfer_done takes it back.
struct Submitted {
  std::shared_ptr<Handle> handle;
  std::shared_ptr<Live> live;
  std::vector<uint8_t> buffer;
  BulkEndpoint::Done done;
};

void LIBUSB_CALL transfer_done(libusb_transfer* t) {
  // Takes back ownership of what submit released, freed when this callback returns; it runs on the
  // event thread.
  std::unique_ptr<Submitted> s(static_cast<Submitted*>(t->user_data));
  {
    std::lock_guard lock(s->live->mu);
    // Removed under the lock, so the endpoint's destructor never cancels a transfer that has
    // already finished here.
    s->live->transfers.erase(t);
  }
  // States other than completed are mapped to libusb error codes: cancelled as interrupted, no
  // device, timed out, stalled as pipe, and anything else as I/O.
  Result<size_t> r = t->status == LIBUSB_TRANSFER_COMPLETED ? Result<size_t>(static_cast<size_t>(t->actual_length))
                                                             : tl::unexpected<Error>(Error(libusb_error_name(
                                                                   t->status == LIBUSB_TRANSFER_CANCELLED  ? LIBUSB_ERROR_INTERRUPTED
                                                                   : t->status == LIBUSB_TRANSFER_NO_DEVICE ? LIBUSB_ERROR_NO_DEVICE
                                                                   : t->status == LIBUSB_TRANSFER_TIMED_OUT ? LIBUSB_ERROR_TIMEOUT
                                                                   : t->status == LIBUSB_TRANSFER_STALL     ? LIBUSB_ERROR_PIPE
                                                                                                            : LIBUSB_ERROR_IO)));
  // The transfer is freed before done runs; the buffer goes back to the caller together with the
  // result.
  libusb_free_transfer(t);
  s->done(std::move(r), std::move(s->buffer));
}

class LibusbEndpoint final : public BulkEndpoint {
 public:
  LibusbEndpoint(std::shared_ptr<Handle> handle, uint8_t address, size_t packet)
      : handle_(std::move(handle)), address_(address), packet_(packet) {}
  // Cancels every transfer still in flight; their completions still arrive through transfer_done,
  // and Submitted keeps the handle and the Live set alive until then.
  ~LibusbEndpoint() override {
    std::lock_guard lock(live_->mu);
    for (auto* t : live_->transfers) libusb_cancel_transfer(t);
  }
  size_t max_packet() const override { return packet_; }
  void submit(std::vector<uint8_t> buffer, size_t length, Done done) override {
    auto* t = libusb_alloc_transfer(0);
    auto s = std::make_unique<Submitted>(Submitted{handle_, live_, std::move(buffer), std::move(done)});
    // Addresses with bit 0x80 set are IN, so a read may fill the whole buffer; OUT sends the first
    // length bytes, capped at the buffer's size, e.g. length 100 with a 64-byte buffer sends 64.
    const int len = static_cast<int>((address_ & 0x80) ? s->buffer.size() : std::min(length, s->buffer.size()));
    // A timeout of 0 lets the transfer wait until it completes or is cancelled.
    libusb_fill_bulk_transfer(t, handle_->h, address_, s->buffer.data(), len, transfer_done, s.get(), 0);
    // The lock is taken before submitting, so a completion that races in cannot erase the transfer
    // from the set before it has been inserted.
    std::lock_guard lock(live_->mu);
    // On failure done is called at once with the error and gets its buffer back; this transfer
    // never reaches transfer_done.
    if (int rc = libusb_submit_transfer(t); rc != 0) {
      libusb_free_transfer(t);
      auto d = std::move(s->done);
      d(tl::unexpected<Error>(usb_error(rc)), std::move(s->buffer));
      return;
    }
    live_->transfers.insert(t);
    // From here the transfer owns Submitted, and transfer_done frees it.
    s.release();
  }

 private:
  std::shared_ptr<Handle> handle_;
  // Each endpoint keeps its own set of live transfers.
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  uint8_t address_;
  size_t packet_;
};

class LibusbDevice final : public UsbDevice {
 public:
  explicit LibusbDevice(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  Result<std::vector<uint8_t>> control_in(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                                          std::chrono::milliseconds timeout) override {
    // A buffer of the requested length, trimmed below to what the device actually sent.
    std::vector<uint8_t> buf(length);
    int n = libusb_control_transfer(h_->h, type, request, value, index, buf.data(), length,
                                    static_cast<unsigned>(timeout.count()));
    if (n < 0) return tl::unexpected<Error>(usb_error(n));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  Status control_out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                     std::chrono::milliseconds timeout) override {
    // Copied because libusb takes a writable pointer even when sending.
    std::vector<uint8_t> buf(data.begin(), data.end());
    int n = libusb_control_transfer(h_->h, type, request, value, index, buf.data(), static_cast<uint16_t>(buf.size()),
                                    static_cast<unsigned>(timeout.count()));
    if (n < 0) return tl::unexpected<Error>(usb_error(n));
    return {};
  }
  Result<uint8_t> active_configuration() override {
    int c = 0;
    if (int rc = libusb_get_configuration(h_->h, &c); rc != 0) return tl::unexpected<Error>(usb_error(rc));
    return static_cast<uint8_t>(c);
  }
  Result<std::vector<std::vector<uint8_t>>> configuration_descriptors() override {
    libusb_device_descriptor d;
    if (int rc = libusb_get_device_descriptor(libusb_get_device(h_->h), &d); rc != 0) return tl::unexpected<Error>(usb_error(rc));
    std::vector<std::vector<uint8_t>> out;
    for (uint8_t i = 0; i < d.bNumConfigurations; ++i) {
      std::vector<uint8_t> head(9);
      // The 9-byte header comes first: its bytes 2 and 3 hold, little-endian, the total length of
      // the configuration with all its interface and endpoint descriptors; e.g. 0x20, 0x00 means
      // 32 bytes are read next.
      int n = libusb_get_descriptor(h_->h, LIBUSB_DT_CONFIG, i, head.data(), 9);
      // Fewer than four bytes leave the total length unknown.
      if (n < 4) return tl::unexpected<Error>(n < 0 ? usb_error(n) : Error("a short configuration descriptor"));
      std::vector<uint8_t> full(static_cast<size_t>(head[2] | (head[3] << 8)));
      n = libusb_get_descriptor(h_->h, LIBUSB_DT_CONFIG, i, full.data(), static_cast<int>(full.size()));
      if (n < 0) return tl::unexpected<Error>(usb_error(n));
      // Trimmed to what was actually returned.
      full.resize(static_cast<size_t>(n));
      out.push_back(std::move(full));
    }
    return out;
  }
  Status claim(uint8_t interface) override {
    // Has libusb detach any kernel driver bound to the interface when it is claimed.
    libusb_set_auto_detach_kernel_driver(h_->h, 1);
    if (int rc = libusb_claim_interface(h_->h, interface); rc != 0) return tl::unexpected<Error>(usb_error(rc));
    // Recorded so that the shared handle releases the interface when it closes.
    h_->claimed.insert(interface);
    return {};
  }
  Result<std::shared_ptr<BulkEndpoint>> endpoint(uint8_t interface, uint8_t address) override {
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_active_config_descriptor(libusb_get_device(h_->h), &config); rc != 0)
      return tl::unexpected<Error>(usb_error(rc));
    std::optional<size_t> packet;
    // Searches every alternate setting of the requested interface in the active configuration for
    // a bulk endpoint at this address; the first match ends the search.
    for (int i = 0; i < config->bNumInterfaces && !packet; ++i)
      for (int a = 0; a < config->interface[i].num_altsetting && !packet; ++a) {
        const auto& alt = config->interface[i].altsetting[a];
        if (alt.bInterfaceNumber != interface) continue;
        for (int e = 0; e < alt.bNumEndpoints; ++e)
          if (alt.endpoint[e].bEndpointAddress == address &&
              (alt.endpoint[e].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK)
            packet = alt.endpoint[e].wMaxPacketSize & 0x7FF;
      }
    libusb_free_config_descriptor(config);
    if (!packet)
      return tl::unexpected<Error>(Error(fmt::format("no bulk endpoint {:#04x} on interface {}", address, interface)));
    return std::make_shared<LibusbEndpoint>(h_, address, *packet);
  }

 private:
  std::shared_ptr<Handle> h_;
};

class LibusbHost final : public UsbHost {
 public:
  // The constructor is private so every host lives in a shared_ptr; a failed libusb_init gives no
  // host.
  static std::shared_ptr<LibusbHost> make() {
    auto host = std::shared_ptr<LibusbHost>(new LibusbHost());
    if (libusb_init(&host->ctx_) != 0) {
      host->ctx_ = nullptr;
      return nullptr;
    }
    // The thread keeps a raw pointer; the destructor joins it before any member is destroyed.
    host->thread_ = std::thread([h = host.get()] {
      marrowvane_core::threads::set_current_name("marrowvane-usb");
      h->run();
    });
    return host;
  }
  ~LibusbHost() override {
    // The order matters: stop the loop, stop hot-plug reports, wake the event wait so the thread
    // sees stop_ without waiting out its 250 ms, join, drop devices queued but never reported, and
    // only then end the libusb context.
    stop_ = true;
    stop_watching();
    libusb_interrupt_event_handler(ctx_);
    if (thread_.joinable()) thread_.join();
    for (auto& [dev, arrived] : pending_) libusb_unref_device(dev);
    libusb_exit(ctx_);
  }

  Result<std::vector<DeviceDescription>> list() override {
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &devs);
    if (n < 0) return tl::unexpected<Error>(usb_error(static_cast<int>(n)));
    std::vector<DeviceDescription> out;
    for (ssize_t i = 0; i < n; ++i)
      if (auto d = describe(devs[i])) out.push_back(std::move(*d));
    // Freeing with unref drops the list's references; describe kept only copied values, no
    // devices.
    libusb_free_device_list(devs, 1);
    return out;
  }

  Status watch(std::function<void(HotPlug)> reports) override {
    // Without hot-plug support nothing is registered and the reporter is not kept.
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return tl::unexpected<Error>(Error("this libusb has no hot-plug reports"));
    {
      std::lock_guard lock(mu_);
      // Stored before registering, so the first reports already find it.
      reports_ = std::move(reports);
    }
    // No enumerate flag is passed: devices already plugged in are not reported, only arrivals and
    // departures from now on; list gives the present ones.
    int rc = libusb_hotplug_register_callback(
        ctx_, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug,
        this, &hotplug_);
    if (rc != 0) return tl::unexpected<Error>(usb_error(rc));
    return {};
  }

  void stop_watching() override {
    // A hotplug_ of 0 means nothing is registered, so a second call, as the destructor makes after
    // a caller, deregisters nothing.
    if (hotplug_) libusb_hotplug_deregister_callback(ctx_, hotplug_);
    hotplug_ = 0;
    std::function<void(HotPlug)> gone;
    {
      std::lock_guard lock(mu_);
      gone = std::exchange(reports_, nullptr);
    }
    // Dropped outside the lock: it may end the watching task, which must not wait for the event
    // thread that wants this lock.
  }

  Result<std::shared_ptr<UsbDevice>> open(uint64_t id) override {
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &devs);
    if (n < 0) return tl::unexpected<Error>(usb_error(static_cast<int>(n)));
    libusb_device_handle* h = nullptr;
    int rc = LIBUSB_ERROR_NO_DEVICE;
    // Each present device's id is compared with the one asked for; with no match the result is a
    // no-device error.
    for (ssize_t i = 0; i < n; ++i)
      if (id_of(devs[i]) == id) {
        rc = libusb_open(devs[i], &h);
        break;
      }
    // The opened handle holds its own reference to the device, so the list can be freed with
    // unref.
    libusb_free_device_list(devs, 1);
    if (rc != 0) return tl::unexpected<Error>(usb_error(rc));
    auto handle = std::make_shared<Handle>();
    handle->h = h;
    return std::make_shared<LibusbDevice>(std::move(handle));
  }

 private:
  LibusbHost() = default;

  // Inside the callback libusb allows no I/O: devices are described after the event pass.
  static int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* me) {
    // Takes a reference so the device outlives the callback until run has described it; returning
    // 0 keeps the callback registered.
    auto* host = static_cast<LibusbHost*>(me);
    std::lock_guard lock(host->mu_);
    host->pending_.emplace_back(libusb_ref_device(dev), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0;
  }

  void run() {
    while (!stop_) {
      // Each pass waits at most 250 ms for events, so stop_ is checked at least that often.
      timeval tv{0, 250000};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      std::deque<std::pair<libusb_device*, bool>> pending;
      std::function<void(HotPlug)> reports;
      {
        std::lock_guard lock(mu_);
        // The queue is swapped out and the reporter copied under the lock; reports run without it,
        // and stop_watching can drop its reporter while this copy is still in use.
        pending.swap(pending_);
        reports = reports_;
      }
      for (auto [dev, arrived] : pending) {
        HotPlug report{arrived, {}};
        // Arrivals are described now that I/O is allowed; if that fails the report carries only
        // the id. Departures carry only the id.
        if (arrived) {
          if (auto d = describe(dev)) report.device = std::move(*d);
          else report.device.id = id_of(dev);
        } else {
          report.device.id = id_of(dev);
        }
        // Drops the reference on_hotplug took.
        libusb_unref_device(dev);
        if (reports) reports(std::move(report));
      }
    }
  }

  libusb_context* ctx_ = nullptr;
  // 0 while no hot-plug callback is registered.
  libusb_hotplug_callback_handle hotplug_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  // Devices, each with a reference held, and whether they arrived (true) or left (false), in the
  // order libusb reported them.
  std::deque<std::pair<libusb_device*, bool>> pending_;
  std::function<void(HotPlug)> reports_;
};

}  // namespace

std::shared_ptr<PhoneCables> libusb_cables() {
  // The library is loaded only here; without it, or when libusb does not start, the failure is
  // logged and no phone-cable service is returned.
  if (auto loaded = g_usb.load(); !loaded) {
    marrowvane_core::log::info(kTarget, "phones on USB cannot be reached: {}", loaded.error().chain());
    return nullptr;
  }
  auto host = LibusbHost::make();
  if (!host) {
    marrowvane_core::log::info(kTarget, "phones on USB cannot be reached: libusb did not start");
    return nullptr;
  }
  // The cable service takes the host and drives it from then on.
  return std::make_shared<UsbCables>(std::move(host));
}

}  // namespace marrowvane_platform::usb
