// The JSON rules the key, mouse and wheel action enumerations share: written
// as names, read as names or as integers, and strict about both, since an
// action the receiver does not know cannot be acted on safely.
#include <string>

#include "base/text/format.h"
#include "base/json/json.h"
#include "internal/jsonscan/jsonscan.h"
#include "sdk/block/input/key.h"

namespace sdk::block::input {

namespace detail {

namespace {

// Names must match exactly, including case. The index found is the action's value, and out is
// untouched when nothing matches.
base::Error FromName(const ActionNames& names, std::string_view name, int64_t& out) {
  for (int64_t i = 0; i < 3; ++i) {
    if (names.names[i] == name) {
      out = i;
      return {};
    }
  }
  return base::Errorf("unknown {} {}", names.what, base::QuoteExcerpt(name));
}

}  // namespace

// The range is checked on the wide integer before it indexes the three names, so -1 or 3 gives an
// error.
base::Result<std::string_view> ActionName(const ActionNames& names, int64_t v) {
  if (v < 0 || v > 2) return base::Unexpected(base::Errorf("unknown {} {}", names.what, v));
  return names.names[v];
}

base::Error ReadAction(const ActionNames& names, std::string_view json, int64_t& out) {
  // null means "not given", as for every other member.
  if (base::json::TrimJSONSpace(json) == "null") return {};
  auto n = internal::jsonscan::IntValue(json);
  if (!n) return n.error();
  // There are two layers here: a failed result ends the read, while an empty one means the text is
  // no integer and goes on to the names.
  if (*n) {
    if (**n < 0 || **n > 2) return base::Errorf("unknown {} {}", names.what, **n);
    out = **n;
    return {};
  }
  // The full decoder runs only when the plain reading yields nothing.
  if (auto plain = internal::jsonscan::PlainStringValue(json)) return FromName(names, *plain, out);
  std::string decoded;
  if (base::Error err = base::json::Unmarshal(json, decoded)) {
    return base::Errorf("decoding {}: {}", names.what, err);
  }
  return FromName(names, decoded, out);
}

// There is no return value to carry a failure, so it is recorded in the writer, and null takes the
// value's place.
void WriteAction(base::json::Writer& w, const ActionNames& names, int64_t v) {
  auto name = ActionName(names, v);
  if (!name) {
    w.fail(name.error());
    w.null();
    return;
  }
  w.string(*name);
}

// Cuts the next value out as raw text, so that streamed and standalone reading follow the same
// rules.
base::Error ReadAction(base::json::Reader& r, const ActionNames& names, int64_t& out) {
  if (r.peek() == base::json::Reader::Kind::Null) return r.read_null();
  auto raw = r.read_raw();
  if (!raw) return raw.error();
  return ReadAction(names, *raw, out);
}

// set tells null from an empty string, which both could leave out empty. It becomes true before
// the string is read, so callers look at the error first.
base::Error ReadTextMember(base::json::Reader& r, std::string_view type, std::string& out, bool& set) {
  set = false;
  switch (r.peek()) {
    case base::json::Reader::Kind::Null:
      return r.read_null();
    case base::json::Reader::Kind::String:
      set = true;
      return r.read_string(out);
    default:
      return r.mismatch(base::json::Reader::Kind::String, type);
  }
}

}  // namespace detail

base::Result<std::string> MarshalJSON(KeyAction a) {
  auto name = detail::ActionName(detail::kKeyActionNames, int64_t(a));
  if (!name) return base::Unexpected(name.error());
  return base::json::Marshal(std::string(*name));
}

// Starts from the present value because null leaves v alone: reading null into an action keeps it.
base::Error UnmarshalJSON(std::string_view json, KeyAction& out) {
  int64_t v = int64_t(out);
  JOV_CHECK_ERR(detail::ReadAction(detail::kKeyActionNames, json, v));
  out = KeyAction(v);
  return {};
}

}  // namespace sdk::block::input

namespace base::json {

// Null leaves k as it was, whereas an empty string is still handed to UnmarshalText.
Error Codec<sdk::block::input::Key>::read(Reader& r, sdk::block::input::Key& k) {
  std::string text;
  bool set = false;
  JOV_CHECK_ERR(sdk::block::input::detail::ReadTextMember(r, "Key", text, set));
  if (set) sdk::block::input::UnmarshalText(text, k);
  return {};
}

// Follows the same null rule as Key.
Error Codec<sdk::block::input::Mods>::read(Reader& r, sdk::block::input::Mods& m) {
  std::string text;
  bool set = false;
  JOV_CHECK_ERR(sdk::block::input::detail::ReadTextMember(r, "Mods", text, set));
  if (set) sdk::block::input::UnmarshalText(text, m);
  return {};
}

}  // namespace base::json
