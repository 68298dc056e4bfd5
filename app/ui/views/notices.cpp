// Notices above the computers list: computers asking to be let in.
#include <imgui.h>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/ui/widgets.h"
#include "core/identity.h"
#include "core/utf8.h"

namespace marrowvane::ui {

namespace w = widgets;

void pairing_cards(App& app, const ipc::View& view) {
  const Palette& p = palette();
  std::string_view own = view.status.endpoint ? std::string_view(view.status.endpoint->first) : std::string_view();
  for (const auto& [id, entry] : view.status.pair_requests) {
    const marrowvane_core::net::Asker& asker = entry.first;
    if (asker.introduced_by) continue;
    std::string short_id(marrowvane_core::identity::short_(id));
    card(app, "ask:" + id, [&] {
      std::string_view name = marrowvane_core::utf8::trim(asker.name).empty() ? std::string_view(short_id)
                                                                               : std::string_view(asker.name);
      w::semibold(fmt::format("{} wants to connect", name), p.accent);
      w::small_label("Let it share your mouse and keyboard?", p.text_muted);
      w::hint(asker.os.empty() ? fmt::format("Key {}", short_id) : fmt::format("{} · key {}", asker.os, short_id));
      w::semibold(marrowvane_core::identity::pairing_words(own, id), p.text);
      w::small_label("The same four words should be on the other screen.", p.text_muted);
      if (w::button("Allow", false, true)) app.slots.answer = std::make_pair(id, ipc::AnswerKind::Allow);
      w::same_line();
      if (w::button("Not now")) app.slots.answer = std::make_pair(id, ipc::AnswerKind::NotNow);
      w::same_line();
      if (w::button("Block")) app.slots.answer = std::make_pair(id, ipc::AnswerKind::Block);
      w::hover_text("Never ask about this computer again. Undo it under Settings → Blocked computers.");
      ImGui::Separator();
    });
  }
}

}  // namespace marrowvane::ui
