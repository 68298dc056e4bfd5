#include "core/report/cut.h"

#include "core/ascii.h"
#include "core/history.h"
#include "core/json/json.h"
#include "core/net.h"
#include "core/report/redact.h"
#include "core/url.h"
#include "core/utf8.h"

namespace marrowvane_core::report {

namespace {

constexpr std::string_view kFolderEnding = ": that computer's Marrowvane cannot take a folder copied";

enum class Verdict { Keep, Drop, Follow };

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The level word: the second word after "[", words parted by runs of white space.
Verdict level_of(std::string_view line, bool detailed) {
  if (line.empty() || line.front() != '[') return Verdict::Follow;
  size_t i = 1;
  std::string_view words[2];
  for (auto& word : words) {
    while (i < line.size()) {
      size_t at = i;
      char32_t c = utf8::next(line, i);
      if (!utf8::is_white_space(c)) {
        i = at;
        break;
      }
    }
    if (i >= line.size()) return Verdict::Follow;
    size_t start = i;
    while (i < line.size()) {
      if (ascii_space(line[i])) break;
      if (static_cast<unsigned char>(line[i]) >= 0x80) {
        size_t j = i;
        if (utf8::is_white_space(utf8::next(line, j))) break;
        i = j;
        continue;
      }
      ++i;
    }
    word = line.substr(start, i - start);
  }
  std::string_view level = words[1];
  if (level == "ERROR" || level == "WARN" || level == "INFO") return Verdict::Keep;
  if (level == "TRACE") return Verdict::Drop;
  if (level == "DEBUG") return detailed ? Verdict::Keep : Verdict::Drop;
  return Verdict::Follow;
}

std::string cut_between(std::string_view line, size_t from, size_t to) {
  return fmt::format("{}[cut]{}", line.substr(0, from), line.substr(to));
}

json::Value listed(const json::Value* v) {
  size_t n = v && v->is_array() ? v->items().size() : 0;
  return json::Value(fmt::format("{} listed", n));
}

}  // namespace

std::string cut_line(std::string_view line) {
  constexpr std::string_view kClip = "clipboard history: ";
  if (size_t c = line.find(kClip); c != std::string_view::npos) {
    size_t rest = c + kClip.size();
    size_t end = line.rfind(" -- ");
    if (end == std::string_view::npos || end < rest) end = line.size();
    std::string_view r = line.substr(rest, end - rest);
    size_t colon = r.find(": ");
    size_t paren = r.rfind(" (");
    if (colon != std::string_view::npos && paren != std::string_view::npos && colon < paren)
      return cut_between(line, rest + colon + 2, rest + paren);
  }
  if (line.ends_with(kFolderEnding)) {
    size_t ending = line.size() - kFolderEnding.size();
    size_t nc = line.find("not copying ");
    if (nc != std::string_view::npos && nc + 12 <= ending) return cut_between(line, nc + 12, ending);
  }
  size_t d = line.find("declining ");
  size_t from = line.rfind(") from ");
  if (d != std::string_view::npos && from != std::string_view::npos) {
    size_t paren = line.substr(0, from).rfind(" (");
    if (paren != std::string_view::npos && paren >= d + 10) return cut_between(line, d + 10, paren);
  }
  return std::string(line);
}

std::string cut_log(std::string_view log, bool detailed_log) {
  std::string out;
  out.reserve(log.size() / 2);
  bool kept = true;
  LineRedactor redactor;
  for_each_line(log, [&](std::string_view line) {
    Verdict v = level_of(line, detailed_log);
    if (v != Verdict::Follow) kept = v == Verdict::Keep;
    if (!kept) return;
    out += redactor.line(cut_line(line));
    out += '\n';
  });
  return out;
}

std::string target_kind(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (ascii::lower(host) == "localhost") return "this computer";
  auto ip = net::IpAddr::parse(host);
  if (!ip) return "a name";
  if (ip->family == net::IpAddr::Family::V4 && ip->bytes[0] == 127) return "this computer";
  if (ip->family == net::IpAddr::Family::V6) {
    std::array<uint8_t, 16> loop{};
    loop[15] = 1;
    if (ip->bytes == loop) return "this computer";
  }
  return history::on_this_network(*ip) ? "an address on its network" : "an address on the internet";
}

void redact_config(json::Value& config) {
  if (!config.is_object()) return;
  if (auto* relay = config.find("relay_url"); relay && relay->is_string() && !relay->text().empty()) {
    std::string host(url::host(relay->text()).value_or(""));
    *relay = json::Value(host.empty() ? std::string("set") : host);
  }
  for (std::string_view key : {"enter_command", "exit_command"}) {
    if (auto* v = config.find(key)) {
      bool set = v->is_string() && !utf8::trim(v->text()).empty();
      *v = json::Value(set ? "set" : "not set");
    }
  }
  for (std::string_view key : {"notification_apps", "terminal_apps", "cable_phones"}) {
    if (auto* v = config.find(key)) *v = listed(v);
  }
  if (auto* known = config.find("known_devices"); known && known->is_object()) {
    for (auto& m : known->members()) {
      if (!m.value.is_object()) continue;
      if (auto* wake = m.value.find("wake")) *wake = listed(wake);
    }
  }
  if (auto* forwards = config.find("forwards"); forwards && forwards->is_array()) {
    for (auto& f : forwards->items()) {
      if (!f.is_object()) continue;
      if (auto* host = f.find("host"); host && host->is_string()) *host = json::Value(target_kind(host->text()));
    }
  }
}

}  // namespace marrowvane_core::report
