/*
 * Holds the free-text settings in edit buffers while the user types, and turns pending buffers
 * into configuration changes through a ConfigLink. TypedEdits::from seeds each buffer from the
 * configuration, writing the port as decimal text. commit_name_after_pause sends the name once
 * typing has paused for kNamePause, and commit_edits sends every buffer at once. After a commit,
 * each buffer adopts what was sent or what the configuration holds, so it stops being pending.
 */
#include "app/ui/typed_settings.h"

#include <string>

#include "core/url.h"
#include "core/utf8.h"

namespace marrowvane::ui {

namespace mc = marrowvane_core;

TypedEdits TypedEdits::from(const mc::config::Config& c) {
  // The trailing nullopt starts with no name edit waiting for its pause.
  return {EditBuffer::of(c.device_name), EditBuffer::of(c.relay_url), EditBuffer::of(std::to_string(c.proxy_port)),
          EditBuffer::of(c.enter_command), EditBuffer::of(c.exit_command), std::nullopt};
}

bool TypedEdits::any_pending() const {
  return name.pending() || relay.pending() || proxy_port.pending() || enter_command.pending() ||
         exit_command.pending();
}

void commit_name(TypedEdits& edits, const ConfigLink& link) {
  // The pause is cleared even when nothing is sent, so one pause commits at most once.
  edits.name_edited_at.reset();
  if (!edits.name.pending()) return;
  const std::string name(mc::utf8::trim(edits.name.text));
  // An empty or unchanged name is not sent and the buffer stays pending; commit_edits then resets
  // it to the configured name.
  if (name.empty() || name == link.current().device_name) return;
  link.change([&](mc::config::Config& c) { c.device_name = name; });
}

bool commit_name_after_pause(TypedEdits& edits, const ConfigLink& link, std::chrono::steady_clock::time_point now) {
  // With no recorded edit, or with less than 500 ms since it, nothing happens and false is
  // returned.
  if (!edits.name_edited_at || now - *edits.name_edited_at < kNamePause) return false;
  commit_name(edits, link);
  return true;
}

void commit_edits(TypedEdits& edits, const ConfigLink& link) {
  if (edits.name_edited_at || edits.name.pending()) {
    commit_name(edits, link);
    edits.name.set(link.current().device_name);
  }
  // The name was handled first because it also counts when only its pause is pending.
  if (!edits.any_pending()) return;
  if (edits.relay.pending()) {
    const std::string relay(mc::utf8::trim(edits.relay.text));
    if (relay != link.current().relay_url) link.change([&](mc::config::Config& c) { c.relay_url = relay; });
    edits.relay.set(relay);
  }
  if (edits.proxy_port.pending()) {
    const auto port = marrowvane_core::url::port_number(mc::utf8::trim(edits.proxy_port.text));
    const auto& now = link.current();
    // A port that does not parse, that equals the current one, or that the configuration reports a
    // problem with is refused, and the text goes back to the configured port.
    if (port && *port != now.proxy_port && !now.proxy_port_problem(*port)) {
      link.change([&](mc::config::Config& c) { c.proxy_port = *port; });
      edits.proxy_port.set(std::to_string(*port));
    } else {
      edits.proxy_port.set(std::to_string(now.proxy_port));
    }
  }
  // field is a pointer to a Config member, so one lambda serves both commands; unlike the relay,
  // the command text is not trimmed.
  auto command = [&](EditBuffer& buffer, std::string mc::config::Config::*field) {
    if (!buffer.pending()) return;
    const std::string text = buffer.text;
    if (text != link.current().*field) link.change([&](mc::config::Config& c) { c.*field = text; });
    buffer.set(text);
  };
  command(edits.enter_command, &mc::config::Config::enter_command);
  command(edits.exit_command, &mc::config::Config::exit_command);
}

}  // namespace marrowvane::ui
