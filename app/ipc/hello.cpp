/*
 * Writes and reads the greeting as a compact JSON object with an ipc number and an app_version
 * text. compare_hello turns the other end's first message into nothing for a match, or into the
 * way it differs.
 */
#include "app/ipc/hello.h"

#include "core/json/json.h"
#include "core/log_repeats.h"
#include "core/protocol/readable.h"

namespace marrowvane::ipc {

namespace json = marrowvane_core::json;
namespace readable = marrowvane_core::protocol::readable;

namespace {

marrowvane_core::Status read_hello(const json::Value& v, Hello& out) {
  return json::RecordReader(v, "struct Hello").field("ipc", out.ipc).field("app_version", out.app_version).finish();
}

}  // namespace

// A default Hello carries IPC_VERSION and APP_VERSION, so this is the greeting this build sends.
std::string Hello::ours() { return serialize(Hello{}); }

std::string Hello::serialize(const Hello& h) {
  json::Writer w(false, 40);
  w.begin_object();
  w.field("ipc", h.ipc);
  w.field("app_version", h.app_version);
  w.end_object();
  return w.take();
}

marrowvane_core::Result<Hello> Hello::deserialize(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  Hello h;
  if (auto s = read_hello(*v, h); !s) return tl::unexpected(std::move(s.error()));
  return h;
}

std::string BuildComparison::debug() const {
  switch (kind) {
    case Kind::Version:
      // The other end's text, which may be of any length: this form goes into log lines.
      return readable::record("Version", {{"theirs", readable::text(marrowvane_core::log::clip_quoted(theirs))}});
    case Kind::Build:
      return "Build";
    case Kind::Older:
      break;
  }
  return "Older";
}

std::optional<BuildComparison> compare_hello(std::string_view message) {
  auto hello = Hello::deserialize(message);
  // Any message that fails to parse, or lacks the record's fields, counts as Older.
  if (!hello) return BuildComparison::older();
  // The version text is compared before the protocol number. A peer that differs in both is
  // reported as Version and carries its text along; only one with the same text but another number
  // is Build.
  if (hello->app_version != APP_VERSION) return BuildComparison::version(std::move(hello->app_version));
  if (hello->ipc != IPC_VERSION) return BuildComparison::build();
  return std::nullopt;
}

}  // namespace marrowvane::ipc
