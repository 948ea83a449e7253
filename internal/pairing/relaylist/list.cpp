/*
 * Turns a relay-list document into a List, forgiving what it can. Parse splits the body into raw
 * member texts, and parseRelay does the same for each element, so one malformed relay is dropped
 * without losing the others. Numbers, host names and display text each pass through a helper that
 * bounds or normalises them. The whole document fails only when it is no JSON object or holds no
 * relay that is not retired.
 */
#include "internal/pairing/relaylist/list.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "base/json/json.h"
#include "internal/termtext/termtext.h"

namespace internal::pairing::relaylist {

namespace {

constexpr int kMaxRelayName = 64;
constexpr int kMaxMessage = 1024;

std::string_view TrimLeadingJSONSpace(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// The first character is enough to tell a number from the other JSON kinds, so "443" in quotes,
// null and a missing member (empty text) are all refused.
bool IsJSONNumber(std::string_view raw) {
  raw = TrimLeadingJSONSpace(raw);
  return !raw.empty() && (raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'));
}

bool IsNull(std::string_view raw) { return base::json::TrimJSONSpace(raw) == "null"; }

// The members of an object as raw texts; nullopt when raw is no object.
std::optional<std::map<std::string, std::string>> Members(std::string_view raw) {
  // Keeping values as raw text lets each caller judge its own members. Anything after the object
  // makes finish fail, and a name met again overwrites the earlier value.
  base::json::Reader r(raw);
  if (r.peek() != base::json::Reader::Kind::Object) return std::nullopt;
  std::map<std::string, std::string> out;
  base::Error err = r.read_object([&](std::string_view name, base::json::Reader& m) -> base::Error {
    auto v = m.read_raw();
    if (!v) return v.error();
    out[std::string(name)] = std::string(*v);
    return {};
  });
  if (err || r.finish()) return std::nullopt;
  return out;
}

std::optional<std::string> StringOf(std::string_view raw) {
  base::json::Reader r(raw);
  if (r.peek() != base::json::Reader::Kind::String) return std::nullopt;
  std::string s;
  if (r.read_string(s) || r.finish()) return std::nullopt;
  return s;
}

}  // namespace

std::string_view StateText(State s) {
  switch (s) {
    case State::kActive:
      return "active";
    case State::kClosing:
      return "closing";
    case State::kRetired:
      return "retired";
  }
  // Reached only by a value outside the enum; it reads as closing, just as parseRelay takes a
  // state it does not know.
  return "closing";
}

std::optional<Relay> List::Relay(int id) const {
  // Qualified because inside List the plain name means this method. The caller gets a copy, not a
  // reference into Relays.
  for (const relaylist::Relay& r : Relays) {
    if (r.ID == id) return r;
  }
  return std::nullopt;
}

// Accepts any JSON spelling of a whole number within the bounds. "443" is settled by from_chars;
// "4.43e2" stops it at the dot and goes on to strtod, which gives 443; "443.5" is refused.
std::optional<int64_t> parseWholeNumber(std::string_view raw, int64_t least, int64_t greatest) {
  if (!IsJSONNumber(raw)) return std::nullopt;
  std::string_view text = base::json::TrimJSONSpace(raw);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (n < least || n > greatest) return std::nullopt;
    return n;
  }
  std::string copy(text);
  char* stop = nullptr;
  errno = 0;
  double f = std::strtod(copy.c_str(), &stop);
  // ERANGE covers underflow too, so 1e-400 is refused and not taken for 0.
  if (stop != copy.c_str() + copy.size() || errno == ERANGE) return std::nullopt;
  // The bounds are checked before the cast, since converting a double that does not fit an int64_t
  // is undefined.
  if (std::trunc(f) != f || f < double(least) || f > double(greatest)) return std::nullopt;
  return int64_t(f);
}

// Never fails: what is not a number gives the default, and a number is held between 300 and 604800
// seconds. So 10 and -1e999 give kMinMaxAge, and 1e999 gives kMaxMaxAge. Clamping first also keeps
// the product with 1e9 well inside int64_t.
base::Duration parseMaxAge(std::string_view raw) {
  if (!IsJSONNumber(raw)) return kDefaultMaxAge;
  std::string copy(base::json::TrimJSONSpace(raw));
  char* stop = nullptr;
  errno = 0;
  double seconds = std::strtod(copy.c_str(), &stop);
  if (stop != copy.c_str() + copy.size()) return kDefaultMaxAge;
  // Too large in magnitude for a double reads as infinite (strtod gives
  // ±HUGE_VAL); an underflow reads as the tiny value it gives.
  if (errno == ERANGE && std::abs(seconds) == HUGE_VAL) seconds = std::copysign(INFINITY, seconds);
  if (seconds < 300) return kMinMaxAge;
  if (seconds > 604800) return kMaxMaxAge;
  return base::Duration(int64_t(seconds * 1e9));
}

// Gives the lower-case form without the final dot: "Relay.Example.COM." becomes
// "relay.example.com". Labels hold 1 to 63 letters, digits or hyphens, with no hyphen at either
// end, so "a..b", "a_b" and an IPv6 literal are refused.
std::optional<std::string> normalizeHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(host.size());
  size_t start = 0;
  // Equality is let in so that a name still ending in a dot, such as "a.." after one is removed,
  // yields an empty last label and is refused.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return std::nullopt;
      out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

// A bad id, host or port loses the relay; an odd state or name does not.
std::optional<Relay> parseRelay(std::string_view raw) {
  auto members = Members(raw);
  if (!members) return std::nullopt;
  // Missing members come back as empty text, which no JSON value can be, so absence needs no
  // separate flag.
  auto member = [&](std::string_view name) -> std::string_view {
    auto it = members->find(std::string(name));
    return it == members->end() ? std::string_view() : std::string_view(it->second);
  };
  Relay r;
  auto id = parseWholeNumber(member("id"), 1, 65535);
  if (!id) return std::nullopt;
  r.ID = int(*id);

  auto host_text = StringOf(member("host"));
  if (!host_text) return std::nullopt;
  auto host = normalizeHost(*host_text);
  if (!host) return std::nullopt;
  r.Host = std::move(*host);

  std::string_view state = member("state");
  // Missing or null leaves the State that Relay starts with. Any other value, even a number, is
  // read as closing unless it is one of the two known strings.
  if (!state.empty() && !IsNull(state)) {
    auto s = StringOf(state);
    if (s && *s == "active")
      r.State = State::kActive;
    else if (s && *s == "retired")
      r.State = State::kRetired;
    else
      r.State = State::kClosing;
  }

  // Only a missing or null port takes its fallback. One that is present but wrong, such as 0,
  // 70000 or a quoted "443", drops the relay.
  for (auto [name, field, fallback] : {std::tuple{"port", &r.Port, 443}, std::tuple{"stun_port", &r.STUNPort, 3478}}) {
    std::string_view v = member(name);
    if (v.empty() || IsNull(v)) {
      *field = fallback;
      continue;
    }
    auto port = parseWholeNumber(v, 1, 65535);
    if (!port) return std::nullopt;
    *field = int(*port);
  }

  // The name is for display, so one that is not a string is simply left out.
  if (auto name = StringOf(member("name"))) r.Name = termtext::Clean(*name, kMaxRelayName);
  return r;
}

base::Result<List> Parse(std::string_view body) {
  std::map<std::string, base::json::Raw> checked;
  // Checks the whole body first; the decoded map itself is not used afterwards.
  if (auto err = base::json::Unmarshal(body, checked)) {
    return base::Unexpected(base::Errorf("relay list is not a JSON object: {}", err));
  }
  auto members = Members(body);
  if (!members) return base::Unexpected(base::New("relay list is not a JSON object"));  // a JSON null
  auto member = [&](std::string_view name) -> std::string_view {
    auto it = members->find(std::string(name));
    return it == members->end() ? std::string_view() : std::string_view(it->second);
  };
  List list;
  if (auto message = StringOf(member("message"))) list.Message = termtext::Clean(*message, kMaxMessage);
  list.MaxAge = parseMaxAge(member("max_age_seconds"));

  std::vector<std::string_view> elements;
  std::string_view relays = member("relays");
  if (!relays.empty()) {
    base::json::Reader r(relays);
    if (r.peek() == base::json::Reader::Kind::Array) {
      base::Error err = r.read_array([&](base::json::Reader& e) -> base::Error {
        auto v = e.read_raw();
        if (!v) return v.error();
        elements.push_back(*v);
        return {};
      });
      // A broken array counts as empty rather than half read, and so ends in ErrNoUsableRelay.
      if (err) elements.clear();
    }
  }
  bool usable = false;
  std::set<int> ids;
  for (std::string_view e : elements) {
    auto relay = parseRelay(e);
    // The ID is claimed only once the relay has parsed, so a malformed entry does not shut out a
    // later good one with the same ID.
    if (!relay || !ids.insert(relay->ID).second) continue;  // the first relay of an ID wins
    // Retired relays stay in the list but do not make it usable; a closing one does.
    usable |= relay->State != State::kRetired;
    list.Relays.push_back(std::move(*relay));
  }
  if (!usable) return base::Unexpected(ErrNoUsableRelay);
  return list;
}

}  // namespace internal::pairing::relaylist
