/*
 * Turns typed text into a Query and finds the one candidate it names. ParseQuery only classifies:
 * it fills each field the text could stand for, so one text may carry both an ordinal and a tail.
 * Match then tries the readings in a fixed order: a text with an ID prefix is looked up by ID
 * alone, and other text goes by label, then ordinal, then ID tail. The first reading with a hit
 * decides, as a match or as an Ambiguous error; a reading without hits passes on to the next.
 */
#include "internal/target/target.h"

#include <limits>

#include "base/text/casefold.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace internal::target {
namespace {

using base::Errorf;
namespace apitypes = ::sdk::apitypes;

// ParseFn is a template argument, so the lambda captures nothing, and IDOf hides the concrete ID
// type behind the shared base. That lets Kinds with different ID types share one struct.
template <class T, base::Result<T> (*ParseFn)(std::string_view)>
Kind makeKind(std::string name) {
  return Kind{std::move(name), [](std::string_view text) -> base::Result<std::shared_ptr<const ID>> {
                auto id = ParseFn(text);
                if (!id) return base::Unexpected(id.error());
                return IDOf(*id);
              }};
}

// Covers the C0 range, DEL and the C1 range: U+0085 (133) is a control character, U+00E9 (233) is
// not.
bool isControl(char32_t r) { return r <= 31 || (r >= 127 && r <= 159); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Wider than the Kind constants below: "layer:x" and "split:x" are recognised as IDs too, so Match
// can say what they are instead of searching labels for them.
constexpr std::string_view kIDKinds[] = {"block", "layer", "split", "client", "window", "session"};

base::Error notFound(std::span<const Kind> kinds, const Query& q, std::string reason) {
  return base::MakeError<NotFound>(kindWording(kinds), q.Raw, std::move(reason));
}

// One matching step: the match, an ambiguity, or nothing (go on).
struct stepOutcome {
  bool decided = false;
  base::Result<size_t> result = 0;
};

stepOutcome decide(std::span<const Kind> kinds, const Query& q, std::vector<size_t> hits) {
  if (hits.empty()) return {};
  if (hits.size() == 1) return {true, hits[0]};
  return {true, base::Unexpected(base::MakeError<Ambiguous>(kindWording(kinds), q.Raw, std::move(hits)))};
}

}  // namespace

const Kind KindSession = makeKind<apitypes::SessionID, &apitypes::ParseSessionID>("session");
const Kind KindWindow = makeKind<apitypes::WindowID, &apitypes::ParseWindowID>("window");
const Kind KindBlock = makeKind<apitypes::BlockID, &apitypes::ParseBlockID>("block");
const Kind KindClient = makeKind<apitypes::ClientID, &apitypes::ParseClientID>("client");

std::string NotFound::message() const {
  std::string out = Kind + " " + base::Quote(Query) + " not found";
  if (!Reason.empty()) out += ": " + Reason;
  return out;
}

std::string Ambiguous::message() const { return Kind + " " + base::Quote(Query) + " is ambiguous"; }

std::string kindWording(std::span<const Kind> kinds) {
  switch (kinds.size()) {
    case 0: return "target";
    case 1: return kinds[0].Name;
    case 2: return kinds[0].Name + " or " + kinds[1].Name;
    default: return kinds[0].Name + ", " + kinds[1].Name + ", or " + kinds[2].Name;
  }
}

base::Result<Query> ParseQuery(std::string_view raw) {
  // Runs on the raw text, before trimming, because a tab or newline at the ends would otherwise be
  // trimmed away and accepted.
  for (std::string_view rest = raw; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    if (isControl(d.rune)) return base::Unexpected(Errorf("target {} contains a control character", base::Quote(raw)));
    rest.remove_prefix(d.size);
  }
  Query q;
  q.Raw = std::string(raw);
  q.text = std::string(base::TrimSpace(raw));
  // Blank text is no error here; Match answers it with NotFound.
  if (q.text.empty()) return q;
  if (size_t colon = q.text.find(':'); colon != std::string::npos) {
    std::string_view word = std::string_view(q.text).substr(0, colon);
    for (std::string_view k : kIDKinds) {
      // The comparison is exact, so "Block:abc" goes on as ordinary text. A hit returns at once
      // and leaves ordinal and tail unset.
      if (word == k) {
        q.idKind = std::string(k);
        return q;
      }
    }
  }
  bool digits = true;
  int64_t value = 0;
  for (char c : q.text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With d = 8 the bound is
    // 922337203685477579, so 9223372036854775808 is refused, while the maximum itself, ending in
    // 7, still fits.
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) {
      digits = false;  // overflow: no ordinal
      break;
    }
    value = value * 10 + d;
  }
  // Leading zeros are fine ("007" is 7), but "0" gives no ordinal, because 0 marks candidates
  // without a position.
  if (digits && value > 0) q.ordinal = value;
  std::string tail;
  bool hex = true;
  for (char c : q.text) {
    if (c == '-') continue;
    if (!isHex(c)) {
      hex = false;
      break;
    }
    tail.push_back(c);
  }
  // "1234" passes here as well as above and keeps both readings. A bare UUID of 36 characters
  // loses its four dashes and just fits.
  if (hex && tail.size() >= 4 && tail.size() <= 32) q.tail = std::move(tail);
  return q;
}

base::Result<size_t> Match(std::span<const Kind> kinds, std::span<const Candidate> candidates, const Query& q) {
  if (q.text.empty()) return base::Unexpected(notFound(kinds, q, ""));
  // An ID prefix is binding: whatever goes wrong in this block ends in NotFound, without a try at
  // labels or tails.
  if (!q.idKind.empty()) {
    const Kind* kind = nullptr;
    for (const Kind& k : kinds) {
      if (k.Name == q.idKind) {
        kind = &k;
        break;
      }
    }
    if (!kind) {
      std::string reason =
          kinds.size() == 1
              ? fmt::format("{} is a {} ID, not a {}", base::Quote(q.text), q.idKind, kindWording(kinds))
              : fmt::format("{} is a {} ID; expected {}", base::Quote(q.text), q.idKind, kindWording(kinds));
      return base::Unexpected(notFound(kinds, q, std::move(reason)));
    }
    auto parsed = kind->Parse(q.text);
    if (!parsed) {
      return base::Unexpected(
          notFound(kinds, q, fmt::format("{} is not a valid {} ID", base::Quote(q.text), kind->Name)));
    }
    // Compares the text the parsed ID writes back, not the text as typed.
    std::string want = (*parsed)->String();
    for (size_t i = 0; i < candidates.size(); i++) {
      if (candidates[i].Kind == kind->Name && candidates[i].ID && candidates[i].ID->String() == want) return i;
    }
    return base::Unexpected(notFound(kinds, q, ""));
  }
  std::vector<size_t> hits;
  for (size_t i = 0; i < candidates.size(); i++) {
    if (!candidates[i].Label.empty() && base::EqualFold(candidates[i].Label.String(), q.text)) hits.push_back(i);
  }
  if (auto s = decide(kinds, q, std::move(hits)); s.decided) return s.result;
  if (q.ordinal > 0) {
    // The vector was moved from above; clear() brings it back to a known empty state before reuse.
    hits.clear();
    for (size_t i = 0; i < candidates.size(); i++) {
      if (candidates[i].Ordinal == q.ordinal) hits.push_back(i);
    }
    if (auto s = decide(kinds, q, std::move(hits)); s.decided) return s.result;
  }
  if (!q.tail.empty()) {
    hits.clear();
    for (size_t i = 0; i < candidates.size(); i++) {
      if (candidates[i].ID && candidates[i].ID->HasSuffix(q.tail)) hits.push_back(i);
    }
    if (auto s = decide(kinds, q, std::move(hits)); s.decided) return s.result;
  }
  // A reason is added only when several kinds were allowed; with one kind, "window ... not found"
  // already says it.
  return base::Unexpected(notFound(kinds, q, kinds.size() > 1 ? "no " + kindWording(kinds) + " matched" : ""));
}

}  // namespace internal::target
