// A steady account sync pass against the fake cloud (the ID token still fresh, nothing to
// write: the session lock, the renewal that sends nothing, and the two listings of the
// check-in), with a bare HTTPS GET through the same client in the same run as the yardstick.
// The "handshakes" counter is the TLS handshakes the fake saw during the timed loop: the client
// keeps its connections, so it should stay 0.
#include <benchmark/benchmark.h>

#include "core/account/account.h"
#include "core/account/checkin.h"
#include "core/account/oauth.h"
#include "core/identity.h"
#include "support/async_run.h"
#include "support/fake_cloud.h"

namespace acc = marrowvane_core::account;
using marrowvane_test::FakeCloud;
using marrowvane_test::run;

namespace {

struct World {
  FakeCloud cloud;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("marrowvane-bench-account-" + std::to_string(::getpid()));
  std::shared_ptr<acc::Account> account;
  acc::DeviceRecord own;
  std::string token;

  World() {
    account = acc::Account::make(dir, {{cloud.project, cloud.api_key, cloud.client_id, cloud.client_secret},
                                       acc::Endpoints::under(cloud.base()),
                                       cloud.client()});
    auto verifier = acc::oauth::random_token();
    cloud.add_code("bench", {"u1", "ann@example.com", "Ann"}, acc::oauth::challenge(verifier), "http://127.0.0.1:1");
    auto google = run(acc::exchange_code(*account->http(), account->endpoints().google_token, account->project(),
                                         "bench", "http://127.0.0.1:1", verifier));
    if (!google || !run(account->sign_in_with(*google))) throw std::runtime_error("the bench could not sign in");
    own.id = marrowvane_core::identity::Identity::generate().id();
    own.name = "Bench";
    own.app_version = "0.1.13";
    own.seen_at = marrowvane_core::clock::wall_ms();
    own.os = marrowvane_core::device::Os::Linux;
    // The first pass writes this computer's document; every later one finds it current.
    if (!pass()) throw std::runtime_error("the first pass failed");
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  bool pass() {
    return run([](World* w) -> acc::Task<bool> {
      auto guard = co_await w->account->lock_session();
      auto t = co_await (*guard)->refresh(*w->account);
      if (!t) co_return false;
      w->token = *t;
      auto done = co_await acc::check_in(w->account->store(), *t, (*guard)->uid, w->own, acc::Prefs{},
                                         marrowvane_core::layout::Layout{}, (*guard)->revocations);
      co_return done && std::holds_alternative<acc::CheckIn::Done>(done->value);
    }(this));
  }
  bool bare_get() {
    marrowvane_core::http::HttpRequest r{"GET",
                       fmt::format("{}/v1/projects/{}/databases/(default)/documents/users/u1/devices/{}", cloud.base(),
                                   cloud.project, own.id),
                       {{"Authorization", "Bearer " + token}},
                       {}};
    auto reply = run(account->http()->send(std::move(r)));
    return reply && reply->status == 200;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_SteadySyncPass(benchmark::State& state) {
  auto& w = world();
  int before = w.cloud.handshakes();
  w.cloud.clear_requests();
  for (auto _ : state)
    if (!w.pass()) state.SkipWithError("a pass failed");
  state.counters["handshakes"] = w.cloud.handshakes() - before;
  state.counters["requests"] = benchmark::Counter(static_cast<double>(w.cloud.request_count()),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SteadySyncPass)->UseRealTime();

void BM_BareHttpsGet(benchmark::State& state) {
  auto& w = world();
  int before = w.cloud.handshakes();
  for (auto _ : state)
    if (!w.bare_get()) state.SkipWithError("the request failed");
  state.counters["handshakes"] = w.cloud.handshakes() - before;
}
BENCHMARK(BM_BareHttpsGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
