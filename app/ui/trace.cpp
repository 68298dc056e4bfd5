/*
 * Records what the widgets drew in a frame as a flat list of items, reached per thread through a
 * pointer that the code drawing the frame sets. Lookups scan the list in drawing order and return
 * pointers into it, so a later add or clear can leave those pointers dangling. The JSON export
 * writes each item's kind, text, rectangle and enabled flag, and leaves out its colour and hover
 * text.
 */
#include "app/ui/trace.h"

#include "core/json/json.h"

namespace marrowvane::ui {

namespace {
// Each thread has its own pointer, so widgets drawn on a thread that never set one see none.
thread_local Trace* g_trace = nullptr;
}

Trace* current_trace() { return g_trace; }
void set_current_trace(Trace* trace) { g_trace = trace; }

void Trace::set_hover(std::string_view text) {
  // With no item yet, the hover text is dropped.
  if (!items_.empty()) items_.back().hover = std::string(text);
}

const Item* Trace::find(std::string_view text, std::string_view kind) const {
  for (const Item& i : items_) {
    // An empty kind matches any kind, so the first item with that text wins.
    if (i.text == text && (kind.empty() || i.kind == kind)) return &i;
  }
  return nullptr;
}

std::vector<const Item*> Trace::containing(std::string_view part) const {
  std::vector<const Item*> out;
  for (const Item& i : items_) {
    if (i.text.find(part) != std::string::npos) out.push_back(&i);
  }
  return out;
}

std::string Trace::to_json() const {
  // The second argument reserves about 64 bytes per item up front.
  marrowvane_core::json::Writer w(false, items_.size() * 64);
  w.begin_array();
  for (const Item& i : items_) {
    w.begin_object();
    w.field("kind", i.kind);
    w.field("text", i.text);
    w.key("rect");
    w.begin_array();
    for (float v : {i.rect.x0, i.rect.y0, i.rect.x1, i.rect.y1}) w.f32(v);
    w.end_array();
    w.field("enabled", i.enabled);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace marrowvane::ui
