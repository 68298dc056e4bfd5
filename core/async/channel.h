// Bounded channels with any number of senders and one receiver, and one-shot replies. Sending
// never loses a value to a cancelled receive: a value is taken off the queue only by a receive
// that completes with it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/wait.h"

namespace marrowvane_core::async {

// Why a value could not be sent; the value comes back with it.
enum class SendFailure { Full, Closed };

template <class T>
struct TrySendError {
  SendFailure why;
  T value;
};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  size_t capacity;
  std::deque<T> queue;
  // Places held by permits: they count against the capacity as queued values do.
  size_t reserved = 0;
  size_t senders = 0;
  bool receiver_gone = false;
  CompletionPtr<std::optional<T>> receiver;
  // Senders waiting for room; each is woken to try again.
  std::deque<CompletionPtr<bool>> waiting_senders;

  // Completions are made under the lock throughout: a waiter still queued here has not been
  // cancelled yet, so what it is handed reaches it.
  void wake_one_sender() {
    if (waiting_senders.empty()) return;
    waiting_senders.front()->complete(true);
    waiting_senders.pop_front();
  }
  void wake_all_senders() {
    for (auto& w : waiting_senders) w->complete(true);
    waiting_senders.clear();
  }
  size_t taken() const { return queue.size() + reserved; }
};
}  // namespace detail

template <class T>
class Receiver;
template <class T>
class SendPermit;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value when there is room; never waits.
  std::optional<TrySendError<T>> try_send(T value) const {
    if (!st_) return TrySendError<T>{SendFailure::Closed, std::move(value)};
    std::unique_lock lock(st_->mutex);
    if (st_->receiver_gone) return TrySendError<T>{SendFailure::Closed, std::move(value)};
    if (st_->receiver) {
      // Completed outside the lock: a completion whose executor has gone destroys the waiting
      // task at once, and its receiver's close takes this lock.
      auto waiting = std::exchange(st_->receiver, nullptr);
      lock.unlock();
      waiting->complete(std::optional<T>(std::move(value)));
      return std::nullopt;
    }
    if (st_->taken() >= st_->capacity) return TrySendError<T>{SendFailure::Full, std::move(value)};
    st_->queue.push_back(std::move(value));
    return std::nullopt;
  }

  // Waits for room and holds one place for a value chosen afterwards, so that a sender choosing
  // from a queue of its own takes its newest choice only once the place is there. None once the
  // receiver is gone, or when the wait was cancelled (no place is then held).
  Task<std::optional<SendPermit<T>>> reserve() const {
    for (;;) {
      if (!st_) co_return std::nullopt;
      bool held = false;
      {
        std::lock_guard lock(st_->mutex);
        if (st_->receiver_gone) co_return std::nullopt;
        if (st_->taken() < st_->capacity) {
          ++st_->reserved;
          held = true;
        }
      }
      // Made outside the lock: the permit's sender takes it to count itself.
      if (held) co_return SendPermit<T>(*this);
      auto wait = room_below(st_, st_->capacity);
      const bool woken = co_await std::move(wait);
      if (!woken) co_return std::nullopt;
    }
  }

  // Waits for room; fails "channel closed" once the receiver is gone (the value is dropped).
  Task<Status> send(T value) const {
    for (;;) {
      auto failed = try_send(std::move(value));
      if (!failed) co_return Status{};
      if (failed->why == SendFailure::Closed) co_return fail("channel closed", ErrorKind::Closed);
      value = std::move(failed->value);
      auto wait = room_below(st_, st_->capacity);
      bool woken = co_await std::move(wait);
      if (!woken) co_return fail(interrupted_error());
    }
  }

  // Waits until fewer than `below` values are queued, taking no place itself: true then, false
  // once the receiver is gone or when the wait was cancelled.
  Task<bool> wait_for_room(size_t below) const {
    auto st = st_;
    if (!st) co_return false;
    for (;;) {
      auto wait = room_below(st, below);
      const bool woken = co_await std::move(wait);
      if (!woken) co_return false;
      std::lock_guard lock(st->mutex);
      if (st->receiver_gone) co_return false;
      if (st->taken() < below) co_return true;
    }
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }
  size_t queued() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mutex);
    return st_->queue.size();
  }
  // Whether two senders feed the same channel.
  bool same_channel(const Sender& o) const { return st_ == o.st_; }

 private:
  // Wakes when fewer than `below` values are queued or the receiver is gone (true), or when the
  // wait is cancelled (false). A woken sender tries again: another may have taken the room.
  static auto room_below(std::shared_ptr<detail::ChannelState<T>> st, size_t below) {
    return suspend<bool>(
        [st, below](CompletionPtr<bool> c) {
          std::unique_lock lock(st->mutex);
          if (st->receiver_gone || st->taken() < below) {
            lock.unlock();
            c->complete(true);
            return;
          }
          st->waiting_senders.push_back(std::move(c));
        },
        [st](const CompletionPtr<bool>& c) {
          std::lock_guard lock(st->mutex);
          std::erase(st->waiting_senders, c);
        });
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  friend class SendPermit<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    CompletionPtr<std::optional<T>> waiting;
    {
      std::lock_guard lock(st_->mutex);
      if (--st_->senders == 0 && st_->queue.empty() && st_->receiver) waiting = std::exchange(st_->receiver, nullptr);
    }
    // Outside the lock, as in try_send.
    if (waiting) waiting->complete(std::nullopt);
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// One place held in a channel by `Sender::reserve`. Sending through it never waits and never
// finds the channel full; dropped unused, it gives the place back. It keeps the channel's
// sending side open as a sender does.
template <class T>
class SendPermit {
 public:
  SendPermit(SendPermit&& o) noexcept : sender_(std::move(o.sender_)) {}
  SendPermit& operator=(SendPermit&& o) noexcept {
    if (this != &o) {
      release();
      sender_ = std::move(o.sender_);
    }
    return *this;
  }
  SendPermit(const SendPermit&) = delete;
  SendPermit& operator=(const SendPermit&) = delete;
  ~SendPermit() { release(); }

  // Puts the value in the held place: false (the value dropped) once the receiver is gone.
  bool send(T value) && {
    auto& st = sender_.st_;
    if (!st) return false;
    bool sent = false;
    CompletionPtr<std::optional<T>> waiting;
    {
      std::lock_guard lock(st->mutex);
      --st->reserved;
      if (!st->receiver_gone) {
        sent = true;
        if (st->receiver) {
          // Handed over directly, so the place is free again at once.
          waiting = std::exchange(st->receiver, nullptr);
          st->wake_one_sender();
        } else {
          st->queue.push_back(std::move(value));
        }
      }
    }
    // Completed outside the lock, as in try_send.
    if (waiting) waiting->complete(std::optional<T>(std::move(value)));
    sender_ = Sender<T>();
    return sent;
  }

 private:
  friend class Sender<T>;
  explicit SendPermit(Sender<T> sender) : sender_(std::move(sender)) {}
  void release() {
    if (!sender_.st_) return;
    {
      std::lock_guard lock(sender_.st_->mutex);
      --sender_.st_->reserved;
      sender_.st_->wake_one_sender();
    }
    sender_ = Sender<T>();
  }
  Sender<T> sender_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; nothing once every sender is gone and the queue is empty (or when this wait
  // was cancelled).
  Task<std::optional<T>> recv() const {
    auto st = st_;
    return suspend<std::optional<T>>(
        [st](CompletionPtr<std::optional<T>> c) {
          std::lock_guard lock(st->mutex);
          if (!st->queue.empty()) {
            auto v = std::move(st->queue.front());
            st->queue.pop_front();
            st->wake_one_sender();
            c->complete(std::optional<T>(std::move(v)));
          } else if (st->senders == 0) {
            c->complete(std::nullopt);
          } else {
            st->receiver = std::move(c);
          }
        },
        [st](const CompletionPtr<std::optional<T>>& c) {
          std::lock_guard lock(st->mutex);
          if (st->receiver == c) st->receiver = nullptr;
        });
  }

  // The next value when one is queued now.
  std::optional<T> try_recv() const {
    std::unique_lock lock(st_->mutex);
    if (st_->queue.empty()) return std::nullopt;
    auto v = std::move(st_->queue.front());
    st_->queue.pop_front();
    st_->wake_one_sender();
    return v;
  }

  // Refuses further values; those queued can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->receiver_gone = true;
    st_->wake_all_senders();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel holding at most capacity values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A one-shot reply: the sender gives one value; the receiver waits for it (nothing when the
// sender went without replying).
template <class T>
class ReplySender {
 public:
  explicit ReplySender(Sender<T> s) : s_(std::move(s)) {}
  // False when the asker is gone.
  bool send(T value) && {
    auto s = std::move(s_);
    return !s.try_send(std::move(value));
  }

 private:
  Sender<T> s_;
};

template <class T>
std::pair<ReplySender<T>, Receiver<T>> reply_channel() {
  auto [s, r] = channel<T>(1);
  return {ReplySender<T>(std::move(s)), std::move(r)};
}

}  // namespace marrowvane_core::async
