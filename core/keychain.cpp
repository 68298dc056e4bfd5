#include "core/keychain.h"

#include <sodium.h>

namespace marrowvane_core::keychain {

void wipe(void* data, size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe(std::string& bytes) noexcept {
  // The whole capacity: a shorter string may still hold an older, longer secret.
  if (bytes.capacity() > 0) sodium_memzero(bytes.data(), bytes.capacity());
  bytes.clear();
}

Secret::Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    // Copied rather than moved: a short string lives inside the object, and moving would
    // leave it behind unwiped in `other`.
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept { keychain::wipe(bytes_); }

namespace {

tl::unexpected<Failure> unavailable(const std::string& description) {
  return tl::unexpected<Failure>(Failure{Status::Unavailable, description});
}

}  // namespace

Answer<Secret> UnavailableKeychain::get(std::string_view, std::string_view) { return unavailable(description_); }
Answer<void> UnavailableKeychain::set(std::string_view, std::string_view, std::string_view) {
  return unavailable(description_);
}
Answer<void> UnavailableKeychain::remove(std::string_view, std::string_view) { return unavailable(description_); }

namespace {
constexpr const char* kMemoryUnavailable = "the test keychain is switched off";
}

Answer<Secret> MemoryKeychain::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++gets_;
  if (unavailable_) return unavailable(kMemoryUnavailable);
  if (fail_gets_) return tl::unexpected<Failure>(Failure{Status::Other, *fail_gets_});
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return tl::unexpected<Failure>(Failure{Status::NotFound, std::string(kNotFoundText)});
  return it->second;
}

Answer<void> MemoryKeychain::set(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  ++sets_;
  if (unavailable_) return unavailable(kMemoryUnavailable);
  if (fail_sets_) return tl::unexpected<Failure>(Failure{Status::Other, *fail_sets_});
  if (!drop_sets_) items_[Key(service, account)] = Secret(std::string(data));
  return {};
}

Answer<void> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++removes_;
  if (unavailable_) return unavailable(kMemoryUnavailable);
  if (items_.erase(Key(service, account)) == 0)
    return tl::unexpected<Failure>(Failure{Status::NotFound, std::string(kNotFoundText)});
  return {};
}

void MemoryKeychain::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void MemoryKeychain::fail_gets(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  fail_gets_ = std::move(description);
}

void MemoryKeychain::fail_sets(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  fail_sets_ = std::move(description);
}

void MemoryKeychain::drop_sets(bool drop) {
  std::lock_guard lock(mutex_);
  drop_sets_ = drop;
}

void MemoryKeychain::put(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  items_[Key(service, account)] = Secret(std::string(data));
}

std::optional<std::string> MemoryKeychain::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  return std::string(it->second.view());
}

size_t MemoryKeychain::gets() const {
  std::lock_guard lock(mutex_);
  return gets_;
}
size_t MemoryKeychain::sets() const {
  std::lock_guard lock(mutex_);
  return sets_;
}
size_t MemoryKeychain::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}

namespace {

std::mutex g_current_mutex;

std::shared_ptr<Keychain>& current_slot() {
  static std::shared_ptr<Keychain> slot = std::make_shared<UnavailableKeychain>();
  return slot;
}

}  // namespace

std::shared_ptr<Keychain> current() {
  std::lock_guard lock(g_current_mutex);
  return current_slot();
}

std::shared_ptr<Keychain> install(std::shared_ptr<Keychain> keychain) {
  if (!keychain) keychain = std::make_shared<UnavailableKeychain>();
  std::lock_guard lock(g_current_mutex);
  return std::exchange(current_slot(), std::move(keychain));
}

}  // namespace marrowvane_core::keychain
