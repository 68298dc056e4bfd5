// The signed release manifest: where it is looked for, how it is fetched (never more than
// 65,536 bytes), how its Ed25519 signature is checked against the release key built into the
// program, how it is read, and the replay guard that refuses a manifest older than one already
// believed on this computer (manifest-seen.txt in the configuration folder).
//
// Everything here but the fetch is plain blocking code that takes no lock; the fetch runs on the
// HTTP client's blocking pool and is awaited by the update check's own runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/wait.h"
#include "core/error.h"
#include "core/update.h"

namespace marrowvane_core::http {
class HttpClient;
}

namespace marrowvane_core::update {

namespace fs = std::filesystem;

// The release manifest `version.json`.
struct Manifest {
  std::string version;
  // The address of the release notes; the web site's download page when the manifest has none.
  std::string notes;
  // RFC 3339 publication time; empty when absent.
  std::string published;
  std::map<std::string, Artifact> artifacts;
};

// The channel whose archive this build installs.
inline constexpr std::string_view kChannel = "linux-x86_64";
// A manifest or its signature is never longer.
inline constexpr size_t kMaxManifestBytes = 65'536;
inline constexpr auto kManifestTimeLimit = std::chrono::seconds(15);
inline constexpr std::string_view kSeenFileName = "manifest-seen.txt";
inline constexpr std::string_view kTarget = "marrowvane_core::update";

// The build's settings.
std::string_view release_key();
std::string_view built_in_manifest_url();
std::string_view download_page_url();

struct ManifestUrls {
  std::string manifest;
  std::string signature;
};

// The override is MARROWVANE_UPDATE_MANIFEST's value; blank or absent gives the built-in pair.
ManifestUrls manifest_urls(std::optional<std::string_view> override_url);

// Fetches the manifest or its signature, refusing more than kMaxManifestBytes before or while
// reading; a status of 400 and above is a failure naming it.
async::Task<Result<std::string>> fetch_manifest_body(std::shared_ptr<http::HttpClient> client, std::string url,
                                                     std::chrono::milliseconds limit = kManifestTimeLimit);
Result<std::string> fetch_manifest_body_now(http::HttpClient& client, const std::string& url,
                                            std::chrono::milliseconds limit = kManifestTimeLimit);

// Checks the signature over the manifest's bytes with the built-in release key, then reads it.
Result<Manifest> verify(std::string_view manifest, std::string_view signature);
// The same with the key given as text (tests and fuzzing).
Result<Manifest> verify_with(std::string_view key_hex, std::string_view manifest, std::string_view signature);
// Reads a manifest's JSON, without any signature.
Result<Manifest> read_manifest(std::string_view text);

// manifest-seen.txt in the configuration folder, only for the built-in manifest address.
std::optional<fs::path> seen_record(std::string_view manifest_url);
std::optional<fs::path> seen_record(std::string_view manifest_url, const std::optional<fs::path>& config_dir);
// The replay guard: refuses a manifest published before the one remembered at `seen`, and
// remembers a later one. No path: success, nothing touched.
Status not_replayed(std::string_view published, const std::optional<fs::path>& seen);

// An RFC 3339 date and time with its offset.
struct Moment {
  int64_t seconds = 0;  // since the epoch, UTC
  uint32_t nanos = 0;   // may reach 1,999,999,999 for a leap second
  int32_t offset_minutes = 0;
  // As written, in the offset's own local time.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Whether the two are the same instant, or which is earlier.
  int compare(const Moment& o) const;
};
std::optional<Moment> parse_rfc3339(std::string_view text);
// "2024-05-01 10:00:00.500 +02:00": the offset's local time, a fraction only when there is one.
std::string show(const Moment& m);

}  // namespace marrowvane_core::update
