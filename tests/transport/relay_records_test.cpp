// Address records and the relay's DNS answers for them, as pure functions: signed records read
// back only under their own key, and the DNS reader refuses what it must.
#include <gtest/gtest.h>

#include "core/identity.h"
#include "transport/relay/dns.h"
#include "transport/relay/link.h"
#include "transport/relay/record.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::relay;

// A 32-byte seed with every byte equal to `b`.
std::vector<uint8_t> seed(uint8_t b) { return std::vector<uint8_t>(32, b); }
// Takes the public key from a proof made with that seed, an empty challenge and no exporter, so
// the key matches what make_record signs with for the same seed.
Key key_for(uint8_t b) { return prove(seed(b), Challenge{}, {}).value().key; }

AddressRecord sample(uint8_t b) {
  AddressRecord r;
  r.key = key_for(b);
  r.relay = "https://relay.example.com";
  // One public IPv4 and one public IPv6 address, the pair that must survive every round trip
  // below.
  r.addresses = {SocketAddr::parse("203.0.113.7:4242").value(), SocketAddr::parse("[2001:db8::1]:9").value()};
  r.time = 1'765'000'000;
  return r;
}

TEST(RelayRecords, ReadBackOnlyUnderTheirOwnKey) {
  auto record = sample(1);
  // Signed with the record's own seed.
  auto text = make_record(record, seed(1)).value();
  // The text is "mv1", then t= for the time, r= for the relay, one a= for each address, and last
  // the s= signature.
  EXPECT_TRUE(text.starts_with("mv1 t=1765000000 r=https://relay.example.com a=203.0.113.7:4242 a=[2001:db8::1]:9 s="))
      << text;
  EXPECT_EQ(read_record(text, record.key).value(), record);
  // Verifying under any other key fails.
  EXPECT_FALSE(read_record(text, key_for(2)).has_value());
  // Any change to the signed part breaks the signature.
  auto moved = text;
  // Changes the port 4242 to 4243 inside the signed text, which invalidates the signature.
  moved.replace(moved.find("4242"), 4, "4243");
  EXPECT_FALSE(read_record(moved, record.key).has_value());
  // make_record refuses a seed whose key differs from record.key.
  EXPECT_FALSE(make_record(record, seed(2)).has_value()) << "a record is signed by its own key only";
}

TEST(RelayRecords, LanAddressesAreNeverPublished) {
  auto record = sample(1);
  for (const char* lan : {"192.168.1.2:1", "10.0.0.1:1", "172.16.5.5:1", "127.0.0.1:1", "169.254.1.1:1",
                          "100.64.0.1:1", "[fe80::1]:1", "[fd00::1]:1", "[::1]:1", "[::ffff:1.2.3.4]:1"})
    record.addresses.push_back(SocketAddr::parse(lan).value());
  // The private, loopback, link-local, shared, unique-local and IPv4-mapped addresses added above
  // are dropped when the record is written, so only the two public ones come back.
  auto read = read_record(make_record(record, seed(1)).value(), record.key).value();
  EXPECT_EQ(read.addresses, sample(1).addresses);
}

TEST(RelayRecords, FreshnessAllowsSmallClockDifferences) {
  auto r = sample(1);
  // With a 15-minute window, 600 s after the record's time is fresh and 901 s is not, since 901 is
  // more than 900.
  EXPECT_TRUE(is_fresh(r, r.time + 600, std::chrono::minutes(15)));
  EXPECT_FALSE(is_fresh(r, r.time + 901, std::chrono::minutes(15)));
  // A record dated 60 s ahead of the local clock is still fresh, but one dated an hour ahead is
  // not.
  EXPECT_TRUE(is_fresh(r, r.time - 60, std::chrono::minutes(15)));
  EXPECT_FALSE(is_fresh(r, r.time - 3600, std::chrono::minutes(15)));
}

TEST(RelayRecords, KeyLabelIsTheIdentitysBase32) {
  auto key = key_for(3);
  auto label = key_label(key);
  // 52 base32 characters carry 260 bits, enough for the 32-byte key that the identity decoder
  // gives back.
  EXPECT_EQ(label.size(), 52u);
  auto decoded = marrowvane_core::identity::decode(label).value();
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), key.begin()));
}

class RelayDns : public ::testing::Test {
 protected:
  std::optional<std::vector<uint8_t>> ask(const std::vector<uint8_t>& query) {
    // The lookup knows only key_for(1) and returns the fixture's `record`, so a test can change
    // that string before asking.
    return answer_dns(query, "relay.example.com", [&](const Key& k) -> std::optional<std::string> {
      if (k == key_for(1)) return record;
      return std::nullopt;
    });
  }
  // The response code is the low 4 bits of header byte 3.
  static uint8_t rcode(const std::vector<uint8_t>& answer) { return answer[3] & 0x0f; }
  // 300 bytes is more than one 255-byte TXT string holds, so the answer must carry the record in
  // pieces and read_txt_answer must join them.
  std::string record = std::string(300, 'x');
};

TEST_F(RelayDns, AnswersTheTxtOfAPublishedKey) {
  auto name = record_name(key_for(1), "relay.example.com");
  auto answer = ask(txt_query(0x1234, name)).value();
  EXPECT_EQ(rcode(answer), 0);
  // 0x84 in byte 2 is the response bit and the authoritative-answer bit.
  EXPECT_EQ(answer[2] & 0x84, 0x84) << "an authoritative answer";
  EXPECT_EQ(read_txt_answer(answer, 0x1234), record);
  // An answer whose id differs from the one asked is not read.
  EXPECT_FALSE(read_txt_answer(answer, 0x1235));
  // Names compare without case.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(read_txt_answer(ask(txt_query(7, upper)).value(), 7), record);
}

TEST_F(RelayDns, RefusesForeignNamesAndDeniesUnknownOnes) {
  // Code 5 (refused) is for names outside the zone. Code 3 (no such name) is for names inside it
  // that have no record, the zone's own name included.
  EXPECT_EQ(rcode(ask(txt_query(1, "example.org")).value()), 5);
  EXPECT_EQ(rcode(ask(txt_query(1, "com")).value()), 5);
  EXPECT_EQ(rcode(ask(txt_query(1, record_name(key_for(2), "relay.example.com"))).value()), 3);
  EXPECT_EQ(rcode(ask(txt_query(1, "_marrowvane.nonsense.relay.example.com")).value()), 3);
  EXPECT_EQ(rcode(ask(txt_query(1, "relay.example.com")).value()), 3);
}

TEST_F(RelayDns, MalformedQueriesGetFormErrOrNothing) {
  auto good = txt_query(1, record_name(key_for(1), "relay.example.com"));
  // Eleven bytes are shorter than the 12-byte header, so there is no reply at all.
  EXPECT_FALSE(ask(std::vector<uint8_t>(good.begin(), good.begin() + 11)));
  auto response = good;
  response[2] |= 0x80;
  EXPECT_FALSE(ask(response)) << "answers are never answered";
  auto two = good;
  // Byte 5 is the low byte of the question count. Two questions get code 1, a format error.
  two[5] = 2;
  EXPECT_EQ(rcode(ask(two).value()), 1);
  // The query is cut off inside its question, which also gets a format error.
  auto cut = std::vector<uint8_t>(good.begin(), good.begin() + 30);
  EXPECT_EQ(rcode(ask(cut).value()), 1);
  // A name that points at itself: a compression loop.
  std::vector<uint8_t> loop(good.begin(), good.begin() + 12);
  // At offset 12 a compression pointer points to offset 12 itself, followed by type 16 (TXT) and
  // class 1.
  loop.insert(loop.end(), {0xc0, 12, 0, 16, 0, 1});
  // Clears the additional-record count, since the EDNS record was dropped.
  loop[11] = 0;
  EXPECT_EQ(rcode(ask(loop).value()), 1);
}

TEST_F(RelayDns, AnswersTooBigForPlainUdpAreTruncated) {
  record = std::string(600, 'y');
  auto query = txt_query(1, record_name(key_for(1), "relay.example.com"));
  // Without the EDNS record the asker takes 512 bytes at most.
  auto plain = query;
  // Drops the 11-byte EDNS OPT record from the end and zeroes the additional count to match.
  plain.resize(plain.size() - 11);
  plain[11] = 0;
  auto answer = ask(plain).value();
  // 0x02 in byte 2 is the truncation bit.
  EXPECT_TRUE(answer[2] & 0x02);
  EXPECT_LE(answer.size(), 512u);
  // With EDNS the same 600-byte record comes back whole.
  EXPECT_EQ(read_txt_answer(ask(query).value(), 1), record);
}

}  // namespace
