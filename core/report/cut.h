// The two report entries that need more than line redaction: logs cut to the records that
// matter (with quoted clipboard content and file names taken out), and the settings document
// with its commands, lists and targets reduced to what they are.
#pragma once

#include <string>
#include <string_view>

namespace marrowvane_core::json {
class Value;
}

namespace marrowvane_core::report {

// ERROR, WARN and INFO records stay, TRACE goes, DEBUG stays only with `detailed_log`; the
// further lines of a record follow its first. Kept lines are cut and redacted, each ended by
// a line feed.
std::string cut_log(std::string_view log, bool detailed_log);
// The cut of one kept line before redaction (exposed for tests).
std::string cut_line(std::string_view line);

// Rewrites the members of a settings document that must not leave as they are.
void redact_config(json::Value& config);
// What a forward's host is: "this computer", "an address on its network", "an address on the
// internet" or "a name".
std::string target_kind(std::string_view host);

}  // namespace marrowvane_core::report
