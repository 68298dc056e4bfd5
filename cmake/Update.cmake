# Where the program looks for releases and the key their manifests must be signed with. Each is a
# cache entry whose first value comes from the build environment variable of the same name. A
# build without a release key (all zeros) refuses every manifest. The test key, whose secret half
# lies in tests/fixtures for the tests to sign with, is never the program's: only the test
# programs trust it (tests/support/test_program.cpp), and a build given it as its release key
# falls back to none.
set(marrowvane_no_release_key "0000000000000000000000000000000000000000000000000000000000000000")
set(MARROWVANE_TEST_RELEASE_KEY "4cf1e53990ff76052855ee8c8be03b70d29fd9d4debce48356097bc7150099d4" CACHE INTERNAL
  "The test release key's public half, for the test programs")
if(DEFINED ENV{MARROWVANE_RELEASE_KEY})
  set(marrowvane_release_key_initial "$ENV{MARROWVANE_RELEASE_KEY}")
else()
  set(marrowvane_release_key_initial "${marrowvane_no_release_key}")
endif()
set(MARROWVANE_RELEASE_KEY "${marrowvane_release_key_initial}" CACHE STRING
  "The release signing key's public half, 64 lower-case hexadecimal digits")
# Anyone can sign with the test key: a build folder that once took it (as test builds did) is
# set back to no key.
if(MARROWVANE_RELEASE_KEY STREQUAL MARROWVANE_TEST_RELEASE_KEY)
  message(WARNING "MARROWVANE_RELEASE_KEY is the test key, whose secret half is public: this build gets no release key")
  set(MARROWVANE_RELEASE_KEY "${marrowvane_no_release_key}" CACHE STRING
    "The release signing key's public half, 64 lower-case hexadecimal digits" FORCE)
endif()
# The test build looks on a closed loopback port, so that no test reaches out unless it points
# MARROWVANE_UPDATE_MANIFEST at a server of its own.
if(MARROWVANE_TESTS)
  set(marrowvane_manifest_default "https://127.0.0.1:9/version.json")
else()
  set(marrowvane_manifest_default "https://storage.googleapis.com/marrowvane-releases/version.json")
endif()
marrowvane_cloud_setting(MARROWVANE_UPDATE_MANIFEST_URL "${marrowvane_manifest_default}"
  "The address of the signed release manifest")
marrowvane_cloud_setting(MARROWVANE_DOWNLOAD_PAGE_URL "https://marrowvane.app/download"
  "The download section of the product's web site")
foreach(setting MARROWVANE_RELEASE_KEY)
  if("${${setting}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${setting} must not hold quotes, backslashes or line breaks")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/update.h.in ${CMAKE_BINARY_DIR}/generated/marrowvane_update_settings.h @ONLY)
