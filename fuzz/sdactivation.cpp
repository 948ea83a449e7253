// What a service manager puts in the environment: LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES and NOTIFY_SOCKET.
//
// The input is the four values separated by newlines. Checked: an accepted
// activation has one name per descriptor, and the names joined by colons
// give the variable back; an accepted notification socket is an absolute
// path or a named abstract socket without NUL; refusals carry a message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/sdlisten/sdlisten.h"
#include "internal/sdnotify/sdnotify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 3; i++) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    parts.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  parts.push_back(text);
  auto part = [&](size_t i) -> std::optional<std::string_view> {
    if (i >= parts.size()) return std::nullopt;
    return parts[i];
  };
  constexpr pid_t kSelf = 4242;
  auto act = internal::sdlisten::ParseActivation(part(0), part(1), part(2), kSelf);
  if (!act) {
    FUZZ_CHECK(!act.error().message().empty(), "activation refusal without a message");
  } else if (act->has_value()) {
    const auto& a = **act;
    FUZZ_CHECK(a.Count >= 0 && static_cast<size_t>(a.Count) == a.Names.size(), "count {} with {} names", a.Count,
               a.Names.size());
    if (part(2) && !part(2)->empty()) {
      std::string joined;
      for (size_t i = 0; i < a.Names.size(); i++) joined += (i ? ":" : "") + a.Names[i];
      FUZZ_CHECK(joined == *part(2), "names {} read back as {}", fuzz::Show(*part(2)), fuzz::Show(joined));
    }
  }
  std::string_view sock = part(3).value_or("");
  auto n = internal::sdnotify::New(sock);
  if (!n) {
    FUZZ_CHECK(!n.error().message().empty(), "notify refusal without a message");
  } else if (!sock.empty()) {
    FUZZ_CHECK(sock.find('\0') == std::string_view::npos && sock != "@" && (sock[0] == '/' || sock[0] == '@'),
               "accepted notification socket {}", fuzz::Show(sock));
    FUZZ_CHECK(n->Socket() == sock, "socket {} kept as {}", fuzz::Show(sock), fuzz::Show(n->Socket()));
  }
  return 0;
}
