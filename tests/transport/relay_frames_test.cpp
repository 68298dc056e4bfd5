// The relay's frames and HTTP heads: what one end writes the other reads back, split anywhere,
// and hostile bytes are refused before they are buffered.
#include <gtest/gtest.h>

#include "transport/relay/frames.h"
#include "transport/relay/http_head.h"

namespace {

using namespace marrowvane_transport::relay;

// Builds a key whose bytes all equal `b`, so each frame below carries a different key and a key
// read back into the wrong frame shows up as a mismatch.
Key key_of(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// A sample stream of frames: both an IPv4 and an IPv6 candidate, a candidates frame with an empty
// list, and a 1500-byte packet that spans many feeds when the stream is fed in small pieces.
std::vector<Frame> every_kind() {
  Candidate v4{false, {192, 0, 2, 7}, 4242};
  Candidate v6{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9};
  return {ChallengeFrame{{1, 2, 3}},
          ProofFrame{key_of(4), Signature{5, 6}},
          WelcomeFrame{"203.0.113.7:4242", 5353},
          SendPacketFrame{key_of(7), {1, 2, 3}},
          RecvPacketFrame{key_of(8), std::vector<uint8_t>(1500, 9)},
          PeerGoneFrame{key_of(10)},
          CandidatesFrame{key_of(11), {v4, v6}},
          CandidatesFrame{key_of(12), {}},
          PublishFrame{{'r', 'e', 'c'}},
          PingFrame{0x0102030405060708},
          PongFrame{42},
          ThrottleFrame{1'000'000}};
}

TEST(RelayFrames, EveryKindReadsBackWhateverTheCuts) {
  std::vector<uint8_t> stream;
  auto frames = every_kind();
  // encode appends to `stream`, so the frames lie back to back in one buffer.
  for (const auto& f : frames) encode(f, stream);
  // Fed whole, a byte at a time, and in odd pieces: the same frames in the same order.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}, size_t{1000}}) {
    // Each piece size gets a fresh reader, so bytes left from one run cannot leak into the next.
    FrameReader reader;
    std::vector<Frame> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      // The last piece is clamped by min, so piece 1000 on a shorter remainder feeds only what is
      // left. After each feed every complete frame is drained. next() gives a result holding an
      // optional frame, which is empty when only part of a frame is buffered, so the loop stops
      // and the next piece is fed.
      reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
      while (auto f = reader.next().value()) got.push_back(std::move(*f));
    }
    EXPECT_EQ(got, frames) << "pieces of " << piece;
    // Zero buffered bytes shows the reader kept nothing after the last frame.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// The packet-only writers must give exactly the bytes the general encoder gives for the same
// frame.
TEST(RelayFrames, PacketWritersMatchTheFrameWriter) {
  std::vector<uint8_t> packet{1, 2, 3, 4};
  std::vector<uint8_t> direct, general;
  encode_send(key_of(3), packet, direct);
  encode(SendPacketFrame{key_of(3), packet}, general);
  EXPECT_EQ(direct, general);
  direct.clear();
  general.clear();
  encode_recv(key_of(4), packet, direct);
  encode(RecvPacketFrame{key_of(4), packet}, general);
  EXPECT_EQ(direct, general);
  EXPECT_EQ(direct[0], static_cast<uint8_t>(FrameType::RecvPacket));
  // Header, then the 32-byte key, then the packet: a 4-byte packet gives kHeaderBytes + 36.
  EXPECT_EQ(direct.size(), kHeaderBytes + 32 + packet.size());
}

TEST(RelayFrames, HostileStreamsFail) {
  // A frame header is one type byte, then the payload length as 4 big-endian bytes: length 1000
  // gives 0, 0, 3, 232.
  auto header = [](uint8_t type, uint32_t length) {
    return std::vector<uint8_t>{type, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  };
  // Appends a payload after a header, so a case can state a length that its payload fits exactly
  // and still fail on the content.
  auto with = [](std::vector<uint8_t> head, std::vector<uint8_t> payload) {
    head.insert(head.end(), payload.begin(), payload.end());
    return head;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"unknown type", header(0, 0)},
      {"type past the last", header(200, 0)},
      // Refused from the header alone, before any payload arrives.
      {"oversize length", header(static_cast<uint8_t>(FrameType::SendPacket), kMaxPayload + 1)},
      {"huge length", header(static_cast<uint8_t>(FrameType::Ping), 0xffffffff)},
      {"short challenge", with(header(1, 3), {1, 2, 3})},
      {"long ping", with(header(9, 9), std::vector<uint8_t>(9))},
      {"packet without bytes", with(header(4, 32), std::vector<uint8_t>(32))},
      {"candidate of family 5", with(header(7, 32 + 7), [] {
         // 32 zero key bytes, then a 7-byte candidate: a family byte, four address bytes and a
         // two-byte port. The port is nonzero here, so only the family is at fault.
         std::vector<uint8_t> p(32);
         p.insert(p.end(), {5, 1, 2, 3, 4, 0, 1});
         return p;
       }())},
      {"candidate on port 0", with(header(7, 32 + 7), [] {
         // Family 4 with four address bytes as before, but both port bytes are zero.
         std::vector<uint8_t> p(32);
         p.insert(p.end(), {4, 1, 2, 3, 4, 0, 0});
         return p;
       }())},
      {"welcome with a control byte", with(header(3, 4), {0, 0, 'a', '\n'})},
  };
  // Each case is fed whole. next() must return an error, not an empty optional, because the
  // hostile bytes are refused outright rather than waited on.
  for (const auto& c : cases) {
    FrameReader reader;
    reader.feed(c.bytes);
    EXPECT_FALSE(reader.next().has_value()) << c.what;
  }
}

TEST(RelayFrames, CandidateListsStopAtTheLimit) {
  // Exactly kMaxCandidates candidates are accepted.
  CandidatesFrame f{key_of(1), std::vector<Candidate>(kMaxCandidates, Candidate{false, {10, 0, 0, 1}, 1})};
  FrameReader reader;
  reader.feed(encode(f));
  EXPECT_EQ(reader.next().value(), Frame(f));
  // Copies the last candidate, making kMaxCandidates + 1.
  f.candidates.push_back(f.candidates.back());
  // The same reader is reused. The first frame was consumed whole, so only the oversize frame is
  // buffered.
  reader.feed(encode(f));
  EXPECT_FALSE(reader.next().has_value());
}

// The proof message is kProofContext, then the challenge, then the exporter bytes.
TEST(RelayFrames, ProofMessageBindsContextChallengeAndExporter) {
  Challenge challenge{};
  challenge.fill(0xab);
  auto plain = proof_message(challenge, {});
  std::string_view start(reinterpret_cast<const char*>(plain.data()), kProofContext.size());
  EXPECT_EQ(start, kProofContext);
  // With an empty exporter the message is the context plus the 32-byte challenge.
  EXPECT_EQ(plain.size(), kProofContext.size() + 32);
  std::vector<uint8_t> exporter(kExporterBytes, 1);
  EXPECT_EQ(proof_message(challenge, exporter).size(), plain.size() + kExporterBytes);
}

// The path is taken from the URL without its query. An empty path becomes "/", and a '/' inside
// the query does not start a path.
TEST(RelayFrames, UpgradePathOfUrl) {
  EXPECT_EQ(upgrade_path("https://relay.example.com"), "/");
  EXPECT_EQ(upgrade_path("https://relay.example.com/"), "/");
  EXPECT_EQ(upgrade_path("http://127.0.0.1:8080/relay?x=1"), "/relay");
  EXPECT_EQ(upgrade_path("https://relay.example.com?x=/y"), "/");
}

TEST(RelayHttpHead, ReadsAnUpgradeRequest) {
  std::string text =
      "GET /relay HTTP/1.1\r\nHost: r.example\r\nConnection: keep-alive, Upgrade\r\n"
      "Upgrade:  marrowvane-relay \r\n\r\nafter";
  // The first 30 bytes lack the blank line, so the result is a success holding no head yet.
  EXPECT_FALSE(read_request_head(text.substr(0, 30)).value().has_value());
  auto head = read_request_head(text).value();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->first, "GET");
  EXPECT_EQ(head->second, "/relay");
  // Field names match without regard to case, and the value has its surrounding spaces trimmed.
  EXPECT_EQ(head->field("upgrade"), "marrowvane-relay");
  // lists looks for a token in a comma-separated value, also without regard to case: "Upgrade"
  // matches "upgrade".
  EXPECT_TRUE(head->lists("connection", "upgrade"));
  EXPECT_FALSE(head->lists("connection", "close"));
  // size counts the head through its blank line, so the bytes after it are left for the relay
  // stream.
  EXPECT_EQ(text.substr(head->size), "after");
}

TEST(RelayHttpHead, ReadsAResponse) {
  auto head = read_response_head("HTTP/1.1 101 Switching Protocols\r\nUpgrade: marrowvane-relay\r\n\r\n").value();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->second, "101");
  EXPECT_EQ(head->third, "Switching Protocols");
  // A letter O in the status code makes the head malformed, an error rather than "incomplete".
  EXPECT_FALSE(read_response_head("HTTP/1.1 1O1 x\r\n\r\n").has_value());
}

TEST(RelayHttpHead, RefusesMalformedAndOversizeHeads) {
  // In order: no target or version, an HTTP/2 version, '(' in the method, a line with no colon, an
  // empty field name, a space in a name, and a control byte in a value.
  const char* bad[] = {
      "GET\r\n\r\n",
      "GET / HTTP/2\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon\r\n\r\n",
      "GET / HTTP/1.1\r\n: empty name\r\n\r\n",
      "GET / HTTP/1.1\r\nbad name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",
  };
  for (const char* text : bad) EXPECT_FALSE(read_request_head(text).has_value()) << text;
  // Without its blank line a head is refused once it passes the limit, not buffered on.
  std::string endless = "GET / HTTP/1.1\r\n" + std::string(kMaxHeadBytes, 'a');
  EXPECT_FALSE(read_request_head(endless).has_value());
  std::string many = "GET / HTTP/1.1\r\n";
  // The loop runs kMaxHeaderFields + 1 times, because i goes from 0 through the limit inclusive.
  for (size_t i = 0; i <= kMaxHeaderFields; ++i) many += "A: b\r\n";
  EXPECT_FALSE(read_request_head(many + "\r\n").has_value());
}

}  // namespace
