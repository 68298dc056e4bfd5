/*
 * Reads and writes the clipboard and file messages as JSON objects. A ClipItem is written as an
 * object with one key naming its kind, "Image", "File" or "Rich", whose value holds that kind's
 * fields. Messages of the same shape share a template: offers carry seq and items, requests and
 * dones carry seq and item, and cancels add a reason and an optional from_sender. Every read fills
 * a fresh record and assigns it to `out` only when the whole record read, so a failed read leaves
 * `out` as it was. Image and rich formats read any name they do not know as Unknown instead of
 * failing.
 */
#include "core/protocol/clipboard.h"

#include <array>

#include "core/json/json.h"

namespace marrowvane_core::protocol {

namespace {

// The order gives read_variant's index: 0 is Image, 1 is File, and anything else is Rich.
constexpr std::array<std::string_view, 3> kKindNames = {"Image", "File", "Rich"};

template <class Body>
void write_seq_item(json::Writer& w, const Body& b) {
  w.begin_object();
  w.field("seq", b.seq);
  w.field("item", b.item);
  w.end_object();
}

// `expecting` names the record in any error the reader reports.
template <class Body>
Status read_seq_item(const json::Value& v, Body& out, std::string_view expecting) {
  Body b;
  auto s = json::RecordReader(v, expecting).field("seq", b.seq).field("item", b.item).finish();
  if (!s) return s;
  out = b;
  return {};
}

template <class Body>
void write_cancel(json::Writer& w, const Body& b) {
  w.begin_object();
  w.field("seq", b.seq);
  w.field("item", b.item);
  w.field("reason", b.reason);
  // When not said, the key is left out rather than written as null.
  if (b.from_sender) w.field("from_sender", *b.from_sender);
  w.end_object();
}

template <class Body>
Status read_cancel(const json::Value& v, Body& out, std::string_view expecting) {
  Body b;
  auto s = json::RecordReader(v, expecting)
               .field("seq", b.seq)
               .field("item", b.item)
               .field("reason", b.reason)
               .field("from_sender", b.from_sender)
               .finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

template <class Body>
void write_offer(json::Writer& w, const Body& b) {
  w.begin_object();
  w.field("seq", b.seq);
  w.field("items", b.items);
  w.end_object();
}

template <class Body>
Status read_offer(const json::Value& v, Body& out, std::string_view expecting) {
  Body b;
  auto s = json::RecordReader(v, expecting).field("seq", b.seq).field("items", b.items).finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

}  // namespace

// Any value other than Png, Unknown included, is named "Unknown", and reading that name gives
// Unknown back.
std::string_view name(ImageFormat f) { return f == ImageFormat::Png ? "Png" : "Unknown"; }

std::string_view name(RichFormat f) {
  switch (f) {
    case RichFormat::Html:
      return "Html";
    case RichFormat::Text:
      return "Text";
    default:
      return "Unknown";
  }
}

// An error from read_open_name is passed on; a name that reads but is not exactly "Png" becomes
// Unknown.
Status read_json(const json::Value& v, ImageFormat& out) {
  auto n = json::read_open_name(v);
  if (!n) return tl::unexpected(std::move(n.error()));
  out = *n == "Png" ? ImageFormat::Png : ImageFormat::Unknown;
  return {};
}

void write_json(json::Writer& w, ImageFormat f) { w.string(name(f)); }

Status read_json(const json::Value& v, RichFormat& out) {
  auto n = json::read_open_name(v);
  if (!n) return tl::unexpected(std::move(n.error()));
  // Exact names only: "html" or any other spelling becomes Unknown.
  out = *n == "Html" ? RichFormat::Html : *n == "Text" ? RichFormat::Text : RichFormat::Unknown;
  return {};
}

void write_json(json::Writer& w, RichFormat f) { w.string(name(f)); }

// A default item holds an Image with its default fields.
ClipItem::ClipItem() : kind(Image{}) {}

// A file inside a folder shows as the folder, a slash and its name, as in "Photos/a.txt"; rich
// text shows as "formatted text" whatever its format.
std::string ClipItem::label() const {
  if (auto* i = std::get_if<Image>(&kind)) return fmt::format("image {}x{}", i->width, i->height);
  if (auto* f = std::get_if<File>(&kind)) return f->folder.empty() ? f->name : fmt::format("{}/{}", f->folder, f->name);
  return "formatted text";
}

// Every kind has a hash and a len, so the visitor reads whichever is held; the reference stays
// valid only while this item keeps the same kind.
const std::string& ClipItem::hash() const {
  return std::visit([](const auto& k) -> const std::string& { return k.hash; }, kind);
}

uint64_t ClipItem::len() const {
  return std::visit([](const auto& k) { return k.len; }, kind);
}

Status read_json(const json::Value& v, ClipItem& out) {
  auto var = json::read_variant(v, kKindNames, "enum ClipItem");
  if (!var) return tl::unexpected(std::move(var.error()));
  // The kind name must carry a body object; if it does not, the status from expect_payload is
  // returned as is.
  if (auto s = json::expect_payload(*var, "struct variant"); !s) return s;
  const json::Value& body = *var->payload;
  switch (var->index) {
    case 0: {
      ClipItem::Image i;
      auto s = json::RecordReader(body, "struct variant ClipItem::Image")
                   .field("format", i.format)
                   .field("width", i.width)
                   .field("height", i.height)
                   .field("len", i.len)
                   .field("hash", i.hash)
                   .finish();
      if (!s) return s;
      // The kind is replaced only once every field of the body has read.
      out.kind = std::move(i);
      return {};
    }
    case 1: {
      ClipItem::File f;
      auto s = json::RecordReader(body, "struct variant ClipItem::File")
                   .field("name", f.name)
                   .field("len", f.len)
                   .field("hash", f.hash)
                   .field_or("folder", f.folder)
                   .field("mode", f.mode)
                   .finish();
      if (!s) return s;
      out.kind = std::move(f);
      return {};
    }
    default: {
      ClipItem::Rich r;
      auto s = json::RecordReader(body, "struct variant ClipItem::Rich")
                   .field("format", r.format)
                   .field("len", r.len)
                   .field("hash", r.hash)
                   .finish();
      if (!s) return s;
      out.kind = std::move(r);
      return {};
    }
  }
}

void write_json(json::Writer& w, const ClipItem& item) {
  w.begin_object();
  if (auto* i = std::get_if<ClipItem::Image>(&item.kind)) {
    w.key("Image");
    w.begin_object();
    w.field("format", i->format);
    w.field("width", i->width);
    w.field("height", i->height);
    w.field("len", i->len);
    w.field("hash", i->hash);
    w.end_object();
  } else if (auto* f = std::get_if<ClipItem::File>(&item.kind)) {
    w.key("File");
    w.begin_object();
    w.field("name", f->name);
    w.field("len", f->len);
    w.field("hash", f->hash);
    // An empty folder is left out, so a lone file written here reads back with an empty folder
    // through field_or.
    if (!f->folder.empty()) w.field("folder", f->folder);
    // Only when known: a computer that does not read it skips an unknown key.
    if (f->mode) w.field("mode", *f->mode);
    w.end_object();
  } else {
    // Image and File are ruled out above, so this get always finds Rich.
    const auto& r = std::get<ClipItem::Rich>(item.kind);
    w.key("Rich");
    w.begin_object();
    w.field("format", r.format);
    w.field("len", r.len);
    w.field("hash", r.hash);
    w.end_object();
  }
  w.end_object();
}

namespace body {

// Each wrapper passes the message variant's name for errors and reuses the template of its shape.
Status read_json(const json::Value& v, ClipboardOffer& out) {
  return read_offer(v, out, "struct variant Message::ClipboardOffer");
}
void write_json(json::Writer& w, const ClipboardOffer& b) { write_offer(w, b); }
Status read_json(const json::Value& v, ClipboardRequest& out) {
  return read_seq_item(v, out, "struct variant Message::ClipboardRequest");
}
void write_json(json::Writer& w, const ClipboardRequest& b) { write_seq_item(w, b); }
Status read_json(const json::Value& v, ClipboardDone& out) {
  return read_seq_item(v, out, "struct variant Message::ClipboardDone");
}
void write_json(json::Writer& w, const ClipboardDone& b) { write_seq_item(w, b); }
Status read_json(const json::Value& v, ClipboardCancel& out) {
  return read_cancel(v, out, "struct variant Message::ClipboardCancel");
}
void write_json(json::Writer& w, const ClipboardCancel& b) { write_cancel(w, b); }
Status read_json(const json::Value& v, FileOffer& out) { return read_offer(v, out, "struct variant Message::FileOffer"); }
void write_json(json::Writer& w, const FileOffer& b) { write_offer(w, b); }
Status read_json(const json::Value& v, FileRequest& out) {
  return read_seq_item(v, out, "struct variant Message::FileRequest");
}
void write_json(json::Writer& w, const FileRequest& b) { write_seq_item(w, b); }
Status read_json(const json::Value& v, FileDone& out) { return read_seq_item(v, out, "struct variant Message::FileDone"); }
void write_json(json::Writer& w, const FileDone& b) { write_seq_item(w, b); }
Status read_json(const json::Value& v, FileCancel& out) {
  return read_cancel(v, out, "struct variant Message::FileCancel");
}
void write_json(json::Writer& w, const FileCancel& b) { write_cancel(w, b); }

// A resume has a shape of its own: `from` is the first chunk to send again, and the hash
// identifies the item.
Status read_json(const json::Value& v, FileResume& out) {
  FileResume b;
  auto s = json::RecordReader(v, "struct variant Message::FileResume")
               .field("seq", b.seq)
               .field("item", b.item)
               .field("from", b.from)
               .field("hash", b.hash)
               .finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

// Keys are written in the order the reader above lists them.
void write_json(json::Writer& w, const FileResume& b) {
  w.begin_object();
  w.field("seq", b.seq);
  w.field("item", b.item);
  w.field("from", b.from);
  w.field("hash", b.hash);
  w.end_object();
}

}  // namespace body

}  // namespace marrowvane_core::protocol
