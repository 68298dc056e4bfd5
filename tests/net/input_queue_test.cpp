// The input route's queue: a move is handled at once only when nothing delivered before it still
// waits or runs; everything else keeps its order; a long queue sheds moves but never keys.
#include "net/input_queue.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async.h"
#include "core/protocol/message.h"

namespace marrowvane_net {
namespace {

using protocol::Message;
using namespace std::chrono_literals;

// Events named by their sender field, so that the log shows which one ran where.
NetEvent move(std::string name) { return NetEvent(NetEvent::Message{std::move(name), Message(Message::MouseMove{})}); }
NetEvent key(std::string name) { return NetEvent(NetEvent::Message{std::move(name), Message(Message::Key{})}); }
std::string name_of(const NetEvent& e) { return std::get<NetEvent::Message>(e.value).from; }

// A queue whose handlers write what they ran, and how, to one log; its task runs on a thread of
// its own.
struct Fixture {
  std::mutex mu;
  std::vector<std::string> log;
  std::function<std::function<void()>(NetEvent&)> now = [this](NetEvent& e) -> std::function<void()> {
    note("now:" + name_of(e));
    return {};
  };
  std::function<void(NetEvent)> in_turn = [this](NetEvent e) { note("turn:" + name_of(e)); };
  std::shared_ptr<InputQueue> queue = std::make_shared<InputQueue>([this](NetEvent& e) { return now(e); });
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner;

  void note(std::string what) {
    std::lock_guard lk(mu);
    log.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return log;
  }
  void start() {
    async::spawn(io.get_executor(), InputQueue::serve(queue, [this](NetEvent e) { in_turn(std::move(e)); }));
    runner = std::thread([this] { io.run(); });
  }
  // Waits until everything delivered was handled.
  bool drained() {
    for (int i = 0; i < 5000 && queue->queued() != 0; ++i) std::this_thread::sleep_for(1ms);
    return queue->queued() == 0;
  }
  ~Fixture() {
    queue->close();
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
};

TEST(InputQueue, AMoveRunsAtOnceOnlyWhenNothingBeforeItWaits) {
  Fixture f;
  f.queue->deliver(move("m1"));
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"now:m1"}));
  EXPECT_EQ(f.queue->queued(), 0u);

  // Nothing serves the queue yet: the key waits, and the moves behind it wait with it.
  f.queue->deliver(key("k1"));
  f.queue->deliver(move("m2"));
  f.queue->deliver(key("k2"));
  EXPECT_EQ(f.queue->queued(), 3u);
  f.start();
  ASSERT_TRUE(f.drained());
  f.queue->deliver(move("m3"));
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"now:m1", "turn:k1", "turn:m2", "turn:k2", "now:m3"}));
}

TEST(InputQueue, WhatAMoveLeavesRunsInTurnBeforeLaterInput) {
  Fixture f;
  f.now = [&](NetEvent& e) -> std::function<void()> {
    const std::string name = name_of(e);
    f.note("now:" + name);
    return [&f, name] { f.note("rest:" + name); };
  };
  f.queue->deliver(move("m1"));
  f.queue->deliver(move("m2"));
  f.queue->deliver(key("k1"));
  f.start();
  ASSERT_TRUE(f.drained());
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"now:m1", "rest:m1", "turn:m2", "turn:k1"}));
}

TEST(InputQueue, InputDeliveredWhileOneIsHandledWaitsForItsTurn) {
  Fixture f;
  // Handling a key delivers a move, handling a move at once delivers a key: neither runs inside
  // the other.
  f.in_turn = [&](NetEvent e) {
    const std::string name = name_of(e);
    f.note("turn:" + name);
    if (name == "k1") f.queue->deliver(move("m2"));
    f.note("end:" + name);
  };
  f.now = [&](NetEvent& e) -> std::function<void()> {
    f.note("now:" + name_of(e));
    f.queue->deliver(key("k1"));
    return {};
  };
  f.queue->deliver(move("m1"));
  f.start();
  ASSERT_TRUE(f.drained());
  EXPECT_EQ(f.seen(),
            (std::vector<std::string>{"now:m1", "turn:k1", "end:k1", "turn:m2", "end:m2"}));
}

TEST(InputQueue, ALongQueueShedsMovesButNeverKeys) {
  Fixture f;
  f.queue->deliver(key("first"));
  for (size_t i = 0; i < InputQueue::kQueuedMax + 50; ++i) f.queue->deliver(move("m"));
  f.queue->deliver(key("last"));
  f.start();
  ASSERT_TRUE(f.drained());
  auto log = f.seen();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "turn:first");
  EXPECT_EQ(log.back(), "turn:last");
  EXPECT_EQ(std::count(log.begin(), log.end(), "turn:m"), static_cast<long>(InputQueue::kQueuedMax - 1));
  EXPECT_EQ(std::count(log.begin(), log.end(), "now:m"), 0);
}

TEST(InputQueue, KeepsTheOrderOfOneSenderWhileTheTaskRunsBeside) {
  // One thread delivers keys and moves in a random mix while the task handles in turn on its own
  // thread: whichever way each event goes, the log holds them in the order delivered, and a
  // move handled at once never overlaps an event in turn.
  Fixture f;
  std::atomic<bool> busy{false};
  std::atomic<int> overlaps{0};
  f.in_turn = [&](NetEvent e) {
    if (busy.exchange(true)) ++overlaps;
    f.note(name_of(e));
    if (name_of(e)[0] == 'k') std::this_thread::sleep_for(20us);
    busy = false;
  };
  f.now = [&](NetEvent& e) -> std::function<void()> {
    if (busy.exchange(true)) ++overlaps;
    f.note(name_of(e));
    busy = false;
    return {};
  };
  f.start();
  std::mt19937 random(7);
  std::vector<std::string> sent;
  for (int i = 0; i < 2000; ++i) {
    const bool is_key = random() % 3 == 0;
    sent.push_back((is_key ? "k" : "m") + std::to_string(i));
    f.queue->deliver(is_key ? key(sent.back()) : move(sent.back()));
    if (random() % 8 == 0) std::this_thread::sleep_for(50us);
    // Well below the length at which moves are shed.
    while (f.queue->queued() > 64) std::this_thread::yield();
  }
  ASSERT_TRUE(f.drained());
  EXPECT_EQ(f.seen(), sent);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(InputQueue, NothingIsHandledOnceClosed) {
  Fixture f;
  f.start();
  f.queue->close();
  f.queue->deliver(move("m1"));
  f.queue->deliver(key("k1"));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.seen().empty());
}

}  // namespace
}  // namespace marrowvane_net
