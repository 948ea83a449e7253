/*
 * Writes and reads the OSC 7577 reports that carry a program's restart command, each closed by a
 * digest over its body and the terminal's token. Sequence checks its inputs, then frames what
 * appendPayload builds; Encode gives the same payload bare and unchecked. Parse runs the other way
 * in a fixed order: the digest, then the time window, then a strict pass over the fields, so that
 * bytes not made with the token get no further than verify. The one piece of shared state is the
 * atomic account function, through which Enabled and SystemAccount learn the effective uid.
 */
#include "internal/programresume/programresume.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/encoding/base64.h"
#include "base/encoding/hash.h"
#include "base/random.h"
#include "base/text/utf8.h"

namespace internal::programresume {

namespace {

constexpr char kIntroducer[] = "\x1b]7577;";
constexpr char kTerminator[] = "\x1b\\";
constexpr size_t kFrameBytes = 9;          // ESC ] 7577 ; and ESC backslash
constexpr size_t kMacField = 69;           // ":mac=" and 64 hex digits
// The longest case adds up as 4 for "pid=", 20 for a number, 6 for ":time=", 20 for a number, 8
// for ":clear=1", 5 for ":cwd=" and 69 for the mac: 132. It feeds a reserve, so a wrong sum would
// cost a reallocation and not correctness.
constexpr size_t kFixedPartsBytes = 132;   // every field name, separator, number and the mac
constexpr std::string_view kHexDigits = "0123456789abcdef";

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Values are checked byte by byte over the whole report: a table keeps that cheap.
constexpr std::array<bool, 256> kValueChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  // The ":" must stay out, as it separates fields. The "-" and "_" pass here although standard
  // base64 lacks them, so an argv of "-_-_" is refused later, by decodeText.
  for (char c : std::string_view("+,-./=_")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The cast matters where char is signed: byte 0xff would otherwise index the table at -1.
bool valueChar(char c) { return kValueChars[static_cast<unsigned char>(c)]; }

bool validToken(std::string_view token) {
  // The lower limit matches NewToken: 128 bits at 6 bits a character need 22 characters.
  if (token.size() < kMinTokenChars || token.size() > kMaxTokenBytes) return false;
  for (char c : token)
    if (!tokenChar(c)) return false;
  return true;
}

// Valid UTF-8 without C0 or C1 controls, DEL included.
bool textOK(std::string_view s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      s.remove_prefix(1);
      continue;
    }
    auto [r, size] = base::DecodeRune(s);
    // An error rune refuses the text only with a size of at most 1, which marks a bad byte; with a
    // larger size it was really encoded in the text.
    if (r == base::kRuneError && size <= 1) return false;
    // C1 controls such as U+0085 take two bytes in UTF-8, so the ASCII branch above can't catch
    // them.
    if (base::IsControl(r)) return false;
    s.remove_prefix(size);
  }
  return true;
}

bool absolutePath(std::string_view s) { return s.starts_with('/'); }

// The program is an absolute path or a bare name. The bare-name refusals of a
// backslash and a drive prefix stay: the format is shared with Windows hosts.
bool programOK(std::string_view s) {
  // An absolute path skips the tests below, so it may hold backslashes. Of the others "vim"
  // passes, while "./vim", "-x" and "C:x" do not.
  if (absolutePath(s)) return true;
  if (s.empty() || s.front() == '-') return false;
  if (s.find_first_of("/\\") != std::string_view::npos) return false;
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) return false;
  return true;
}

// A positive decimal number: digits only, no leading zero, fits int64.
bool parseNumber(std::string_view s, int64_t& out) {
  // With at most 19 digits v can't wrap a uint64, so the range test after the loop is reliable:
  // 9223372036854775808 has 19 digits and is caught there. Refusing a leading zero also refuses
  // "0", so a parsed number is at least 1.
  if (s.empty() || s.size() > 19 || s.front() == '0') return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

void appendDecimal(std::string& out, int64_t v) {
  char buf[24];
  size_t n = 0;
  // Negating in unsigned arithmetic keeps INT64_MIN defined; its magnitude doesn't fit an int64_t.
  // The digits come out last first and are then copied backwards.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

// A value ending in "=" is padded standard base64, anything else unpadded;
// both strict, so every text has exactly one encoding.
bool decodeText(std::string_view value, std::string& out) {
  static constexpr base::Base64Encoding kPadded = base::StdEncoding.Strict();
  static constexpr base::Base64Encoding kRaw = base::RawStdEncoding.Strict();
  // An empty value takes the unpadded branch and gives an empty text, which is a legal argument.
  // out changes only on success.
  auto decoded = value.ends_with('=') ? kPadded.Decode(value) : kRaw.Decode(value);
  if (!decoded || !textOK(*decoded)) return false;
  out = std::move(*decoded);
  return true;
}

bool knownName(std::string_view name) {
  // A "need" list may name only these fields. An unknown field by itself is tolerated, but a name
  // in "need" that isn't here rejects the report.
  return name == "pid" || name == "time" || name == "clear" || name == "argv" || name == "cwd" || name == "mac" ||
         name == "need";
}

// Calls f(piece) for each piece of s between sep; stops when f says false.
template <typename F>
bool eachPiece(std::string_view s, char sep, F&& f) {
  for (;;) {
    // The piece after the last separator counts even when empty: "pid," gives "pid" and "", and an
    // empty s gives one empty piece. That is why "need=" is rejected.
    size_t at = s.find(sep);
    if (!f(s.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    s.remove_prefix(at + 1);
  }
}

// The value of the first field with this name (which must have a "=").
bool firstField(std::string_view body, std::string_view name, std::string_view& value) {
  bool found = false;
  // The result of eachPiece is false exactly when the field was found, so the flag carries the
  // answer. value points into body and is left alone when nothing matches.
  eachPiece(body, ':', [&](std::string_view field) {
    size_t eq = field.find('=');
    if (eq != std::string_view::npos && field.substr(0, eq) == name) {
      value = field.substr(eq + 1);
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

// The value of a lower-case hex digit, or -1 (an upper-case digest is not the one written).
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Compares the trailing mac field with the digest of the body, ":" and the
// token without allocating; the comparison takes the same time wherever the
// bytes differ.
bool verify(std::string_view payload, std::string_view token) {
  // These limits must come first: the lower one keeps the subtraction below from wrapping, the
  // upper ones keep both copies inside buf.
  if (payload.size() < kMinPayload || payload.size() > kMaxPayload || token.size() > kMaxTokenBytes) return false;
  std::string_view body = payload.substr(0, payload.size() - kMacField);
  std::string_view mac = payload.substr(body.size());
  if (!mac.starts_with(":mac=")) return false;
  mac.remove_prefix(5);
  std::array<uint8_t, 32> want;
  for (size_t i = 0; i < want.size(); ++i) {
    const int hi = lowerHexValue(mac[2 * i]), lo = lowerHexValue(mac[2 * i + 1]);
    // A -1 in either digit makes the OR negative, so one test covers both before they are shifted
    // together.
    if ((hi | lo) < 0) return false;
    want[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::array<char, kMaxPayload + 1 + kMaxTokenBytes> buf;
  std::memcpy(buf.data(), body.data(), body.size());
  buf[body.size()] = ':';
  std::memcpy(buf.data() + body.size() + 1, token.data(), token.size());
  base::Sha256Digest got = base::Sha256(std::string_view(buf.data(), body.size() + 1 + token.size()));
  uint8_t diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<uint8_t>(got[i] ^ want[i]);
  return diff == 0;
}

void appendPayload(std::string& out, std::string_view token, int64_t pid, base::Time time, bool clear,
                   std::span<const std::string> argv, std::string_view cwd) {
  // out may already hold the introducer, which is not part of the hashed text, so the digest
  // starts from here.
  size_t start = out.size();
  out += "pid=";
  appendDecimal(out, pid);
  out += ":time=";
  appendDecimal(out, time.Unix());
  if (clear) {
    out += ":clear=1";
  } else {
    out += ":argv=";
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i > 0) out.push_back(',');
      base::StdEncoding.AppendEncode(out, argv[i]);
    }
  }
  if (!cwd.empty()) {
    out += ":cwd=";
    base::StdEncoding.AppendEncode(out, cwd);
  }
  size_t end = out.size();
  // The token is in out just long enough to be hashed. The resize cuts it and the ":" off again
  // before the mac is added; without that the secret would be sent in the sequence.
  out.push_back(':');
  out.append(token);
  base::Sha256Digest digest = base::Sha256(std::string_view(out).substr(start));
  out.resize(end);
  out += ":mac=";
  for (uint8_t b : digest) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
}

size_t payloadCapacity(std::string_view token, bool clear, std::span<const std::string> argv, std::string_view cwd) {
  size_t n = kFixedPartsBytes + token.size();
  if (!clear)
    for (const auto& a : argv) n += base::StdEncoding.EncodedLen(a.size()) + 1;
  return n + base::StdEncoding.EncodedLen(cwd.size());
}

// Wrapped in a Result to match what an Account returns, though geteuid itself can't fail.
base::Result<uint32_t> effectiveUID() { return static_cast<uint32_t>(::geteuid()); }

std::atomic<Account> gAccount{nullptr};

base::Result<uint32_t> readAccount() {
  // Loaded once, so a SetAccount between the null test and the call can't turn the pointer null.
  Account account = gAccount.load();
  return account != nullptr ? account() : effectiveUID();
}

}  // namespace

std::string NewToken() { return base::RawURLEncoding.Encode(base::RandomBytes(16)); }

std::string Encode(std::string_view token, int64_t pid, base::Time time, bool clear,
                   std::span<const std::string> argv, std::string_view cwd) {
  std::string out;
  out.reserve(payloadCapacity(token, clear, argv, cwd));
  appendPayload(out, token, pid, time, clear, argv, cwd);
  return out;
}

base::Result<std::string> Sequence(std::string_view token, int64_t pid, base::Time time, bool clear,
                                   std::span<const std::string> argv, std::string_view cwd) {
  // The order of the checks decides which error a caller sees when several inputs are bad.
  if (!validToken(token)) return base::Unexpected(ErrInvalidToken);
  if (pid < 1) return base::Unexpected(ErrInvalidPid);
  if (time.Unix() < 1) return base::Unexpected(ErrInvalidTime);
  if (!clear) {
    if (argv.empty() || !programOK(argv.front())) return base::Unexpected(ErrInvalidCommand);
    for (const auto& a : argv)
      if (!textOK(a)) return base::Unexpected(ErrInvalidCommand);
    if (argv.size() > kMaxArguments) return base::Unexpected(ErrTooManyArguments);
  }
  if (!cwd.empty() && (!absolutePath(cwd) || !textOK(cwd))) return base::Unexpected(ErrInvalidCwd);
  std::string out;
  out.reserve(payloadCapacity(token, clear, argv, cwd) + kFrameBytes);
  out += kIntroducer;
  appendPayload(out, token, pid, time, clear, argv, cwd);
  out += kTerminator;
  // Base64 growth makes the length simplest to test on the finished text. The limit includes the 9
  // frame bytes, so a payload is at most 2039 bytes, within what Parse accepts.
  if (out.size() > kMaxSequence) return base::Unexpected(ErrSequenceTooLong);
  return out;
}

Outcome Parse(std::string_view payload, std::string_view token, base::Time now, base::Duration window,
              Report& report) {
  // Cleared before the first return, so a reused report holds nothing old when the outcome is Bad.
  report.Pid = 0;
  report.Time = base::Time();
  report.Clear = false;
  report.Argv.clear();
  report.Cwd.clear();
  if (!verify(payload, token)) return OutcomeBad;
  std::string_view body = payload.substr(0, payload.size() - kMacField);

  std::string_view value;
  int64_t when = 0;
  if (!firstField(body, "time", value) || !parseNumber(value, when)) return OutcomeBad;
  // Tested before the cast below, which truncates toward zero: -500 ms would become 0 s and accept
  // a report from the current second.
  if (window < base::Duration::zero()) return OutcomeBad;
  // The difference of two int64 values can exceed int64, hence the wider type. Its absolute value
  // is used, so a time ahead of now is held to the same window.
  __int128 distance = static_cast<__int128>(now.Unix()) - when;
  if (distance < 0) distance = -distance;
  if (distance > std::chrono::duration_cast<std::chrono::seconds>(window).count()) return OutcomeBad;

  int64_t pid = 0;
  // Read ahead of the strict pass so that a rejected report still names its process; an unreadable
  // pid becomes 0.
  if (firstField(body, "pid", value) && !parseNumber(value, pid)) pid = 0;
  report.Pid = pid;
  report.Time = base::Unix(when, 0);

  bool seenPid = false, seenTime = false, seenClear = false, seenArgv = false, seenCwd = false, seenNeed = false;
  std::vector<std::string_view> unknown;
  bool ok = eachPiece(body, ':', [&](std::string_view field) {
    size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view name = field.substr(0, eq);
    std::string_view val = field.substr(eq + 1);
    for (char c : name)
      if (c < 'a' || c > 'z') return false;
    for (char c : val)
      if (!valueChar(c)) return false;
    // True the first time a field is seen and false on a repeat.
    auto once = [](bool& seen) { return !std::exchange(seen, true); };
    if (name == "pid") {
      int64_t n;
      return once(seenPid) && parseNumber(val, n);
    }
    // The value was already parsed above from the first "time" field, so just a repeat is left to
    // refuse.
    if (name == "time") return once(seenTime);
    if (name == "clear") {
      report.Clear = true;
      return once(seenClear) && val == "1";
    }
    if (name == "argv") {
      if (!once(seenArgv)) return false;
      return eachPiece(val, ',', [&](std::string_view piece) {
        std::string text;
        if (!decodeText(piece, text)) return false;
        // Argv is empty only for the first piece, so the program rule applies to the program
        // alone; a later "a/b" is fine.
        if (report.Argv.empty() && !programOK(text)) return false;
        report.Argv.push_back(std::move(text));
        return true;
      });
    }
    if (name == "cwd") return once(seenCwd) && decodeText(val, report.Cwd) && absolutePath(report.Cwd);
    if (name == "need") {
      return once(seenNeed) && eachPiece(val, ',', [](std::string_view n) { return knownName(n); });
    }
    if (name == "mac") return false;  // the real one was cut off: this is a second
    // Unknown fields are let through once each, so newer writers can add some, but a repeated name
    // rejects the report.
    for (auto u : unknown)
      if (u == name) return false;
    unknown.push_back(name);
    return true;
  });
  // Exactly one of argv and clear must be present: both or neither is a rejection.
  if (ok && seenPid && seenArgv != seenClear) return OutcomeAccepted;
  // The pass may have filled some fields before it failed, so they are emptied; Pid and Time stay.
  report.Clear = false;
  report.Argv.clear();
  report.Cwd.clear();
  return OutcomeRejected;
}

bool Enabled(bool savesSessions) {
  if (!savesSessions) return false;
  auto uid = readAccount();
  // An unreadable account gives false here and in SystemAccount, so one being false doesn't make
  // the other true.
  return uid.has_value() && *uid != 0;
}

bool SystemAccount() {
  auto uid = readAccount();
  return uid.has_value() && *uid == 0;
}

Account SetAccount(Account account) { return gAccount.exchange(account); }

}  // namespace internal::programresume
