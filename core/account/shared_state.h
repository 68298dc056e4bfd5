// The account's shared settings and shared layout: how their documents read and write, and
// which copy wins, the account's (adopted here) or this computer's (written to the account).
// Plain functions; `reconcile_layout` reads the wall clock.
#pragma once

#include <cstdint>
#include <optional>

#include "core/account/firestore.h"
#include "core/config/config.h"
#include "core/layout.h"

namespace marrowvane_core::account {

using Prefs = config::Prefs;

// A settings time stamp above this cannot be right and does not count (2^52).
inline constexpr uint64_t kPrefsStampBound = uint64_t{1} << 52;
// A layout time stamp more than a day ahead cannot be right.
inline constexpr uint64_t kLayoutAheadMs = 86'400'000;

template <class T>
struct Reconciled {
  enum class Kind { Adopt, Push, Keep };
  Kind kind = Kind::Keep;
  // The account's value, with Adopt.
  std::optional<T> value;
  static Reconciled adopt(T v) { return {Kind::Adopt, std::move(v)}; }
  static Reconciled push() { return {Kind::Push, std::nullopt}; }
  static Reconciled keep() { return {Kind::Keep, std::nullopt}; }
};

// The 20 shared settings of a prefs document, each absent, mistyped or out-of-range one as its
// default; `updated_at` is left 0.
Prefs read_prefs(const firestore::Doc& doc);
// The settings as a document would carry them: the same ranges and defaults applied.
Prefs within_ranges(const Prefs& p);
// The 21 fields of the prefs document, written as they are.
firestore::Fields prefs_fields(const Prefs& p);

Reconciled<Prefs> reconcile_prefs(const firestore::Doc* doc, const Prefs& here);
Reconciled<layout::Layout> reconcile_layout(const firestore::Doc* doc, const layout::Layout& here);

}  // namespace marrowvane_core::account
