// Any bytes as a stored document, a time stamp or an HTTP date: the readers answer or give
// none, never crash; what they accept is in range. The same bytes as an identity service reply
// and as a shared layout document go through their readers too.
#include <cstdint>
#include <cstdlib>

#include "core/account/auth.h"
#include "core/account/checkin.h"
#include "core/account/firestore.h"
#include "core/account/oauth.h"
#include "core/account/shared_state.h"

namespace acc = marrowvane_core::account;
namespace json = marrowvane_core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ms = acc::parse_timestamp(text); ms && *ms > static_cast<uint64_t>(INT64_MAX)) std::abort();
  (void)acc::firestore::date_ms(text);
  (void)acc::oauth::query_params(text);
  auto v = json::parse(text);
  if (!v) return 0;
  acc::firestore::Doc doc(*v);
  (void)doc.id();
  for (const char* f : {"name", "seen_at", "battery", "json", "updated_at", "pointer_speed"}) {
    (void)doc.double_(f);
    (void)doc.string(f);
    (void)doc.integer(f);
    (void)doc.timestamp(f);
    (void)doc.boolean(f);
  }
  if (auto r = acc::read_device(doc); r && r->battery && *r->battery > 100) std::abort();
  (void)acc::is_revoked_note(doc);
  auto p = acc::read_prefs(doc);
  if (p.dead_corners > 15 || p.max_clipboard_mb < 1 || p.max_clipboard_mb > 512 || !(p.pointer_speed >= 0.25))
    std::abort();
  acc::Prefs here;
  here.updated_at = 5;
  (void)acc::reconcile_prefs(&doc, here);
  (void)acc::reconcile_layout(&doc, {});
  (void)acc::auth::string(*v, "id_token");
  (void)acc::auth::lifetime(*v, "expires_in");
  return 0;
}
