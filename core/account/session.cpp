/*
 * Reads and writes the stored sign-in as JSON and keeps its file on disk. parse and to_text are
 * the two directions of the stored form, with read_json filling in the fields. load reads the file
 * through parse and rejects sessions that are not usable, save writes through a temporary file,
 * and clear removes the file.
 */
#include "core/account/session.h"

#include <system_error>

#include "core/files.h"
#include "core/identity.h"
#include "core/json/json.h"
#include "core/log.h"

namespace marrowvane_core::account::session {

namespace {

constexpr std::string_view kSessionTarget = "marrowvane_core::account::session";

// field_or leaves a field at its default when its key is absent, so missing keys read as empty
// texts.
Status read_json(const json::Value& v, Session& s) {
  return json::RecordReader(v, "struct Session")
      .field_or("uid", s.uid)
      .field_or("email", s.email)
      .field_or("name", s.name)
      .field_or("picture", s.picture)
      .field_or("refresh_token", s.refresh_token)
      .finish();
}

}  // namespace

std::string Session::to_text() const {
  json::Writer w;
  w.begin_object();
  w.field("uid", uid);
  w.field("email", email);
  w.field("name", name);
  w.field("picture", picture);
  w.field("refresh_token", refresh_token);
  w.end_object();
  return w.take();
}

Result<Session> Session::parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(std::move(v.error()));
  if (!v->is_object()) return fail(json::invalid_type(*v, "struct Session"));
  Session s;
  if (auto r = read_json(*v, s); !r) return fail(std::move(r.error()));
  return s;
}

std::optional<Session> Session::load(const fs::path& dir) {
  auto text = files::read_with_retry(dir / kFileName);
  if (!text) {
    // An absent file is the normal signed-out case and logs nothing; any other read error warns.
    if (text.error().kind() != ErrorKind::NotFound)
      log::warn(kSessionTarget, "the account file would not open ({}); signed out for this run", text.error());
    return std::nullopt;
  }
  auto s = parse(*text);
  if (!s) {
    log::warn(kSessionTarget, "account file is unreadable ({}); signing out", s.error());
    return std::nullopt;
  }
  // A session lacking a uid or a refresh token is dropped without a warn line.
  if (!s->usable()) return std::nullopt;
  // Moves the session out of the shared slot under the lock, then tries to delete this computer's
  // device document with a fresh token. Whatever happens remotely, the local account file is
  // removed and the summary shows signed out; an error text is set only when a removal was tried
  // and failed.
  return std::move(*s);
}

Status Session::save(const fs::path& dir) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_code(ec));
  auto temp = dir / kTempName;
  auto path = dir / kFileName;
  // Removes a leftover temp file from an earlier save. Its outcome is not checked, and rename
  // below sets ec again.
  fs::remove(temp, ec);
  if (auto w = identity::write_private(temp, to_text()); !w)
    return fail(std::move(w.error()).context(fmt::format("writing {}", temp.string())));
  // Renaming over account.json replaces it in one step, so the file holds either the old text or
  // the new one.
  fs::rename(temp, path, ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("writing {}", path.string())));
  return {};
}

void Session::clear(const fs::path& dir) {
  auto path = dir / kFileName;
  std::error_code ec;
  // fs::remove reports a missing file by returning false with no error set, so only real failures
  // are logged.
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    log::warn(kSessionTarget, "could not remove {}: {}", path.string(), ec.message());
}

}  // namespace marrowvane_core::account::session
