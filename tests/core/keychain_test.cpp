#include "core/keychain.h"

#include <gtest/gtest.h>

namespace kc = marrowvane_core::keychain;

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

}  // namespace
