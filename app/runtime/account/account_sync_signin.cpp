// The account sync family's sign-in half (account_sync_signin.h): the browser sign-in with its
// loopback listener, and the sign-in and sign-out tasks the loop starts for the window.
#include "app/runtime/account/account_sync_signin.h"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/ranges.h>

#include "app/runtime/account/account_sync.h"
#include "app/runtime/loop.h"
#include "app/runtime/state.h"
#include "core/account/oauth.h"
#include "core/account/redirect.h"
#include "core/async/channel.h"
#include "core/async/pool.h"
#include "core/async/time.h"

namespace marrowvane::runtime::account_sync {

namespace {

namespace acc = mc::account;
namespace async = mc::async;
using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;
// An authorisation code, or the failure the redirect carried.
using Outcome = mc::Result<std::string>;

constexpr std::string_view kScope = "openid email profile";

// An aborted accept is reported as the async layer's interrupted error rather than a socket error,
// so callers can tell a cancelled wait from a failing port.
async::Task<mc::Result<Socket>> accept_one(std::shared_ptr<tcp::acceptor> acceptor) {
  // Shared, so that the task answering the connection can own the socket after this call returns.
  auto socket = std::make_shared<tcp::socket>(acceptor->get_executor());
  std::error_code ec;
  co_await acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return mc::fail(async::interrupted_error());
  if (ec) co_return mc::fail(mc::Error::from_code(ec));
  co_return socket;
}

async::Task<mc::Result<size_t>> read_some(Socket socket, char* buffer, size_t size) {
  std::error_code ec;
  size_t n = co_await socket->async_read_some(asio::buffer(buffer, size), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return mc::fail(async::interrupted_error());
  if (ec) co_return mc::fail(mc::Error::from_code(ec));
  co_return n;
}

// The request line, or none when the connection is given up: the 10 s passed, the stream
// ended or failed, or the line grew past 8192 bytes.
async::Task<std::optional<std::string>> read_request_line(Socket socket) {
  // One deadline for the whole line: a client that sends a few bytes at a time cannot stretch the
  // 10 s by keeping each read short.
  auto deadline = mc::clock::now() + kRequestLineWait;
  acc::oauth::RequestLine line;
  char buffer[512];
  for (;;) {
    auto got = co_await async::timeout_at(deadline, read_some(socket, buffer, sizeof buffer));
    // Three ways out: the deadline passed (`!got`), the read failed (`!*got`), or the stream ended
    // (zero bytes).
    if (!got || !*got || **got == 0) co_return std::nullopt;
    // Bytes are fed one by one; anything after the line's end in the same buffer is ignored.
    for (size_t i = 0; i < **got; ++i) {
      switch (line.feed(buffer[i])) {
        case acc::oauth::RequestLine::Step::Done: co_return line.bytes();
        case acc::oauth::RequestLine::Step::TooLong: co_return std::nullopt;
        case acc::oauth::RequestLine::Step::More: break;
      }
    }
  }
}

// Writes the page whole; a failed write just stops.
async::Task<void> write_page(Socket socket, std::string page) {
  // A failed write is not reported, since the connection is closed right after either way.
  auto reply = page_reply(page);
  std::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

// Errors are swallowed: a peer that already hung up makes shutdown fail, but the socket must still
// be closed.
void close(const Socket& socket) {
  std::error_code ec;
  socket->shutdown(tcp::socket::shutdown_both, ec);
  socket->close(ec);
}

// One loopback connection: its request line read, its page written, and its outcome (when it
// has one) handed to the waiting sign-in.
async::Task<void> answer_redirect(Socket socket, std::string state, async::Sender<Outcome> results) {
  auto line = co_await read_request_line(socket);
  std::optional<acc::oauth::RedirectAnswer> answer;
  // A connection with no readable line, or one `answer_request_line` gives no answer for, is
  // closed without any page.
  if (line) answer = acc::oauth::answer_request_line(*line, state);
  if (!answer) {
    close(socket);
    co_return;
  }
  co_await write_page(socket, acc::oauth::page(answer->title, answer->text));
  close(socket);
  // A sign-in that already ended has closed the channel; that is no matter here.
  if (answer->failure) (void)co_await results.send(mc::fail(std::move(*answer->failure)));
  else if (answer->code) (void)co_await results.send(std::move(*answer->code));
}

// Binds IPv4 loopback on port 0, so the system picks a free port. Each step runs only if the one
// before succeeded, and any failure gets the same context.
mc::Result<std::shared_ptr<tcp::acceptor>> listen_on_loopback(const async::Executor& ex) {
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  std::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return mc::fail(mc::Error::from_code(ec).context("could not open a local port for the sign-in redirect"));
  return acceptor;
}

}  // namespace

// Content-Length is the page's size in bytes; a 13-byte page gives "Content-Length: 13".
std::string page_reply(std::string_view page) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

async::Task<mc::Result<acc::GoogleSignIn>> sign_in_with_google(std::shared_ptr<marrowvane_core::http::HttpClient> http,
                                                               acc::project::Project project,
                                                               acc::Endpoints endpoints, Opener open) {
  // The listener and each answering task run on this coroutine's executor.
  const auto ex = co_await asio::this_coro::executor;
  auto listening = listen_on_loopback(ex);
  if (!listening) co_return mc::fail(std::move(listening.error()));
  auto acceptor = std::move(*listening);
  std::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return mc::fail(mc::Error::from_code(ec));
  auto redirect_uri = fmt::format("http://127.0.0.1:{}", local.port());
  // The verifier stays here and only its challenge goes into the address; the state is passed to
  // each answering task to check the redirect against.
  auto verifier = acc::oauth::random_token();
  auto state = acc::oauth::random_token();
  auto url = fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}&code_challenge_method=S256"
      "&state={}&prompt=select_account",
      endpoints.authorize, acc::oauth::encode(project.client_id), acc::oauth::encode(redirect_uri),
      acc::oauth::encode(kScope), acc::oauth::encode(acc::oauth::challenge(verifier)), acc::oauth::encode(state));
  // The opener runs beside the wait: a browser that keeps its opener busy holds up nothing.
  async::run_blocking(async::Lane::Waits, [open = std::move(open), url] {
    // Without an opener, or when opening fails, the failure is only logged and the wait below
    // still runs.
    auto opened = open ? open(url) : mc::fail("no application opens web addresses here");
    if (!opened) mc::log::error(kSyncTarget, "could not open the browser for sign-in: {:#}", opened.error());
  });

  // Set by the first code or redirect failure, or by a failed accept; left empty when the deadline
  // passes.
  std::optional<Outcome> outcome;
  {
    // Both ends are destroyed at the end of this block, so answering tasks still running find the
    // channel closed.
    auto [results_tx, results_rx] = async::channel<Outcome>(1);
    auto deadline = mc::clock::now() + kBrowserWait;
    while (!outcome) {
      // Each round races a fresh accept against the next result on the channel; `waited` holds
      // whichever finished.
      auto waited = co_await async::timeout_at(deadline, async::select(accept_one(acceptor), results_rx.recv()));
      // An empty list is the inner select cut short by the deadline.
      if (!waited || waited->empty()) break;
      // A round can bring both an accepted connection and a result. Each connection gets its own
      // task, so a slow one holds up neither the loop nor the others.
      for (auto& v : *waited) {
        if (v.index() == 0) {
          auto& accepted = std::get<0>(v);
          if (!accepted) {
            outcome = mc::fail(std::move(accepted.error()).context("sign-in redirect failed"));
            break;
          }
          async::spawn(ex, answer_redirect(std::move(*accepted), state, results_tx));
        } else if (auto& item = std::get<1>(v); item && !outcome) {
          outcome = std::move(*item);
        }
      }
    }
    // Later connections are refused; answers still on their way find the channel closed.
    acceptor->close(ec);
  }
  // No outcome means the 300 s passed without a result.
  if (!outcome) co_return mc::fail("sign-in timed out waiting for the browser");
  if (!*outcome) co_return mc::fail(std::move(outcome->error()));
  // The code is exchanged with the verifier and the same redirect address used in the
  // authorisation request.
  co_return co_await acc::exchange_code(*http, endpoints.google_token, project, std::move(**outcome), redirect_uri,
                                        verifier);
}

// Takes what it needs under a short lock and lets go of the shared state before the long browser
// wait, so the runtime can end meanwhile.
async::Task<void> sign_in_to_account(std::weak_ptr<SharedState> weak) {
  std::shared_ptr<acc::Account> cloud;
  Opener open;
  {
    auto s = weak.lock();
    if (!s || !s->account || !(cloud = s->account->cloud())) co_return;
    // A build missing project settings logs the names it lacks and announces a change without
    // starting a sign-in.
    if (auto missing = cloud->project().missing(); !missing.empty()) {
      mc::log::warn(kSyncTarget, "sign-in failed: {:#}",
                    mc::Error(fmt::format("this build has no Firebase project in it (set {})", fmt::join(missing, ", "))));
      changed(*s);
      co_return;
    }
    // Without a platform, `open` stays empty and the browser step only logs a failure.
    if (s->platform)
      open = [platform = s->platform](const std::string& url) { return platform->open_with_default_application(url); };
  }
  // The summary shows signing in, with the last error cleared, before the wait begins.
  cloud->edit_summary([](acc::Summary& sum) {
    sum.state = acc::AccountState::SigningIn;
    sum.error.reset();
  });
  auto google = co_await sign_in_with_google(cloud->http(), cloud->project(), cloud->endpoints(), std::move(open));
  // Folds a Google failure and a failure of the account's own sign-in into one status.
  mc::Status signed_in = google ? mc::Status() : mc::Status(mc::fail(std::move(google.error())));
  if (google) signed_in = co_await cloud->sign_in_with(std::move(*google));
  auto s = weak.lock();
  if (!signed_in) {
    // The failure is recorded on the account even when the shared state is already gone.
    cloud->sign_in_failed(signed_in.error());
    mc::log::warn(kSyncTarget, "sign-in failed: {:#}", signed_in.error());
    if (s) changed(*s);
    co_return;
  }
  if (!s) co_return;
  // Success marks a sync as wanted and starts a pass right away.
  s->account_sync_wanted = true;
  start_account_sync(*s);
  changed(*s);
}

async::Task<void> sign_out_of_account(std::weak_ptr<SharedState> weak) {
  std::shared_ptr<acc::Account> cloud;
  std::string own_id;
  {
    auto s = weak.lock();
    if (!s || !s->account || !(cloud = s->account->cloud())) co_return;
    // This computer's id is read from the config under its lock before the long sign-out.
    own_id = s->config.lock()->device_id;
  }
  co_await cloud->sign_out(std::move(own_id));
  auto s = weak.lock();
  if (!s) co_return;
  // An empty list leaves no account computers in the network's trust.
  if (s->net && s->net_config) s->net->trust().sync_account_devices(*s->net_config, {});
  changed(*s);
}

}  // namespace marrowvane::runtime::account_sync
