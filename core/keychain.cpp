#include "core/keychain.h"

#include <sodium.h>

#include <system_error>

#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/seal.h"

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
constexpr const char* kMemorySilent = "the test keychain does not answer";

tl::unexpected<Failure> silent() {
  return tl::unexpected<Failure>(Failure{Status::Unavailable, kMemorySilent, Refusal::NoAnswer});
}
}  // namespace

Answer<Secret> MemoryKeychain::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++gets_;
  if (silent_) return silent();
  if (unavailable_) return unavailable(kMemoryUnavailable);
  if (fail_gets_) return tl::unexpected<Failure>(Failure{Status::Other, *fail_gets_});
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return tl::unexpected<Failure>(Failure{Status::NotFound, std::string(kNotFoundText)});
  return it->second;
}

Answer<void> MemoryKeychain::set(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  ++sets_;
  if (silent_) return silent();
  if (unavailable_) return unavailable(kMemoryUnavailable);
  if (fail_sets_) return tl::unexpected<Failure>(Failure{Status::Other, *fail_sets_, set_refusal_});
  if (!drop_sets_) items_[Key(service, account)] = Secret(std::string(data));
  return {};
}

Answer<void> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++removes_;
  if (silent_) return silent();
  if (unavailable_) return unavailable(kMemoryUnavailable);
  if (items_.erase(Key(service, account)) == 0)
    return tl::unexpected<Failure>(Failure{Status::NotFound, std::string(kNotFoundText)});
  return {};
}

Answer<void> MemoryKeychain::can_keep() {
  std::lock_guard lock(mutex_);
  ++probes_;
  if (silent_) return silent();
  if (unavailable_) return unavailable(kMemoryUnavailable);
  if (fail_sets_) return tl::unexpected<Failure>(Failure{Status::Other, *fail_sets_, set_refusal_});
  return {};
}

void MemoryKeychain::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void MemoryKeychain::stop_answering(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void MemoryKeychain::fail_gets(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  fail_gets_ = std::move(description);
}

void MemoryKeychain::fail_sets(std::optional<std::string> description, Refusal refusal) {
  std::lock_guard lock(mutex_);
  fail_sets_ = std::move(description);
  set_refusal_ = refusal;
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
size_t MemoryKeychain::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

// ---- Remembered refusals ----

namespace {

constexpr std::string_view kTarget = "marrowvane_core::keychain";

// The record's first line names the refusal; its second is the keychain's description.
constexpr std::pair<Refusal, std::string_view> kRefusalWords[] = {
    {Refusal::NoKeyring, "no keyring"},
    {Refusal::Locked, "locked"},
    {Refusal::NoAnswer, "no answer"},
    {Refusal::Refused, "refused"},
};

std::string_view word_of(Refusal refusal) {
  for (const auto& [r, word] : kRefusalWords)
    if (r == refusal) return word;
  return "refused";
}

// A record this program did not write is taken as a plain refusal: the keychain stays unasked.
Refusal refusal_of(std::string_view word) {
  for (const auto& [r, known] : kRefusalWords)
    if (known == word) return r;
  return Refusal::Refused;
}

marrowvane_core::Status write_record(const std::filesystem::path& path, Refusal refusal, std::string_view description) {
  return files::write_atomic(path, fmt::format("{}\n{}\n", word_of(refusal), description), 0600);
}

// Refusals that end without the person telling this program: a keyring made or unlocked later.
bool passes(Refusal refusal) { return refusal == Refusal::NoKeyring || refusal == Refusal::Locked; }

Failure held_failure(Refusal refusal, std::string_view description) {
  Failure held{Status::Unavailable, fmt::format("not asked since an earlier start: {}", description), refusal};
  held.settled = true;
  return held;
}

}  // namespace

RememberingKeychain::RememberingKeychain(std::shared_ptr<Keychain> inner, std::optional<std::filesystem::path> folder)
    : inner_(std::move(inner)), folder_(std::move(folder)) {}

std::optional<Failure> RememberingKeychain::held() {
  std::lock_guard lock(mutex_);
  if (checked_ || !folder_) return held_;
  checked_ = true;
  const auto path = *folder_ / kRefusalFileName;
  auto text = files::read(path);
  if (!text) return std::nullopt;
  recorded_ = true;
  std::string_view rest = *text;
  const auto line_end = rest.find('\n');
  record_refusal_ = refusal_of(rest.substr(0, line_end));
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
  record_description_ = std::string(rest.substr(0, rest.find('\n')));
  // Only while the key file serves: without it this computer's key can only be in the keychain,
  // and not asking would mean a start without it.
  std::error_code ec;
  if (!std::filesystem::exists(*folder_ / identity::kKeyFileName, ec)) return std::nullopt;
  if (passes(record_refusal_)) {
    // Under the lock: one start looks once, and the calls behind wait for what it found.
    auto ready = inner_->can_keep();
    if (ready) {
      std::filesystem::remove(path, ec);
      recorded_ = false;
      log::info(kTarget, "the keychain has a keyring that is open now: it is asked again from this start on");
      return std::nullopt;
    }
    // A keyring made and then locked, or the other way round, is what the next start looks at.
    // A look that got no answer in time found nothing out: the record stays as it is, so that
    // the next start looks again.
    if (passes(ready.error().refusal)) {
      record_refusal_ = ready.error().refusal;
      record_description_ = ready.error().description;
      static_cast<void>(write_record(path, record_refusal_, record_description_));
    }
  }
  held_by_record_ = true;
  held_ = held_failure(record_refusal_, record_description_);
  return held_;
}

void RememberingKeychain::note(const Failure& failure) {
  if (failure.refusal == Refusal::None) return;
  std::lock_guard lock(mutex_);
  // One wait for a keychain that does not answer is enough for a run.
  if (failure.refusal == Refusal::NoAnswer) held_ = failure;
  if (!folder_ || noted_) return;
  // A call that ran out of time says nothing new about a keychain already on record (a keyring
  // missing or locked is still looked for at the next start).
  if (failure.refusal == Refusal::NoAnswer && recorded_) return;
  const auto path = *folder_ / kRefusalFileName;
  if (auto written = write_record(path, failure.refusal, failure.description); !written) {
    log::warn(kTarget, "could not note that the keychain refused ({}), so the next start asks it again: {}",
              failure.description, written.error());
    return;
  }
  recorded_ = noted_ = true;
  record_refusal_ = failure.refusal;
  record_description_ = failure.description;
}

void RememberingKeychain::note_kept() {
  std::lock_guard lock(mutex_);
  if (!recorded_ || !folder_) return;
  std::error_code ec;
  std::filesystem::remove(*folder_ / kRefusalFileName, ec);
  recorded_ = noted_ = false;
}

void RememberingKeychain::log_settled() {
  Refusal refusal;
  std::string description;
  bool held_by_record;
  {
    std::lock_guard lock(mutex_);
    if (!folder_ || !recorded_ || told_) return;
    told_ = true;
    refusal = record_refusal_;
    description = record_description_;
    held_by_record = held_by_record_;
  }
  const auto key_file = *folder_ / identity::kKeyFileName;
  std::error_code ec;
  if (!std::filesystem::exists(key_file, ec)) {
    log::info(kTarget,
              "the keychain is asked again at the next start ({}): this computer's key is not kept in a file, so only "
              "the keychain can give it",
              description);
    return;
  }
  // Where the settings stand is said here only when nothing else says it: a seal that cannot be
  // written has its own warning.
  const std::string settings =
      seal::SealKeys::state(*folder_) == seal::KeyState::None ? " and the settings are saved without a seal" : "";
  const std::string when = held_by_record ? "at this start" : "at later starts";
  const std::string why = held_by_record ? fmt::format("noted at an earlier start: {}", description) : description;
  if (passes(refusal))
    log::info(kTarget,
              "the keychain is not asked {} while it has no open default keyring ({}); this computer's key is kept "
              "in {}{}",
              when, why, key_file.string(), settings);
  else
    log::info(kTarget,
              "the keychain is not asked {} ({}); this computer's key is kept in {}{}. Remove {} to have it asked "
              "again",
              when, why, key_file.string(), settings, (*folder_ / kRefusalFileName).string());
}

Answer<Secret> RememberingKeychain::get(std::string_view service, std::string_view account) {
  if (auto h = held()) return tl::unexpected<Failure>(std::move(*h));
  auto got = inner_->get(service, account);
  if (got) note_kept();
  else note(got.error());
  return got;
}

Answer<void> RememberingKeychain::set(std::string_view service, std::string_view account, std::string_view data) {
  if (auto h = held()) return tl::unexpected<Failure>(std::move(*h));
  auto stored = inner_->set(service, account, data);
  if (stored) note_kept();
  else note(stored.error());
  return stored;
}

Answer<void> RememberingKeychain::remove(std::string_view service, std::string_view account) {
  if (auto h = held()) return tl::unexpected<Failure>(std::move(*h));
  auto removed = inner_->remove(service, account);
  if (!removed) note(removed.error());
  return removed;
}

Answer<void> RememberingKeychain::can_keep() {
  if (auto h = held()) return tl::unexpected<Failure>(std::move(*h));
  auto ready = inner_->can_keep();
  if (!ready) note(ready.error());
  return ready;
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
