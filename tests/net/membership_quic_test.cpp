// Three computers and a blocked fourth over QUIC on loopback: a pairing request allowed on both
// sides, an introduction through a computer of the same account, a forgetting that spreads, and
// a blocked computer turned away.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quic_computers.h"
#include "transport/helpers.h"

namespace marrowvane_net {
namespace {

TEST(MembershipOverQuic, PairIntroduceForgetAndBlock) {
  asio::io_context io;
  Computer a("Alpha"), b("Bravo"), c("Charlie"), d("Delta");
  auto ex = io.get_executor();
  for (auto* x : {&a, &b, &c, &d}) start_networking(ex, x->endpoint, x->net, x->config);
  auto paired = [](const Computer& x, const Computer& y) { return x.config->paired->read()->contains(y.net->id()); };

  auto body = [&]() -> asio::awaitable<void> {
    // B and C share an account: each trusts the other at once, and they connect.
    b.net->trust().sync_account_devices(*b.config, {{c.net->id(), config::Paired{"Charlie", std::nullopt, true}}});
    c.net->trust().sync_account_devices(*c.config, {{b.net->id(), config::Paired{"Bravo", std::nullopt, true}}});
    b.dial(ex, c);
    auto op_1 = b.next<NetEvent::Connected>();
    auto b_c = co_await std::move(op_1);
    CO_ASSERT(b_c && b_c->device.name == "Charlie");
    auto op_1c = c.next<NetEvent::Connected>();
    auto c_b = co_await std::move(op_1c);
    CO_ASSERT(c_b && c_b->device.name == "Bravo");

    // A asks to pair with B; both users allow.
    a.net->trust().request_pairing(b.net->id());
    a.dial(ex, b);
    auto op_2 = b.next<NetEvent::QuestionAsked>();
    auto asked_b = co_await std::move(op_2);
    CO_ASSERT(asked_b && asked_b->id == a.net->id());
    EXPECT_EQ(asked_b->label, "Alpha");
    EXPECT_EQ(asked_b->vouched_by, std::nullopt);
    // B answers A's Auth once its user has spoken; then A asks its own user.
    b.net->trust().answer_request(*b.config, a.net->id(), Answer::Allow);
    auto op_3 = a.next<NetEvent::QuestionAsked>();
    auto asked_a = co_await std::move(op_3);
    CO_ASSERT(asked_a && asked_a->id == b.net->id());
    a.net->trust().answer_request(*a.config, b.net->id(), Answer::Allow);
    auto op_4 = a.next<NetEvent::Connected>();
    auto a_b = co_await std::move(op_4);
    CO_ASSERT(a_b && a_b->device.name == "Bravo");
    auto op_4b = b.next<NetEvent::Connected>();
    auto b_a = co_await std::move(op_4b);
    CO_ASSERT(b_a && b_a->device.name == "Alpha");
    EXPECT_TRUE(paired(a, b) && paired(b, a));
    EXPECT_TRUE(a.net->trust().pending_requests().empty());

    // B's roster introduces C to A; A's user allows, and A's record of C is saved.
    auto op_5 = a.next<NetEvent::QuestionAsked>();
    auto introduced = co_await std::move(op_5);
    CO_ASSERT(introduced && introduced->id == c.net->id());
    EXPECT_EQ(introduced->vouched_by, std::optional<std::string>("Bravo"));
    EXPECT_FALSE(paired(a, c));
    a.net->trust().answer_request(*a.config, c.net->id(), Answer::Allow);
    EXPECT_TRUE(paired(a, c));
    EXPECT_EQ(a.config->paired->read()->at(c.net->id()).name, "Charlie");
    // C took A in on the word of B, its own account's computer, when B let A in.
    std::optional<NetEvent::Paired> c_a;
    do {
      auto op_6 = c.next<NetEvent::Paired>(5s);
      c_a = co_await std::move(op_6);
    } while (c_a && c_a->id != a.net->id());
    CO_ASSERT(c_a);
    EXPECT_TRUE(paired(c, a));
    a.dial(ex, c);
    auto op_7 = c.next<NetEvent::Connected>();
    auto c_connected = co_await std::move(op_7);
    CO_ASSERT(c_connected && c_connected->device.name == "Alpha");

    // B forgets C everywhere: A drops C too and remembers the forgetting.
    b.net->trust().unpair(*b.config->paired, c.net->id(), true);
    auto op_8 = a.next<NetEvent::Unpaired>();
    auto dropped = co_await std::move(op_8);
    CO_ASSERT(dropped && dropped->id == c.net->id());
    EXPECT_FALSE(paired(a, c));
    EXPECT_TRUE(a.net->trust().forgotten().contains(c.net->id()));

    // A blocked computer is turned away, even with A in its own settings.
    a.config->blocked->write()->insert(d.net->id());
    d.pair_with(a);
    d.dial(ex, a);
    auto op_9 = d.next<NetEvent::AuthFailed>();
    auto turned = co_await std::move(op_9);
    CO_ASSERT(turned);
    EXPECT_FALSE(turned->by_us);
    EXPECT_NE(turned->text.find("not paired"), std::string::npos) << turned->text;
    EXPECT_FALSE(a.net->peers().is_connected(d.net->id()));
    EXPECT_FALSE(paired(a, d));

    for (auto* x : {&a, &b, &c, &d}) {
      auto close = x->close();
      co_await std::move(close);
    }
  };
  run_body(io, body(), 120s);
}

}  // namespace
}  // namespace marrowvane_net
