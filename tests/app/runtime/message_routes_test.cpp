/*
 * Tests for how each message kind from a peer is routed: route_of assigns every kind a single
 * route, and handle_net_event then applies it. The fixture helper from_b wraps a message as if B
 * sent it over the network. The tests check that service messages never step the engine, that
 * input steps it without marking the view, and that what B reports of itself is kept in the status
 * until B leaves.
 */
#include <gtest/gtest.h>

#include "app/runtime/loop.h"
#include "app/runtime/peers/message_routes.h"
#include "core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

using marrowvane_net::NetEvent;
using Kind = Message::Kind;
using mc::protocol::DeskShowing;

class MessageRoutesTest : public CoreFixture {
 protected:
  void from_b(Message m) { handle_net_event(*s, NetEvent::Message{"B", std::move(m)}); }
};

TEST_F(MessageRoutesTest, EveryKindHasOneRouteAndServicesNeverReachTheEngine) {
  EXPECT_EQ(route_of(Kind::Ring), Route::Service);
  EXPECT_EQ(route_of(Kind::Notification), Route::Service);
  EXPECT_EQ(route_of(Kind::Paths), Route::Here);
  EXPECT_EQ(route_of(Kind::Key), Route::EngineInput);
  EXPECT_EQ(route_of(Kind::RaiseWindow), Route::EngineInput);
  EXPECT_EQ(route_of(Kind::Enter), Route::Engine);
  EXPECT_EQ(route_of(Kind::DeviceInfo), Route::Engine);

  Peer b = connect();
  const auto steps = s->pointer.steps.load();
  from_b(Message(Message::Ring{true}));
  from_b(Message(Message::CheckForUpdate{}));
  // Ring and CheckForUpdate are service messages, so the step count does not move.
  EXPECT_EQ(s->pointer.steps.load(), steps);
  // Input reaches the engine without marking the view.
  const auto version = s->feed.view_version.load();
  from_b(Message(Message::MouseWheel{}));
  // A wheel event goes the engine input route, which adds one step and leaves view_version alone.
  EXPECT_EQ(s->pointer.steps.load(), steps + 1);
  EXPECT_EQ(s->feed.view_version.load(), version);
}

TEST_F(MessageRoutesTest, WhatTheSenderSaysOfItselfIsKeptUntilItLeaves) {
  Peer b = connect();
  from_b(Message(Message::SecureInput{"org.example.vault"}));
  from_b(Message(Message::Desk{DeskShowing::lock_screen}));
  mc::protocol::Paths paths;
  paths.relay = "relay.example";
  from_b(Message(paths));
  {
    auto status = s->feed.status.lock();
    EXPECT_EQ(status->secure_input_peers["B"], "org.example.vault");
    EXPECT_EQ(status->desk_peers["B"], DeskShowing::lock_screen);
    EXPECT_EQ(status->paths["B"], paths);
  }
  from_b(Message(Message::Desk{DeskShowing::desktop}));
  // Showing the plain desktop removes B's desk entry instead of storing it.
  EXPECT_FALSE(s->feed.status.lock()->desk_peers.contains("B"));
  from_b(Message(Message::Desk{DeskShowing::prompt}));
  // Leave wipes B's secure-input and desk entries, including the prompt state set just before.
  from_b(Message(Message::Leave{}));
  auto status = s->feed.status.lock();
  EXPECT_TRUE(status->secure_input_peers.empty());
  EXPECT_TRUE(status->desk_peers.empty());
}

TEST_F(MessageRoutesTest, AMessageFromAComputerNotConnectedChangesNothing) {
  from_b(Message(Message::SecureInput{"org.example.vault"}));
  // With no connect(), B is unknown and its report is dropped.
  EXPECT_TRUE(s->feed.status.lock()->secure_input_peers.empty());
}

}  // namespace
}  // namespace marrowvane::runtime::testing
