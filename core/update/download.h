// The update archive's download: resumable pieces written to a partial file named after the
// archive's digest, cut off past the manifest's size, and handed on as Marrowvane-Update.zip
// only once its length and SHA-256 are those the signed manifest names.
//
// The download blocks on the HTTP client's thread (`download_update_now`) or is awaited from a
// task runtime (`download_update`); keeping two downloads out of one folder is the callers'.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/wait.h"
#include "core/error.h"
#include "core/update.h"

namespace marrowvane_core::http {
class HttpClient;
}

namespace marrowvane_core::update {

namespace fs = std::filesystem;

inline constexpr std::string_view kArchiveName = "Marrowvane-Update.zip";
inline constexpr auto kDownloadTimeLimit = std::chrono::seconds(600);
// The first reservation of the in-memory copy, whatever `size` says.
inline constexpr uint64_t kMaxFirstReservation = 134'217'728;

// "{name}.{first 16 hex digits of sha256}.part" in the folder.
fs::path part_path(const fs::path& folder, std::string_view name, const Artifact& artifact);
// Deletes "{name}.*.part" files in the folder other than `keep`; reports nothing.
void forget_other_parts(const fs::path& folder, std::string_view name, const fs::path& keep);
// The first byte offset the first Content-Range header names ("bytes 100-199/200").
std::optional<uint64_t> range_start(const std::vector<std::pair<std::string, std::string>>& headers);
// The length first, then the SHA-256 (any letter case).
Status check_bytes(std::string_view bytes, const Artifact& artifact);

// Gives the checked archive's path in the folder, which is made private first (0700, this
// account's, no link); a folder that cannot be is not used.
Result<fs::path> download_update_now(http::HttpClient& client, const Artifact& artifact, const fs::path& folder,
                                     std::chrono::milliseconds limit = kDownloadTimeLimit);
async::Task<Result<fs::path>> download_update(std::shared_ptr<http::HttpClient> client, Artifact artifact,
                                              fs::path folder, std::chrono::milliseconds limit = kDownloadTimeLimit);

}  // namespace marrowvane_core::update
