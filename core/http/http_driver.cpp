#include "core/http/http_driver.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/curl_library.h"
#include "core/http/http_transfer.h"
#include "core/threads.h"

namespace marrowvane_core::http::detail {

namespace {

Status init_curl_once() {
  if (auto loaded = load_curl(); !loaded) return loaded;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

// Handles kept for later transfers; more than this many at once are not worth keeping.
constexpr size_t kIdleHandles = 16;

// How long the thread sleeps at most when nothing happens; libcurl wakes it sooner for its own
// time-outs and for commands.
constexpr int kLongestSleepMs = 10'000;

Error closed_error() { return Error("the HTTP client closed", ErrorKind::Closed); }

}  // namespace

struct HttpDriver::State {
  struct Running {
    std::unique_ptr<Transfer> transfer;
    Done done;
    CURL* handle = nullptr;
  };

  explicit State(HttpOptions o) : options(std::move(o)) {}

  // Made by the first request, so that a client that is never used never loads libcurl. Under
  // `mutex`; the failure is kept for every later request.
  Status open() {
    if (multi || unavailable) return unavailable ? fail(*unavailable) : Status{};
    if (auto ready = init_curl_once(); !ready) {
      unavailable = ready.error();
      return fail(*unavailable);
    }
    multi = curl_multi_init();
    if (!multi) {
      unavailable = Error("could not start an HTTP request");
      return fail(*unavailable);
    }
    // Within one multi handle connections and names are shared already; TLS sessions are not.
    share = curl_share_init();
    if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return {};
  }

  // Runs where the last holder let go, once the thread ended or when it never started.
  ~State() {
    if (thread.joinable()) thread.detach();
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  const HttpOptions options;

  // Commands from other threads; `mutex` guards them and `thread`.
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::unique_ptr<Running>>> queued;
  std::vector<uint64_t> aborted;
  bool stopping = false;
  std::optional<Error> unavailable;
  uint64_t last_number = 0;
  std::thread thread;
  std::atomic<std::thread::id> thread_id{};

  // The thread's own. The multi handle is made at once: waking its wait is how commands arrive.
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::vector<CURL*> idle;
  std::unordered_map<uint64_t, std::unique_ptr<Running>> running;

  void loop() {
    thread_id.store(std::this_thread::get_id());
    for (;;) {
      std::vector<std::pair<uint64_t, std::unique_ptr<Running>>> added;
      std::vector<uint64_t> dropped;
      bool stop;
      {
        std::lock_guard g(mutex);
        added.swap(queued);
        dropped.swap(aborted);
        stop = stopping;
      }
      // A transfer queued and aborted since the last round is added, then dropped at once.
      for (auto& [number, r] : added) add(number, std::move(r));
      for (uint64_t number : dropped) drop(number);
      if (stop) break;
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      gather_ended();
      curl_multi_poll(multi, nullptr, 0, kLongestSleepMs, nullptr);
    }
    auto left = std::move(running);
    running.clear();
    for (auto& [number, r] : left) {
      curl_multi_remove_handle(multi, r->handle);
      recycle(r->handle);
      r->done(fail(closed_error()));
    }
  }

  CURL* take() {
    if (idle.empty()) return curl_easy_init();
    CURL* h = idle.back();
    idle.pop_back();
    return h;
  }

  // Nothing of a transfer stays on a handle kept for the next.
  void recycle(CURL* h) {
    if (idle.size() >= kIdleHandles) {
      curl_easy_cleanup(h);
      return;
    }
    curl_easy_reset(h);
    idle.push_back(h);
  }

  void add(uint64_t number, std::unique_ptr<Running> r) {
    CURL* h = take();
    if (!h) {
      r->done(fail("could not start an HTTP request"));
      return;
    }
    r->transfer->prepare(h, share, options);
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(number)));
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
      recycle(h);
      r->done(fail("could not start an HTTP request"));
      return;
    }
    r->handle = h;
    running.emplace(number, std::move(r));
  }

  // Taking a handle out mid-transfer makes libcurl close its connection, so no half-read reply
  // is left on a connection a later request would reuse.
  void drop(uint64_t number) {
    auto it = running.find(number);
    if (it == running.end()) return;
    curl_multi_remove_handle(multi, it->second->handle);
    recycle(it->second->handle);
    running.erase(it);
  }

  void gather_ended() {
    int queued_messages = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued_messages)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* h = m->easy_handle;
      CURLcode rc = m->data.result;
      char* tag = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, &tag);
      curl_multi_remove_handle(multi, h);
      auto it = running.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag)));
      if (it == running.end()) {
        recycle(h);
        continue;
      }
      auto r = std::move(it->second);
      running.erase(it);
      auto result = r->transfer->finish(h, rc);
      recycle(h);
      r->done(std::move(result));
    }
  }
};

HttpDriver::HttpDriver(HttpOptions options) : state_(std::make_shared<State>(std::move(options))) {}

HttpDriver::~HttpDriver() {
  std::thread thread;
  {
    std::lock_guard g(state_->mutex);
    state_->stopping = true;
    thread = std::move(state_->thread);
  }
  if (!thread.joinable()) return;
  curl_multi_wakeup(state_->multi);
  // From inside a callback the thread cannot be waited for: it ends after the callback returns
  // and takes the state with it.
  if (on_own_thread())
    thread.detach();
  else
    thread.join();
}

uint64_t HttpDriver::start(std::unique_ptr<Transfer> transfer, Done done) {
  auto& s = *state_;
  std::unique_lock g(s.mutex);
  if (s.stopping) {
    g.unlock();
    done(fail(closed_error()));
    return 0;
  }
  if (auto opened = s.open(); !opened) {
    g.unlock();
    done(fail(std::move(opened.error())));
    return 0;
  }
  uint64_t number = ++s.last_number;
  s.queued.emplace_back(number, std::make_unique<State::Running>(State::Running{std::move(transfer), std::move(done)}));
  if (!s.thread.joinable()) s.thread = threads::spawn("http client", [state = state_] { state->loop(); });
  g.unlock();
  curl_multi_wakeup(s.multi);
  return number;
}

void HttpDriver::abort(uint64_t number) {
  if (number == 0) return;
  {
    std::lock_guard g(state_->mutex);
    if (state_->stopping) return;
    state_->aborted.push_back(number);
  }
  curl_multi_wakeup(state_->multi);
}

bool HttpDriver::on_own_thread() const { return state_->thread_id.load() == std::this_thread::get_id(); }

}  // namespace marrowvane_core::http::detail
