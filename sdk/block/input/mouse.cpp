/*
 * Converts mouse buttons, pointer actions, wheel units and held-button maps to and from text and
 * JSON. Button names come from one table, searched by a helper that reports a miss, which the
 * lenient reader turns into Unknown and the strict one into an error. Actions and wheel units
 * share two templates that differ only in the name table passed in. The codecs at the end build on
 * the lenient button reader, so an unfamiliar button name does not make an event fail.
 */
#include "sdk/block/input/mouse.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text/format.h"

namespace sdk::block::input {

namespace {

// The index is the button number, so the order must match MouseButton.
constexpr std::array<std::string_view, 12> kButtonNames = {
    "unknown", "left", "right", "middle", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
};

// A miss is kept apart from Unknown: the text "unknown" is itself a name, and ParseMouseButton
// accepts it.
std::optional<MouseButton> LookupButton(std::string_view text) {
  for (size_t i = 0; i < kButtonNames.size(); ++i) {
    if (kButtonNames[i] == text) return MouseButton(i);
  }
  return std::nullopt;
}

template <class E>
base::Result<std::string> MarshalAction(const detail::ActionNames& names, E v) {
  auto name = detail::ActionName(names, int64_t(v));
  if (!name) return base::Unexpected(name.error());
  return base::json::Marshal(std::string(*name));
}

template <class E>
base::Error UnmarshalAction(const detail::ActionNames& names, std::string_view json, E& out) {
  // Seeded with the current value because JSON null leaves v alone; out is then written back
  // unchanged. On an error the return comes before the assignment.
  int64_t v = int64_t(out);
  JOV_CHECK_ERR(detail::ReadAction(names, json, v));
  out = E(v);
  return {};
}

}  // namespace

std::string_view String(MouseButton b) {
  auto v = int64_t(b);
  if (v < 0 || v >= int64_t(kButtonNames.size())) return kButtonNames[0];
  return kButtonNames[size_t(v)];
}

std::string MarshalText(MouseButton b) { return std::string(String(b)); }

void UnmarshalText(std::string_view text, MouseButton& out) {
  out = LookupButton(text).value_or(MouseButton::Unknown);
}

base::Result<MouseButton> ParseMouseButton(std::string_view text) {
  if (auto b = LookupButton(text)) return *b;
  return base::Unexpected(base::Errorf("unknown mouse button {}", base::QuoteExcerpt(text)));
}

base::Result<std::string> MarshalJSON(MouseAction a) { return MarshalAction(detail::kMouseActionNames, a); }

base::Error UnmarshalJSON(std::string_view json, MouseAction& out) {
  return UnmarshalAction(detail::kMouseActionNames, json, out);
}

base::Result<std::string> MarshalJSON(WheelDeltaMode m) { return MarshalAction(detail::kWheelDeltaModeNames, m); }

base::Error UnmarshalJSON(std::string_view json, WheelDeltaMode& out) {
  return UnmarshalAction(detail::kWheelDeltaModeNames, json, out);
}

}  // namespace sdk::block::input

namespace base::json {

Error Codec<sdk::block::input::MouseButton>::read(Reader& r, sdk::block::input::MouseButton& b) {
  std::string text;
  bool set = false;
  JOV_CHECK_ERR(sdk::block::input::detail::ReadTextMember(r, "MouseButton", text, set));
  // Null leaves set false, so b keeps its earlier value.
  if (set) sdk::block::input::UnmarshalText(text, b);
  return {};
}

void Codec<sdk::block::input::MouseButtons>::write(Writer& w, const sdk::block::input::MouseButtons& m) {
  // Members go out sorted by name, as every map's do, not by button number.
  std::vector<std::pair<std::string_view, bool>> items;
  items.reserve(m.size());
  for (const auto& [b, held] : m) items.emplace_back(sdk::block::input::String(b), held);
  // Names are compared as text: left (1), right (2) and middle (3) come out as left, middle,
  // right.
  std::sort(items.begin(), items.end());
  w.begin_object();
  for (const auto& [name, held] : items) {
    w.key(name);
    w.boolean(held);
  }
  w.end_object();
}

Error Codec<sdk::block::input::MouseButtons>::read(Reader& r, sdk::block::input::MouseButtons& m) {
  // Two separate outcomes: a failed read, or a flag telling whether a null was there.
  auto null = detail::TakeNull(r);
  if (!null) return null.error();
  // Null empties the map here, whereas the single-button codec leaves its value as it was.
  if (*null) {
    m.clear();
    return {};
  }
  if (r.peek() != Reader::Kind::Object) return r.mismatch(Reader::Kind::Object, "map[MouseButton]bool");
  return r.read_object([&](std::string_view name, Reader& rr) -> Error {
    sdk::block::input::MouseButton b = sdk::block::input::MouseButton::Unknown;
    sdk::block::input::UnmarshalText(name, b);
    bool held = false;
    JOV_CHECK_ERR(rr.read(held));
    // The last value wins. Names outside the table all become Unknown, so "twelve": true followed
    // by "thirteen": false leaves one entry, Unknown mapped to false. Entries already in m stay
    // unless a member names them.
    m.insert_or_assign(b, held);
    return {};
  });
}

}  // namespace base::json
