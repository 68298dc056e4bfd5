# The relays a build knows. Each is a cache entry whose first value comes from the build
# environment variable of the same name, else the default below; the code sees them through a
# generated header. No relay is public, so the standard relays and the lookup zone are empty by
# default; the public relay domain only tells which relay URLs count as the public service.
marrowvane_cloud_setting(MARROWVANE_STANDARD_RELAYS ""
  "Relay URLs used when a computer names none, separated by semicolons")
marrowvane_cloud_setting(MARROWVANE_PUBLIC_RELAY_DOMAIN "relay.marrowvane.app"
  "The domain whose relays count as the public relay service")
marrowvane_cloud_setting(MARROWVANE_RELAY_ZONE ""
  "The DNS zone where computers' address records are looked up")
set(MARROWVANE_STANDARD_RELAY_LIST "")
foreach(url ${MARROWVANE_STANDARD_RELAYS})
  string(APPEND MARROWVANE_STANDARD_RELAY_LIST "\"${url}\", ")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/relays.h.in ${CMAKE_BINARY_DIR}/generated/marrowvane_relays.h @ONLY)
