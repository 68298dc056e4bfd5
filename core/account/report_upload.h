// Uploading a report archive (or the crash records' archive) to the report service: the
// request, its counted body, the service's answer and the failure texts users see.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/http/http.h"
#include "core/account/reports.h"

namespace marrowvane_core::account {
class Account;
using http::Task;
}

namespace marrowvane_core::account::reports {

// Archives larger than this are never sent: 25 MB.
inline constexpr uint64_t kMaxReportBytes = 25ull * 1024 * 1024;
inline constexpr auto kUploadTimeout = std::chrono::seconds(600);

struct Origin {
  std::string version;
  std::string os;
  std::string words;
  bool phone = false;
};

// Written by the body as it hands pieces over, read by whoever shows the progress.
struct Progress {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> total{0};
};

struct Receipt {
  std::string id;
  std::string short_;
};

using Upshot = std::variant<Receipt, Failure>;

// MARROWVANE_REPORT_URL when set and not blank (trimmed), else the project's "sendReport"
// function over https; none when neither is given (a build without a cloud project).
std::optional<std::string> endpoint(std::string_view project_id);
// The words trimmed, at most 2000 characters, as unpadded URL-safe Base64.
std::string words_header(std::string_view words);
// "it took too long", "there was no connection to the server" or "the connection broke".
std::string network_words(const Error& failure);
// The service's answer by status.
Upshot parse(uint16_t status, std::string_view body);
// The user's text for a failure.
std::string why(const Failure& failure);
// The request: headers in their order, Authorization only with a token and only where tokens
// may go; the body counted into `progress` piece by piece.
http::HttpRequest request(std::string url, std::string archive, const Origin& origin, std::shared_ptr<Progress> progress,
                    const std::optional<std::string>& token);

// Sends the archive: a token when the account is signed in (none otherwise, or when renewing
// fails), the size checked before anything is sent, the answer read by `parse`. `account` may
// be null (no account service): the built-in project's address and no token.
Task<Upshot> send_report(std::shared_ptr<Account> account, std::string archive, Origin origin,
                         std::shared_ptr<Progress> progress);

}  // namespace marrowvane_core::account::reports
