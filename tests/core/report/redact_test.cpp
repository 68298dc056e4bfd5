#include "core/report/redact.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/report/cut.h"

namespace {

using namespace marrowvane_core::report;
namespace json = marrowvane_core::json;

const std::optional<std::string> kHome = std::string("/Users/Guest");

TEST(Redact, LinesAsTheyLeaveTheComputer) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/users/guest/Library/x.log", "~/Library/x.log"},
      {"/Users/Shared/a", "~/a"},
      {"/opt/homebrew/bin", "/opt/homebrew/bin"},
      {"C:\\Users\\guest\\AppData", "~\\AppData"},
      {"a lone /Users/ stays", "a lone /Users/ stays"},
      {"/home/anna/.cache/x and /home/bob", "~/.cache/x and ~"},
      {"see https://user:pw@host.example:8443/path/x?token=1#frag now", "see https://host.example:8443/path/x now"},
      {"url \"http://a@b/c\" end", "url \"http://b/c\" end"},
      {"peer " + std::string(64, 'a'), "peer aaaaaaaaaa"},
      {"peer " + std::string(63, 'a'), "peer " + std::string(63, 'a')},
      {"peer " + std::string(65, 'a'), "peer " + std::string(65, 'a')},
      {"commit 0123456789abcdef0123456789abcdef01234567", "commit [cut]"},
      {"commit 0123456789abcdef0123456789abcdef0123456", "commit 0123456789abcdef0123456789abcdef0123456"},
      {"mail anna@example.com or mailto:bob@x.org", "mail [email] or [email]"},
      {"not @example.com nor a@b", "not @example.com nor a@b"},
      {"jwt eyJhbGci.eyJzdWIi.sig", "jwt [cut]"},
      {"at 203.0.113.7 and 203.0.113.7:8443", "at 203.0.113.x and 203.0.113.x:8443"},
      {"addr=203.0.113.7 udp:203.0.113.7", "addr=203.0.113.x udp:203.0.113.x"},
      {"192.168.1.20 10.0.0.1 127.0.0.1 0.0.0.0 0.1.13", "192.168.1.20 10.0.0.1 127.0.0.1 0.0.0.0 0.1.13"},
      {"v6 2001:db8:85a3::8a2e:370:7334 fe80::1 ::1", "v6 2001:db8:85a3::x fe80::1 ::1"},
      {"it came from 203.0.113.7.", "it came from 203.0.113.x."},
      // Named secrets in free text lose their values, as a URL's query does.
      {"token=abc123 password: hunter2 then", "token=[cut] password: [cut] then"},
      {"access_token=x&refresh_token=y,client_secret = s3;", "access_token=[cut]&refresh_token=[cut],client_secret = [cut];"},
      {"api_key=k1 apikey:k2 Key=k3 ssh.key=k4", "api_key=[cut] apikey:[cut] Key=[cut] ssh.key=[cut]"},
      {"Authorization: Bearer ya29.abc-def", "Authorization: Bearer [cut]"},
      {"authorization=Basic", "authorization=[cut]"},
      {R"({"password": "two words", 'secret':'x'})", R"({"password": "[cut]", 'secret':'[cut]'})"},
      {"passwd=p PASSWORD=P", "passwd=[cut] PASSWORD=[cut]"},
      {"keyboard=us monkey=3 hotkey: F9 keys=2 token=", "keyboard=us monkey=3 hotkey: F9 keys=2 token="},
      // Sessions and cookies are as good as a password to whoever holds them; so is a bearer
      // token wherever it is written.
      {"session=abc123 sessionid: s2 JSESSIONID=s3", "session=[cut] sessionid: [cut] JSESSIONID=[cut]"},
      {"sessions=4 session 3 ended", "sessions=4 session 3 ended"},
      {"Cookie: sid=abc; theme=dark", "Cookie: [cut]"},
      {"< Set-Cookie: session=xyz; Path=/; HttpOnly", "< Set-Cookie: [cut]"},
      {"GET https://api.example/v1/bearer/ya29.tok/items", "GET https://api.example/v1/bearer/[cut]/items"},
      {"to https://h.example/cb;Bearer%20abc.def done", "to https://h.example/cb;Bearer%20[cut] done"},
      {"sent bearer abc and bearer+xyz, not bearers", "sent bearer [cut] and bearer+[cut], not bearers"},
      // Whatever a service calls its session, password or key.
      {"PHPSESSID=a1; sid=s1 pass=p1 pwd: p2 db_pass=p3", "PHPSESSID=[cut]; sid=[cut] pass=[cut] pwd: [cut] db_pass=[cut]"},
      {"auth=a1 X-Auth: a2 credentials=c1 SecretKey=k1 privkey: k2",
       "auth=[cut] X-Auth: [cut] credentials=[cut] SecretKey=[cut] privkey: [cut]"},
      {R"({"credentials": "c d", "sid": "s"})", R"({"credentials": "[cut]", "sid": "[cut]"})"},
      {"GET /callback?code=4/0AX&state=st and &code=c2", "GET /callback?code=[cut]&state=st and &code=[cut]"},
      {"tests passed: 5 authority=ca sidebar=1 bypass=on inside=2 oauth=on passes=3",
       "tests passed: 5 authority=ca sidebar=1 bypass=on inside=2 oauth=on passes=3"},
      {"exit code=1, error code: 7, codes?code", "exit code=1, error code: 7, codes?code"},
      // Connection strings, signatures, one-time codes and PINs.
      {"AccountName=acme;AccountKey=Zm9vYmFy+/==;EndpointSuffix=core.windows.net",
       "AccountName=acme;AccountKey=[cut];EndpointSuffix=core.windows.net"},
      {"SharedAccessKeyName=Root;SharedAccessKey=k9/x= AccessKey: a1",
       "SharedAccessKeyName=Root;SharedAccessKey=[cut] AccessKey: [cut]"},
      {"BlobEndpoint=x;SharedAccessSignature=sv=2021-08-06&ss=b&sig=abc%2Bdef%3D;Rest=1",
       "BlobEndpoint=x;SharedAccessSignature=[cut];Rest=1"},
      {"upload se=2030-01-01&sp=r&sig=s1gn4ture done", "upload se=2030-01-01&sp=r&sig=[cut] done"},
      {"passphrase=open sesame otp=123456 pin: 1234 user_pin=9", "passphrase=[cut] sesame otp=[cut] pin: [cut] user_pin=[cut]"},
      {"first pass: 120 ms, public key: abc, spin: 3, killed by sig=9", "first pass: 120 ms, public key: abc, spin: 3, killed by sig=9"},
      // Command lines.
      {"ran tool --password hunter2 --verbose", "ran tool --password [cut] --verbose"},
      {"curl -u anna:s3cret https://h.example --user bob:pw2 -u carol", "curl -u anna:[cut] https://h.example --user bob:[cut] -u carol"},
      {"ran tool --token 'a b' --name x --password --quiet", "ran tool --token [cut] --name x --password --quiet"},
      // JSON, URL-encoded forms, hashes written the Ruby way and a Digest authorization.
      {R"({"code":"4/0AX","error":{"code": 404},"state":"s"})", R"({"code":"[cut]","error":{"code": 404},"state":"s"})"},
      {"body password%3Dhunter2%26user%3Danna back%3D%2Fcb%3Fcode%3Dc0de%26x%3D1 exit code%3D1",
       "body password%3D[cut]%26user%3Danna back%3D%2Fcb%3Fcode%3D[cut]%26x%3D1 exit code%3D1"},
      {R"(params {:token => "abc", 'password' => 'p w', :name => "n"})",
       R"(params {:token => "[cut]", 'password' => '[cut]', :name => "n"})"},
      {R"(Authorization: Digest username="anna", realm="r", response="6629fae49393a05397450978507c4ef1")",
       R"(Authorization: Digest username="anna", realm="r", response="[cut]")"},
      {"response=200 in 12 ms", "response=200 in 12 ms"},
      {R"(pem -----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY----- done)",
       "pem -----BEGIN RSA PRIVATE KEY-----[cut]-----END RSA PRIVATE KEY----- done"},
      {"-----BEGIN EC PRIVATE KEY-----MHcCAQEE-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----[cut]-----END EC PRIVATE KEY-----"},
      {"-----BEGIN OPENSSH PRIVATE KEY----- b3BlbnNzaC1rZXktdjEAAAAA", "-----BEGIN OPENSSH PRIVATE KEY-----[cut]"},
      {"-----BEGIN PUBLIC KEY-----MIIBIjAN-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----MIIBIjAN-----END PUBLIC KEY-----"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_line(c.in, kHome), c.out) << c.in;
}

TEST(Redact, ShortHomeFoldersReplaceNothing) {
  EXPECT_EQ(redact_line("/etc/x", std::string("/")), "/etc/x");
  EXPECT_EQ(replace_home("A/USERS/GUEST/b /users/guest", "/Users/Guest"), "A~/b ~");
}

TEST(Redact, TextsEndEveryLineAndJsonIsSortedAndIndented) {
  EXPECT_EQ(redact_text("a\r\nb\n"), "a\nb\n");
  EXPECT_EQ(redact_text(""), "");
  json::Value v = json::Value::object();
  v.set("zeta", json::Value("203.0.113.9"));
  v.set("alpha", json::Value(uint64_t{1}));
  EXPECT_EQ(pretty_redacted(v), "{\n  \"alpha\": 1,\n  \"zeta\": \"203.0.113.x\"\n}\n");
}

TEST(Redact, PrivateKeysOverSeveralLinesLoseTheirWholeBody) {
  const std::string log =
      "[2026-01-01T00:00:00Z INFO x] loaded -----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "MIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG9w0BBQwwHAQI+abc/def==\n"
      "Zm9vYmFy -----END ENCRYPTED PRIVATE KEY----- as the relay's\n"
      "[2026-01-01T00:00:01Z INFO x] -----BEGIN PRIVATE KEY-----\n"
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
      "[2026-01-01T00:00:02Z INFO x] the key above was cut short; this line is kept\n";
  const std::string redacted =
      "[2026-01-01T00:00:00Z INFO x] loaded -----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "[cut]\n"
      "[cut]\n"
      "[cut]-----END ENCRYPTED PRIVATE KEY----- as the relay's\n"
      "[2026-01-01T00:00:01Z INFO x] -----BEGIN PRIVATE KEY-----\n"
      "[cut]\n"
      "[2026-01-01T00:00:02Z INFO x] the key above was cut short; this line is kept\n";
  EXPECT_EQ(redact_text(log), redacted);
  EXPECT_EQ(cut_log(log, false), redacted);
}

TEST(CutLog, KeepsTheRecordsThatMatter) {
  std::string log =
      "[2026-01-01T00:00:00Z INFO marrowvane] started\n"
      "[2026-01-01T00:00:00Z TRACE marrowvane] noisy\n"
      "second line of the trace\n"
      "[2026-01-01T00:00:01Z DEBUG marrowvane] detail\n"
      "[2026-01-01T00:00:02Z WARN marrowvane] clipboard history: Anna: my secret text (12 bytes) -- kept\n"
      "[2026-01-01T00:00:03Z INFO x] not copying /tmp/Photos: that computer's Marrowvane cannot take a folder copied\n"
      "[2026-01-01T00:00:04Z INFO x] declining secret.pdf (3 MB) from Anna\n";
  EXPECT_EQ(cut_log(log, false),
            "[2026-01-01T00:00:00Z INFO marrowvane] started\n"
            "[2026-01-01T00:00:02Z WARN marrowvane] clipboard history: Anna: [cut] (12 bytes) -- kept\n"
            "[2026-01-01T00:00:03Z INFO x] not copying [cut]: that computer's Marrowvane cannot take a folder copied\n"
            "[2026-01-01T00:00:04Z INFO x] declining [cut] (3 MB) from Anna\n");
  EXPECT_NE(cut_log(log, true).find("detail"), std::string::npos);
  EXPECT_EQ(cut_log("no bracket first\n", false), "no bracket first\n");
}

TEST(RedactConfig, RewritesWhatMustNotLeave) {
  auto doc = json::parse(R"({"relay_url":"https://u:p@[2001:db8::1]:443/x","enter_command":null,"exit_command":" ls ",
    "notification_apps":{"a":1},"terminal_apps":["a","b"],"known_devices":{"k":{"wake":[1,2,3]},"j":{"name":"x"}},
    "forwards":[{"host":"[::1]"},{"host":"LOCALHOST"},{"host":"192.168.1.4"},{"host":"8.8.8.8"},{"host":"nas"},3]})");
  ASSERT_TRUE(doc);
  redact_config(*doc);
  EXPECT_EQ(doc->find("relay_url")->text(), "2001:db8::1");
  EXPECT_EQ(doc->find("enter_command")->text(), "not set");
  EXPECT_EQ(doc->find("exit_command")->text(), "set");
  EXPECT_EQ(doc->find("notification_apps")->text(), "0 listed");
  EXPECT_EQ(doc->find("terminal_apps")->text(), "2 listed");
  EXPECT_EQ(doc->find("known_devices")->find("k")->find("wake")->text(), "3 listed");
  EXPECT_EQ(doc->find("known_devices")->find("j")->find("wake"), nullptr);
  auto forwards = doc->find("forwards")->items();
  EXPECT_EQ(forwards[0].find("host")->text(), "this computer");
  EXPECT_EQ(forwards[1].find("host")->text(), "this computer");
  EXPECT_EQ(forwards[2].find("host")->text(), "an address on its network");
  EXPECT_EQ(forwards[3].find("host")->text(), "an address on the internet");
  EXPECT_EQ(forwards[4].find("host")->text(), "a name");
  auto scheme_only = json::parse(R"({"relay_url":"https://"})");
  redact_config(*scheme_only);
  EXPECT_EQ(scheme_only->find("relay_url")->text(), "set");
}

}  // namespace
