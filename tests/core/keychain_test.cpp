#include "core/keychain.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/identity.h"
#include "core/log.h"
#include "tests/support/temp_dir.h"

namespace kc = marrowvane_core::keychain;
namespace fs = std::filesystem;

namespace {

TEST(MemoryKeychain, StoresReplacesAndRemovesItemsByServiceAndAccount) {
  kc::MemoryKeychain k;
  auto missing = k.get(kc::kService, kc::kSecretKeyAccount);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, kc::Status::NotFound);
  EXPECT_EQ(missing.error().description, kc::kNotFoundText);

  ASSERT_TRUE(k.set(kc::kService, kc::kSecretKeyAccount, "first"));
  ASSERT_TRUE(k.set(kc::kService, kc::kConfigSealAccount, std::string("\0seal", 5)));
  ASSERT_TRUE(k.set(kc::kService, kc::kSecretKeyAccount, "second"));

  auto got = k.get(kc::kService, kc::kSecretKeyAccount);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "second");
  // Binary data comes back whole, zero bytes included.
  EXPECT_EQ(k.get(kc::kService, kc::kConfigSealAccount)->view(), std::string_view("\0seal", 5));
  // The same account under another service is another item.
  EXPECT_EQ(k.get("other.service", kc::kSecretKeyAccount).error().status, kc::Status::NotFound);

  ASSERT_TRUE(k.remove(kc::kService, kc::kSecretKeyAccount));
  EXPECT_EQ(k.get(kc::kService, kc::kSecretKeyAccount).error().status, kc::Status::NotFound);
  EXPECT_EQ(k.remove(kc::kService, kc::kSecretKeyAccount).error().status, kc::Status::NotFound);
  EXPECT_EQ(k.gets(), 5u);
  EXPECT_EQ(k.sets(), 3u);
  EXPECT_EQ(k.removes(), 2u);
}

TEST(MemoryKeychain, SwitchesMakeCallsFailTheWayARealKeychainDoes) {
  kc::MemoryKeychain k;
  k.put(kc::kService, kc::kSecretKeyAccount, "kept");

  k.set_unavailable(true);
  EXPECT_EQ(k.get(kc::kService, kc::kSecretKeyAccount).error().status, kc::Status::Unavailable);
  EXPECT_EQ(k.set(kc::kService, kc::kSecretKeyAccount, "x").error().status, kc::Status::Unavailable);
  EXPECT_EQ(k.remove(kc::kService, kc::kSecretKeyAccount).error().status, kc::Status::Unavailable);
  k.set_unavailable(false);

  k.fail_gets("the keychain is locked");
  auto refused = k.get(kc::kService, kc::kSecretKeyAccount);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, kc::Status::Other);
  EXPECT_EQ(refused.error().description, "the keychain is locked");
  k.fail_gets(std::nullopt);

  k.fail_sets("write refused");
  EXPECT_EQ(k.set(kc::kService, kc::kSecretKeyAccount, "y").error().description, "write refused");
  k.fail_sets(std::nullopt);
  EXPECT_EQ(k.peek(kc::kService, kc::kSecretKeyAccount), "kept");

  k.drop_sets(true);
  EXPECT_TRUE(k.set(kc::kService, kc::kConfigSealAccount, "lost"));
  EXPECT_EQ(k.get(kc::kService, kc::kConfigSealAccount).error().status, kc::Status::NotFound);
}

TEST(CurrentKeychain, IsUnavailableUntilOneIsInstalledAndScopesRestoreThePrevious) {
  auto before = kc::current();
  {
    auto memory = std::make_shared<kc::MemoryKeychain>();
    kc::ScopedKeychain scope(memory);
    EXPECT_EQ(kc::current(), memory);
    ASSERT_TRUE(kc::current()->set(kc::kService, kc::kSecretKeyAccount, "v"));
    EXPECT_EQ(memory->peek(kc::kService, kc::kSecretKeyAccount), "v");
    {
      kc::ScopedKeychain none(nullptr);  // null stands for "no keychain"
      auto answer = kc::current()->get(kc::kService, kc::kSecretKeyAccount);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().status, kc::Status::Unavailable);
      EXPECT_FALSE(answer.error().description.empty());
    }
    EXPECT_EQ(kc::current(), memory);
  }
  EXPECT_EQ(kc::current(), before);
}

TEST(Secret, CopiesAndMovesKeepTheBytesAndLeaveTheSourceEmptyAfterAMove) {
  kc::Secret a(std::string("0123456789abcdef0123456789abcdef0123456789"));
  kc::Secret b = a;
  EXPECT_EQ(b.view(), a.view());
  kc::Secret c = std::move(a);
  EXPECT_EQ(c.view(), b.view());
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the move wipes its source
  kc::Secret d(std::string("short"));
  d = std::move(c);
  EXPECT_EQ(d.view(), b.view());
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)

  std::string s = "secret text";
  kc::wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string_view(s.data(), 5), std::string_view("\0\0\0\0\0", 5));
}

// A configuration folder whose key file serves, as after a start the keychain refused.
struct Folder {
  marrowvane_test::TempDir dir{"mv-keychain"};
  Folder() { std::ofstream(key_file()) << std::string(64, 'a') << "\n"; }
  fs::path key_file() const { return dir.path() / marrowvane_core::identity::kKeyFileName; }
  fs::path record() const { return dir.path() / kc::kRefusalFileName; }
};

// Refusals that nothing here can see end: a later start does not ask the keychain at all, even
// one that would now answer, and the files serve. Without the key file it is asked, since the
// key can only be there, and finding an item takes the record back.
TEST(RememberingKeychain, ARefusalKeepsLaterStartsFromAskingWhileTheKeyFileServes) {
  struct Case {
    const char* name;
    std::function<void(kc::MemoryKeychain&, bool)> refuse;
    std::string description;
  };
  const Case cases[] = {
      {"refused",
       [](kc::MemoryKeychain& m, bool on) { m.fail_sets(on ? std::optional<std::string>("no room") : std::nullopt); },
       "no room"},
      {"no answer", [](kc::MemoryKeychain& m, bool on) { m.stop_answering(on); }, "the test keychain does not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    auto memory = std::make_shared<kc::MemoryKeychain>();
    c.refuse(*memory, true);
    {
      kc::RememberingKeychain first(memory, folder.dir.path());
      auto stored = first.set(kc::kService, kc::kConfigSealAccount, "seal");
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().description, c.description);
      EXPECT_TRUE(fs::exists(folder.record()));
      // A keychain that did not answer is not waited for again in the same run.
      const size_t gets = memory->gets();
      auto got = first.get(kc::kService, kc::kSecretKeyAccount);
      ASSERT_FALSE(got);
      if (stored.error().refusal == kc::Refusal::NoAnswer) {
        EXPECT_EQ(memory->gets(), gets);
        EXPECT_EQ(got.error().status, kc::Status::Unavailable);
      }
    }
    c.refuse(*memory, false);
    memory->put(kc::kService, kc::kSecretKeyAccount, "key");
    const size_t calls = memory->gets() + memory->sets() + memory->probes();
    kc::RememberingKeychain next(memory, folder.dir.path());
    for (int i = 0; i < 2; ++i) {
      auto got = next.get(kc::kService, kc::kSecretKeyAccount);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, kc::Status::Unavailable);
      EXPECT_EQ(got.error().description, "not asked since an earlier start: " + c.description);
      EXPECT_FALSE(next.set(kc::kService, kc::kConfigSealAccount, "seal"));
    }
    EXPECT_EQ(memory->gets() + memory->sets() + memory->probes(), calls);

    fs::remove(folder.key_file());
    kc::RememberingKeychain without_file(memory, folder.dir.path());
    auto got = without_file.get(kc::kService, kc::kSecretKeyAccount);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->view(), "key");
    EXPECT_FALSE(fs::exists(folder.record()));
  }
}

// A missing or locked keyring: a later start looks whether one is open now, which asks the
// person nothing, and asks the keychain again only then.
TEST(RememberingKeychain, AMissingOrLockedKeyringIsAskedAgainOnceOneIsOpen) {
  for (auto refusal : {kc::Refusal::NoKeyring, kc::Refusal::Locked}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    Folder folder;
    auto memory = std::make_shared<kc::MemoryKeychain>();
    memory->fail_sets("no open keyring", refusal);
    {
      kc::RememberingKeychain first(memory, folder.dir.path());
      EXPECT_FALSE(first.set(kc::kService, kc::kConfigSealAccount, "seal"));
      // Refusals that answer at once do not stop the run's other calls.
      EXPECT_EQ(first.get(kc::kService, kc::kSecretKeyAccount).error().status, kc::Status::NotFound);
    }
    ASSERT_TRUE(fs::exists(folder.record()));
    {
      kc::RememberingKeychain still(memory, folder.dir.path());
      const size_t gets = memory->gets();
      auto got = still.get(kc::kService, kc::kSecretKeyAccount);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().description, "not asked since an earlier start: no open keyring");
      EXPECT_EQ(memory->gets(), gets);
      EXPECT_EQ(memory->probes(), 1u);
      EXPECT_TRUE(fs::exists(folder.record()));
    }
    memory->fail_sets(std::nullopt);
    kc::RememberingKeychain open(memory, folder.dir.path());
    EXPECT_EQ(open.get(kc::kService, kc::kSecretKeyAccount).error().status, kc::Status::NotFound);
    EXPECT_FALSE(fs::exists(folder.record()));
    EXPECT_TRUE(open.set(kc::kService, kc::kConfigSealAccount, "seal"));
    EXPECT_EQ(memory->peek(kc::kService, kc::kConfigSealAccount), "seal");
  }
}

// An item kept after a refusal in the same run (one account refused, the next kept) takes the
// record back: a later start that did not ask would not find the key that is there.
TEST(RememberingKeychain, AnItemKeptAfterARefusalTakesTheRecordBack) {
  Folder folder;
  auto memory = std::make_shared<kc::MemoryKeychain>();
  kc::RememberingKeychain chain(memory, folder.dir.path());
  memory->fail_sets("refused once");
  EXPECT_FALSE(chain.set(kc::kService, kc::kConfigSealAccount, "seal"));
  ASSERT_TRUE(fs::exists(folder.record()));
  memory->fail_sets(std::nullopt);
  EXPECT_TRUE(chain.set(kc::kService, kc::kSecretKeyAccount, "key"));
  EXPECT_FALSE(fs::exists(folder.record()));
  kc::RememberingKeychain next(memory, folder.dir.path());
  EXPECT_TRUE(next.get(kc::kService, kc::kSecretKeyAccount));
}

// The first line of the record: what the next start goes by.
std::string recorded(const Folder& folder) {
  std::ifstream in(folder.record());
  std::string word;
  std::getline(in, word);
  return word;
}

// A missing keyring on record: a call that runs out of time later (the look at a start while the
// key file serves, or a call at a start without it) finds nothing out and keeps the record, so
// that a keyring made later is still found.
TEST(RememberingKeychain, ACallThatRunsOutOfTimeKeepsTheRecordOfAMissingKeyring) {
  for (bool key_file : {true, false}) {
    SCOPED_TRACE(key_file ? "the key file serves" : "no key file");
    Folder folder;
    auto memory = std::make_shared<kc::MemoryKeychain>();
    memory->fail_sets("there is no default keyring", kc::Refusal::NoKeyring);
    {
      kc::RememberingKeychain first(memory, folder.dir.path());
      EXPECT_FALSE(first.set(kc::kService, kc::kConfigSealAccount, "seal"));
    }
    ASSERT_EQ(recorded(folder), "no keyring");
    if (!key_file) fs::remove(folder.key_file());
    memory->stop_answering(true);
    {
      kc::RememberingKeychain silent(memory, folder.dir.path());
      auto got = silent.get(kc::kService, kc::kSecretKeyAccount);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, kc::Status::Unavailable);
    }
    EXPECT_EQ(recorded(folder), "no keyring");
    // The keyring made at a later login: the next start looks, finds it and asks again.
    std::ofstream(folder.key_file()) << std::string(64, 'a') << "\n";
    memory->stop_answering(false);
    memory->fail_sets(std::nullopt);
    kc::RememberingKeychain made(memory, folder.dir.path());
    EXPECT_TRUE(made.set(kc::kService, kc::kConfigSealAccount, "seal"));
    EXPECT_FALSE(fs::exists(folder.record()));
  }
}

// One line at info says what a refusal settled, and no more: where the key is and whether later
// starts ask. A start that did not ask hands its callers failures marked settled, so that they
// add no line of their own.
TEST(RememberingKeychain, SaysOnceWhatARefusalSettledAndWhereTheKeyIs) {
  namespace log = marrowvane_core::log;
  struct Case {
    const char* name;
    bool key_file;
    bool earlier;  // the refusal was noted by an earlier start
    kc::Refusal refusal;
    std::string line;  // "{key}" and "{record}" stand for the paths
  };
  const Case cases[] = {
      {"a missing keyring noted now", true, false, kc::Refusal::NoKeyring,
       "the keychain is not asked at later starts while it has no open default keyring (it refused); this "
       "computer's key is kept in {key} and the settings are saved without a seal"},
      {"a refusal of its own noted now", true, false, kc::Refusal::Refused,
       "the keychain is not asked at later starts (it refused); this computer's key is kept in {key} and the "
       "settings are saved without a seal. Remove {record} to have it asked again"},
      {"a locked keyring noted earlier", true, true, kc::Refusal::Locked,
       "the keychain is not asked at this start while it has no open default keyring (noted at an earlier start: it "
       "refused); this computer's key is kept in {key} and the settings are saved without a seal"},
      {"a locked keyring that holds the key", false, false, kc::Refusal::Locked,
       "the keychain is asked again at the next start (it refused): this computer's key is not kept in a file, so "
       "only the keychain can give it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    if (!c.key_file) fs::remove(folder.key_file());
    auto memory = std::make_shared<kc::MemoryKeychain>();
    memory->fail_sets("it refused", c.refusal);
    std::optional<kc::RememberingKeychain> earlier;
    if (c.earlier) {
      earlier.emplace(memory, folder.dir.path());
      EXPECT_FALSE(earlier->set(kc::kService, kc::kConfigSealAccount, "seal"));
    }
    kc::RememberingKeychain chain(memory, folder.dir.path());
    log::Capture capture;
    auto stored = chain.set(kc::kService, kc::kConfigSealAccount, "seal");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().settled, c.earlier);
    chain.log_settled();
    chain.log_settled();
    auto fill = [](std::string text, std::string_view name, const fs::path& value) {
      if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value.string());
      return text;
    };
    const std::string line = fill(fill(c.line, "{key}", folder.key_file()), "{record}", folder.record());
    std::vector<std::string> said;
    for (const auto& r : capture.records())
      if (r.target == "marrowvane_core::keychain") said.push_back(r.message);
    EXPECT_EQ(said, std::vector<std::string>{line});
  }
  // A keychain that serves has nothing to say.
  Folder folder;
  kc::RememberingKeychain serving(std::make_shared<kc::MemoryKeychain>(), folder.dir.path());
  log::Capture capture;
  EXPECT_TRUE(serving.set(kc::kService, kc::kConfigSealAccount, "seal"));
  serving.log_settled();
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
