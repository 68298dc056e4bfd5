// Clipboard and file offers: the items a computer offers and the messages that request,
// finish, cancel and resume them. The bytes themselves travel as chunks on the bulk stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::protocol {

// Formats a later version may add read as Unknown, so an offer from it still reads.
enum class ImageFormat : uint8_t { Png, Unknown };
enum class RichFormat : uint8_t { Html, Text, Unknown };

std::string_view name(ImageFormat f);
std::string_view name(RichFormat f);

// One offered item. Names and folders come from the sending computer and are carried
// unchanged; the receiving side checks them before it places anything.
struct ClipItem {
  struct Image {
    ImageFormat format = ImageFormat::Png;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t len = 0;
    std::string hash;
    bool operator==(const Image&) const = default;
  };
  struct File {
    std::string name;
    uint64_t len = 0;
    std::string hash;
    // "Copied/Sub" for a file inside a copied folder; empty for a file on its own.
    std::string folder;
    // The sender's permission bits (0640, say), so the copy here is no more open than the
    // original; none from a computer that does not say, and then the receiver's default.
    std::optional<uint32_t> mode;
    bool operator==(const File&) const = default;
  };
  struct Rich {
    RichFormat format = RichFormat::Text;
    uint64_t len = 0;
    std::string hash;
    bool operator==(const Rich&) const = default;
  };

  std::variant<Image, File, Rich> kind;

  // Out of line: the nested records' defaults are usable only once ClipItem is complete.
  ClipItem();
  ClipItem(Image i) : kind(std::move(i)) {}
  ClipItem(File f) : kind(std::move(f)) {}
  ClipItem(Rich r) : kind(std::move(r)) {}

  // A short name for notices and logs: "image 1920x1080", "formatted text", "Photos/a.txt".
  std::string label() const;
  const std::string& hash() const;
  uint64_t len() const;
  bool operator==(const ClipItem&) const = default;
};

// One chunk of an offered item on a peer's bulk stream: chunk n holds the item's bytes from
// n × 65,536 on.
struct Blob {
  uint64_t seq = 0;
  uint16_t item = 0;
  uint32_t chunk = 0;
  std::vector<uint8_t> data;
  bool operator==(const Blob&) const = default;
};

namespace body {

struct ClipboardOffer {
  uint64_t seq = 0;
  std::vector<ClipItem> items;
  bool operator==(const ClipboardOffer&) const = default;
};
struct ClipboardRequest {
  uint64_t seq = 0;
  uint16_t item = 0;
  bool operator==(const ClipboardRequest&) const = default;
};
struct ClipboardDone {
  uint64_t seq = 0;
  uint16_t item = 0;
  bool operator==(const ClipboardDone&) const = default;
};
struct ClipboardCancel {
  uint64_t seq = 0;
  uint16_t item = 0;
  std::string reason;
  // true: the sender gives up; false: the receiver does; none: not said.
  std::optional<bool> from_sender;
  bool operator==(const ClipboardCancel&) const = default;
};
struct FileOffer {
  uint64_t seq = 0;
  std::vector<ClipItem> items;
  bool operator==(const FileOffer&) const = default;
};
struct FileRequest {
  uint64_t seq = 0;
  uint16_t item = 0;
  bool operator==(const FileRequest&) const = default;
};
struct FileDone {
  uint64_t seq = 0;
  uint16_t item = 0;
  bool operator==(const FileDone&) const = default;
};
struct FileCancel {
  uint64_t seq = 0;
  uint16_t item = 0;
  std::string reason;
  std::optional<bool> from_sender;
  bool operator==(const FileCancel&) const = default;
};
struct FileResume {
  uint64_t seq = 0;
  uint16_t item = 0;
  // The first chunk to send again.
  uint32_t from = 0;
  std::string hash;
  bool operator==(const FileResume&) const = default;
};

Status read_json(const json::Value& v, ClipboardOffer& out);
void write_json(json::Writer& w, const ClipboardOffer& b);
Status read_json(const json::Value& v, ClipboardRequest& out);
void write_json(json::Writer& w, const ClipboardRequest& b);
Status read_json(const json::Value& v, ClipboardDone& out);
void write_json(json::Writer& w, const ClipboardDone& b);
Status read_json(const json::Value& v, ClipboardCancel& out);
void write_json(json::Writer& w, const ClipboardCancel& b);
Status read_json(const json::Value& v, FileOffer& out);
void write_json(json::Writer& w, const FileOffer& b);
Status read_json(const json::Value& v, FileRequest& out);
void write_json(json::Writer& w, const FileRequest& b);
Status read_json(const json::Value& v, FileDone& out);
void write_json(json::Writer& w, const FileDone& b);
Status read_json(const json::Value& v, FileCancel& out);
void write_json(json::Writer& w, const FileCancel& b);
Status read_json(const json::Value& v, FileResume& out);
void write_json(json::Writer& w, const FileResume& b);

}  // namespace body

Status read_json(const json::Value& v, ImageFormat& out);
void write_json(json::Writer& w, ImageFormat f);
Status read_json(const json::Value& v, RichFormat& out);
void write_json(json::Writer& w, RichFormat f);
Status read_json(const json::Value& v, ClipItem& out);
void write_json(json::Writer& w, const ClipItem& item);

}  // namespace marrowvane_core::protocol
