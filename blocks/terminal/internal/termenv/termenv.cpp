/*
 * Builds the environment list for a terminal's program from an inherited one. Build drops the
 * variables that Removed matches and passes the rest through PrependPath with dirs. It then
 * appends its own values, so an inherited TERM or token cannot sit beside the new one. WSLENV, the
 * colon-separated list of variables shared with WSL, is held back during the filtering and rebuilt
 * as the last entry.
 */
#include "blocks/terminal/internal/termenv/termenv.h"

#include <array>
#include <string_view>

#include "base/text/strings.h"
#include "internal/version/version.h"
#include "sdk/block/block.h"

namespace blocks::terminal::internal::termenv {
namespace {

using ::internal::environ::List;

constexpr std::array<std::string_view, 28> kRemoved = {
    "TERM", "COLORTERM", "JOV_SESSION", "JOV_BLOCK", "JOV_BIN_DIR", "OSC7577_TOKEN",
    // Names other terminal programs set to identify themselves.
    "TERMINFO", "TERMCAP", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "TERM_SESSION_ID", "LC_TERMINAL",
    "LC_TERMINAL_VERSION", "COLORFGBG", "VTE_VERSION", "WT_SESSION", "WT_PROFILE_ID", "TMUX", "TMUX_PANE",
    "STY", "WINDOWID", "XTERM_VERSION", "XTERM_SHELL", "XTERM_LOCALE", "ITERM_SESSION_ID", "ITERM_PROFILE",
    "TERMINATOR_UUID", "TILIX_ID"};

// ZELLIJ has no trailing underscore, so the bare name matches as well as longer ones.
constexpr std::array<std::string_view, 7> kRemovedPrefixes = {"GHOSTTY_", "KITTY_",   "WEZTERM_",       "ALACRITTY_",
                                                             "KONSOLE_", "GNOME_TERMINAL_", "ZELLIJ"};

bool Removed(std::string_view name) {
  for (auto n : kRemoved) {
    if (base::EqualFoldASCII(name, n)) return true;
  }
  for (auto p : kRemovedPrefixes) {
    if (name.size() >= p.size() && base::EqualFoldASCII(name.substr(0, p.size()), p)) return true;
  }
  return false;
}

// Without a slash, find gives npos and substr keeps the whole entry; "COLORTERM/u" gives
// "COLORTERM".
std::string_view WslName(std::string_view entry) { return entry.substr(0, entry.find('/')); }

}  // namespace

List Build(const List& env, const std::vector<std::string>& dirs, const std::string& term,
           const std::optional<::sdk::block::Identity>& identity, const std::string& token) {
  List kept;
  kept.reserve(env.size() + 7);
  std::optional<std::string> wslenv;
  for (const auto& e : env) {
    auto name = ::internal::environ::Name(e);
    if (base::EqualFoldASCII(name, "WSLENV")) {
      // A later duplicate replaces an earlier one, and an entry with no value counts as empty.
      wslenv = name.size() < e.size() ? e.substr(name.size() + 1) : std::string();
      continue;
    }
    if (Removed(name)) continue;
    kept.push_back(e);
  }
  List out = ::internal::environ::PrependPath(kept, dirs);
  out.push_back("TERM=" + (term.empty() ? std::string("xterm-256color") : term));
  out.push_back("COLORTERM=truecolor");
  out.push_back("TERM_PROGRAM=jov");
  out.push_back("TERM_PROGRAM_VERSION=" + ::internal::version::Current().Version);
  // Without an identity the program gets no JOV_BLOCK at all, since an inherited one was already
  // dropped.
  if (identity) out.push_back("JOV_BLOCK=" + identity->BlockID.String());
  if (!token.empty()) out.push_back("OSC7577_TOKEN=" + token);

  std::vector<std::string> wsl;
  if (wslenv && !wslenv->empty()) {
    std::string_view v = *wslenv;
    size_t start = 0;
    // With <=, a trailing colon still yields its empty last part: "A:" gives "A" and "".
    while (start <= v.size()) {
      auto colon = v.find(':', start);
      if (colon == std::string_view::npos) colon = v.size();
      auto part = v.substr(start, colon - start);
      // Keeps the token from being shared across the WSL boundary, whatever flags follow its name.
      if (!base::EqualFoldASCII(WslName(part), "OSC7577_TOKEN")) wsl.emplace_back(part);
      start = colon + 1;
    }
  }
  std::vector<std::string_view> shared = {"COLORTERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION"};
  if (identity) shared.push_back("JOV_BLOCK");
  for (auto name : shared) {
    bool have = false;
    // Names compare without flags, so an inherited "COLORTERM/u" keeps its flag and is not added
    // twice.
    for (const auto& w : wsl) have = have || base::EqualFoldASCII(WslName(w), name);
    if (!have) wsl.emplace_back(name);
  }
  std::string joined = "WSLENV=";
  for (size_t i = 0; i < wsl.size(); ++i) {
    if (i) joined += ':';
    joined += wsl[i];
  }
  out.push_back(std::move(joined));
  return out;
}

}  // namespace blocks::terminal::internal::termenv
