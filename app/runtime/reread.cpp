// The peer services family (peer_services.h). Taking on config.json once it reads again after
// failing to read at start: what the file holds is merged into what this run learnt meanwhile,
// saved, and brought in line, once.
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/step.h"

namespace marrowvane::runtime {

void reread_config(SharedState& s) {
  if (!s.config_unreadable_at_start.load()) return;
  auto folder = mc::config::Config::dir();
  if (!folder) return;
  // The store gives the file the same seal check as at start: one edited from outside while
  // it was unreadable comes in distrusted.
  auto read = mc::config::Config::read_again_from(*folder);
  if (!read) return;
  mc::log::info(kTarget, "the config that could not be read at start reads now; taking it on");

  mc::layout::Layout layout;
  std::map<std::string, mc::device::DeviceInfo> known;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine) {
      layout = (*engine)->layout;
      known.insert((*engine)->known.begin(), (*engine)->known.end());
    }
  }
  auto config = s.config.lock();
  const mc::config::Config old = *config;
  config->layout = std::move(layout);
  config->known_devices = std::move(known);
  pairing::take_standing(s, *config);
  config->cable_phones = *s.cable_phones->read();
  config->take_on_read_again(std::move(*read));
  const mc::config::Config merged = *config;
  *s.paired->write() = merged.paired;
  *s.blocked->write() = merged.blocked;
  *s.cable_phones->write() = merged.cable_phones;
  // The settings' own change routine does the rest; the file's preferences keep their stamp.
  apply_changed_settings(s, std::move(config), old, StampBase::Keep);

  if (s.net) {
    s.net->trust().load_forgotten(merged.forgotten);
    s.net->trust().load_forgotten_here(merged.forgotten_here);
    s.net->trust().load_forgotten_notes(merged.forgotten_notes);
  }
  engine_step(s, [&](Engine& e, Effects& out) {
    for (const auto& [id, info] : merged.known_devices) e.known.try_emplace(id, info);
    out = e.replace_layout(merged.layout.positions);
    pairing::forget_in_engine(e, merged.forgotten, merged.forgotten_here, out);
  });
}

}  // namespace marrowvane::runtime
