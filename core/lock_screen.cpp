/*
 * Names, reads and writes the lock-screen state, and keeps the names of computers that typed at
 * the lock screen. On this operating system current returns the default unsupported state, and
 * set_enabled fails with ErrorKind::Unsupported. In JSON each kind is its name as a string, except
 * `on`, which is the object {"on": {"connected": …}}.
 */
#include "core/lock_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json/json.h"
#include "core/prose.h"

namespace marrowvane_core::lock_screen {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"unsupported", "per_user", "off", "stopped", "on"};

}  // namespace

// The modulo wraps an out-of-range value onto one of the five names instead of reading past the
// table.
std::string_view name(LockScreen::Kind k) { return kNames[static_cast<size_t>(k) % kNames.size()]; }

LockScreen current() { return {}; }

Status set_enabled(bool) { return fail("not on this operating system", ErrorKind::Unsupported); }

void Visits::reached(std::string_view name) {
  if (!locked) return;
  // A name already recorded is ignored, so the list keeps the order of first arrival.
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.emplace_back(name);
}

std::string visit_note(const std::vector<std::string>& names) {
  const std::string subject = names.empty() ? "another computer" : prose::names_with_and(names);
  return fmt::format("While this PC was locked, {} typed at its lock screen", subject);
}

Status read_json(const json::Value& v, LockScreen& out) {
  auto var = json::read_variant(v, kNames, "enum LockScreen");
  if (!var) return tl::unexpected(std::move(var.error()));
  LockScreen l;
  // The variant's index is its place in kNames and is cast straight to Kind, so the table and the
  // enum must list the kinds in the same order.
  l.kind = static_cast<LockScreen::Kind>(var->index);
  if (l.kind != LockScreen::Kind::on) {
    if (auto s = json::expect_unit(*var); !s) return s;
  } else {
    if (auto s = json::expect_payload(*var, "struct variant"); !s) return s;
    auto s = json::RecordReader(*var->payload, "struct variant LockScreen::on").field("connected", l.connected).finish();
    if (!s) return s;
  }
  out = l;
  return {};
}

void write_json(json::Writer& w, const LockScreen& l) {
  if (l.kind != LockScreen::Kind::on) {
    w.string(name(l.kind));
    return;
  }
  w.begin_object();
  w.key("on");
  w.begin_object();
  w.field("connected", l.connected);
  w.end_object();
  w.end_object();
}

Result<LockScreen> LockScreen::deserialize(std::string_view text) { return json::from_text<LockScreen>(text); }

}  // namespace marrowvane_core::lock_screen
