/*
 * Splits a report body at ';' into key=value items, decodes each value and stores those with known
 * keys in a ProgramStatus. Size, state and UTF-8 errors drop the whole report, while a bad kind or
 * progress costs just that field.
 */
#include "blocks/terminal/internal/emu/osc7501.h"

#include <charconv>

#include "base/text/utf8.h"

namespace blocks::terminal::internal::emu {

std::optional<ProgramStatus> ParseProgramStatus(std::string_view body) {
  if (body.size() > kMaxProgramStatusBytes) return std::nullopt;
  ProgramStatus st;
  bool have_state = false;
  while (!body.empty()) {
    size_t semi = body.find(';');
    std::string_view item = body.substr(0, semi);
    // Splitting comes before decoding, so a %3B inside a value is not taken for a separator.
    body = semi == std::string_view::npos ? std::string_view() : body.substr(semi + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    std::string value = PercentDecode(item.substr(eq + 1));
    // Checked before the key is looked at, so bad bytes under an unknown key drop the report too.
    if (!base::ValidString(value)) return std::nullopt;
    if (key == "state") {
      static constexpr std::string_view kStates[] = {"idle", "working", "done", "blocked", "error", "clear"};
      // A later state replaces an earlier one even when unknown: "state=done;state=x" is dropped.
      have_state = false;
      for (uint8_t i = 0; i < 6; ++i) {
        if (value == kStates[i]) st.state = i, have_state = true;
      }
      if (!have_state) return std::nullopt;
    } else if (key == "kind") {
      static constexpr std::string_view kKinds[] = {"none", "permission", "question", "auth"};
      st.kind = ProgramStatus::kNone;
      for (uint8_t i = 0; i < 4; ++i) {
        if (value == kKinds[i]) st.kind = i;
      }
    } else if (key == "progress") {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // "42x" stops short of the end and "101" is out of range; both leave any earlier progress in
      // place.
      if (ec == std::errc() && p == value.data() + value.size() && !value.empty() && v <= 100) {
        st.progress = static_cast<int8_t>(v);
      }
    } else if (key == "id") {
      st.id = std::move(value);
    } else if (key == "app") {
      st.app = std::move(value);
    } else if (key == "title") {
      st.title = std::move(value);
    } else if (key == "msg") {
      st.message = std::move(value);
    }
  }
  if (!have_state) return std::nullopt;
  return st;
}

}  // namespace blocks::terminal::internal::emu
