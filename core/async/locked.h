// Values behind a lock of their own: `Locked` behind a mutex, `Shared` behind a read-write
// lock and handed around by `SharedPtr` (the settings' paired map, blocked set and device
// record are shared this way between the settings, the network and the platform). A guard
// holds the lock for as long as it lives; take several only in one function that says their
// order.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace marrowvane_core::async {

// A value behind a read-write lock, shared between threads by `SharedPtr`.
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

}  // namespace marrowvane_core::async
