// Diagnostics as the running core serves them: reports saved or sent at a window's request,
// their outcome in the status, and the crash records left by earlier runs (counted at start,
// sent or let go). Log target "marrowvane::runtime::diagnostics".
//
// The request functions run on the thread that applies window requests and return at once: a
// report is written on a thread of its own ("marrowvane-report") or on the blocking pool, and
// uploads run as tasks of the runtime. The slot `report_task` holds the running report upload,
// so that StopReport or a newer SendReport can stop it. Status changes are published after
// the status lock is let go; the status lock and the slot's lock are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/records.h"
#include "app/ipc/status.h"
#include "core/async/task.h"
#include "core/config/config.h"
#include "core/error.h"
#include "core/json/json.h"

namespace marrowvane::runtime {

struct SharedState;

// The platform's facts about this system as an object; a name given twice becomes an array.
marrowvane_core::json::Value system_facts(const std::vector<std::pair<std::string, std::string>>& facts);

namespace diagnostics {

inline constexpr std::string_view kTarget = "marrowvane::runtime::diagnostics";

// The processor architecture this program was built for.
std::string_view arch();
// "Linux (x86_64)": how uploads and crash records name this system.
std::string os_text();
// The command line, kept once at start for the report's `started_as`.
void keep_command_line(std::vector<std::string> args);

// The archive of a report written by the running core.
marrowvane_core::Result<std::string> report_text(SharedState& s, const std::string& words,
                                                 const std::optional<std::string>& about,
                                                 const std::optional<std::string>& reply_to, uint64_t now_ms);
// The environment document of a report.
marrowvane_core::json::Value report_facts(SharedState& s, const ipc::Status& status,
                                          const marrowvane_core::config::Config& config);

// The window's requests.
void save_report(SharedState& s, std::string words, std::optional<std::string> about,
                 std::optional<std::string> reply_to, bool reveal);
void send_report(SharedState& s, std::string words, std::optional<std::string> about,
                 std::optional<std::string> reply_to);
void stop_report(SharedState& s);
void send_crashes(SharedState& s);
void discard_crashes(SharedState& s);
// Sets the outcome and lets go of the upload's handle (the task itself goes on).
void set_report_outcome(SharedState& s, ipc::ReportOutcome outcome);
// Once, when the runtime loop starts: counts the crash records of earlier runs and, with
// `crash_reports` on, sends them.
void note_waiting_crashes(SharedState& s);

// The report thread's body, and the two upload tasks.
void write_report(std::shared_ptr<SharedState> s, std::string words, std::optional<std::string> about,
                  std::optional<std::string> reply_to, bool reveal);
marrowvane_core::async::Task<void> send_report_task(std::weak_ptr<SharedState> weak, std::string words,
                                                    std::optional<std::string> about,
                                                    std::optional<std::string> reply_to);
marrowvane_core::async::Task<void> send_crashes_task(std::weak_ptr<SharedState> weak, std::filesystem::path cache);

}  // namespace diagnostics
}  // namespace marrowvane::runtime
