/*
 * Starts the peer-to-peer endpoint as one task on the given executor, and runs link tests over a
 * connected computer's session. Both give nothing back (an empty task list, or no result) when
 * there is no network object; the endpoint also stays off when the kit turns networking off.
 */
#include "app/runtime/peers/networking.h"

#include "net/endpoint.h"
#include "net/link_test_run.h"

namespace marrowvane::runtime {

namespace {

namespace async = mc::async;
namespace net = mc::net;

// A link test's shape: 20 echoes 25 ms apart, then 4 s each way.
constexpr uint64_t kLinkTestEchoes = 20;
// With 20 echoes 25 ms apart, the echoes span 19 gaps, about 475 ms, before the 4 s runs.
constexpr auto kLinkTestEchoGap = std::chrono::milliseconds(25);
constexpr auto kLinkTestRun = std::chrono::seconds(4);

}  // namespace

std::vector<async::TaskHandle> start_networking(SharedState& s, const async::Executor& ex, StartKit kit) {
  if (!s.net || !kit.networking) return {};
  return {async::spawn(ex, marrowvane_net::run_endpoint(std::move(kit.config), s.net))};
}

async::Task<std::optional<mc::probe::LinkTest>> run_link_test(SharedState& s, const std::string& id,
                                                              std::function<void(mc::probe::LinkTest)> publish) {
  // Without a network object or a live connection to that computer, no test runs and the result is
  // none.
  auto connection = s.net ? s.net->peers().connection_of(id) : nullptr;
  if (!connection) co_return std::nullopt;
  // Adapts `publish`, which takes its stage by value, to the const reference the probe hands over.
  auto progress = [publish = std::move(publish)](const mc::probe::LinkTest& stage) { publish(stage); };
  auto test = mc::probe::run_link_test(std::move(connection), kLinkTestEchoes, kLinkTestEchoGap, kLinkTestRun,
                                       std::move(progress));
  co_return co_await std::move(test);
}

}  // namespace marrowvane::runtime
