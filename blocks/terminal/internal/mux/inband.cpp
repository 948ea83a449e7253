/*
 * Encodes the resize, theme and exit messages by appending to the caller's string, so that several
 * can follow one another in one buffer. The message objects hold no nonce and can be shared; it
 * comes in with each Encode.
 */
#include "blocks/terminal/internal/mux/inband.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/json/json.h"
#include "sdk/apitypes/data/terminal/resize.h"

namespace blocks::terminal::internal::mux {

namespace {

[[noreturn]] void fatal(std::string_view prefix, const std::string& text) {
  std::fprintf(stderr, "%.*s%s\n", int(prefix.size()), prefix.data(), text.c_str());
  std::abort();
}

void appendPrefix(std::string& dst, uint64_t nonce) { fmt::format_to(std::back_inserter(dst), "\x1b_jov1;{};", nonce); }

}  // namespace

resizeAPC newResizeAPC(const term::Size& size, const ClientID& owner) {
  resizeAPC m;
  m.Cols = size.Cols;
  m.Rows = size.Rows;
  m.CellWidthPx = size.CellWidth;
  m.CellHeightPx = size.CellHeight;
  m.Owner = owner;
  return m;
}

void resizeAPC::Encode(std::string& dst, uint64_t nonce) const {
  ::sdk::apitypes::data::terminal::Resize r{Cols, Rows, CellWidthPx, CellHeightPx, Owner};
  // Encode has no way to report an error, so a failed one ends the process rather than leave a
  // broken stream.
  if (auto err = r.Append(dst, nonce)) fatal("mux: encoding terminal resize APC: ", err.message());
}

void themeAPC::Encode(std::string& dst, uint64_t nonce) const {
  appendPrefix(dst, nonce);
  dst.append("{\"type\":\"theme\"");
  auto member = [&](std::string_view key, const std::string& v) {
    // Empty values are left out. The leading comma fits in each case because "type" comes first.
    if (v.empty()) return;
    dst.append(",\"").append(key).append("\":");
    base::json::AppendString(dst, v);
  };
  member("foreground", Colors.Foreground);
  member("background", Colors.Background);
  member("cursor", Colors.Cursor);
  if (!Colors.Palette.empty()) {
    dst.append(",\"palette\":[");
    for (size_t i = 0; i < Colors.Palette.size(); i++) {
      if (i) dst.push_back(',');
      base::json::AppendString(dst, Colors.Palette[i]);
    }
    dst.push_back(']');
  }
  member("scheme", Colors.Scheme);
  dst.append("}\x1b\\");
}

size_t themeAPC::EncodedLenBudget() const {
  std::string s;
  // The largest nonce has 20 digits, so no other can make the message longer.
  Encode(s, UINT64_MAX);
  return s.size();
}

void childExitedAPC::Encode(std::string& dst, uint64_t nonce) const {
  appendPrefix(dst, nonce);
  // Doubled braces print as single ones. The budget of 86 is the longest case: 28 for the prefix
  // with a 20-digit nonce, 35 of fixed JSON, 20 for the lowest int64 and 3 for the ending.
  fmt::format_to(std::back_inserter(dst), "{{\"type\":\"child_exited\",\"exit_code\":{}}}\x1b\\", exitCode);
}

}  // namespace blocks::terminal::internal::mux
