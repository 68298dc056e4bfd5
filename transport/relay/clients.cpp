#include "transport/relay/clients.h"

#include "transport/relay/url.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace marrowvane_transport::relay {

namespace {
// Relays a dial may have opened besides the home; past this, packets to yet another relay drop.
constexpr size_t kMaxOtherRelays = 16;

// A client's own callbacks send through it (an arrival answered at once), holding a reference
// meanwhile; when stop() and the background join let go of theirs in that time, the last one
// ends on the client's own thread, which cannot wait for itself: it ends on another then.
std::shared_ptr<HomeRelayClient> make_client(HomeOptions options, marrowvane_core::async::Watch<HomeRelays> state,
                                             HomeCallbacks callbacks) {
  return std::shared_ptr<HomeRelayClient>(
      new HomeRelayClient(std::move(options), std::move(state), std::move(callbacks)), [](HomeRelayClient* client) {
        if (client->on_own_thread())
          std::thread([client] { delete client; }).detach();
        else
          delete client;
      });
}
}  // namespace

RelayClients::RelayClients(HomeOptions home, Arrival arrival, Gone gone)
    : options_(std::move(home)), arrival_(std::move(arrival)), gone_(std::move(gone)) {
  for (const auto& url : options_.relays)
    if (auto read = read_relay_url(url)) home_texts_[url] = read->text();
}

void RelayClients::start(marrowvane_core::async::Watch<HomeRelays> state) {
  std::lock_guard g(mutex_);
  if (stopped_ || home_ || options_.relays.empty()) return;
  home_ = make_client(options_, std::move(state), callbacks());
}

void RelayClients::learn_outside(std::function<std::vector<SocketAddr>()> addresses,
                                 std::function<void(const std::string& url)> connected) {
  std::lock_guard g(mutex_);
  options_.addresses = std::move(addresses);
  options_.connected = std::move(connected);
}

RelayClients::~RelayClients() {
  stop();
  if (idle_closer_.joinable()) idle_closer_.join();
}

HomeCallbacks RelayClients::callbacks() const {
  HomeCallbacks cb;
  cb.packets = [arrival = arrival_, texts = home_texts_](const std::string& url,
                                                          std::vector<RecvPacketFrame>& packets) {
    auto text = texts.find(url);
    arrival(text == texts.end() ? url : text->second, packets);
  };
  if (candidates_)
    cb.candidates = [arrival = candidates_, texts = home_texts_](const std::string& url, const Key& from,
                                                                 const std::vector<Candidate>& list) {
      auto text = texts.find(url);
      arrival(text == texts.end() ? url : text->second, from, list);
    };
  if (gone_) {
    cb.peer_gone = [gone = gone_, texts = home_texts_](const std::string& url, const Key& key) {
      auto text = texts.find(url);
      gone(text == texts.end() ? url : text->second, key);
    };
  }
  return cb;
}

void RelayClients::join_in_background(std::vector<std::shared_ptr<HomeRelayClient>> ending) {
  // A connect in progress may take its time-out to end; nobody waits for it here.
  if (!ending.empty()) std::thread([ending = std::move(ending)]() mutable { ending.clear(); }).detach();
}

void RelayClients::close_idle() {
  auto idle = std::max(options_.idle_close, std::chrono::milliseconds(1));
  // Checked a few times per idle time, so a relay closes at most a quarter late.
  auto every = std::clamp(idle / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(5000));
  std::unique_lock g(mutex_);
  while (!stopped_) {
    wake_.wait_for(g, every, [&] { return stopped_; });
    if (stopped_) return;
    std::vector<std::shared_ptr<HomeRelayClient>> ending;
    auto now = std::chrono::steady_clock::now();
    for (auto it = others_.begin(); it != others_.end();) {
      if (now - it->second->last_used() < idle) {
        ++it;
        continue;
      }
      it->second->stop();
      ended_notices_ += it->second->throttle_notices();
      ending.push_back(std::move(it->second));
      it = others_.erase(it);
    }
    join_in_background(std::move(ending));
  }
}

bool RelayClients::send(const std::string& url, const Key& to, std::span<const uint8_t> packets, size_t segment) {
  std::shared_ptr<HomeRelayClient> client;
  {
    std::lock_guard g(mutex_);
    if (stopped_) return false;
    if (std::any_of(home_texts_.begin(), home_texts_.end(), [&](const auto& named) { return named.second == url; })) {
      // Never a second connection to a home relay: the relay keeps only a key's newest one.
      if (!home_) return false;
      client = home_;
    } else if (auto found = others_.find(url); found != others_.end()) {
      client = found->second;
    } else {
      if (others_.size() >= kMaxOtherRelays) return false;
      HomeOptions other = options_;
      other.relays = {url};
      other.publishes = false;
      // Only the home relay learns and publishes this computer's outside addresses.
      other.addresses = nullptr;
      other.connected = nullptr;
      client = make_client(std::move(other), marrowvane_core::async::Watch<HomeRelays>(), callbacks());
      others_.emplace(url, client);
      if (!idle_closer_.joinable()) idle_closer_ = std::thread([this] { close_idle(); });
    }
  }
  return client->send(to, packets, segment);
}

void RelayClients::on_candidates(CandidatesArrival arrival) {
  std::lock_guard g(mutex_);
  candidates_ = std::move(arrival);
}

bool RelayClients::send_candidates(const std::string& url, const Key& to, const std::vector<Candidate>& candidates) {
  std::shared_ptr<HomeRelayClient> client;
  {
    std::lock_guard g(mutex_);
    if (stopped_) return false;
    bool home = std::any_of(home_texts_.begin(), home_texts_.end(), [&](const auto& named) { return named.second == url; });
    if (home) {
      client = home_;
    } else if (auto found = others_.find(url); found != others_.end()) {
      client = found->second;
    }
  }
  if (!client || candidates.size() > kMaxCandidates) return false;
  return client->send_frame(CandidatesFrame{to, candidates});
}

void RelayClients::reconnect() {
  std::lock_guard g(mutex_);
  if (home_) home_->reconnect();
}

void RelayClients::republish() {
  std::shared_ptr<HomeRelayClient> home;
  {
    std::lock_guard g(mutex_);
    home = home_;
  }
  if (home) home->republish();
}

uint64_t RelayClients::throttle_notices() const {
  std::lock_guard g(mutex_);
  uint64_t total = ended_notices_;
  if (home_) total += home_->throttle_notices();
  for (const auto& [url, client] : others_) total += client->throttle_notices();
  return total;
}

void RelayClients::stop() {
  std::vector<std::shared_ptr<HomeRelayClient>> ending;
  {
    std::lock_guard g(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (home_) ending.push_back(std::move(home_));
    for (auto& [url, client] : others_) ending.push_back(std::move(client));
    others_.clear();
    for (auto& client : ending) {
      client->stop();
      ended_notices_ += client->throttle_notices();
    }
  }
  wake_.notify_all();
  join_in_background(std::move(ending));
}

}  // namespace marrowvane_transport::relay
