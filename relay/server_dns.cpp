// The relay server's address records and its DNS answers for them. Part of RelayServer
// (server.h).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "relay/server_state.h"
#include "transport/relay/dns.h"
#include "transport/relay/record.h"

namespace marrowvane_relay {

using namespace marrowvane_transport::relay;
using Clock = std::chrono::steady_clock;

namespace {

// Records are published every few minutes; one not renewed for this long is gone.
constexpr auto kRecordLife = std::chrono::minutes(15);
constexpr size_t kMostRecords = 100'000;
constexpr size_t kMostSources = 10'000;

void drop_stale(RelayServer::State& s, Clock::time_point now) {
  std::erase_if(s.records, [&](const auto& e) { return now - e.second.at > kRecordLife; });
}

// The sender's IP address as bytes, the key of its limit (its port does not count).
std::string source_address(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
  return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

}  // namespace

bool hold_record(RelayServer::State& s, const Key& key, std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxRecordBytes) return false;
  std::string text(bytes.begin(), bytes.end());
  // Only the proven key's own signature counts: nobody publishes for another.
  if (!read_record(text, key)) return false;
  auto now = Clock::now();
  std::lock_guard g(s.records_mutex);
  if (s.records.size() >= kMostRecords && !s.records.count(key)) {
    drop_stale(s, now);
    if (s.records.size() >= kMostRecords) return false;
  }
  s.records[key] = RelayServer::State::Held{std::move(text), now};
  return true;
}

void dns_loop(std::shared_ptr<RelayServer::State> s) {
  // Each source's token bucket: tokens and when they were last filled.
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  std::map<std::string, Bucket> sources;
  const double rate = s->options.dns_rate, burst = 2.0 * rate;
  RecordLookup lookup = [&](const Key& key) -> std::optional<std::string> {
    std::lock_guard g(s->records_mutex);
    auto it = s->records.find(key);
    if (it == s->records.end() || Clock::now() - it->second.at > kRecordLife) return std::nullopt;
    return it->second.text;
  };
  std::array<uint8_t, 4096> buffer;
  while (!s->stopping) {
    pollfd p{s->dns_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(s->dns_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string source = source_address(from);
    auto now = Clock::now();
    if (sources.size() >= kMostSources && !sources.count(source)) sources.clear();
    auto [it, fresh] = sources.try_emplace(source, Bucket{burst, now});
    auto& bucket = it->second;
    bucket.tokens = std::min(burst, bucket.tokens + rate * std::chrono::duration<double>(now - bucket.at).count());
    bucket.at = now;
    if (bucket.tokens < 1) {
      ++s->counters.dns_limited;
      continue;
    }
    bucket.tokens -= 1;
    auto answer = answer_dns(std::span(buffer).first(static_cast<size_t>(n)), s->options.zone, lookup);
    if (!answer) continue;
    ::sendto(s->dns_fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    ++s->counters.dns_answers;
  }
}

}  // namespace marrowvane_relay
