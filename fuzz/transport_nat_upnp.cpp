// What a router's UPnP answers hold for this computer: the SOAP answer to GetExternalIPAddress
// with the outside address read from it, and the device description that names the services'
// addresses, judged by whether the gateway serves them. The first byte picks the reader.
// Whatever the bytes, nothing crashes; an outside address that reads is IPv4, not 0.0.0.0, with
// port 0, and reads back the same from its own text.
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "transport/nat/upnp.h"

namespace {

namespace nat = marrowvane_transport::nat;
using marrowvane_transport::SocketAddr;

void outside_address(std::string_view text) {
  auto read = nat::outside_address_of(text);
  if (!read) return;
  const auto& ip = read->ip;
  if (read->v6 || read->port != 0 || (ip[0] | ip[1] | ip[2] | ip[3]) == 0) std::abort();
  std::string again = read->to_string();
  again.resize(again.size() - 2);  // ":0"
  auto reread = nat::outside_address_of(again);
  if (!reread || *reread != *read) std::abort();
}

void soap_answer(std::string_view bytes) {
  NameValueParserData data{};
  ParseNameValue(bytes.data(), static_cast<int>(bytes.size()), &data);
  if (const char* value = GetValueFromNameValueList(&data, "NewExternalIPAddress")) {
    // As UPNP_GetExternalIPAddress hands it on: at most 15 characters.
    char kept[16] = {};
    std::strncpy(kept, value, sizeof kept - 1);
    outside_address(kept);
  }
  ClearNameValueList(&data);
}

void description(std::string_view bytes) {
  IGDdatas data{};
  parserootdesc(bytes.data(), static_cast<int>(bytes.size()), &data);
  const auto gateway = SocketAddr::v4_addr({192, 168, 1, 1}, 0);
  for (const char* url : {data.urlbase, data.presentationurl, data.first.controlurl, data.second.controlurl,
                          data.CIF.controlurl, data.IPv6FC.controlurl})
    if (nat::is_served_by(std::string_view(url, strnlen(url, MINIUPNPC_URL_MAXSIZE)), gateway) &&
        std::strncmp(url, "http://192.168.1.1", 18) != 0)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: soap_answer(rest); break;
    case 1: description(rest); break;
    default: outside_address(rest); break;
  }
  return 0;
}
