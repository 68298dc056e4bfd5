/*
 * Maps a UDP port at the gateway through miniupnpc, which is loaded only when the first mapping is
 * asked for. map loads the library, finds the gateway's device by SSDP, then asks that device for
 * its outside address and adds a UDP mapping to this host's port. The control URL, service type
 * and external port are kept after a successful mapping. A later map then renews the same outside
 * port, and unmap deletes it.
 */
#include "transport/nat/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/shared_library.h"

namespace {

// Opened by the first mapping: a computer that never maps a port never loads it.
marrowvane_core::SharedLibrary g_upnp("libminiupnpc.so.17", "the UPnP library miniupnpc");

}  // namespace

// map loads g_upnp before the first of these calls; unmap calls one only after map has succeeded.
MARROWVANE_FORWARD(g_upnp, void, FreeUPNPUrls, (struct UPNPUrls* urls), (urls))
MARROWVANE_FORWARD(g_upnp, int, UPNP_AddPortMapping, (const char* controlURL, const char* servicetype, const char* extPort, const char* inPort, const char* inClient, const char* desc, const char* proto, const char* remoteHost, const char* leaseDuration), (controlURL, servicetype, extPort, inPort, inClient, desc, proto, remoteHost, leaseDuration))
MARROWVANE_FORWARD(g_upnp, int, UPNP_DeletePortMapping, (const char* controlURL, const char* servicetype, const char* extPort, const char* proto, const char* remoteHost), (controlURL, servicetype, extPort, proto, remoteHost))
MARROWVANE_FORWARD(g_upnp, int, UPNP_GetExternalIPAddress, (const char* controlURL, const char* servicetype, char* extIpAdd), (controlURL, servicetype, extIpAdd))
MARROWVANE_FORWARD(g_upnp, int, UPNP_GetValidIGD, (struct UPNPDev* devlist, struct UPNPUrls* urls, struct IGDdatas* data, char* lanaddr, int lanaddrlen), (devlist, urls, data, lanaddr, lanaddrlen))
MARROWVANE_FORWARD(g_upnp, void, freeUPNPDevlist, (struct UPNPDev* devlist), (devlist))
MARROWVANE_FORWARD(g_upnp, const char*, strupnperror, (int err), (err))
MARROWVANE_FORWARD(g_upnp, struct UPNPDev*, upnpDiscover, (int delay, const char* multicastif, const char* minissdpdsock, int localport, int ipv6, unsigned char ttl, int* error), (delay, multicastif, minissdpdsock, localport, ipv6, ttl, error))

namespace marrowvane_transport::nat {

using marrowvane_core::fail;
using marrowvane_core::failf;
using marrowvane_core::Result;
using marrowvane_core::Status;

namespace {

constexpr const char* kUpnpDescription = "Marrowvane";

std::string ip_text(const SocketAddr& a) {
  auto text = a.to_string();
  return text.substr(0, text.rfind(':'));
}

// strupnperror may give null, and then only the bare code is reported.
std::string upnp_failure(int code) {
  const char* text = strupnperror(code);
  return text ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

// The device that answered from the gateway, with its control URLs.
struct GatewayDevice {
  UPNPUrls urls{};
  IGDdatas data{};
  bool found = false;
  // Only a device that was accepted still owns its URLs; find_device frees those of rejected
  // devices itself.
  ~GatewayDevice() {
    if (found) FreeUPNPUrls(&urls);
  }
};

Status find_device(const MapRequest& request, GatewayDevice& device) {
  int error = 0;
  auto local = ip_text(request.local);
  // The search goes through several device types in turn, each waiting this long for answers.
  int delay = static_cast<int>(std::clamp<int64_t>(request.timeout.count() / 4, 100, 2000));
  // The search leaves from the interface with request.local's IP, over IPv4 only, with a TTL of 2.
  UPNPDev* devices = upnpDiscover(delay, local.c_str(), nullptr, 0, 0, 2, &error);
  if (!devices) return fail("no UPnP device answered");
  // Only a device on the gateway may open the gateway's ports; any other on the LAN could
  // claim to and learn or redirect what is asked.
  for (UPNPDev* d = devices; d && !device.found; d = d->pNext) {
    if (!d->descURL || !is_served_by(d->descURL, request.gateway)) continue;
    // The list is cut after d so that the check looks at d alone. The link is restored at once so
    // the loop goes on and freeUPNPDevlist frees the whole list.
    UPNPDev* next = d->pNext;
    d->pNext = nullptr;
    char lan[64] = {};
    int valid = UPNP_GetValidIGD(d, &device.urls, &device.data, lan, sizeof lan);
    d->pNext = next;
    if (valid == 1) {
      device.found = true;
    } else if (valid != 0) {
      FreeUPNPUrls(&device.urls);
      device.urls = {};
    }
  }
  freeUPNPDevlist(devices);
  if (!device.found) return fail("the gateway is no connected UPnP internet gateway");
  return {};
}

}  // namespace

bool is_served_by(std::string_view url, const SocketAddr& gateway) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  auto host = url.substr(0, url.find_first_of(":/"));
  // An IPv6 gateway never matches.
  return !gateway.v6 && host == ip_text(gateway);
}

Result<SocketAddr> outside_address_of(std::string_view text) {
  // A port is appended so the text parses as an address; map sets the mapped port afterwards.
  auto outside = SocketAddr::parse(fmt::format("{}:0", text));
  if (!outside || outside->v6 || (outside->ip[0] == 0 && outside->ip[1] == 0 && outside->ip[2] == 0 && outside->ip[3] == 0))
    return fail(fmt::format("the gateway named no outside address (\"{}\")", text));
  return *outside;
}

Result<Mapping> UpnpMapper::map(const MapRequest& request) {
  // Every failure below is wrapped in the same context.
  auto failed = [](std::string why) { return fail(marrowvane_core::Error(std::move(why)).context("UPnP could not map the port")); };
  if (auto loaded = g_upnp.load(); !loaded) return failed(loaded.error().chain());
  GatewayDevice device;
  if (auto found = find_device(request, device); !found) return failed(found.error().chain());
  const char* control = device.urls.controlURL;
  const char* service = device.data.first.servicetype;
  char outside_text[40] = {};
  if (int r = UPNP_GetExternalIPAddress(control, service, outside_text); r != UPNPCOMMAND_SUCCESS)
    return failed(upnp_failure(r));
  auto outside = outside_address_of(outside_text);
  if (!outside) return failed(outside.error().chain());
  // A renewal asks for the outside port kept from the last mapping. The first mapping uses the
  // local port, so local port 4000 asks for outside port 4000.
  uint16_t port = external_port_.value_or(request.local.port);
  auto port_text = std::to_string(port), local_port = std::to_string(request.local.port);
  auto lease = std::to_string(request.lifetime.count());
  auto client = ip_text(request.local);
  int r = UPNP_AddPortMapping(control, service, port_text.c_str(), local_port.c_str(), client.c_str(), kUpnpDescription,
                              "UDP", nullptr, lease.c_str());
  if (r != UPNPCOMMAND_SUCCESS) return failed(upnp_failure(r));
  // Kept only on success, so a failed renewal leaves the earlier mapping's values in place.
  control_url_ = control;
  service_type_ = service;
  external_port_ = port;
  outside->port = port;
  return Mapping{MapProtocol::Upnp, *outside, request.lifetime};
}

Status UpnpMapper::unmap(const MapRequest&) {
  // With nothing mapped there is nothing to delete, so a second unmap succeeds.
  if (!external_port_) return {};
  auto port = std::to_string(*external_port_);
  // The port is cleared before the request, so a failed delete is not tried again by a later
  // unmap.
  external_port_.reset();
  int r = UPNP_DeletePortMapping(control_url_.c_str(), service_type_.c_str(), port.c_str(), "UDP", nullptr);
  if (r != UPNPCOMMAND_SUCCESS)
    return fail(marrowvane_core::Error(upnp_failure(r)).context("UPnP could not delete the mapping"));
  return {};
}

}  // namespace marrowvane_transport::nat
