// The locked values of the network object: its own fields, each behind a mutex, and the
// read-write-locked values it shares with the settings.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace marrowvane_core::net {

// The log target of the network layer.
inline constexpr std::string_view kTarget = "marrowvane_core::net";

// A value behind a read-write lock, shared between the settings and the network object.
template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}

  class Read {
   public:
    explicit Read(const Shared& s) : lock_(s.mutex_), value_(&s.value_) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };
  class Write {
   public:
    explicit Write(const Shared& s) : lock_(s.mutex_), value_(&s.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  Read read() const { return Read(*this); }
  // A shared handle: writing through a const reference is allowed, the lock guards it.
  Write write() const { return Write(*this); }

 private:
  mutable std::shared_mutex mutex_;
  mutable T value_{};
};

template <class T>
using SharedPtr = std::shared_ptr<Shared<T>>;

// A value behind a mutex of its own.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& l) : lock_(l.mutex_), value_(&l.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace marrowvane_core::net
