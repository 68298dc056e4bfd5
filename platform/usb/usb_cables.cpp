/*
 * Watches USB for phones and accessories, and turns a chosen or remembered phone into a cable.
 * start lists the devices already present, then sends hot-plug reports through a channel into one
 * watch task, and each arrival goes to arrived. arrived opens an accessory, switches a remembered
 * phone, or adds the phone to the plugged map and sends the sorted list. use_cable takes a phone
 * from that map and spawns switch_to_accessory, which on success stores its serial in the switched
 * list. When the phone returns as an accessory, open_accessory takes that serial back, opens the
 * bulk pipe, hands it to the cable pump and spawns watch_hello for it.
 */
#include "platform/usb/usb_cables.h"

#include <algorithm>
#include <array>

#include "core/async/channel.h"
#include "core/async/pool.h"
#include "core/cable/transport.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/usb/usb_pipe.h"

namespace marrowvane_platform::usb {

namespace async = marrowvane_core::async;
namespace clock = marrowvane_core::clock;
namespace log = marrowvane_core::log;
using marrowvane_core::Error;

namespace {

constexpr std::string_view kTarget = "marrowvane_platform::usb_cable";
// Vendor ids of the makers whose devices is_phone accepts; a device of any other vendor is never
// offered or switched, though an accessory is still opened.
constexpr std::array<uint16_t, 18> kMakers = {0x04E8, 0x0B05, 0x0BB4, 0x0FCE, 0x1004, 0x12D1, 0x17EF, 0x18D1, 0x1949,
                                              0x19D2, 0x1BBB, 0x22B8, 0x22D9, 0x2717, 0x2A70, 0x2AE5, 0x2D95, 0x2E04};
// HID, mass storage, hub, video.
constexpr std::array<uint8_t, 4> kNotAPhone = {3, 8, 9, 14};
// Timeout of each control transfer sent while switching a phone.
constexpr auto kControlTime = std::chrono::seconds(1);
// How long a switched serial waits in Inner::switched for its phone to return as an accessory;
// open_accessory drops older entries.
constexpr auto kSwitchedFor = std::chrono::seconds(20);
// The deadline of watch_hello, counted from when that task starts.
constexpr auto kHelloTime = std::chrono::seconds(61);

void spawn(const Watching& w, async::Task<void> task) { async::spawn(w.ex, std::move(task)); }

// Runs a blocking host call on the blocking pool.
template <class F>
async::Task<std::invoke_result_t<F>> off_thread(F fn) {
  // The closure is moved to the pool, so callers capture plain copies of the host or device
  // pointer rather than references into their own frame.
  auto op = async::blocking(std::move(fn));
  co_return co_await std::move(op);
}

// The switch itself: a failure carries the text the user is shown.
async::Task<Status> switch_device(const Inner& inner, const DeviceDescription& device, const std::string& name) {
  auto host = inner.host;
  auto id = device.id;
  auto open = off_thread([host, id] { return host->open(id); });
  auto opened = co_await std::move(open);
  if (!opened)
    co_return tl::unexpected<Error>(Error(fmt::format("{}: is gvfs-mtp or another MTP program holding it?", opened.error())));
  auto dev = *opened;
  // First asks the phone for its accessory protocol version in two bytes; an error, or a version
  // of 0, ends the switch before any string is sent.
  auto ask = off_thread([dev] { return dev->control_in(0xC0, 51, 0, 0, 2, kControlTime); });
  auto version = co_await std::move(ask);
  if (!version) co_return marrowvane_core::failf("it does not answer as an Android phone ({})", version.error());
  const auto protocol = accessory_protocol(*version);
  if (!protocol) co_return marrowvane_core::fail("it does not speak the accessory protocol");
  log::info(kTarget, "accessory protocol {}", *protocol);
  // Each identifying string goes out as its own transfer at its index, with a NUL appended; the
  // first one refused stops the switch, and no start request is sent.
  for (auto& [index, text] : marrowvane_core::cable::accessory::strings(name, MARROWVANE_VERSION)) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    auto send = off_thread([dev, i = index, data = std::move(data)] { return dev->control_out(0x40, 52, 0, i, data, kControlTime); });
    auto sent = co_await std::move(send);
    if (!sent) co_return marrowvane_core::failf("it would not take the accessory's strings ({})", sent.error());
  }
  // The start request carries no data and is sent only after every string was taken; its success
  // only means the request was accepted, and the returning accessory arrives later as a new
  // device.
  auto start = off_thread([dev] { return dev->control_out(0x40, 53, 0, 0, {}, kControlTime); });
  auto started = co_await std::move(start);
  if (!started) co_return marrowvane_core::failf("it would not switch ({})", started.error());
  co_return Status{};
}

// Everything of opening an accessory that can fail, up to its pipe.
async::Task<Result<std::unique_ptr<marrowvane_core::cable::ByteStream>>> open_pipe(const Inner& inner,
                                                                                  const DeviceDescription& device) {
  using R = Result<std::unique_ptr<marrowvane_core::cable::ByteStream>>;
  auto host = inner.host;
  auto id = device.id;
  auto open = off_thread([host, id] { return host->open(id); });
  auto opened = co_await std::move(open);
  if (!opened) co_return R(tl::unexpect, opened.error().context("opening the accessory"));
  auto dev = *opened;
  // These two calls run here directly, not on the pool. The chosen descriptor is the one whose
  // byte 5, its configuration value, equals the active configuration; descriptors of 5 bytes or
  // fewer are passed over.
  auto active = dev->active_configuration();
  auto configs = dev->configuration_descriptors();
  std::optional<std::vector<uint8_t>> config;
  if (active && configs)
    for (auto& c : *configs)
      if (c.size() > 5 && c[5] == *active) {
        config = std::move(c);
        break;
      }
  if (!config) {
    // Reports the first failure: the active configuration's, else the descriptors', else that none
    // matched. Example: active 1 with descriptors of values 2 and 3 gives "no configuration
    // descriptor of value 1".
    Error why = !active ? active.error()
                : !configs ? configs.error()
                           : Error(fmt::format("no configuration descriptor of value {}", *active));
    co_return R(tl::unexpect, why.context("reading its configuration"));
  }
  // The walk can fail on a broken descriptor, or succeed with nothing when no interface has both
  // bulk directions; the two cases get different errors.
  auto pair = bulk_pair(*config);
  if (!pair) co_return R(tl::unexpect, pair.error().context("reading its configuration"));
  if (!*pair) co_return R(tl::unexpect, Error("it has no bulk endpoints"));
  auto bulk = **pair;
  // The interface is claimed before its endpoints are asked for.
  auto claim = off_thread([dev, i = bulk.interface] { return dev->claim(i); });
  auto claimed = co_await std::move(claim);
  if (!claimed) co_return R(tl::unexpect, claimed.error().context("claiming its interface"));
  // Looks up one endpoint of the claimed interface and tags any failure with the direction it was
  // for.
  auto endpoint = [&](uint8_t address, std::string_view what) -> Result<std::shared_ptr<BulkEndpoint>> {
    auto e = dev->endpoint(bulk.interface, address);
    if (!e) return tl::unexpected<Error>(e.error().context(std::string(what)));
    // A packet size of 0 would make every transfer empty: the pipe would spin.
    if ((*e)->max_packet() == 0) return tl::unexpected<Error>(Error("its packet size is 0").context(std::string(what)));
    return e;
  };
  auto in = endpoint(bulk.in, "its endpoint in");
  if (!in) co_return R(tl::unexpect, in.error());
  auto out = endpoint(bulk.out, "its endpoint out");
  if (!out) co_return R(tl::unexpect, out.error());
  // Both endpoints have been checked by now, so the pipe never gets one with a packet size of 0.
  co_return usb_pipe(dev, std::move(*in), std::move(*out));
}

}  // namespace

std::string name_of(const DeviceDescription& device) {
  // The product string comes first, then the maker's. An absent product string falls back, but a
  // present one that cleans down to nothing gives "A phone" without trying the maker's.
  const auto& text = device.product_name ? device.product_name : device.manufacturer;
  if (!text) return "A phone";
  // Device strings are outside text: cleaned before they are shown.
  auto name = std::string(marrowvane_core::utf8::trim(marrowvane_core::device::clip_name(*text)));
  return name.empty() ? "A phone" : name;
}

bool is_accessory(const DeviceDescription& d) { return d.vendor == 0x18D1 && d.product >= 0x2D00 && d.product <= 0x2D05; }

bool is_phone(const DeviceDescription& d) {
  // A device is refused when its device class, or any of its interface classes, is in kNotAPhone.
  // Example: a kMakers vendor with interfaces of class 6 and 8 is refused for the 8.
  auto not_a_phone = [](uint8_t c) { return std::find(kNotAPhone.begin(), kNotAPhone.end(), c) != kNotAPhone.end(); };
  return std::find(kMakers.begin(), kMakers.end(), d.vendor) != kMakers.end() && !not_a_phone(d.device_class) &&
         std::none_of(d.interface_classes.begin(), d.interface_classes.end(), not_a_phone);
}

// Copies the phones under the lock and sends the event after releasing it, so the events callback
// never runs with plugged_lock held.
void tell_plugged(Inner& inner, const Watching& w) {
  std::vector<PluggedPhone> phones;
  {
    std::lock_guard lock(inner.plugged_lock);
    for (auto& [id, entry] : inner.plugged) phones.push_back(entry.second);
  }
  // Sorted by name, then serial, so the list's order does not follow device ids.
  std::sort(phones.begin(), phones.end(),
            [](const PluggedPhone& a, const PluggedPhone& b) { return std::tie(a.name, a.serial) < std::tie(b.name, b.serial); });
  w.events(CableEvent{CableEvent::Plugged{std::move(phones)}});
}

void arrived(const std::shared_ptr<Inner>& inner, const Watching& w, const DeviceDescription& device) {
  // The accessory test comes before the maker test, so an accessory is opened whatever is_phone
  // would say.
  if (is_accessory(device)) return spawn(w, open_accessory(device, inner, w));
  if (!is_phone(device)) return;
  PluggedPhone phone{device.serial.value_or(""), name_of(device)};
  // A phone without a serial gets an empty one and is never looked up in the remembered set, so it
  // is always offered instead.
  bool remembered = !phone.serial.empty() && w.remembered->read()->contains(phone.serial);
  // A remembered phone is switched at once and never enters plugged, so the user is not offered
  // it.
  if (remembered) {
    log::info(kTarget, "{} was switched to the cable before; switching it again", phone.name);
    return spawn(w, switch_to_accessory(device, std::move(phone), inner, w));
  }
  {
    std::lock_guard lock(inner->plugged_lock);
    // Assigning by id replaces any earlier entry for the same device.
    inner->plugged[device.id] = {device, std::move(phone)};
  }
  tell_plugged(*inner, w);
}

async::Task<void> switch_to_accessory(DeviceDescription device, PluggedPhone phone, std::shared_ptr<Inner> inner,
                                      Watching w) {
  auto switched = co_await switch_device(*inner, device, w.name);
  if (switched) {
    log::info(kTarget, "{} is switching to the cable", phone.name);
    {
      std::lock_guard lock(inner->plugged_lock);
      inner->plugged.erase(device.id);
    }
    tell_plugged(*inner, w);
    // A serial is stored with the time of the switch so open_accessory can match the returning
    // accessory within kSwitchedFor; a phone without a serial stores nothing.
    if (!phone.serial.empty()) {
      std::lock_guard lock(inner->switched_lock);
      inner->switched.emplace_back(phone.serial, clock::now());
    }
    co_return;
  }
  log::warn(kTarget, "{} could not be switched to the cable: {:#}", phone.name, switched.error());
  w.events(CableEvent{CableEvent::Failed{phone.name, switched.error().chain()}});
  // The phone is offered again only if a fresh listing still shows its id; a failed listing, or a
  // phone already unplugged, leaves it out of plugged.
  auto host = inner->host;
  auto list = off_thread([host] { return host->list(); });
  auto present = co_await std::move(list);
  if (!present || std::none_of(present->begin(), present->end(), [&](const DeviceDescription& d) { return d.id == device.id; }))
    co_return;
  {
    std::lock_guard lock(inner->plugged_lock);
    inner->plugged[device.id] = {device, std::move(phone)};
  }
  tell_plugged(*inner, w);
}

async::Task<void> open_accessory(DeviceDescription device, std::shared_ptr<Inner> inner, Watching w) {
  std::string name = name_of(device);
  std::optional<std::string> record;
  {
    std::lock_guard lock(inner->switched_lock);
    auto now = clock::now();
    // Entries older than kSwitchedFor are dropped first, so a stale switch is never matched.
    std::erase_if(inner->switched, [&](const auto& e) { return now - e.second >= kSwitchedFor; });
    auto it = inner->switched.end();
    // Matched by serial when the accessory reports one. With no serial or no match, a lone pending
    // entry is taken: if switched holds only "A" and the accessory reports "B", "A" is taken; with
    // two entries and no match, none is.
    if (device.serial)
      it = std::find_if(inner->switched.begin(), inner->switched.end(), [&](const auto& e) { return e.first == *device.serial; });
    if (it == inner->switched.end() && inner->switched.size() == 1) it = inner->switched.begin();
    // The taken entry is erased so one switch matches one accessory; it is taken before the pipe
    // opens, so a failed open loses it and no hello is watched.
    if (it != inner->switched.end()) {
      record = it->first;
      inner->switched.erase(it);
    }
  }
  auto pipe = co_await open_pipe(*inner, device);
  if (!pipe) {
    log::warn(kTarget, "the cable to {} could not be opened: {:#}", name, pipe.error());
    w.events(CableEvent{CableEvent::Failed{name, pipe.error().chain()}});
    co_return;
  }
  // The number is taken before the pump is spawned, and the same number is given to watch_hello.
  uint32_t number = w.cables.take_number();
  async::spawn(w.ex, marrowvane_core::cable::pump_cable(w.cables, std::move(*pipe), number));
  log::info(kTarget, "{} is on the cable, as cable {}", name, number);
  // Only an accessory tied to a recent switch is watched; one plugged without a match is pumped
  // but neither remembered nor forgotten.
  if (record) async::spawn(w.ex, watch_hello(*record, number, w.cables, w.events));
}

async::Task<void> watch_hello(std::string serial, uint32_t number, marrowvane_core::cable::Cables cables,
                              std::function<void(CableEvent)> events) {
  // The deadline is fixed once, so the waits after each change share a single kHelloTime budget.
  auto deadline = clock::now() + kHelloTime;
  auto changes = cables.changes();
  for (;;) {
    // Checked before every wait, so a cable already up when the task starts is remembered at once.
    if (cables.is_up(number)) {
      events(CableEvent{CableEvent::Remember{serial}});
      co_return;
    }
    // Waits until the change value differs from this one, or the deadline passes; a change on any
    // cable wakes the loop to check this cable again.
    auto seen = changes.get();
    auto wait = async::timeout_at(
        deadline, changes.wait_for([seen](const marrowvane_core::cable::Changes& now) { return now != seen; }));
    auto moved = co_await std::move(wait);
    // A timeout, or a change seen at or past the deadline, ends the loop; one last check follows,
    // so a cable that came up right at the end is still remembered.
    if (!moved || clock::now() >= deadline) break;
  }
  if (cables.is_up(number)) {
    events(CableEvent{CableEvent::Remember{serial}});
    co_return;
  }
  log::info(kTarget, "nothing on cable {} said hello: the phone is not switched by itself again", number);
  events(CableEvent{CableEvent::Forget{serial}});
}

UsbCables::UsbCables(std::shared_ptr<UsbHost> host) : inner_(std::make_shared<Inner>()) { inner_->host = std::move(host); }

UsbCables::~UsbCables() { inner_->host->stop_watching(); }

void UsbCables::stop() {
  // Dropping the host's report sender ends the watch task on its executor.
  inner_->host->stop_watching();
  // After this, use_cable finds no Watching and does nothing.
  std::lock_guard lock(inner_->watching_lock);
  inner_->watching.reset();
}

Status UsbCables::start(const async::Executor& ex, marrowvane_core::cable::Cables transport, std::string name,
                        async::SharedPtr<std::set<std::string>> remembered, std::function<void(CableEvent)> events) {
  // An empty executor is refused before anything is stored or watched.
  if (!ex) return tl::unexpected<Error>(Error("no executor was given").context("no runtime to watch USB on"));
  Watching w{ex, std::move(name), std::move(transport), std::move(remembered), std::move(events)};
  {
    std::lock_guard lock(inner_->watching_lock);
    // Stored so that use_cable can spawn switches with the same executor, transport and callbacks.
    inner_->watching = w;
  }
  // Reports come on the host's thread; an unbounded channel lets try_send hand them over without
  // blocking it, and reports sent before the task runs wait there.
  auto [tx, rx] = async::channel<HotPlug>(SIZE_MAX);
  if (auto watched = inner_->host->watch([tx = std::move(tx)](HotPlug report) { tx.try_send(std::move(report)); }); !watched)
    return tl::unexpected<Error>(watched.error().context("USB devices cannot be watched"));
  auto task = [](std::shared_ptr<Inner> inner, Watching w, async::Receiver<HotPlug> reports) -> async::Task<void> {
    auto host = inner->host;
    // Phones and accessories seen so far, until they leave. A device plugged while the watch
    // starts is both listed and reported: an accessory opened twice would give two cables sharing
    // its endpoints' transfers, and a remembered phone would be sent its switch twice.
    std::set<uint64_t> seen;
    // Duplicates are dropped only for phones and accessories; other devices reach arrived, which
    // ignores them.
    auto arrive = [&](const DeviceDescription& d) {
      if ((is_accessory(d) || is_phone(d)) && !seen.insert(d.id).second) return;
      arrived(inner, w, d);
    };
    // The listing runs after watching has begun, so a device plugged in between is seen at least
    // once, and seen drops the second sighting.
    auto list = off_thread([host] { return host->list(); });
    auto present = co_await std::move(list);
    // A failed listing is only logged; the hot-plug reports still follow.
    if (!present) log::warn(kTarget, "USB devices cannot be listed: {}", present.error());
    else
      for (const auto& d : *present) arrive(d);
    while (auto report = co_await reports.recv()) {
      if (report->arrived) {
        arrive(report->device);
        continue;
      }
      // A departure clears its id from seen, so the same id arriving again is handled afresh.
      seen.erase(report->device.id);
      bool was_offered = false;
      {
        std::lock_guard lock(inner->plugged_lock);
        was_offered = inner->plugged.erase(report->device.id) > 0;
      }
      // The list is resent only when the device had been offered, so unplugging an accessory or an
      // unknown device sends nothing.
      if (was_offered) tell_plugged(*inner, w);
    }
  };
  auto watch = task(inner_, w, std::move(rx));
  async::spawn(ex, std::move(watch));
  return {};
}

void UsbCables::use_cable(const std::string& serial) {
  // Copies watching, then the matching plugged entry, each under its own lock and never both at
  // once, and spawns the switch outside either lock.
  std::optional<Watching> w;
  {
    std::lock_guard lock(inner_->watching_lock);
    w = inner_->watching;
  }
  if (!w) return;
  std::optional<std::pair<DeviceDescription, PluggedPhone>> entry;
  {
    std::lock_guard lock(inner_->plugged_lock);
    for (auto& [id, e] : inner_->plugged)
      if (e.second.serial == serial) {
        entry = e;
        break;
      }
  }
  // A serial that is not on offer, because it was already switched, unplugged or never seen, does
  // nothing.
  if (!entry) return;
  spawn(*w, switch_to_accessory(entry->first, entry->second, inner_, *w));
}

}  // namespace marrowvane_platform::usb
