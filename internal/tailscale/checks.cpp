/*
 * Validates tailnet settings and warns about interfaces whose MTU is too low. The validators
 * return an empty base::Error when the input is acceptable, otherwise the first failure with the
 * input quoted. The MTU check starts in warnSmallMTU: mtuThreshold turns the environment value
 * into a byte count, the given lister or systemInterfaces supplies the interfaces, and
 * smallMTUMessage filters them and builds the text. No state is kept between calls.
 */
#include "internal/tailscale/checks.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/encoding/hash.h"
#include "base/fs/fd.h"
#include "base/text/format.h"

namespace internal::tailscale {
namespace {

// Plain range tests keep the locale out of it and refuse bytes above 127, so a UTF-8 letter fails
// in a tag.
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Error ValidateControlURL(std::string_view text) {
  // An empty URL passes here because the parser would reject it for having no scheme.
  if (text.empty()) return {};
  auto u = boost::urls::parse_uri(text);
  if (!u) return base::Errorf("invalid tailscale control URL {}: {}", base::Quote(text), u.error().message());
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") {
    return base::Errorf("invalid tailscale control URL {}: scheme must be http or https", base::Quote(text));
  }
  if (!u->has_authority() || u->encoded_host().empty()) {
    return base::Errorf("invalid tailscale control URL {}: missing host", base::Quote(text));
  }
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) {
    return base::Errorf("invalid tailscale control URL {}: must not contain credentials, a query, or a fragment",
                        base::Quote(text));
  }
  return {};
}

base::Error checkTag(std::string_view tag) {
  if (!tag.starts_with("tag:")) return base::New("tags must start with 'tag:'");
  std::string_view name = tag.substr(4);
  if (name.empty()) return base::New("tag names must not be empty");
  // Reading name[0] relies on the empty check above. The loop below would let the 1 of tag:1ci
  // through, so the first character needs its own test.
  if (!asciiLetter(name[0])) return base::New("tag names must start with a letter, after 'tag:'");
  for (char c : name) {
    if (!asciiLetter(c) && !asciiDigit(c) && c != '-') {
      return base::New("tag names can only contain numbers, letters, or dashes");
    }
  }
  return {};
}

base::Error ValidateAdvertiseTags(const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (auto err = checkTag(t)) return base::Errorf("invalid tailscale advertise tag {}: {}", base::Quote(t), err);
  }
  return {};
}

std::string controlDirName(std::string_view controlURL) {
  if (controlURL.empty()) return "node";
  // The URL is hashed exactly as written, so a trailing slash or a change of case gives another
  // directory name.
  auto digest = base::Sha256(controlURL);
  std::string out = "node-";
  for (int i = 0; i < 8; i++) out += fmt::format("{:02x}", digest[i]);
  return out;
}

base::Result<std::vector<netInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Unexpected(base::Errorf("getifaddrs: {}", std::strerror(errno)));
  // Needed only for the MTU query. If it can't be opened, interfaces are still listed with MTU 0,
  // which smallMTUMessage skips as unknown.
  base::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<netInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs returns an entry per address, so an interface with IPv4 and IPv6 shows up
    // repeatedly; the first entry is kept.
    if (std::any_of(out.begin(), out.end(), [&](const netInterface& i) { return i.Name == a->ifa_name; })) continue;
    netInterface i;
    i.Name = a->ifa_name;
    i.Up = a->ifa_flags & IFF_UP;
    i.Loopback = a->ifa_flags & IFF_LOOPBACK;
    i.PointToPoint = a->ifa_flags & IFF_POINTOPOINT;
    ifreq req{};
    // The zeroed request and the IFNAMSIZ - 1 limit together keep the name NUL-terminated.
    std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
    if (sock.valid() && ::ioctl(sock.get(), SIOCGIFMTU, &req) == 0) i.MTU = req.ifr_mtu;
    out.push_back(std::move(i));
  }
  ::freeifaddrs(list);
  return out;
}

int mtuThreshold(std::string_view debugMTU) {
  int mtu = kDefaultTunnelMTU;
  if (!debugMTU.empty()) {
    int v = 0;
    auto [p, ec] = std::from_chars(debugMTU.data(), debugMTU.data() + debugMTU.size(), v);
    // The whole text must be a positive int: "1500x", "-5" and an overflowing number keep 1280. A
    // larger value is capped, so 9000 gives 1976, and 2056 with the overhead.
    if (ec == std::errc() && p == debugMTU.data() + debugMTU.size() && v > 0) mtu = std::min(v, kMaxTunnelMTU);
  }
  return mtu + kTunnelOverhead;
}

std::string smallMTUMessage(const std::vector<netInterface>& interfaces, int threshold) {
  // Points into the caller's vector, which stays unchanged during the call.
  std::vector<const netInterface*> small;
  for (const auto& i : interfaces) {
    if (i.Up && !i.Loopback && !i.PointToPoint && i.MTU > 0 && i.MTU < threshold) small.push_back(&i);
  }
  if (small.empty()) return {};
  std::string entries;
  int least = small.front()->MTU;
  for (size_t k = 0; k < small.size(); k++) {
    if (k) entries += ", ";
    entries += fmt::format("{} (MTU {})", small[k]->Name, small[k]->MTU);
    least = std::min(least, small[k]->MTU);
  }
  std::string first = small.size() == 1 ? "interface " + entries + " is" : "interfaces " + entries + " are";
  // Works from the smallest MTU listed: 1200 suggests 1120, 1340 gives 1260 and is capped at 1200,
  // and 50 would go negative and becomes 0.
  int suggest = std::min(std::max(least - kTunnelOverhead, 0), kMaxSuggestedMTU);
  return fmt::format("{} smaller than the {} bytes that Tailscale's WireGuard packets need. Packets will be "
                     "fragmented, and connections may stall. To fix this, raise the interface MTU (for an Apple "
                     "container VM, pass --network default,mtu=1500 to container create or container run), or start "
                     "the server with TS_DEBUG_MTU={} (jov server start --env TS_DEBUG_MTU={}).",
                     first, threshold, suggest, suggest);
}

void warnSmallMTU(const base::Logger& logger, const interfaceLister& list) {
  const char* env = std::getenv("TS_DEBUG_MTU");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  int threshold = mtuThreshold(env ? env : "");
  // An empty std::function selects the real host listing; calling it would throw.
  auto interfaces = list ? list() : systemInterfaces();
  if (!interfaces) {
    logger.Debug("could not list interfaces to check their MTU", {"err", interfaces.error()});
    return;
  }
  std::string msg = smallMTUMessage(*interfaces, threshold);
  if (!msg.empty()) logger.Warn(msg);
}

}  // namespace internal::tailscale
