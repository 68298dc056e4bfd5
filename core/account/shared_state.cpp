/*
 * Reads the account's shared settings document field by field, replacing any absent, mistyped or
 * out-of-range value with its default, and writes the settings back as typed fields. The two
 * reconcile functions decide on each pass whether the account's copy is adopted here, this
 * computer's copy is pushed, or both are kept. Settings trust a stored time stamp only up to
 * kPrefsStampBound. The layout trusts a time stamp only up to one day past the wall clock.
 * within_ranges sends this computer's settings through prefs_fields and read_prefs, so they
 * compare the way the stored document would.
 */
#include "core/account/shared_state.h"

#include <limits>

#include "core/clock.h"
#include "core/log.h"

namespace marrowvane_core::account {

namespace {

// Both ends are inclusive. A NaN fails both comparisons, so it is never in range.
bool in_range(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Returns def whenever double_ yields nothing or the value falls outside lo..hi. For example, a
// pointer_speed of 5.0 checked against 0.25..3.0 reads as 1.0.
double real_or(const firestore::Doc& d, std::string_view f, double lo, double hi, double def) {
  auto v = d.double_(f);
  return v && in_range(*v, lo, hi) ? *v : def;
}

// Works like real_or for integer fields. For example, a max_clipboard_mb of 0 is below 1 and reads
// as 64.
uint64_t whole_or(const firestore::Doc& d, std::string_view f, uint64_t lo, uint64_t hi, uint64_t def) {
  auto v = d.integer(f);
  return v && *v >= lo && *v <= hi ? *v : def;
}

// There is no range to check, so def is used only when boolean() yields nothing.
bool truth_or(const firestore::Doc& d, std::string_view f, bool def) { return d.boolean(f).value_or(def); }

// Every shared setting equal, reals by exact numeric equality (NaN never is).
bool same_settings(const Prefs& a, const Prefs& b) {
  // The comparison uses copies so that updated_at can be zeroed. Prefs::operator== then sees only
  // the settings, and the callers compare the time stamps themselves.
  Prefs x = a, y = b;
  x.updated_at = y.updated_at = 0;
  return x == y;
}

}  // namespace

Prefs read_prefs(const firestore::Doc& d) {
  Prefs p;
  p.share_clipboard = truth_or(d, "share_clipboard", true);
  p.share_clipboard_images = truth_or(d, "share_clipboard_images", true);
  p.max_clipboard_mb = whole_or(d, "max_clipboard_mb", 1, 512, 64);
  p.hide_cursor = truth_or(d, "hide_cursor", true);
  p.swap_meta_control = truth_or(d, "swap_meta_control", false);
  p.remap_shortcuts = truth_or(d, "remap_shortcuts", true);
  p.swap_scroll_direction = truth_or(d, "swap_scroll_direction", false);
  p.pointer_speed = real_or(d, "pointer_speed", 0.25, 3.0, 1.0);
  p.edge_resistance = real_or(d, "edge_resistance", 0.0, 300.0, 0.0);
  p.relative_mouse = truth_or(d, "relative_mouse", true);
  p.scroll_invert_x = truth_or(d, "scroll_invert_x", false);
  p.scroll_invert_y = truth_or(d, "scroll_invert_y", false);
  p.scroll_scale_x = real_or(d, "scroll_scale_x", 0.1, 10.0, 1.0);
  p.scroll_scale_y = real_or(d, "scroll_scale_y", 0.1, 10.0, 1.0);
  p.dim_inactive = real_or(d, "dim_inactive", 0.0, 0.9, 0.0);
  p.nudge = truth_or(d, "nudge", true);
  p.switch_delay_ms = whole_or(d, "switch_delay_ms", 0, 1000, 0);
  p.switch_double_tap_ms = whole_or(d, "switch_double_tap_ms", 0, 1000, 0);
  // This field is masked to its low four bits instead of being range-checked. For example, 0x1F
  // reads as 0x0F, and a missing field reads as 0.
  p.dead_corners = static_cast<uint8_t>(d.integer("dead_corners").value_or(0) & 0x0F);
  p.dead_corner_px = real_or(d, "dead_corner_px", 8.0, 200.0, 24.0);
  // The caller fills in the time stamp, as reconcile_prefs does when it adopts.
  p.updated_at = 0;
  return p;
}

Prefs within_ranges(const Prefs& p) {
  // Written and read back as a document would carry them.
  auto fields = prefs_fields(p);
  // The fields are wrapped under a "fields" object, so read_prefs parses them exactly as it parses
  // a fetched document.
  json::Value doc = json::Value::object();
  json::Value map = json::Value::object();
  for (const auto& [k, v] : fields.map()) map.set(k, v);
  doc.set("fields", std::move(map));
  auto back = read_prefs(firestore::Doc(std::move(doc)));
  // read_prefs zeroed the time stamp, so the input's stamp is put back.
  back.updated_at = p.updated_at;
  return back;
}

firestore::Fields prefs_fields(const Prefs& p) {
  firestore::Fields f;
  f.integer("updated_at", static_cast<int64_t>(p.updated_at))
      .boolean("share_clipboard", p.share_clipboard)
      .boolean("share_clipboard_images", p.share_clipboard_images)
      .integer("max_clipboard_mb", static_cast<int64_t>(p.max_clipboard_mb))
      .boolean("hide_cursor", p.hide_cursor)
      .boolean("swap_meta_control", p.swap_meta_control)
      .boolean("remap_shortcuts", p.remap_shortcuts)
      .boolean("swap_scroll_direction", p.swap_scroll_direction)
      .double_("pointer_speed", p.pointer_speed)
      .double_("edge_resistance", p.edge_resistance)
      .boolean("relative_mouse", p.relative_mouse)
      .boolean("scroll_invert_x", p.scroll_invert_x)
      .boolean("scroll_invert_y", p.scroll_invert_y)
      .double_("scroll_scale_x", p.scroll_scale_x)
      .double_("scroll_scale_y", p.scroll_scale_y)
      .double_("dim_inactive", p.dim_inactive)
      .boolean("nudge", p.nudge)
      .integer("switch_delay_ms", static_cast<int64_t>(p.switch_delay_ms))
      .integer("switch_double_tap_ms", static_cast<int64_t>(p.switch_double_tap_ms))
      .integer("dead_corners", p.dead_corners)
      .double_("dead_corner_px", p.dead_corner_px);
  return f;
}

Reconciled<Prefs> reconcile_prefs(const firestore::Doc* doc, const Prefs& here) {
  using R = Reconciled<Prefs>;
  const uint64_t L = here.updated_at;
  auto R_stamp = doc ? doc->integer("updated_at") : std::nullopt;
  // A missing document, or one stamped above the bound, counts as absent. This computer then
  // pushes only when its own stamp is between 1 and the bound; a local stamp of 0 keeps.
  if (!doc || (R_stamp && *R_stamp > kPrefsStampBound))
    return L >= 1 && L <= kPrefsStampBound ? R::push() : R::keep();
  Prefs theirs = read_prefs(*doc);
  // A local stamp above the bound counts as 0, so any valid remote stamp beats it.
  const uint64_t L1 = L <= kPrefsStampBound ? L : 0;
  // A document without a time stamp counts as 0.
  const uint64_t R1 = R_stamp.value_or(0);
  if (R1 > L1) {
    // The adopted copy carries the remote time stamp, because read_prefs left it at 0.
    theirs.updated_at = R1;
    return R::adopt(theirs);
  }
  // The test compares against the raw L, so only an exact match reaches the equal-stamp path. For
  // example, L 500 with R1 300 pushes. L of 2^53 with R1 0 keeps, because L1 is 0 and not greater
  // than R1.
  if (R1 != L) return L1 > R1 ? R::push() : R::keep();
  // Equal time stamps: the account's values win, but this computer's values are first read
  // as the document would carry them, so that a value the document cannot hold (out of range,
  // NaN) is not "adopted" back as its default on every pass.
  if (same_settings(theirs, within_ranges(here))) return R::keep();
  // Adopting under the shared time stamp means the next pass finds the same settings and keeps.
  theirs.updated_at = L;
  return R::adopt(theirs);
}

Reconciled<layout::Layout> reconcile_layout(const firestore::Doc* doc, const layout::Layout& here) {
  using R = Reconciled<layout::Layout>;
  uint64_t wall = clock::wall_ms();
  // The bound is the wall clock plus one day, saturating at the largest uint64 instead of
  // wrapping.
  uint64_t bound = wall > std::numeric_limits<uint64_t>::max() - kLayoutAheadMs ? std::numeric_limits<uint64_t>::max()
                                                                                : wall + kLayoutAheadMs;
  auto F = doc ? doc->integer("updated_at") : std::nullopt;
  // A document stamped more than a day ahead is treated as absent. A local stamp that far ahead
  // counts as 0 on the next line.
  if (doc && F && *F > bound) doc = nullptr;
  uint64_t Lt = here.updated_at > bound ? 0 : here.updated_at;
  if (!doc) return Lt > 0 ? R::push() : R::keep();
  // The time stamp inside the serialized layout decides adoption, and only a strictly newer one is
  // adopted. An absent or unreadable json falls through to the test below.
  if (auto text = doc->string("json")) {
    auto theirs = layout::Layout::deserialize(*text);
    if (!theirs) {
      log::warn("marrowvane_core::account", "the layout stored on the account is unreadable ({}); leaving it alone",
                theirs.error());
    } else if (Lt < theirs->updated_at) {
      return R::adopt(std::move(*theirs));
    }
  }
  // Otherwise the document's updated_at field decides, with a missing field counting as 0. For
  // example, F 100 with Lt 200 pushes, and equal stamps keep.
  return F.value_or(0) < Lt ? R::push() : R::keep();
}

}  // namespace marrowvane_core::account
