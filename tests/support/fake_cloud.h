// A fake of the account's cloud for tests: one HTTPS server on 127.0.0.1 (GnuTLS, with a CA and
// a certificate the fixture makes) that speaks the shapes of Google's sign-in, the identity
// service's sign-in exchange and renewal, and the document store. Every request can be
// intercepted to refuse, delay, drop or garble it.
//
// Each connection is served by a thread of its own with blocking reads (HTTP/1.1, kept alive);
// the fake's state sits behind one mutex. Destroying the fake closes the listener and every
// connection, then joins the threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/http/http.h"
#include "core/account/oauth.h"
#include "core/json/json.h"
#include "support/test_ca.h"

namespace marrowvane_test {

struct FakeRequest {
  std::string method;
  // Path and query as sent.
  std::string target;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string query(const std::string& name) const {
    for (auto& [k, v] : marrowvane_core::account::oauth::query_params(target))
      if (k == name) return v;
    return {};
  }
  std::string form(const std::string& name) const {
    for (auto& [k, v] : marrowvane_core::account::oauth::query_params("?" + body))
      if (k == name) return v;
    return {};
  }
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Close the connection without a reply.
  bool drop = false;
  // A Content-Length to announce in place of the body's own.
  std::optional<size_t> announced;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Send only this many bytes of the body, then close the connection.
  std::optional<size_t> cut_after;
  // Leave Content-Length out: the body ends when the connection closes.
  bool no_length = false;
  // Sends the body after `body` itself, piece by piece, until it returns (endless or stalling
  // bodies); the connection closes after it.
  std::function<void(const std::function<bool(std::string_view)>& send)> stream;
  static FakeReply json(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  // Sends `bytes`, which must outlive the reply, in pieces and without a copy: for bodies too
  // large to copy per request.
  static FakeReply held(std::string_view bytes) {
    FakeReply r;
    r.announced = bytes.size();
    r.stream = [bytes](const std::function<bool(std::string_view)>& send) {
      constexpr size_t kPiece = 1 << 20;
      for (size_t at = 0; at < bytes.size(); at += kPiece)
        if (!send(bytes.substr(at, kPiece))) return;
    };
    return r;
  }
  static FakeReply error(int status, std::string_view message) {
    return json(status, fmt::format(R"({{"error":{{"code":{},"message":"{}","status":"X"}}}})", status, message));
  }
};

class FakeCloud {
 public:
  // An account of the fake identity service.
  struct User {
    std::string uid;
    std::string email;
    std::string name;
  };

  FakeCloud() {
    gnutls_global_init();
    make_certificates();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("the fake cloud could not listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeCloud() {
    {
      std::vector<std::thread> browsers;
      {
        std::lock_guard g(browser_mutex_);
        browsers.swap(browsers_);
      }
      for (auto& b : browsers) b.join();
    }
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard g(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
    gnutls_certificate_free_credentials(credentials_);
  }

  std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  std::string ca_file() const { return ca_.ca_file(); }
  // A client that trusts the fake; the tests of silence give a short time-out.
  std::shared_ptr<marrowvane_core::http::HttpClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    marrowvane_core::http::HttpOptions o;
    o.timeout = timeout;
    o.user_agent = "Marrowvane/test";
    o.extra_ca_files = {ca_.ca_file()};
    return marrowvane_core::http::http_client(std::move(o));
  }

  // Settings of the fake, to set before use.
  std::string project = "proj";
  std::string api_key = "key";
  size_t page_size = 2;
  // The Date header; empty sends none.
  std::function<std::string()> date = [] { return http_date(std::time(nullptr)); };
  // Sees every request first; a reply given here is sent in place of the fake's own.
  std::function<std::optional<FakeReply>(const FakeRequest&)> intercept;

  // ---- State, safe to use from the test thread ----

  // Issues an ID token for the user, as a renewal would.
  std::string issue_id_token(const std::string& uid) {
    std::lock_guard g(mutex_);
    auto token = fmt::format("id-{}-{}", uid, ++serial_);
    id_tokens_[token] = uid;
    return token;
  }
  std::string issue_refresh_token(const std::string& uid) {
    std::lock_guard g(mutex_);
    auto token = fmt::format("refresh-{}-{}", uid, ++serial_);
    refresh_tokens_[token] = uid;
    return token;
  }
  // A code the authorisation page would have handed out for the user.
  void add_code(const std::string& code, const User& user, const std::string& challenge, const std::string& redirect_uri) {
    std::lock_guard g(mutex_);
    codes_[code] = Code{user, challenge, redirect_uri};
  }
  std::string client_id = "client";
  std::string client_secret = "secret";

  void revoke_refresh_tokens(const std::string& uid) {
    std::lock_guard g(mutex_);
    std::erase_if(refresh_tokens_, [&](auto& e) { return e.second == uid; });
  }
  void revoke_id_tokens() {
    std::lock_guard g(mutex_);
    id_tokens_.clear();
  }
  // The fields object of a document, or none.
  std::optional<marrowvane_core::json::Value> document(const std::string& path) {
    std::lock_guard g(mutex_);
    auto it = docs_.find(path);
    if (it == docs_.end()) return std::nullopt;
    return it->second;
  }
  void put_document(const std::string& path, std::string_view fields_json) {
    auto fields = marrowvane_core::json::parse(fields_json);
    if (!fields) throw std::invalid_argument("the fake cloud was given a document that is not JSON");
    std::lock_guard g(mutex_);
    docs_[path] = std::move(*fields);
  }
  void remove_document(const std::string& path) {
    std::lock_guard g(mutex_);
    docs_.erase(path);
  }
  std::vector<std::string> document_paths() {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (auto& [k, v] : docs_) out.push_back(k);
    return out;
  }
  // The latest requests, oldest first: at most kKeptRequests, so a long run does not grow.
  static constexpr size_t kKeptRequests = 4096;
  std::vector<FakeRequest> requests() {
    std::lock_guard g(mutex_);
    return {requests_.begin(), requests_.end()};
  }
  // Every request answered or intercepted since the last clearing, kept or not.
  uint64_t request_count() {
    std::lock_guard g(mutex_);
    return request_count_;
  }
  void clear_requests() {
    std::lock_guard g(mutex_);
    requests_.clear();
    request_count_ = 0;
  }
  // Closes every open connection, as a server letting idle ones go.
  void close_connections() {
    std::lock_guard g(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  int handshakes() const { return handshakes_.load(); }

  // ---- The authorisation page and the browser ----

  // Who signs in at the authorisation page; none declines (the redirect carries
  // "error=access_denied").
  void set_signing_in(std::optional<User> user) {
    std::lock_guard g(mutex_);
    signing_in_ = std::move(user);
  }

  // What the browser saw of one address.
  struct Visit {
    std::string address;
    // The authorisation page's status; 302 sends the browser on to `location`.
    long status = 0;
    std::string location;
    // The loopback listener's reply, whole, or what went wrong.
    std::string reply;
    std::string trouble;
  };

  // Opens the address as a browser would, on a thread of its own (the opener returns at once):
  // the authorisation page, then its redirect to the loopback listener, whose page it reads.
  void open_in_browser(const std::string& address) {
    std::lock_guard g(browser_mutex_);
    browsers_.emplace_back([this, address] {
      auto visit = browse(address);
      std::lock_guard g2(browser_mutex_);
      visits_.push_back(std::move(visit));
    });
  }
  // The visits finished so far.
  std::vector<Visit> visits() {
    std::lock_guard g(browser_mutex_);
    return visits_;
  }

  Visit browse(const std::string& address) {
    Visit v;
    v.address = address;
    auto reply = client()->send_now({"GET", address, {}, {}});
    if (!reply) {
      v.trouble = reply.error().chain();
      return v;
    }
    v.status = reply->status;
    if (reply->status != 302) return v;
    v.location = reply->header("location").value_or("");
    auto fetched = fetch_loopback(v.location);
    if (fetched) v.reply = std::move(*fetched);
    else v.trouble = "the loopback listener did not answer";
    return v;
  }

  // A plain HTTP/1.1 GET to a loopback address "http://127.0.0.1:<port><target>": the whole
  // reply until the server closes; none when it could not connect or nothing came.
  static std::optional<std::string> fetch_loopback(const std::string& address) {
    const std::string prefix = "http://127.0.0.1:";
    if (!address.starts_with(prefix)) return std::nullopt;
    auto rest = address.substr(prefix.size());
    auto slash = rest.find_first_of("/?");
    auto port = static_cast<uint16_t>(std::stoul(rest.substr(0, slash)));
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (target.starts_with("?")) target = "/" + target;
    return talk_to_loopback(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
  }
  // Sends the bytes to 127.0.0.1:port and reads until the server closes (at most 15 s).
  static std::optional<std::string> talk_to_loopback(uint16_t port, std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    while (!bytes.empty()) {
      auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    std::string out;
    char chunk[4096];
    for (;;) {
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  static std::string http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }
  static std::string rfc3339(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123456Z", &tm);
    return buf;
  }

 private:
  static void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(fmt::format("{}: {}", what, gnutls_strerror(rc)));
  }

  void make_certificates() {
    check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    check(gnutls_certificate_set_x509_key_file(credentials_, ca_.cert_file().c_str(), ca_.key_file().c_str(),
                                               GNUTLS_X509_FMT_PEM),
          "credentials");
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard g(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.insert(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // A quiet client is let go after a while, so no thread outlives a test by much.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_transport_set_int(s, fd);
    // A client that went away must not end the test program with SIGPIPE.
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t p, const void* data, size_t n) -> ssize_t {
      return ::send(static_cast<int>(reinterpret_cast<intptr_t>(p)), data, n, MSG_NOSIGNAL);
    });
    int rc;
    do rc = gnutls_handshake(s);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc >= 0) {
      ++handshakes_;
      std::string buffer;
      while (!stopping_) {
        auto request = read_request(s, buffer);
        if (!request) break;
        auto reply = answer(*request);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        if (reply.drop) break;
        std::string out = fmt::format("HTTP/1.1 {} X\r\n", reply.status);
        if (!reply.no_length) out += fmt::format("Content-Length: {}\r\n", reply.announced.value_or(reply.body.size()));
        if (auto d = date(); !d.empty()) out += "Date: " + d + "\r\n";
        for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n" + (reply.cut_after ? reply.body.substr(0, *reply.cut_after) : reply.body);
        if (!write_all(s, out)) break;
        if (reply.stream) reply.stream([&](std::string_view piece) { return !stopping_ && write_all(s, piece); });
        if (reply.cut_after || reply.stream || reply.no_length) break;
      }
      gnutls_bye(s, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(s);
    std::lock_guard g(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
  }

  static bool write_all(gnutls_session_t s, std::string_view data) {
    while (!data.empty()) {
      auto n = gnutls_record_send(s, data.data(), data.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static std::optional<FakeRequest> read_request(gnutls_session_t s, std::string& buffer) {
    char chunk[16384];
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      auto n = gnutls_record_recv(s, chunk, sizeof chunk);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    FakeRequest r;
    std::string head = buffer.substr(0, head_end);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    r.path = r.target.substr(0, r.target.find('?'));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      auto line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
      }
      pos = end + 2;
    }
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    buffer.erase(0, head_end + 4);
    while (buffer.size() < length) {
      auto n = gnutls_record_recv(s, chunk, sizeof chunk);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    r.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return r;
  }

  FakeReply answer(const FakeRequest& r) {
    {
      std::lock_guard g(mutex_);
      if (requests_.size() == kKeptRequests) requests_.pop_front();
      requests_.push_back(r);
      ++request_count_;
    }
    if (intercept)
      if (auto reply = intercept(r)) return *reply;
    std::lock_guard g(mutex_);
    if (r.path == "/v1/token") return renew(r);
    if (r.path == "/token") return google_token(r);
    if (r.path == "/o/oauth2/v2/auth") return authorize(r);
    if (r.path == "/v1/accounts:signInWithIdp") return sign_in(r);
    auto documents = fmt::format("/v1/projects/{}/databases/(default)/documents", project);
    if (r.path.starts_with(documents)) return store(r, r.path.substr(documents.size()));
    return FakeReply::error(404, "no such service");
  }

  FakeReply renew(const FakeRequest& r) {
    if (r.query("key") != api_key) return FakeReply::error(400, "API key not valid. Please pass a valid API key.");
    if (r.form("grant_type") != "refresh_token") return FakeReply::error(400, "INVALID_GRANT_TYPE");
    auto it = refresh_tokens_.find(r.form("refresh_token"));
    if (it == refresh_tokens_.end()) return FakeReply::error(400, "INVALID_REFRESH_TOKEN");
    auto token = fmt::format("id-{}-{}", it->second, ++serial_);
    id_tokens_[token] = it->second;
    return FakeReply::json(200, fmt::format(R"({{"id_token":"{}","refresh_token":"{}","expires_in":"3600","user_id":"{}"}})",
                                            token, it->first, it->second));
  }

  // Google's authorisation page, after the user chose an account: the request is checked, a
  // code made, and the browser sent back to the loopback listener with it and the state.
  FakeReply authorize(const FakeRequest& r) {
    auto redirect = r.query("redirect_uri");
    if (r.query("client_id") != client_id) return FakeReply::json(400, R"({"error":"invalid_client"})");
    if (!redirect.starts_with("http://127.0.0.1:") || r.query("response_type") != "code" ||
        r.query("scope") != "openid email profile" || r.query("code_challenge_method") != "S256" ||
        r.query("code_challenge").size() != 43 || r.query("state").empty() || r.query("prompt") != "select_account")
      return FakeReply::json(400, R"({"error":"invalid_request"})");
    auto state = marrowvane_core::account::oauth::encode(r.query("state"));
    FakeReply reply;
    reply.status = 302;
    if (!signing_in_) {
      reply.headers.emplace_back("Location", redirect + "/?error=access_denied&state=" + state);
      return reply;
    }
    auto code = fmt::format("code-{}", ++serial_);
    codes_[code] = Code{*signing_in_, r.query("code_challenge"), redirect};
    reply.headers.emplace_back("Location", redirect + "/?state=" + state + "&code=" + code + "&scope=email");
    return reply;
  }

  FakeReply google_token(const FakeRequest& r) {
    auto it = codes_.find(r.form("code"));
    if (it == codes_.end()) return FakeReply::json(400, R"({"error":"invalid_grant","error_description":"Bad Request"})");
    if (r.form("client_id") != client_id || r.form("client_secret") != client_secret ||
        r.form("grant_type") != "authorization_code" || r.form("redirect_uri") != it->second.redirect_uri)
      return FakeReply::json(400, R"({"error":"invalid_client"})");
    if (marrowvane_core::account::oauth::challenge(r.form("code_verifier")) != it->second.challenge)
      return FakeReply::json(400, R"({"error":"invalid_grant","error_description":"code_verifier mismatch"})");
    auto user = it->second.user;
    codes_.erase(it);
    google_users_["google-id-" + user.uid] = user;
    google_users_["google-access-" + user.uid] = user;
    return FakeReply::json(200, fmt::format(R"({{"id_token":"google-id-{0}","access_token":"google-access-{0}"}})", user.uid));
  }

  FakeReply sign_in(const FakeRequest& r) {
    namespace json = marrowvane_core::json;
    if (r.query("key") != api_key) return FakeReply::error(400, "API key not valid. Please pass a valid API key.");
    auto body = json::parse(r.body);
    const json::Value* post = body && body->is_object() ? body->find("postBody") : nullptr;
    if (!post || !post->is_string()) return FakeReply::error(400, "INVALID_IDP_RESPONSE");
    std::string token;
    for (auto& [k, v] : marrowvane_core::account::oauth::query_params("?" + std::string(post->text())))
      if (k == "id_token" || k == "access_token") token = v;
    auto it = google_users_.find(token);
    if (it == google_users_.end()) return FakeReply::error(400, "INVALID_IDP_RESPONSE : the token is not ours");
    auto uid = it->second.uid;
    auto id = fmt::format("id-{}-{}", uid, ++serial_);
    id_tokens_[id] = uid;
    auto refresh = fmt::format("refresh-{}-{}", uid, ++serial_);
    refresh_tokens_[refresh] = uid;
    json::Value reply = json::Value::object();
    reply.set("localId", json::Value(uid));
    reply.set("idToken", json::Value(id));
    reply.set("refreshToken", json::Value(refresh));
    if (!it->second.email.empty()) reply.set("email", json::Value(it->second.email));
    if (!it->second.name.empty()) reply.set("displayName", json::Value(it->second.name));
    reply.set("expiresIn", json::Value("3600"));
    return FakeReply::json(200, json::to_text(reply));
  }

  // The uid a bearer token stands for, or the refusal.
  std::variant<std::string, FakeReply> bearer(const FakeRequest& r) {
    auto h = r.headers.find("authorization");
    if (h == r.headers.end() || !h->second.starts_with("Bearer ")) return FakeReply::error(401, "Missing or invalid authentication.");
    auto it = id_tokens_.find(h->second.substr(7));
    if (it == id_tokens_.end()) return FakeReply::error(401, "Request had invalid authentication credentials.");
    return it->second;
  }

  FakeReply store(const FakeRequest& r, std::string rest) {
    auto who = bearer(r);
    if (auto* refused = std::get_if<FakeReply>(&who)) return *refused;
    const auto& uid = std::get<std::string>(who);
    auto name_prefix = fmt::format("projects/{}/databases/(default)/documents", project);
    if (r.method == "POST" && rest == ":commit") return commit(r, uid, name_prefix);
    if (rest.starts_with("/")) rest.erase(0, 1);
    if (!rest.starts_with("users/" + uid + "/") && rest != "users/" + uid)
      return FakeReply::error(403, "Missing or insufficient permissions.");
    size_t segments = std::count(rest.begin(), rest.end(), '/') + 1;
    bool collection = segments % 2 == 1;
    auto doc_json = [&](const std::string& path) {
      marrowvane_core::json::Value d = marrowvane_core::json::Value::object();
      d.set("name", name_prefix + "/" + path);
      d.set("fields", docs_[path]);
      return marrowvane_core::json::to_text(d);
    };
    if (r.method == "GET" && collection) {
      std::vector<std::string> ids;
      for (auto& [path, fields] : docs_)
        if (path.starts_with(rest + "/") && path.find('/', rest.size() + 1) == std::string::npos) ids.push_back(path);
      if (ids.empty()) return FakeReply::json(200, "{}");
      size_t start = r.query("pageToken").empty() ? 0 : std::stoul(r.query("pageToken"));
      size_t size = std::min<size_t>(page_size, std::stoul(r.query("pageSize").empty() ? "100" : r.query("pageSize")));
      std::string out = R"({"documents":[)";
      for (size_t i = start; i < ids.size() && i < start + size; ++i) out += (i > start ? "," : "") + doc_json(ids[i]);
      out += "]";
      if (start + size < ids.size()) out += fmt::format(R"(,"nextPageToken":"{}")", start + size);
      return FakeReply::json(200, out + "}");
    }
    if (collection) return FakeReply::error(400, "a collection takes only listings");
    if (r.method == "GET") {
      if (!docs_.count(rest)) return FakeReply::error(404, "not found");
      return FakeReply::json(200, doc_json(rest));
    }
    if (r.method == "PATCH") {
      auto body = marrowvane_core::json::parse(r.body);
      const marrowvane_core::json::Value* fields = body && body->is_object() ? body->find("fields") : nullptr;
      if (!fields || !fields->is_object()) return FakeReply::error(400, "Invalid JSON payload received.");
      docs_[rest] = *fields;
      return FakeReply::json(200, doc_json(rest));
    }
    if (r.method == "DELETE") {
      docs_.erase(rest);
      return FakeReply::json(200, "{}");
    }
    return FakeReply::error(405, "method not allowed");
  }

  FakeReply commit(const FakeRequest& r, const std::string& uid, const std::string& name_prefix) {
    namespace json = marrowvane_core::json;
    auto body = json::parse(r.body);
    const json::Value* writes = body && body->is_object() ? body->find("writes") : nullptr;
    if (!writes || !writes->is_array() || writes->items().size() != 1) return FakeReply::error(400, "Invalid JSON payload received.");
    const auto& w = writes->items()[0];
    const auto* update = w.find("update");
    const auto* transforms = w.find("updateTransforms");
    const auto* name = update ? update->find("name") : nullptr;
    if (!name || !name->is_string() || !transforms || !transforms->is_array() || transforms->items().empty())
      return FakeReply::error(400, "Invalid JSON payload received.");
    std::string path(name->text());
    if (!path.starts_with(name_prefix + "/")) return FakeReply::error(400, "bad document name");
    path.erase(0, name_prefix.size() + 1);
    if (!path.starts_with("users/" + uid + "/")) return FakeReply::error(403, "Missing or insufficient permissions.");
    if (docs_.count(path)) return FakeReply::error(409, "Document already exists: " + path);
    const auto* field = transforms->items()[0].find("fieldPath");
    json::Value fields = json::Value::object();
    json::Value stamp = json::Value::object();
    stamp.set("timestampValue", rfc3339(std::time(nullptr)));
    fields.set(std::string(field->text()), stamp);
    docs_[path] = fields;
    return FakeReply::json(200, R"({"writeResults":[{}],"commitTime":"2024-01-01T00:00:00Z"})");
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  TestCa ca_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::deque<FakeRequest> requests_;
  uint64_t request_count_ = 0;
  std::map<std::string, marrowvane_core::json::Value> docs_;
  std::map<std::string, std::string> id_tokens_;
  std::map<std::string, std::string> refresh_tokens_;
  struct Code {
    User user;
    std::string challenge;
    std::string redirect_uri;
  };
  std::map<std::string, Code> codes_;
  std::map<std::string, User> google_users_;
  std::optional<User> signing_in_;
  std::mutex browser_mutex_;
  std::vector<std::thread> browsers_;
  std::vector<Visit> visits_;
  uint64_t serial_ = 0;
};

}  // namespace marrowvane_test
