// A QUIC connection between this computer and a phone whose only way to it is the USB cable: the
// phone service opens the accessory on the fake host, the cable link runs over the USB pipe, and
// each side's cables are its endpoint's extra transport.
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/locked.h"
#include "core/async/task.h"
#include "core/cable/transport.h"
#include "net/cables.h"
#include "platform/usb/usb_cables.h"
#include "tests/platform/usb/fake_usb.h"
#include "tests/transport/helpers.h"

namespace marrowvane_platform::usb::quic_over_usb {
namespace {

using namespace std::chrono_literals;
namespace cable = marrowvane_core::cable;
namespace async = marrowvane_core::async;
namespace tt = marrowvane_transport::testing;
using marrowvane_net::CableTransport;
using marrowvane_transport::Endpoint;
using marrowvane_transport::PeerAddr;

// One end: its identity, its cables and its endpoint, which has no UDP at all.
struct End {
  std::vector<uint8_t> seed = tt::new_seed();
  cable::Key key = marrowvane_transport::public_key_of(seed).value();
  std::shared_ptr<CableTransport> links = std::make_shared<CableTransport>(cable::Cables(key));
  std::shared_ptr<Endpoint> endpoint;
  End() {
    marrowvane_transport::QuicConfig c;
    c.secret_key = seed;
    c.alpns = {"marrowvane/4"};
    c.bind.reset();
    c.extra = links->transport();
    endpoint = marrowvane_transport::bind_quic(c).value();
  }
  bool reaches(const cable::Key& peer) const { return links->addr_of(peer).has_value(); }
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(UsbQuic, AConnectionByKeyCarriesStreamsAndDatagramsOverTheUsbPipeUntilPulled) {
  asio::io_context io;  // the service's runtime, where the cable tasks run
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runtime([&] { io.run(); });
  End computer, phone;

  auto host = std::make_shared<testing::FakeHost>();
  auto service = std::make_shared<UsbCables>(host);
  std::mutex mu;
  std::vector<CableEvent> events;
  auto remembered = std::make_shared<async::Shared<std::set<std::string>>>();
  ASSERT_TRUE(service->start(io.get_executor(), computer.links->cables(), "Desk", remembered, [&](CableEvent e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }));

  // The phone, already an accessory, runs its own cable link on the far side of the endpoints.
  auto accessory = std::make_shared<testing::FakeDevice>();
  accessory->configurations = {testing::accessory_configuration(1)};
  auto end = std::make_unique<testing::PhoneEnd>(accessory->in, accessory->out);
  auto* phone_end = end.get();
  auto phone_task = async::spawn(io.get_executor(), cable::pump_cable(phone.links->cables(), std::move(end),
                                                                      phone.links->cables().take_number()));
  DeviceDescription acc;
  acc.id = 7;
  acc.vendor = 0x18D1;
  acc.product = 0x2D01;
  acc.serial = "R58M";
  acc.product_name = "Galaxy S10";
  host->plug(acc, accessory);
  ASSERT_TRUE(eventually([&] { return computer.reaches(phone.key) && phone.reaches(computer.key); }));
  EXPECT_EQ(computer.links->addr_of(phone.key), cable::address_of(1));
  // Reported again (as when it is both listed and reported at the start): opened only once.
  host->plug(acc, accessory);
  // A second open would claim the interface again within moments; the stream below would break.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(accessory->claimed(), std::vector<uint8_t>{1});

  tt::run([&]() -> asio::awaitable<void> {
    PeerAddr to_phone{phone.key, {}, {*computer.links->addr_of(phone.key)}};
    auto dialled = co_await computer.endpoint->connect(std::move(to_phone), "marrowvane/4");
    CO_ASSERT_OK(dialled);
    auto arrival = co_await phone.endpoint->accept();
    CO_ASSERT(arrival && *arrival);
    auto accepted = co_await (*arrival)->complete();
    CO_ASSERT_OK(accepted);
    EXPECT_EQ((*accepted)->remote_key(), computer.key);

    // A stream both ways, many USB packets long.
    auto bi = co_await (*dialled)->open_bi();
    CO_ASSERT_OK(bi);
    auto data = tt::pattern(1 << 20, 5);
    CO_ASSERT_OK(co_await bi->send->write_all(data));
    auto in = co_await (*accepted)->accept_bi();
    CO_ASSERT_OK(in);
    auto got = co_await in->recv->read_exact(data.size());
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
    CO_ASSERT_OK(co_await in->send->write_all(tt::bytes_of("from the phone")));
    auto back = co_await bi->recv->read_exact(14);
    CO_ASSERT_OK(back);
    EXPECT_EQ(tt::text_of(*back), "from the phone");

    CO_ASSERT_OK((*accepted)->send_datagram(tt::bytes_of("a datagram")));
    auto dg = co_await async::timeout(10s, (*dialled)->read_datagram());
    CO_ASSERT(dg && *dg);
    EXPECT_EQ(tt::text_of(**dg), "a datagram");

    // Pulled out mid-stream (within the peer's window, so the write returns): the transfers fail
    // and the cable goes at this end.
    CO_ASSERT_OK(co_await bi->send->write_all(tt::pattern(64 << 10, 6)));
    accessory->in->pull();
    accessory->out->pull();
  }());
  EXPECT_TRUE(eventually([&] { return !computer.reaches(phone.key); }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const CableEvent& e) { return std::holds_alternative<CableEvent::Failed>(e.value); }));
  }

  phone_end->close();
  EXPECT_TRUE(eventually([&] { return phone_task.is_finished(); }));
  service->stop();
  work.reset();
  io.stop();
  runtime.join();
}

}  // namespace
}  // namespace marrowvane_platform::usb::quic_over_usb
