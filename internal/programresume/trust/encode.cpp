// Rules written back as JSON, and the text forms of their parts.
#include "base/json/compact.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {

namespace {

// Returns null for literals, alternatives and unknown kinds, so a caller must have ruled those out
// before using the result as text.
const char* matcherName(elementKind k) {
  switch (k) {
    case elementKind::uuid: return "uuid";
    case elementKind::id: return "id";
    case elementKind::under: return "under";
    case elementKind::name: return "name";
    case elementKind::any: return "any";
    default: return nullptr;
  }
}

// Relies on EncodeRule having run validate first: the kind must be one that matcherName knows.
void encodeMatcher(base::json::Writer& w, const Element& e) {
  // Members in byte order: dir, match, prefix.
  w.begin_object();
  if (e.kind == elementKind::under) {
    w.key("dir");
    w.string(e.dir);
  }
  w.key("match");
  w.string(matcherName(e.kind));
  if (!e.prefix.empty()) {
    w.key("prefix");
    w.string(e.prefix);
  }
  w.end_object();
}

// A single value is the JSON number 1, while the other settings are strings, so String(v), which
// gives the text "1", can't serve for it.
void encodeValues(base::json::Writer& w, Values v) {
  if (v == Values::one) {
    w.integer(1);
  } else {
    w.string(String(v));
  }
}

// A flag without values is just its action, such as "keep". Otherwise the action goes under the
// key "1", as in {"1":"keep","values":1}.
void encodeFlag(base::json::Writer& w, const Flag& f) {
  if (f.Values == Values::none) {
    w.string(String(f.Action));
    return;
  }
  w.begin_object();
  w.key("1");
  w.string(String(f.Action));
  w.key("values");
  encodeValues(w, f.Values);
  w.end_object();
}

void encodeWords(base::json::Writer& w, const std::vector<std::string>& words) {
  w.begin_array();
  for (const auto& s : words) w.string(s);
  w.end_array();
}

}  // namespace

// Leaves a word bare if it consists of ASCII letters, digits and the listed signs. A single other
// character, such as a space or a byte of a non-ASCII letter, quotes the whole word, and an empty
// word shows as a pair of quotes so that it stays visible.
std::string describeWord(std::string_view word) {
  if (word.empty()) return "\"\"";
  for (char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_./:@%+=~^").find(c) != std::string_view::npos;
    if (!plain) return base::Quote(word);
  }
  return std::string(word);
}

// Validation comes first because the writing code below has no answer for unknown kinds or
// actions. Parts that are unset are left out, and both failure paths wrap the error with the
// rule's name.
base::Result<std::string> EncodeRule(const Rule& rule) {
  if (base::Error err = validate(rule)) return base::Unexpected(base::MakeError<RuleError>(rule.Name, err));
  std::string out;
  base::json::Writer w(out);
  // Members in byte order: command, detect, dir, env, except, flags, run.
  w.begin_object();
  w.key("command");
  w.begin_array();
  for (const auto& e : rule.Command) {
    switch (e.kind) {
      // A literal is a plain string and alternatives are an array, even with one entry, so the two
      // kinds stay distinct when decoded.
      case elementKind::literal: w.string(e.alts.empty() ? std::string() : e.alts.front()); break;
      case elementKind::alternatives: encodeWords(w, e.alts); break;
      default: encodeMatcher(w, e); break;
    }
  }
  w.end_array();
  if (rule.Detect) {
    w.key("detect");
    w.boolean(true);
  }
  // A single directory is written as a string and several as an array; none leaves the key out.
  if (rule.Dirs.size() == 1) {
    w.key("dir");
    w.string(rule.Dirs.front());
  } else if (!rule.Dirs.empty()) {
    w.key("dir");
    encodeWords(w, rule.Dirs);
  }
  // Tests whether the map is set, not whether it has entries: an empty one is written as {}, since
  // set but empty differs from unset. Flags below follow the same rule.
  if (rule.Env) {
    w.key("env");
    w.begin_object();
    // The map iterates in sorted key order, which keeps the names in byte order without a sort
    // here.
    for (const auto& [name, var] : *rule.Env) {
      w.key(name);
      w.string(String(var.Action));
    }
    w.end_object();
  }
  if (!rule.Except.empty()) {
    w.key("except");
    encodeWords(w, rule.Except);
  }
  if (rule.Flags) {
    w.key("flags");
    w.begin_object();
    for (const auto& [name, flag] : *rule.Flags) {
      w.key(name);
      encodeFlag(w, flag);
    }
    w.end_object();
  }
  if (rule.Run) {
    w.key("run");
    encodeWords(w, *rule.Run);
  }
  w.end_object();
  // Writer errors are looked at once, after the last write, so out must not be used before this
  // point.
  if (w.error()) return base::Unexpected(base::MakeError<RuleError>(rule.Name, w.error()));
  return out;
}

// Lets a later bare action change a flag without losing its value setting: {"1":"keep","values":1}
// followed by "drop" gives {"1":"drop","values":1}. In the other cases merged stays false and
// value empty.
Merged MergeFlag(std::string_view previous, std::string_view next) {
  if (!base::json::Compact(next) || !base::json::Compact(previous)) return {};
  auto action = mergeableAction(next);
  if (!action) return {};
  auto prev = decodeFlag(previous);
  // Two layers are checked in order: decoding may fail, and it may succeed without yielding a
  // flag. An earlier flag without values has nothing to carry over.
  if (!prev || !*prev || (*prev)->Values == Values::none) return {};
  Merged m;
  base::json::Writer w(m.value);
  encodeFlag(w, Flag{*action, (*prev)->Values});
  m.merged = true;
  return m;
}

Element Literal(std::string word) { return Element{elementKind::literal, {std::move(word)}, "", ""}; }
Element OneOf(std::vector<std::string> words) { return Element{elementKind::alternatives, std::move(words), "", ""}; }
Element MatchUUID() { return Element{elementKind::uuid, {}, "", ""}; }
Element MatchID() { return Element{elementKind::id, {}, "", ""}; }
Element MatchName() { return Element{elementKind::name, {}, "", ""}; }
Element MatchAny() { return Element{elementKind::any, {}, "", ""}; }
Element MatchUnder(std::string dir) { return Element{elementKind::under, {}, std::move(dir), ""}; }

// Works on a copy and accepts any kind; a prefix on a kind that can't take one is refused later by
// validate.
Element Element::WithPrefix(std::string p) const {
  Element e = *this;
  e.prefix = std::move(p);
  return e;
}

// Matchers have no fixed words, so they give an empty list.
std::vector<std::string> Element::Words() const {
  if (kind == elementKind::literal || kind == elementKind::alternatives) return alts;
  return {};
}

// Gives the configuration spelling, for example jov.match.id { prefix = "T-" }. Literals and
// alternatives return early, so a prefix on them is not shown.
std::string Element::String() const {
  std::string form;
  switch (kind) {
    case elementKind::literal: return base::Quote(alts.empty() ? std::string() : alts.front());
    case elementKind::alternatives: {
      std::string out = "{ ";
      for (size_t i = 0; i < alts.size(); ++i) {
        if (i > 0) out += ", ";
        out += base::Quote(alts[i]);
      }
      return out + " }";
    }
    case elementKind::under: form = "jov.match.under(" + base::Quote(dir) + ")"; break;
    case elementKind::uuid:
    case elementKind::id:
    case elementKind::name:
    case elementKind::any: form = std::string("jov.match.") + matcherName(kind); break;
    default: return "invalid";
  }
  if (prefix.empty()) return form;
  return form + " { prefix = " + base::Quote(prefix) + " }";
}

// The form for people: the prefix is quoted on its own if needed and put before the placeholder,
// so "T-" with an id reads T-<id>.
std::string Element::Describe() const {
  std::string plain;
  switch (kind) {
    case elementKind::literal: return describeWord(alts.empty() ? std::string() : alts.front());
    case elementKind::alternatives: {
      std::string out = "<one of ";
      for (size_t i = 0; i < alts.size(); ++i) {
        if (i > 0) out += ", ";
        out += describeWord(alts[i]);
      }
      return out + ">";
    }
    case elementKind::uuid: plain = "<uuid>"; break;
    case elementKind::id: plain = "<id>"; break;
    case elementKind::name: plain = "<name>"; break;
    case elementKind::any: plain = "<any argument>"; break;
    case elementKind::under: plain = "<path under " + describeWord(dir) + ">"; break;
    default: return "<invalid>";
  }
  if (prefix.empty()) return plain;
  return describeWord(prefix) + plain;
}

// The switch has no default; a number cast to Action that matches no enumerator falls through to
// "invalid".
std::string String(Action a) {
  switch (a) {
    case Action::keep: return "keep";
    case Action::drop: return "drop";
  }
  return "invalid";
}

std::string String(Values v) {
  switch (v) {
    case Values::none: return "none";
    case Values::one: return "1";
    case Values::optional: return "optional";
    case Values::many: return "many";
  }
  return "invalid";
}

}  // namespace internal::programresume::trust
