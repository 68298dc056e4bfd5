/*
 * Reads the relay's command line into ServerOptions, one flag and its value at a time, checking
 * each number against its own range. read_command_line stops at the first bad argument with an
 * error that names it, and main prints that error together with usage. Flags not given keep
 * whatever CommandLine starts with.
 */
#include "relay/options.h"

#include <charconv>

#include <fmt/format.h>

namespace marrowvane_relay {

using marrowvane_core::fail;
using marrowvane_core::failf;
using marrowvane_core::Result;

namespace {

// Accepts only the whole text as an unsigned decimal: a sign, spaces, a suffix such as "12k", an
// empty value or overflow all give the same message with the flag and its range.
Result<uint64_t> number(std::string_view flag, std::string_view text, uint64_t min, uint64_t max) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return failf("{} takes a number from {} to {}, not \"{}\"", flag, min, max, text);
  return value;
}

}  // namespace

std::string usage() {
  return "usage: marrowvane-relay [options]\n"
         "  --listen ADDR:PORT   where to take connections (default 0.0.0.0:8080)\n"
         "  --path PATH          the path of the relay URL (default /)\n"
         "  --cert FILE --key FILE\n"
         "                       serve HTTPS with this certificate chain and key (PEM)\n"
         "  --rate BYTES         what one computer may send per second (default 8388608)\n"
         "  --queue FRAMES       frames waiting for one computer before dropping (default 1024)\n"
         "  --queue-bytes BYTES  bytes waiting for one computer before dropping (default 2097152)\n"
         "  --queue-total BYTES  bytes waiting for all computers together; past it the largest\n"
         "                       queues drop their oldest first (default 268435456, at most a\n"
         "                       quarter of the machine's memory)\n"
         "  --max-clients N      connections at once, from everywhere (default 10000, at most\n"
         "                       three quarters of the open-file limit)\n"
         "  --per-address N      connections at once from one IPv4 address or IPv6 /64 (default 16)\n"
         "  --stun PORT|off      UDP port of the STUN answers (default 3478)\n"
         "  --dns PORT --zone ZONE\n"
         "                       answer DNS TXT queries for published address records under ZONE\n";
}

Result<CommandLine> read_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  auto& o = out.server;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Help takes no value and does not end the loop, so a bad argument after it still returns an
    // error instead of help.
    if (flag == "--help" || flag == "-h") {
      out.help = true;
      continue;
    }
    // Any other flag takes the next argument as its value, even one that starts with "--":
    // "--listen --cert" sets listen to "--cert", and an unknown flag at the very end is reported
    // as needing a value.
    if (i + 1 >= args.size()) return failf("{} needs a value", flag);
    const std::string& value = args[++i];
    if (flag == "--listen") {
      o.listen = value;
    } else if (flag == "--path") {
      if (value.empty() || value.front() != '/') return fail("--path starts with /");
      o.path = value;
    } else if (flag == "--cert") {
      o.cert = value;
    } else if (flag == "--key") {
      o.key = value;
    } else if (flag == "--rate") {
      auto n = number(flag, value, 1024, uint64_t{1} << 40);
      if (!n) return fail(n.error());
      o.rate = *n;
    } else if (flag == "--queue") {
      auto n = number(flag, value, 1, 1'000'000);
      if (!n) return fail(n.error());
      o.queue = *n;
    } else if (flag == "--queue-bytes") {
      auto n = number(flag, value, 64 * 1024 + 64, uint64_t{1} << 32);
      if (!n) return fail(n.error());
      o.queue_bytes = *n;
    } else if (flag == "--queue-total") {
      auto n = number(flag, value, 64 * 1024 + 64, uint64_t{1} << 40);
      if (!n) return fail(n.error());
      o.queue_total = *n;
    } else if (flag == "--max-clients") {
      auto n = number(flag, value, 1, 10'000'000);
      if (!n) return fail(n.error());
      o.max_clients = *n;
    } else if (flag == "--per-address") {
      auto n = number(flag, value, 1, 100'000);
      if (!n) return fail(n.error());
      o.per_address = *n;
    } else if (flag == "--stun") {
      // Without stun_port, start opens no STUN socket.
      if (value == "off") {
        o.stun_port.reset();
      } else {
        // Port 0 is allowed: bind_socket then reads back the port the kernel chose, and the server
        // reports that one.
        auto n = number(flag, value, 0, 65535);
        if (!n) return fail(n.error());
        o.stun_port = static_cast<uint16_t>(*n);
      }
    } else if (flag == "--dns") {
      auto n = number(flag, value, 0, 65535);
      if (!n) return fail(n.error());
      o.dns_port = static_cast<uint16_t>(*n);
    } else if (flag == "--zone") {
      o.zone = value;
    } else {
      return failf("unknown option {}", flag);
    }
  }
  // These pairs are checked only after every flag has been read, so either flag of a pair may come
  // first; a repeated flag keeps its last value.
  if (o.cert.empty() != o.key.empty()) return fail("--cert and --key go together");
  // Fails for --dns without --zone and for --zone without --dns.
  if (o.dns_port.has_value() != !o.zone.empty()) return fail("--dns and --zone go together");
  return out;
}

}  // namespace marrowvane_relay
