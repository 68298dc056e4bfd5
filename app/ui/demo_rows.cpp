/*
 * Builds five fixed computer rows as JSON text and reads them through mc::rows::Row::deserialize,
 * so they pass through the same reader as real rows. with_demo_rows checks the environment
 * variable and gets the rows for the current wall clock. It then swaps them into a copy of the
 * View; a failed read is logged and the View it was given is returned unchanged.
 */
#include "app/ui/demo_rows.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/clock.h"
#include "core/json/json.h"
#include "core/log.h"

namespace marrowvane::ui {

namespace mc = marrowvane_core;

namespace {

// Repeats the two-character pair 32 times, so each demo id is 64 characters long, for example
// "a1a1…a1"; the distinct pairs keep the five ids apart.
std::string id_of(std::string_view pair) {
  std::string id;
  for (int i = 0; i < 32; ++i) id += pair;
  return id;
}

}  // namespace

std::string demo_monitor_value(uint32_t width, uint32_t height) {
  // Doubled braces are fmt escapes for literal JSON braces; only width and height are filled in,
  // giving one monitor object ready to splice into a monitors array.
  return fmt::format(R"({{"name":"","rect":{{"x":0,"y":0,"w":{},"h":{}}},"primary":true}})", width, height);
}

mc::Result<std::vector<mc::rows::Row>> demo_rows(uint64_t now_ms) {
  const std::string a = id_of("a1"), b = id_of("b2"), c = id_of("c3"), d = id_of("d4"), e = id_of("e5");
  // Wall clocks earlier than these ages would go below zero: the ages stop at the epoch.
  const uint64_t two_weeks = now_ms > 1'209'600'000 ? now_ms - 1'209'600'000 : 0;
  // 2,246,400,000 ms is 26 days, so the two offline rows carry different last-seen times, 14 and
  // 26 days back.
  const uint64_t weeks_ago = now_ms > 2'246'400'000 ? now_ms - 2'246'400'000 : 0;
  // Named arguments fill every {a}…{e}, {m1}…{m3} and time slot; the monitor values are already
  // JSON objects, so they go in unquoted.
  const std::string text = fmt::format(
      R"([)"
      R"({{"id":"{a}","name":"Google Pixel 9 Pro Fold","named":true,"os_label":"Android","trust":"ByHand","online":true,"nearby":true,"dropped_us":false,"older":true,)"
      R"("info":{{"id":"{a}","name":"Google Pixel 9 Pro Fold","os":"Linux","monitors":[],"app_version":"0.1.0","takes_screen":true,"battery":84}},"link":{{"rtt_ms":4,"direct":true}}}},)"
      R"({{"id":"{b}","name":"Studio","named":true,"os_label":"Windows","trust":"ViaAccount","online":true,"nearby":false,"dropped_us":false,"older":true,)"
      R"("info":{{"id":"{b}","name":"Studio","os":"Windows","monitors":[{m1},{m2}],"app_version":"0.1.1","updates_when_asked":true,"mirroring":true,"mirrors_relayed":true}},"link":{{"rtt_ms":38,"direct":false}}}},)"
      R"({{"id":"{c}","name":"MacBook","named":true,"os_label":"macOS","trust":"ByHand","online":false,"nearby":true,"dropped_us":false,"older":false,)"
      R"("info":{{"id":"{c}","name":"MacBook","os":"MacOs","monitors":[{m3}],"app_version":"0.1.0","battery":72}},"last_seen":{two_weeks},)"
      R"("needs_update":{{"theirs":3,"ours":4,"their_app":"0.1.0","our_app":"0.1.13"}}}},)"
      R"({{"id":"{d}","name":"Living room PC","named":true,"os_label":"","online":false,"nearby":true,"dropped_us":false,"older":false}},)"
      R"({{"id":"{e}","name":"Google Pixel Tablet","named":true,"os_label":"Android","trust":"ByHand","online":false,"nearby":false,"dropped_us":false,"older":false,)"
      R"("info":{{"id":"{e}","name":"Google Pixel Tablet","os":"Linux","monitors":[],"app_version":"0.1.2","battery":63,"charging":true}},"last_seen":{weeks_ago}}})"
      R"(])",
      fmt::arg("a", a), fmt::arg("b", b), fmt::arg("c", c), fmt::arg("d", d), fmt::arg("e", e),
      fmt::arg("m1", demo_monitor_value(2560, 1440)), fmt::arg("m2", demo_monitor_value(1920, 1080)),
      fmt::arg("m3", demo_monitor_value(1512, 982)), fmt::arg("two_weeks", two_weeks),
      fmt::arg("weeks_ago", weeks_ago));
  // A malformed field surfaces here as the Result's error, which with_demo_rows logs before
  // falling back to the real View.
  return mc::rows::Row::deserialize(text);
}

std::shared_ptr<const ipc::View> with_demo_rows(std::shared_ptr<const ipc::View> view) {
  if (!std::getenv("MARROWVANE_ROWS_DEMO")) return view;
  auto rows = demo_rows(mc::clock::current().wall_ms());
  if (!rows) {
    mc::log::warn("marrowvane::ui", "MARROWVANE_ROWS_DEMO: {}", rows.error().chain());
    return view;
  }
  // Only the copy's rows are replaced, so anyone else holding the original shared View keeps the
  // real rows.
  auto copy = std::make_shared<ipc::View>(*view);
  copy->rows = std::move(*rows);
  return copy;
}

}  // namespace marrowvane::ui
