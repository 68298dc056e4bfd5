// The bodies of the settings page's sections. Each draws its rows from this frame's working
// copy and View and changes one key at a time through the link; a few send their own requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/core_link.h"
#include "app/ui/settings/frame.h"
#include "app/ui/settings/page_state.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui {
struct App;
}

namespace marrowvane::ui::settings {

// What every section body is handed for one frame.
struct Section {
  CoreLink& link;
  // The handle's current View.
  const ipc::View& view;
  // The working copy of the settings, taken once this frame.
  const Config& copy;
  App& app;
  PageState& state;
};

using widgets::space;
// A switch row that stores its key when flipped.
void switch_row(Section& s, std::string_view label, std::string_view hint, bool Config::*key);

// Slots the page reads after its sections.
struct PageSlots {
  std::optional<uint64_t> copy_entry;
  bool clear_history = false;
  bool open_history = false;
  std::optional<marrowvane_core::update::Available> install;
};

void this_computer_section(Section& s);
void account_section(Section& s);
void blocked_section(Section& s);
void forgotten_section(Section& s, const std::vector<marrowvane_core::config::ForgottenRow>& rows);
void adding_section(const Section& s);
void keyboard_section(Section& s);
void terminals_section(Section& s);
void pointer_section(Section& s);
void hotkeys_section(Section& s);
void clipboard_section(Section& s);
void clip_history_section(Section& s, PageSlots& slots);
void connection_history_section(Section& s, PageSlots& slots);
void screen_sharing_section(Section& s);
void remote_screens_section(Section& s);
void network_section(Section& s);
void update_section(Section& s, PageSlots& slots);
void application_section(Section& s);
void labs_section(Section& s);
void help_section(Section& s);

// ---- small pieces other sections and tests use ----

// The relay texts. A build that knows no public relay must not promise one: computers on two
// networks then need a relay of the user's own.
struct RelayTexts {
  std::string_view placeholder;
  std::string_view relay_hint;
  std::string_view relayed_screens_hint;
};
RelayTexts relay_texts(bool public_relays);
// Whether this build names standard relays to fall back on.
bool public_relays_known();

void treat_as_terminal_button(CoreLink& link, const std::string& app);
void remove_terminal_button(CoreLink& link, const std::string& app);
void unblock_button(CoreLink& link, const std::string& key);

// The text naming a hotkey action; unknown computers by the first 10 characters of their id.
std::string action_label(const marrowvane_core::hotkeys::Action& action,
                         const std::map<std::string, marrowvane_core::device::DeviceInfo>& known);
// The chooser of a new hotkey's action; fills `chosen` at most once per click.
void hotkey_actions_menu(std::optional<marrowvane_core::hotkeys::Action>& chosen,
                         const std::map<std::string, marrowvane_core::device::DeviceInfo>& peers);

}  // namespace marrowvane::ui::settings
