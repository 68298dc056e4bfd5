// Desktop entry files (the freedesktop.org format of autostart entries): reading the
// [Desktop Entry] group, and writing and reading the Exec key's quoted command line.
// Pure text handling, so that it can be fuzzed on its own.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::linux_::desktop_entry {

// The keys of the first [Desktop Entry] group with their values unescaped (\s \n \t \r \\).
// Comments, other groups and lines that are not "key=value" are skipped; a later duplicate
// key is ignored. Never fails: a file without the group gives no keys.
std::map<std::string, std::string> read(std::string_view text);

// A string value escaped for the file: backslash, line feed, tab, carriage return and a
// leading blank.
std::string escape_value(std::string_view value);
std::string unescape_value(std::string_view value);

// The Exec value (before escape_value) that runs exactly `argv`: arguments holding a reserved
// character are put in double quotes with `"`, `` ` ``, `$` and `\` escaped, and every `%` is
// written `%%`. Fails on an empty command line, on control characters (which no desktop can
// start reliably), and on a program path containing '=' (which the format forbids).
marrowvane_core::Result<std::string> quote_exec(const std::vector<std::string>& argv);

// Splits an Exec value (after unescape_value) back into arguments, undoing the quoting and
// `%%`. Field codes such as %f are dropped, as a launcher with no files to pass would.
// Fails on an unterminated quote or a lone '%' at the end.
marrowvane_core::Result<std::vector<std::string>> split_exec(std::string_view exec);

}  // namespace marrowvane_platform::linux_::desktop_entry
