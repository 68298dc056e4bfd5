// The keychain: small secrets (generic passwords) kept by the desktop's secret store, keyed
// by a service and an account. The core talks to whichever keychain start-up installed; the
// platform supplies the real one, tests use MemoryKeychain.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace marrowvane_core::keychain {

// The service under which this program keeps its items, and the accounts it uses.
inline constexpr std::string_view kService = "app.Marrowvane.Marrowvane";
inline constexpr std::string_view kSecretKeyAccount = "secret key";
inline constexpr std::string_view kConfigSealAccount = "config seal";

// Why a keychain call did not succeed.
enum class Status {
  NotFound,     // there is no item under that service and account
  Unavailable,  // no keychain service answers at all (no secret store on this desktop)
  Other,        // the keychain answered with a failure (locked, refused, broken item, ...)
};

// A failure that says the keychain cannot serve without asking the person (a password for a
// new keyring, one to unlock it) or that it does not answer in time. Such a keychain is not
// asked again at later starts (RememberingKeychain).
enum class Refusal {
  None,       // not a lasting refusal
  NoKeyring,  // there is no default keyring, and making one would prompt
  Locked,     // the keyring is locked, and unlocking it would prompt
  NoAnswer,   // no answer within the time limit
  Refused,    // it answered a store with a failure of its own
};

struct Failure {
  Status status = Status::Other;
  // The keychain's own description of what happened, for "({})" in messages.
  std::string description;
  Refusal refusal = Refusal::None;
  // Not asked, because an earlier start's refusal stands: the keychain says once what that
  // settles (Keychain::log_settled), so the caller adds no line of its own.
  bool settled = false;
};

template <class T>
using Answer = tl::expected<T, Failure>;

// Bytes that are wiped from memory when they are let go. Keychain items are secrets.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::string_view view() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void wipe() noexcept;
  std::string bytes_;
};

// Overwrites memory so that a secret does not outlive its use (not optimised away).
void wipe(void* data, size_t size) noexcept;
void wipe(std::string& bytes) noexcept;

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's data; Status::NotFound when there is no such item.
  virtual Answer<Secret> get(std::string_view service, std::string_view account) = 0;
  // Stores the data, adding the item or replacing the data of an existing one.
  virtual Answer<void> set(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Deletes the item; Status::NotFound when there was none.
  virtual Answer<void> remove(std::string_view service, std::string_view account) = 0;
  // Whether items can be stored now without asking the person anything; asks nothing itself.
  virtual Answer<void> can_keep() { return {}; }
  // Says once, at info level, what a refusal settled for this start: whether later starts ask
  // and where this computer's key is. Start-up calls it once the settings and the key are
  // loaded; a keychain that remembers nothing says nothing.
  virtual void log_settled() {}
};

// The description given with Status::NotFound by the keychains of this program.
inline constexpr std::string_view kNotFoundText = "the item does not exist";

// A keychain that is never there: every call answers Status::Unavailable.
class UnavailableKeychain final : public Keychain {
 public:
  explicit UnavailableKeychain(std::string description = "no keychain service is installed")
      : description_(std::move(description)) {}
  Answer<Secret> get(std::string_view service, std::string_view account) override;
  Answer<void> set(std::string_view service, std::string_view account, std::string_view data) override;
  Answer<void> remove(std::string_view service, std::string_view account) override;

 private:
  std::string description_;
};

// A keychain in memory, for tests: it can be told to be unavailable, to refuse reads or
// writes, or to accept writes and keep nothing. It counts every call.
class MemoryKeychain final : public Keychain {
 public:
  Answer<Secret> get(std::string_view service, std::string_view account) override;
  Answer<void> set(std::string_view service, std::string_view account, std::string_view data) override;
  Answer<void> remove(std::string_view service, std::string_view account) override;
  Answer<void> can_keep() override;

  // Every call answers Status::Unavailable while set.
  void set_unavailable(bool unavailable);
  // While set, every call answers Status::Unavailable as a keychain that ran out of time does.
  void stop_answering(bool silent);
  // While set, reads (of items that exist or not) fail with Status::Other and this description.
  void fail_gets(std::optional<std::string> description);
  // While set, writes fail with Status::Other, this description and `refusal`; can_keep fails
  // the same way.
  void fail_sets(std::optional<std::string> description, Refusal refusal = Refusal::Refused);
  // While set, writes report success but keep nothing, like a keychain that loses items.
  void drop_sets(bool drop);

  // Direct access that bypasses the switches and counters above.
  void put(std::string_view service, std::string_view account, std::string_view data);
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;

  size_t gets() const;
  size_t sets() const;
  size_t removes() const;
  size_t probes() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, Secret> items_;
  bool unavailable_ = false;
  bool silent_ = false;
  bool drop_sets_ = false;
  std::optional<std::string> fail_gets_;
  std::optional<std::string> fail_sets_;
  Refusal set_refusal_ = Refusal::Refused;
  size_t gets_ = 0;
  size_t sets_ = 0;
  size_t removes_ = 0;
  size_t probes_ = 0;
};

// The file in the configuration folder that records a keychain's lasting refusal.
inline constexpr std::string_view kRefusalFileName = "keychain-refused";

// A keychain that remembers, in `folder`, that it refused (Refusal) and is then not asked again
// while the key file serves: from that start on every call answers Status::Unavailable at once,
// marked settled, so the files serve. A later start asks again only when the refusal was a
// missing or locked keyring and can_keep now says a keyring is there and open (that asks
// nothing); then the record goes. A look that gets no answer in time says nothing new and keeps
// the record, as does any call that runs out of time while a record is there. A call that ran
// out of time also silences the keychain for the rest of the run, so that a start waits for it
// once at most. Without a folder nothing is remembered across starts. Any thread may call; the
// first call looks at the record (and may ask can_keep) for all.
class RememberingKeychain final : public Keychain {
 public:
  RememberingKeychain(std::shared_ptr<Keychain> inner, std::optional<std::filesystem::path> folder);
  Answer<Secret> get(std::string_view service, std::string_view account) override;
  Answer<void> set(std::string_view service, std::string_view account, std::string_view data) override;
  Answer<void> remove(std::string_view service, std::string_view account) override;
  Answer<void> can_keep() override;
  void log_settled() override;

 private:
  // The failure every call answers with while the keychain is not asked; none while it is.
  std::optional<Failure> held();
  void note(const Failure& failure);
  void note_kept();

  std::shared_ptr<Keychain> inner_;
  std::optional<std::filesystem::path> folder_;
  std::mutex mutex_;
  bool checked_ = false;
  bool recorded_ = false;  // a record is in the folder
  // What the record says, while there is one.
  Refusal record_refusal_ = Refusal::None;
  std::string record_description_;
  bool noted_ = false;           // this run wrote it
  bool held_by_record_ = false;  // this start did not ask, because of it
  bool told_ = false;            // log_settled has spoken
  std::optional<Failure> held_;
};

// The keychain of this process. Until start-up installs the platform's keychain it is an
// UnavailableKeychain, so the file fallbacks serve.
std::shared_ptr<Keychain> current();
// Installs a keychain for the process and returns the one it replaces. Null restores the
// unavailable one.
std::shared_ptr<Keychain> install(std::shared_ptr<Keychain> keychain);

// Installs a keychain for the life of a scope (tests), restoring the previous one after.
class ScopedKeychain {
 public:
  explicit ScopedKeychain(std::shared_ptr<Keychain> keychain) : previous_(install(std::move(keychain))) {}
  ~ScopedKeychain() { install(std::move(previous_)); }
  ScopedKeychain(const ScopedKeychain&) = delete;
  ScopedKeychain& operator=(const ScopedKeychain&) = delete;

 private:
  std::shared_ptr<Keychain> previous_;
};

}  // namespace marrowvane_core::keychain
