/*
 * Reads the cloud project's build-time settings and builds the services' URLs, either from the
 * build-time roots or from one given root. Project::load trims the compiled-in texts, and missing
 * reports which required ones came out empty.
 */
#include "core/account/project.h"

#include "marrowvane_cloud.h"

namespace marrowvane_core::account {

namespace {

std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string without_slash(std::string_view root) {
  while (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root);
}

}  // namespace

namespace project {

Project Project::load() {
  return Project{trimmed(MARROWVANE_CLOUD_PROJECT_ID), trimmed(MARROWVANE_CLOUD_API_KEY),
                 trimmed(MARROWVANE_CLOUD_CLIENT_ID), trimmed(MARROWVANE_CLOUD_CLIENT_SECRET)};
}

std::vector<std::string> Project::missing() const {
  std::vector<std::string> out;
  // The names reported are the build settings' names, not the macros read in load.
  if (project_id.empty()) out.emplace_back("MARROWVANE_FIREBASE_PROJECT_ID");
  if (api_key.empty()) out.emplace_back("MARROWVANE_FIREBASE_API_KEY");
  if (client_id.empty()) out.emplace_back("MARROWVANE_GOOGLE_CLIENT_ID");
  return out;
}

}  // namespace project

Endpoints Endpoints::built() {
  return Endpoints{
      without_slash(MARROWVANE_CLOUD_AUTH_ROOT) + "/o/oauth2/v2/auth",
      without_slash(MARROWVANE_CLOUD_TOKEN_ROOT) + "/token",
      without_slash(MARROWVANE_CLOUD_IDENTITY_ROOT) + "/v1",
      without_slash(MARROWVANE_CLOUD_SECURETOKEN_ROOT) + "/v1/token",
      without_slash(MARROWVANE_CLOUD_FIRESTORE_ROOT) + "/v1",
  };
}

Endpoints Endpoints::under(std::string_view root) {
  auto r = without_slash(root);
  // identity and firestore both come out as "<root>/v1"; they differ only in the paths added to
  // them later.
  return Endpoints{r + "/o/oauth2/v2/auth", r + "/token", r + "/v1", r + "/v1/token", r + "/v1"};
}

}  // namespace marrowvane_core::account
