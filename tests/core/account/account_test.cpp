/*
 * Tests the account's local side: reading, writing and clearing the session file, how the account
 * summary follows the project settings and the session, and the helpers it uses with the services
 * (short error text, header cleaning, wall-clock milliseconds, which addresses may carry tokens,
 * and the HTTP client's fallback). The AccountFolder fixture gives each test its own TestFolder.
 * `put` plants raw file text, `file` reads the bytes back so a test can prove a failed load or
 * save left them alone, and `make` builds an Account over that folder with endpoints at a local
 * address. Log captures check which cases warn once and which stay silent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/account/account.h"
#include "core/account/reports.h"
#include "core/files.h"
#include "core/log.h"
#include "support/env_var.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;
namespace acc = marrowvane_core::account;
using acc::AccountState;
using acc::session::Session;

class AccountFolder : public ::testing::Test {
 protected:
  // Writes the text byte for byte in binary mode, so tests can plant malformed, padded or
  // duplicated JSON exactly as given.
  void put(const std::string& text) { std::ofstream(dir_ / "account.json", std::ios::binary) << text; }
  // Dereferences the read result, so it is only called when account.json is known to exist.
  std::string file() const { return *marrowvane_core::files::read(dir_ / "account.json"); }
  // Defaults to a project with all four values filled; tests pass one with blanks to reach the
  // Unconfigured state.
  std::shared_ptr<acc::Account> make(acc::project::Project project = full()) {
    return acc::Account::make(dir_, {std::move(project), acc::Endpoints::under("https://127.0.0.1:1"),
                                     marrowvane_core::http::http_client({})});
  }
  static acc::project::Project full() { return {"proj", "key", "client", "secret"}; }
  marrowvane_test::TestFolder folder_{"marrowvane-account"};
  fs::path dir_ = folder_.path();
};

// A missing session file is the normal first run, so it gives SignedOut and must not log anything.
TEST_F(AccountFolder, NoFileIsSignedOutWithoutALogLine) {
  marrowvane_core::log::Capture log;
  auto a = make();
  EXPECT_EQ(a->summary().state, AccountState::SignedOut);
  EXPECT_FALSE(a->signed_in());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(AccountFolder, ASessionWithOnlyIdAndTokenIsSignedInAsSignedIn) {
  marrowvane_core::log::Capture log;
  // Leading spaces and an unknown "extra" field are accepted; with no email or name in the file,
  // the shown identity falls back to the words "Signed in".
  put(R"(  {"refresh_token":"r","uid":"u","extra":5})");
  auto a = make();
  auto s = a->summary();
  EXPECT_EQ(s.state, AccountState::SignedIn);
  EXPECT_EQ(s.who, "Signed in");
  EXPECT_EQ(s.uid, "u");
  EXPECT_TRUE(a->signed_in());
  EXPECT_TRUE(log.contains("signed in to the account as Signed in"));
}

TEST_F(AccountFolder, UnusableSessionsAreSilentlyAbsent) {
  // An empty uid and a missing refresh token both make a session unusable: load yields nothing
  // and, unlike the malformed files below, logs nothing.
  for (const char* text : {R"({"uid":"","refresh_token":"r","email":"a@b"})", R"({"uid":"u","email":"a@b"})"}) {
    marrowvane_core::log::Capture log;
    put(text);
    EXPECT_FALSE(Session::load(dir_)) << text;
    EXPECT_TRUE(log.records().empty()) << text;
  }
}

TEST_F(AccountFolder, UnreadableFilesWarnOnceAndStayUntouched) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Each case is bad JSON or a bad type: a repeated key, a number or null for uid, and text after
  // the object. Each must give exactly one warning that carries the parser's reason and a line and
  // column, and must leave the file's bytes unchanged.
  for (const auto& c : {Case{R"({"uid":"u","uid":"v","refresh_token":"r"})", "duplicate field `uid`"},
                        Case{R"({"uid":5,"refresh_token":"r"})", "invalid type: integer `5`"},
                        Case{R"({"uid":null,"refresh_token":"r"})", "invalid type: null"},
                        Case{R"({"uid":"u","refresh_token":"r"}x)", "trailing characters"}}) {
    marrowvane_core::log::Capture log;
    put(c.text);
    EXPECT_FALSE(Session::load(dir_)) << c.text;
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << c.text;
    EXPECT_EQ(records[0].level, marrowvane_core::log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("account file is unreadable (")) << records[0].message;
    EXPECT_NE(records[0].message.find(c.why), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find("line 1 column"), std::string::npos) << records[0].message;
    EXPECT_EQ(file(), c.text);
  }
}

TEST_F(AccountFolder, SavedSessionsReadBackPrivateCompactAndWithoutTheTemporary) {
  // The name holds quotes and the token holds slash, plus and equals, so the compact output below
  // must escape the quotes and leave the other characters as they are.
  Session s{"u1", "a@b.c", "Ann \"A\"", "https://p/x.png", "tok/+="};
  // A stale temporary from a crash does not stop a save.
  std::ofstream(dir_ / "account.json.tmp") << "old";
  auto nested = dir_ / "more" / "folders";
  // Saving into folders that do not exist yet creates them; the second save writes the copy
  // checked below.
  ASSERT_TRUE(s.save(nested));
  ASSERT_TRUE(s.save(dir_));
  // Compact JSON with no spaces, keys in the order uid, email, name, picture, refresh_token; no id
  // token is written, which is why the loaded copy has none.
  EXPECT_EQ(file(), R"({"uid":"u1","email":"a@b.c","name":"Ann \"A\"","picture":"https://p/x.png","refresh_token":"tok/+="})");
  EXPECT_FALSE(fs::exists(dir_ / "account.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "account.json").c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds a refresh token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = Session::load(nested);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_stored(s));
  EXPECT_FALSE(back->id_token);

  Session::clear(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "account.json"));
  marrowvane_core::log::Capture log;
  // Clearing again, with the file already gone, is not an error and logs nothing.
  Session::clear(dir_);  // already gone: nothing to say
  EXPECT_TRUE(log.records().empty());
}

TEST_F(AccountFolder, FailedSavesNameTheFileAndKeepTheOldSession) {
  put(R"({"uid":"old","refresh_token":"r"})");
  // A temporary that cannot be replaced (a folder with something in it) fails the write.
  fs::create_directories(dir_ / "account.json.tmp" / "x");
  auto r = Session{"u", "", "", "", "r"}.save(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + (dir_ / "account.json.tmp").string());
  EXPECT_EQ(file(), R"({"uid":"old","refresh_token":"r"})");
  fs::remove_all(dir_ / "account.json.tmp");
  // A rename onto a folder fails naming the session file; the temporary stays.
  fs::remove(dir_ / "account.json");
  // Now the temporary is written but the rename onto a non-empty folder fails; the error names
  // account.json and the temporary is left behind.
  fs::create_directories(dir_ / "account.json" / "x");
  r = Session{"u", "", "", "", "r"}.save(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + (dir_ / "account.json").string());
  EXPECT_TRUE(fs::exists(dir_ / "account.json.tmp"));
}

TEST_F(AccountFolder, AnIncompleteProjectIsUnconfiguredEvenWithASession) {
  marrowvane_core::log::Capture log;
  put(R"({"uid":"u","email":"a@b","refresh_token":"r"})");
  // The API key and the secret are blank, yet only the API key is reported missing, so the secret
  // is not required.
  auto a = make({"proj", "", "client", ""});
  auto s = a->summary();
  // Unconfigured hides who and uid even though the session was loaded and its sign-in was logged.
  EXPECT_EQ(s.state, AccountState::Unconfigured);
  EXPECT_EQ(s.missing, std::vector<std::string>{"MARROWVANE_FIREBASE_API_KEY"});
  EXPECT_TRUE(s.who.empty());
  EXPECT_TRUE(s.uid.empty());
  EXPECT_TRUE(log.contains("signed in to the account as a@b"));
  // An empty project names all three required values in this order; the secret has no entry.
  EXPECT_EQ((acc::project::Project{}).missing(),
            (std::vector<std::string>{"MARROWVANE_FIREBASE_PROJECT_ID", "MARROWVANE_FIREBASE_API_KEY",
                                      "MARROWVANE_GOOGLE_CLIENT_ID"}));
}

TEST(AccountBuild, TheDefaultBuildNamesItsMissingProjectAndAddressesTheServices) {
  // No project id is built in unless the build names one; without it the account cannot sign in.
  auto p = acc::project::Project::load();
  // The result depends on whether the build names a project id, so both branches are checked.
  auto a = acc::Account::make(std::nullopt);
  if (p.project_id.empty()) {
    EXPECT_EQ(a->summary().state, AccountState::Unconfigured);
    EXPECT_EQ(a->summary().missing.front(), "MARROWVANE_FIREBASE_PROJECT_ID");
  } else {
    EXPECT_EQ(a->summary().state, AccountState::SignedOut);
  }
  // The base ends in a slash, and the joined paths show it is not doubled.
  auto e = acc::Endpoints::under("https://127.0.0.1:9/");
  EXPECT_EQ(e.authorize, "https://127.0.0.1:9/o/oauth2/v2/auth");
  EXPECT_EQ(e.google_token, "https://127.0.0.1:9/token");
  EXPECT_EQ(e.identity, "https://127.0.0.1:9/v1");
  EXPECT_EQ(e.renew, "https://127.0.0.1:9/v1/token");
  EXPECT_EQ(e.firestore, "https://127.0.0.1:9/v1");
  EXPECT_TRUE(acc::Endpoints::built().firestore.starts_with("https://"));
}

TEST(AccountReplies, BriefErrorTakesTheMessageElseTheStatusLine) {
  struct Case {
    std::string body;
    uint16_t status;
    std::string want;
  };
  // A string message or a plain string error is taken as it is. An empty message, a non-string
  // error, an HTML body, an empty body and a JSON array all fall back to the status code with its
  // reason phrase; an unknown code such as 599 gets "<unknown status code>".
  for (const auto& c : std::vector<Case>{
           {R"({"error":{"message":"TOKEN_EXPIRED","code":400}})", 400, "TOKEN_EXPIRED"},
           {R"({"error":"invalid_grant"})", 400, "invalid_grant"},
           {R"({"error":{"message":""}})", 400, "400 Bad Request"},
           {R"({"error":{"code":3}})", 401, "401 Unauthorized"},
           {R"({"error":7})", 500, "500 Internal Server Error"},
           {"<html>bad gateway</html>", 502, "502 Bad Gateway"},
           {"", 599, "599 <unknown status code>"},
           {R"(["error"])", 404, "404 Not Found"},
       })
    EXPECT_EQ(marrowvane_core::http::brief_error(c.body, c.status), c.want) << c.body;
}

TEST(AccountReplies, HeaderTextKeepsPrintableAsciiWithinItsCount) {
  // Outer whitespace and the newline are trimmed and the non-ASCII letter is dropped, which leaves
  // the two spaces that stood around it.
  EXPECT_EQ(acc::reports::header_text("  Linux é 6.1\n  ", 64), "Linux  6.1");
  std::string hundred(100, 'x');
  hundred[63] = 'y';
  // Of 100 characters with a limit of 64, exactly 64 are kept: 63 x's, then the y at index 63.
  EXPECT_EQ(acc::reports::header_text(hundred, 64), std::string(63, 'x') + "y");
  // Dropped characters do not count towards the maximum; the cut text is trimmed after.
  EXPECT_EQ(acc::reports::header_text("\tab\x01\x02 cd", 3), "ab");
}

TEST(AccountReplies, StampCountsMilliseconds) {
  // Compared in whole seconds with five seconds of slack either way, so the test fails only if
  // wall_ms is far off the system clock or is not counted in milliseconds.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto ms = marrowvane_core::clock::wall_ms();
  EXPECT_GE(ms / 1000, static_cast<uint64_t>(now.count()) - 5);
  EXPECT_LE(ms / 1000, static_cast<uint64_t>(now.count()) + 5);
}

TEST(AccountReplies, OnlySecureOrLocalAddressesCarryTokens) {
  for (const char* url : {"https://firestore.googleapis.com/v1", "http://127.0.0.1:80/token", "http://[::1]:5/x",
                          "http://localhost/x", "HTTPS://example.com", "http://127.9.9.9/x", "http://127.255.255.255:8/",
                          "http://LOCALHOST:9/x", "http://[0:0:0:0:0:0:0:1]/x"})
    EXPECT_TRUE(marrowvane_core::http::is_https_or_loopback(url)) << url;
  // Near misses of this computer: names that merely begin like a loopback address, other
  // spellings a resolver might take, and addresses beside the loopback range.
  for (const char* url : {"http://example.com/token", "http://127.0.0.1.evil.com/x", "ftp://127.0.0.1/", "https://",
                          "http://user@example.com@127.0.0.1/", "127.0.0.1/token", "http://127.0.0.1.com/",
                          "http://127.9.9.9.nip/", "http://127.0.0.1./x", "http://127.1/x", "http://0x7f.0.0.1/",
                          "http://2130706433/", "http://128.0.0.1/", "http://126.255.255.255/", "http://0.0.0.0/",
                          "http://[::ffff:127.0.0.1]/", "http://[::2]/", "http://localhost.evil.com/",
                          "http://127.000.000.001/", "http://[::1/x", "http:///x"})
    EXPECT_FALSE(marrowvane_core::http::is_https_or_loopback(url)) << url;
}

// An authority file that cannot be read would fail every request: the client goes without it.
TEST(AccountReplies, AnUnreadableAuthorityFileLeavesTheDefaultClient) {
  // Points the certificate variable at a file that does not exist, for as long as this object
  // lives.
  marrowvane_test::EnvVar ca("SSL_CERT_FILE", "/nonexistent/marrowvane-ca.pem");
  marrowvane_core::log::Capture logs;
  auto client = marrowvane_core::http::http_client();
  // The fallback client has no extra authority files, so a bad path does not break every request.
  EXPECT_TRUE(client->options().extra_ca_files.empty());
  EXPECT_TRUE(logs.contains("could not build the HTTP client (could not read SSL_CERT_FILE "
                            "/nonexistent/marrowvane-ca.pem: No such file or directory); using the default one"));
}

}  // namespace
