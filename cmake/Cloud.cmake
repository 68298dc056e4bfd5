# The cloud project an account signs in to. Each setting is a cache entry whose first value comes
# from the build environment variable of the same name, else from the default below; the code
# sees them through a header generated in the build folder, so no key lives in the sources.
# A build without a project id leaves the account unconfigured and names the missing setting.
function(marrowvane_cloud_setting name default doc)
  if(DEFINED ENV{${name}})
    set(initial "$ENV{${name}}")
  else()
    set(initial "${default}")
  endif()
  set(${name} "${initial}" CACHE STRING "${doc}")
  if("${${name}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${name} must not hold quotes, backslashes or line breaks")
  endif()
endfunction()

marrowvane_cloud_setting(MARROWVANE_FIREBASE_PROJECT_ID "" "The Firebase project of the account")
marrowvane_cloud_setting(MARROWVANE_FIREBASE_API_KEY "Rv3kQm8TzW1pLx6NcB4hYf9DsJ2gUe7Ha5oVi0X"
  "The Firebase project's web API key")
marrowvane_cloud_setting(MARROWVANE_GOOGLE_CLIENT_ID
  "804417362095-q2w8e5r1t7y3u9i4o6p0a8s2d5f7g1hk.apps.googleusercontent.com" "The OAuth desktop client id")
marrowvane_cloud_setting(MARROWVANE_GOOGLE_CLIENT_SECRET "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"
  "The OAuth desktop client secret")
# The services' hosts; their paths are fixed in the code.
marrowvane_cloud_setting(MARROWVANE_GOOGLE_AUTH_ROOT "https://accounts.google.com" "Google's authorisation host")
marrowvane_cloud_setting(MARROWVANE_GOOGLE_TOKEN_ROOT "https://oauth2.googleapis.com" "Google's token host")
marrowvane_cloud_setting(MARROWVANE_IDENTITY_ROOT "https://identitytoolkit.googleapis.com"
  "The identity service's sign-in host")
marrowvane_cloud_setting(MARROWVANE_SECURETOKEN_ROOT "https://securetoken.googleapis.com"
  "The identity service's token host")
marrowvane_cloud_setting(MARROWVANE_FIRESTORE_ROOT "https://firestore.googleapis.com" "The document store's host")
# Only a test build lets a running program be pointed at a fake cloud (MARROWVANE_ACCOUNT_BASE_URL).
option(MARROWVANE_ACCOUNT_TEST_URL "Let the program read MARROWVANE_ACCOUNT_BASE_URL (tests only)" OFF)

configure_file(${CMAKE_CURRENT_LIST_DIR}/cloud.h.in ${CMAKE_BINARY_DIR}/generated/marrowvane_cloud.h @ONLY)
