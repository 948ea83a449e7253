/*
 * Turns textual color settings into emulator colors, checks them and applies them to a terminal.
 * Validate and setDefaultColors go through the same two parsers, so a color or palette entry that
 * passes the check also parses when applied. An empty string means the setting is not given. The
 * scheme is not part of what is applied; resolveScheme works it out separately.
 */
#include "blocks/terminal/internal/term/colors.h"

#include <charconv>

#include "base/text/format.h"
#include "blocks/terminal/internal/emu/impl.h"

namespace blocks::terminal::internal::term {

namespace {

// Returns a view into the caller's text, so it is valid only as long as that text. All-blank input
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Drops outer blanks and at most one '#', then needs exactly six hex digits of either case. "
// #1a2B3c " gives 26, 43, 60, while "##112233" leaves seven characters and is refused. The error
// quotes the text as given, and field tells the user which setting it was.
base::Result<emu::Rgb> parseDefaultColor(std::string_view field, std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Left unset until the loop fills it; it is read only when all six digits parsed.
  int d[6];
  bool ok = s.size() == 6;
  for (size_t i = 0; ok && i < 6; i++) {
    d[i] = hexDigit(s[i]);
    ok = d[i] >= 0;
  }
  if (!ok) return base::Unexpected(base::Errorf("{} color {} must be #RRGGBB or RRGGBB", field, base::Quote(text)));
  return emu::Rgb{uint8_t(d[0] * 16 + d[1]), uint8_t(d[2] * 16 + d[3]), uint8_t(d[4] * 16 + d[5])};
}

base::Result<std::pair<uint8_t, emu::Rgb>> parsePaletteEntry(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return base::Unexpected(base::Errorf("palette entry {} must use index=color", base::Quote(text)));
  }
  std::string_view idx = trimSpace(text.substr(0, eq));
  int n = -1;
  auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), n);
  // Each test stops a different input: "12x" parses but leaves a rest, "-1" parses but is
  // negative, a huge number sets ec. Checking 256 as an int matters, because the cast to uint8_t
  // below would turn it into 0.
  if (idx.empty() || ec != std::errc() || p != idx.data() + idx.size() || n < 0 || n > 255) {
    return base::Unexpected(base::Errorf("palette index {} must be 0-255", base::Quote(idx)));
  }
  JOV_ASSIGN_OR_RETURN(emu::Rgb c, parseDefaultColor("palette", text.substr(eq + 1)));
  return std::pair<uint8_t, emu::Rgb>{uint8_t(n), c};
}

// Stops at the first bad value and returns its error. The scheme must match exactly, so "Dark" is
// refused.
base::Error DefaultColors::Validate() const {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"foreground", &Foreground}, {"background", &Background}, {"cursor", &Cursor}};
  for (auto& [name, value] : fields) {
    if (value->empty()) continue;
    if (auto c = parseDefaultColor(name, *value); !c) return c.error();
  }
  for (const auto& e : Palette) {
    if (auto p = parsePaletteEntry(e); !p) return p.error();
  }
  if (!Scheme.empty() && Scheme != "light" && Scheme != "dark") {
    return base::Errorf("scheme {} must be {} or {}", base::Quote(Scheme), base::Quote("light"), base::Quote("dark"));
  }
  return {};
}

bool DefaultColors::IsZero() const {
  return Foreground.empty() && Background.empty() && Cursor.empty() && Palette.empty() && Scheme.empty();
}

// Compares the text, not the colors it stands for: "#ffffff" and "FFFFFF" count as different.
bool DefaultColors::Equal(const DefaultColors& o) const {
  return Foreground == o.Foreground && Background == o.Background && Cursor == o.Cursor && Scheme == o.Scheme &&
         Palette == o.Palette;
}

ModeState DefaultModeState() { return ModeState{Screen::kPrimary, emu::DefaultModes()}; }

// An explicit scheme wins over the background. Without one, a missing or unparsable background
// counts as dark.
emu::ColorScheme resolveScheme(const DefaultColors& colors) {
  if (colors.Scheme == "dark") return emu::ColorScheme::kDark;
  if (colors.Scheme == "light") return emu::ColorScheme::kLight;
  if (colors.Background.empty()) return emu::ColorScheme::kDark;
  auto bg = parseDefaultColor("background", colors.Background);
  if (!bg) return emu::ColorScheme::kDark;
  // The weights add up to 1, so the result runs from 0 to 255. Pure red gives about 76 and is
  // dark, pure green about 150 and is light.
  double lum = (0.299 * double(bg->r) + 0.587 * double(bg->g)) + 0.114 * double(bg->b);
  return lum >= 128 ? emu::ColorScheme::kLight : emu::ColorScheme::kDark;
}

// Works on a copy and stores it only at the end, so a parse error leaves the terminal as it was.
// Settings not given keep the terminal's present colors.
base::Error setDefaultColors(emu::Terminal& t, const DefaultColors& colors) {
  emu::DefaultColorSet set = t.default_colors();
  if (!colors.Foreground.empty()) {
    JOV_ASSIGN_OR_RETURN(set.foreground, parseDefaultColor("foreground", colors.Foreground));
  }
  if (!colors.Background.empty()) {
    JOV_ASSIGN_OR_RETURN(set.background, parseDefaultColor("background", colors.Background));
  }
  if (!colors.Cursor.empty()) {
    JOV_ASSIGN_OR_RETURN(set.cursor, parseDefaultColor("cursor", colors.Cursor));
  }
  if (!colors.Palette.empty()) {
    // Entries not listed keep their built-in color: starting from black
    // would turn every unlisted entry black.
    std::array<emu::Rgb, 256> pal = set.palette.value_or(emu::BuiltinPalette());
    for (const auto& e : colors.Palette) {
      JOV_ASSIGN_OR_RETURN(auto entry, parsePaletteEntry(e));
      // A repeated index overwrites, so the last entry for it wins.
      pal[entry.first] = entry.second;
    }
    set.palette = pal;
  }
  t.set_default_colors(set);
  return {};
}

// Clears first, so colors set earlier and not listed now are dropped. The clearing stands even if
// parsing then fails.
base::Error resetDefaultColors(emu::Terminal& t, const DefaultColors& colors) {
  t.set_default_colors(emu::DefaultColorSet{});
  return setDefaultColors(t, colors);
}

}  // namespace blocks::terminal::internal::term
