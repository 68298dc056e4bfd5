/*
 * Tests for the update manifest checks: verifying a signed manifest against the build's release
 * key, the separate error text each failed check gives, choosing the manifest and signature
 * addresses from an override, the replay guard that keeps the latest publish instant in a file,
 * RFC 3339 parsing, and the size cap on fetching. A fixture key signs the test manifest. verify
 * uses the built-in key, while verify_with takes the key as an argument so that broken keys can be
 * tried. A fake cloud answers each request path with its own reply to drive the fetch limits.
 */
#include "core/update/manifest.h"

#include <gtest/gtest.h>

#include "core/http/http.h"
#include "core/files.h"
#include "core/log.h"
#include "support/fake_cloud.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace mc = marrowvane_core;
namespace update = marrowvane_core::update;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::ReleaseKey;

namespace {

const std::string kManifest =
    R"({"version":"0.1.14","published":"2026-01-02T03:04:05Z","artifacts":{"linux-x86_64":{"url":"https://127.0.0.1/u.zip","sha256":"AB","size":3}}})";

// Turns the result into a single string, "verified" on success and the whole error chain
// otherwise, so the case table can match message prefixes with starts_with.
std::string verify_failure(std::string_view key, std::string_view manifest, std::string_view sig) {
  auto r = update::verify_with(key, manifest, sig);
  return r ? std::string("verified") : r.error().chain();
}

}  // namespace

TEST(UpdateManifest, TheBuildTrustsTheTestKeyAndVerifiesASignedManifest) {
  ReleaseKey key;
  // verify uses the built-in key, so this check is what lets signatures made by the fixture pass
  // verification below.
  EXPECT_EQ(update::release_key(), key.public_hex()) << "the test build's key is the fixture's";
  auto m = update::verify(kManifest, key.sign(kManifest));
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->version, "0.1.14");
  // kManifest has no notes field, so notes fall back to the download page address.
  EXPECT_EQ(m->notes, update::download_page_url()) << "no notes: the download page";
  EXPECT_EQ(m->artifacts.at("linux-x86_64").size, 3u);
}

TEST(UpdateManifest, EachStepOfTheCheckFailsWithItsOwnText) {
  ReleaseKey key;
  const auto good = key.sign(kManifest);
  const auto hex = key.public_hex();
  // Cuts the signature at its first '=', removing the base64 padding; the table expects this to
  // fail as not base64, so the padding is required.
  std::string unpadded = good.substr(0, good.find('='));
  std::string spaced = kManifest;
  // The space after the opening brace leaves the JSON meaning the same but changes the bytes, so
  // the old signature no longer matches: the signature covers the exact text, not the parsed
  // content.
  spaced.insert(1, " ");
  // Correctly signed but lacking artifacts, so it passes the signature check and fails only when
  // read; the signature is checked before parsing.
  std::string no_artifacts = R"({"version":"1.0.0"})";
  struct Case {
    std::string key, manifest, sig, starts;
  } cases[] = {
      {"zz" + hex.substr(2), kManifest, good, "a built-in public key is not hex: "},
      {hex + "0", kManifest, good, "a built-in public key is not hex: Odd number of digits"},
      {hex.substr(0, 62), kManifest, good, "a built-in public key is not 32 bytes"},
      {std::string(64, '0'), kManifest, good, "this build has no release key, so updates cannot be verified"},
      {"0100000000000000000000000000000000000000000000000000000000000000", kManifest, good,
       "a built-in public key is not valid"},
      {hex, kManifest, "\xff\xfe", "the signature is not text"},
      {hex, kManifest, unpadded, "the signature is not base64"},
      {hex, kManifest, "AAAA", "the signature is not 64 bytes"},
      {hex, spaced, good, "the manifest is not signed by the release key"},
      {hex, no_artifacts, key.sign(no_artifacts), "the manifest is signed but not readable: missing field `artifacts`"},
      {hex, kManifest + "x", key.sign(kManifest + "x"), "the manifest is signed but not readable"},
  };
  // The message is computed a second time only so a failure prints the actual text next to the
  // expected prefix.
  for (const auto& c : cases) EXPECT_TRUE(verify_failure(c.key, c.manifest, c.sig).starts_with(c.starts)) << verify_failure(c.key, c.manifest, c.sig) << " / " << c.starts;
  // The unchanged key, manifest and signature verify, so each failure in the table comes from the
  // single field that case altered.
  EXPECT_EQ(verify_failure(hex, kManifest, good), "verified") << "a final line end is allowed";
}

TEST(UpdateManifest, AddressesComeFromTheOverrideUnlessItIsBlank) {
  mc::log::Capture logs;
  // A value of only spaces counts as blank: the built-in address is used and nothing is logged.
  auto blank = update::manifest_urls("   ");
  EXPECT_EQ(blank.manifest, update::built_in_manifest_url());
  EXPECT_EQ(blank.signature, std::string(update::built_in_manifest_url()) + ".sig");
  EXPECT_TRUE(logs.records().empty());
  // The override is trimmed, the signature address is the manifest address plus ".sig", and using
  // the override is logged.
  auto given = update::manifest_urls(" https://127.0.0.1:9/v.json ");
  EXPECT_EQ(given.manifest, "https://127.0.0.1:9/v.json");
  EXPECT_EQ(given.signature, "https://127.0.0.1:9/v.json.sig");
  EXPECT_TRUE(logs.contains("looking for updates at https://127.0.0.1:9/v.json, as MARROWVANE_UPDATE_MANIFEST says"));
  // Only the built-in address gets a seen-record file under the given directory, so no replay
  // record is kept for an overridden address.
  EXPECT_EQ(update::seen_record(given.manifest, std::filesystem::path("/c")), std::nullopt);
  EXPECT_EQ(update::seen_record(update::built_in_manifest_url(), std::filesystem::path("/c")),
            std::filesystem::path("/c/manifest-seen.txt"));
}

TEST(UpdateManifest, TheReplayGuardComparesInstantsAndOnlyMovesForward) {
  marrowvane_test::TempDir dir;
  const auto seen = dir.path() / "sub" / "manifest-seen.txt";
  // Without a record path, any date, even an empty one, is believed.
  EXPECT_TRUE(update::not_replayed("", std::nullopt));
  // A date that does not parse is still believed when no record exists yet, and no file is
  // written.
  EXPECT_TRUE(update::not_replayed("nonsense", seen)) << "no date and no file: believed";
  EXPECT_FALSE(std::filesystem::exists(seen));
  // The first dated manifest is trimmed and written to the record; the missing "sub" directory is
  // created along the way.
  ASSERT_TRUE(update::not_replayed(" 2026-01-01T09:00:00Z ", seen));
  EXPECT_EQ(*mc::files::read(seen), "2026-01-01T09:00:00Z");
  // 10:00+02:00 is 08:00Z, one hour before the stored 09:00Z, so it is refused. The message gives
  // the stored instant in show's format.
  auto earlier = update::not_replayed("2026-01-01T10:00:00+02:00", seen);
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().message(),
            "the manifest was published 2026-01-01T10:00:00+02:00, before the one already read here "
            "(2026-01-01 09:00:00 +00:00); it is not believed");
  // Once a record exists, a manifest with no date is refused.
  auto undated = update::not_replayed("", seen);
  ASSERT_FALSE(undated);
  EXPECT_EQ(undated.error().message(),
            "the manifest says no date, and one published 2026-01-01 09:00:00 +00:00 was already read here");
  // The same instant written otherwise: believed, the file untouched.
  EXPECT_TRUE(update::not_replayed("2026-01-01T10:00:00+01:00", seen));
  EXPECT_EQ(*mc::files::read(seen), "2026-01-01T09:00:00Z");
  // -00:30 puts this instant at 09:30:00.250Z, later than what is stored, so it is believed and
  // the text is stored exactly as given.
  EXPECT_TRUE(update::not_replayed("2026-01-01T09:00:00.250-00:30", seen));
  EXPECT_EQ(*mc::files::read(seen), "2026-01-01T09:00:00.250-00:30");
  // 09:00Z is now earlier than the stored 09:30:00.250Z. The message shows the stored instant with
  // its original offset.
  auto s = update::not_replayed("2026-01-01T09:00:00Z", seen);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("(2026-01-01 09:00:00.250 -00:30)"), std::string::npos);
}

TEST(UpdateManifest, Rfc3339ReadsOnlyWholeDatesWithAnOffset) {
  // In order these lack an offset, name 30 February, use hour 24, put a dot with no fraction
  // digits, leave the colon out of the offset, give a one-digit month, add trailing text, or are
  // empty.
  for (std::string_view bad : {"2026-01-01T09:00:00", "2026-02-30T00:00:00Z", "2026-01-01T24:00:00Z",
                               "2026-01-01T09:00:00.Z", "2026-01-01T09:00:00+0100", "2026-1-01T09:00:00Z",
                               "2026-01-01T09:00:00Zx", ""})
    EXPECT_FALSE(update::parse_rfc3339(bad)) << bad;
  // Lowercase t and z are accepted, and so is second 60. That leap second compares as earlier than
  // the following midnight and is not folded into it.
  auto leap = update::parse_rfc3339("2016-12-31t23:59:60z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(leap->compare(*update::parse_rfc3339("2017-01-01T00:00:00Z")), -1);
  // A space may stand for the T separator. show prints the fraction as written and puts the offset
  // after a space.
  EXPECT_EQ(update::show(*update::parse_rfc3339("2024-02-29 01:02:03.000004+05:45")),
            "2024-02-29 01:02:03.000004 +05:45");
}

TEST(UpdateManifest, FetchingStopsAtTheManifestCap) {
  FakeCloud cloud;
  // A body of exactly the cap is accepted, so the limit is inclusive.
  std::string exact(update::kMaxManifestBytes, 'a');
  cloud.intercept = [&](const marrowvane_test::FakeRequest& r) -> std::optional<FakeReply> {
    FakeReply reply;
    if (r.path == "/exact") reply.body = exact;
    // The announced length goes over the cap, so the fetch is refused before the one-byte body
    // matters, with a message different from an overrun.
    if (r.path == "/announced") {
      reply.body = "x";
      reply.announced = update::kMaxManifestBytes + 1;
    }
    // No length is announced and the stream keeps sending 4096-byte pieces until send returns
    // false, so the fetch has to stop itself by counting the bytes it reads.
    if (r.path == "/endless") {
      reply.no_length = true;
      reply.stream = [](const auto& send) {
        std::string piece(4096, 'e');
        for (int i = 0; i < 10'000 && send(piece); ++i) {
        }
      };
    }
    // A failing status is reported with its code and reason phrase.
    if (r.path == "/gone") reply.status = 404;
    return reply;
  };
  auto client = cloud.client();
  auto got = update::fetch_manifest_body_now(*client, cloud.base() + "/exact");
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->size(), update::kMaxManifestBytes);
  EXPECT_EQ(update::fetch_manifest_body_now(*client, cloud.base() + "/announced").error().message(),
            cloud.base() + "/announced is more than a manifest");
  EXPECT_EQ(update::fetch_manifest_body_now(*client, cloud.base() + "/endless").error().message(),
            cloud.base() + "/endless returned more than a manifest");
  EXPECT_EQ(update::fetch_manifest_body_now(*client, cloud.base() + "/gone").error().message(),
            cloud.base() + "/gone answered 404 Not Found");
}
