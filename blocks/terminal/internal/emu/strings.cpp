// OSC, DCS and APC strings.
#include <charconv>

#include <fmt/format.h>

#include "base/encoding/base64.h"
#include "base/text/utf8.h"
#include "blocks/terminal/internal/emu/impl.h"
#include "blocks/terminal/internal/emu/osc7501.h"

namespace blocks::terminal::internal::emu {

namespace {

// Parses the whole of s as an unsigned decimal. Nine digits at most means the largest value,
// 999999999, fits in 32 bits; empty text, a sign or trailing characters give nullopt, so "12x" is
// rejected instead of read as 12.
std::optional<unsigned> Number(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || s.size() > 9) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of one hex digit in either case, or -1 for other characters, which callers must test
// before doing arithmetic with it.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "rgb:r/g/b" (1 to 4 hex digits each) or "#rrggbb".
std::optional<Rgb> ParseColor(std::string_view s) {
  if (s.size() == 7 && s[0] == '#') {
    int v[6];
    for (int i = 0; i < 6; ++i) {
      v[i] = Hex(s[1 + i]);
      if (v[i] < 0) return std::nullopt;
    }
    return Rgb{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
               static_cast<uint8_t>(v[4] * 16 + v[5])};
  }
  if (!s.starts_with("rgb:")) return std::nullopt;
  s.remove_prefix(4);
  uint8_t out[3];
  for (int k = 0; k < 3; ++k) {
    // The last component takes all that remains, so a third slash lands inside it and fails the
    // hex test below.
    size_t slash = k < 2 ? s.find('/') : s.size();
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, slash);
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      int h = Hex(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    // Scales by the largest value the digit count can hold, rounding to nearest, so that full
    // intensity is 255 at each length. "f" gives (15 * 255 + 7) / 15 = 255, "8" gives 2047 / 15 =
    // 136 and "80" stays 128.
    unsigned max = (1u << (4 * part.size())) - 1;
    out[k] = static_cast<uint8_t>((v * 255 + max / 2) / max);
    s.remove_prefix(k < 2 ? slash + 1 : slash);
  }
  return Rgb{out[0], out[1], out[2]};
}

// The reply form of a color, with each byte doubled to make 16 bits: 0x80 is written 8080, which
// ParseColor scales back to 128.
std::string ColorText(Rgb c) {
  return fmt::format("rgb:{:02x}{:02x}/{:02x}{:02x}/{:02x}{:02x}", c.r, c.r, c.g, c.g, c.b, c.b);
}

}  // namespace

// Decodes %XX pairs. A '%' without two hex digits after it is kept as it stands, so malformed
// input passes through instead of failing. The result can hold arbitrary bytes; callers that need
// UTF-8 check it afterwards.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Hands a sequence nothing here acts on to the embedder, if capturing is on and no snapshot is
// being replayed. The body is cut to capture_limit bytes and is a view of the caller's text, so a
// receiver that keeps it must copy it. An overflowed string is reported with an empty body and the
// truncated flag, whatever part of it was collected.
void Terminal::Impl::unhandled(SequenceKind kind, std::string_view body, bool overflow) {
  if (capture_limit == 0 || replaying || effects == nullptr) return;
  UnhandledSequence u;
  u.kind = kind;
  u.truncated = overflow || body.size() > capture_limit;
  u.body = overflow ? std::string_view() : body.substr(0, capture_limit);
  effects->unhandled_sequence(u);
}

// Routes a finished string by kind. An overflowed OSC, DCS or APC goes to unhandled and is not
// parsed, because acting on a partial command could set a wrong title, color or image.
void Terminal::Impl::string_dispatch(StringKind kind, const Sequence& hdr, std::string_view body, bool overflow) {
  // Snapshot records stand between pieces of replayed text and restore state about it, so they
  // skip the forget_last that other strings cause.
  if (replaying && kind == StringKind::kApc && body.starts_with("jovsnap;")) {
    st_after_record = true;
  } else {
    forget_last();
  }
  switch (kind) {
    case StringKind::kOsc:
      if (overflow) {
        unhandled(SequenceKind::kOsc, body, true);
      } else {
        osc(body);
      }
      break;
    case StringKind::kDcs:
      if (overflow) {
        unhandled(SequenceKind::kDcs, body, true);
      } else {
        dcs(hdr, body);
      }
      break;
    case StringKind::kApc:
      if (overflow) {
        unhandled(SequenceKind::kApc, body, true);
      } else {
        apc(body);
      }
      break;
    case StringKind::kPm:
      unhandled(SequenceKind::kPm, body, overflow);
      break;
    case StringKind::kSos:
      unhandled(SequenceKind::kSos, body, overflow);
      break;
    case StringKind::kNone:
      break;
  }
}

// Stores the directory before raising the effect, so a handler that reads it back sees the new
// one. The callers in this file have checked that p is valid UTF-8.
void Terminal::Impl::set_pwd(std::string p) {
  pwd = std::move(p);
  fx().pwd_changed();
}

// Sets or answers the dynamic colors, beginning at code. With code 10 and rest "?;#000000" it
// replies with the foreground, then sets the background to black. An item that is neither "?" nor
// a color changes nothing but still uses up its code, and items past 12 are ignored.
void Terminal::Impl::osc_color_query(unsigned code, std::string_view rest) {
  // OSC 10/11/12 take one or more colors, each for the next code.
  while (!rest.empty() && code <= 12) {
    size_t semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    std::optional<Rgb>* slot = code == 10 ? &fg : code == 11 ? &bg : &cursor_color;
    if (item == "?") {
      // A query reports the color in effect: the one a program set, else the embedder's, else
      // black for the background and white for the other two.
      std::optional<Rgb> def = code == 10   ? embedder.foreground
                               : code == 11 ? embedder.background
                                            : embedder.cursor;
      Rgb fallback = code == 11 ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
      Rgb v = slot->value_or(def.value_or(fallback));
      reply(fmt::format("\x1b]{};{}{}", code, ColorText(v), osc_end()));
    } else if (std::optional<Rgb> c = ParseColor(item)) {
      *slot = *c;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
    ++code;
  }
}

// Clipboard writes, as "<location>;<base64>". An empty location means "c"; a missing semicolon or
// undecodable data drops the request without touching the clipboard.
void Terminal::Impl::osc_52(std::string_view rest) {
  size_t semi = rest.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view where = rest.substr(0, semi);
  std::string_view data = rest.substr(semi + 1);
  if (data == "?") return;  // reads are never answered
  auto decoded = base::StdEncoding.Decode(data);
  if (!decoded) return;
  ClipboardContents cc;
  cc.location = where.empty() ? "c" : std::string(where);
  cc.entries.push_back({"text/plain", std::move(*decoded)});
  fx().clipboard_write(cc);
}

// Shell integration marks. A, B and C also tag the cursor's row, and the tag stays in the row for
// snapshots to save as a "k" record; D only reports the end of a command. An unknown letter
// returns before any effect is raised.
void Terminal::Impl::osc_133(std::string_view rest) {
  if (rest.empty()) return;
  char what = rest[0];
  std::string_view opts = rest.size() > 1 && rest[1] == ';' ? rest.substr(2) : std::string_view();
  PromptMark mark;
  std::vector<std::string_view> parts;
  while (!opts.empty()) {
    size_t semi = opts.find(';');
    parts.push_back(opts.substr(0, semi));
    if (semi == std::string_view::npos) break;
    opts.remove_prefix(semi + 1);
  }
  // Finds "key=value" among the options. The '=' must follow the key directly, so "cmdline" does
  // not match "cmdline_url=ls". The first match wins, and the value may be empty.
  auto option = [&](std::string_view key) -> std::optional<std::string_view> {
    for (std::string_view p : parts) {
      if (p.size() > key.size() && p.starts_with(key) && p[key.size()] == '=') return p.substr(key.size() + 1);
    }
    return std::nullopt;
  };
  switch (what) {
    case 'A': {
      mark.kind = 1;
      if (auto k = option("k")) mark.prompt_kind = *k == "c" ? 1 : *k == "s" ? 2 : *k == "r" ? 3 : 0;
      row(cur().y).mark = 1;
      break;
    }
    case 'B':
      mark.kind = 2;
      row(cur().y).mark = 2;
      break;
    case 'C':
      mark.kind = 3;
      if (auto c = option("cmdline_url")) {
        mark.command = PercentDecode(*c);
      } else if (auto c2 = option("cmdline")) {
        mark.command = std::string(*c2);
      }
      row(cur().y).mark = 3;
      break;
    case 'D': {
      mark.kind = 4;
      // The exit code is the first field, if it has no '='. "D;1;err=x" gives code 1, while
      // "D;err=x" leaves has_exit_code unset, which tells an unknown result from a zero one.
      if (!parts.empty() && !parts[0].empty() && parts[0].find('=') == std::string_view::npos) {
        std::string_view v = parts[0];
        bool neg = v.starts_with('-');
        if (neg) v.remove_prefix(1);
        if (std::optional<unsigned> n = Number(v)) {
          mark.has_exit_code = true;
          mark.exit_code = neg ? -static_cast<int32_t>(std::min(*n, 2147483647u)) : static_cast<int32_t>(std::min(*n, 2147483647u));
        }
      }
      if (auto e = option("err")) mark.error = std::string(*e);
      break;
    }
    default:
      return;
  }
  fx().semantic_prompt(mark);
}

// Answers a version query, or passes on a program's status. A status that does not parse is
// dropped without a report to unhandled.
void Terminal::Impl::osc_7501(std::string_view rest) {
  if (rest == "?") {
    reply(fmt::format("\x1b]7501;version={}\x1b\\", kProgramStatusVersion));
    return;
  }
  if (std::optional<ProgramStatus> st = ParseProgramStatus(rest)) fx().program_status(*st);
}

// Splits the body at its first semicolon only, so rest can contain more of them, as titles and
// links do. A code that is not a plain number, or one the switch does not know, goes to unhandled
// with the whole body.
void Terminal::Impl::osc(std::string_view body) {
  size_t semi = body.find(';');
  std::optional<unsigned> code = Number(body.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : body.substr(semi + 1);
  if (!code) {
    unhandled(SequenceKind::kOsc, body, false);
    return;
  }
  switch (*code) {
    case 0:
    case 2: {
      // Cutting the input first bounds the work on a huge title. The length is checked again
      // afterwards because replacing invalid bytes can make the text longer.
      std::string t = base::ToValid(rest.substr(0, kMaxTitleBytes * 2));
      if (t.size() > kMaxTitleBytes) {
        // Steps back over continuation bytes (10xxxxxx) until the cut falls on the start of a
        // character, so the title does not end in half of one.
        size_t cut = kMaxTitleBytes;
        while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
        t.resize(cut);
      }
      title = std::move(t);
      fx().title_changed();
      return;
    }
    case 1:
      return;  // the icon name has no use here
    case 4: {
      // Takes index and color pairs: "1;#ff0000;2;?" sets entry 1 and then reports entry 2. A bad
      // index or color skips its own pair only, since both fields are consumed either way, and an
      // index without a color ends the list.
      while (!rest.empty()) {
        size_t a = rest.find(';');
        if (a == std::string_view::npos) return;
        std::optional<unsigned> idx = Number(rest.substr(0, a));
        rest.remove_prefix(a + 1);
        size_t b = rest.find(';');
        std::string_view spec = rest.substr(0, b);
        if (idx && *idx < 256) {
          if (spec == "?") {
            reply(fmt::format("\x1b]4;{};{}{}", *idx, ColorText(palette[*idx]), osc_end()));
          } else if (std::optional<Rgb> c = ParseColor(spec)) {
            palette.set(*idx, *c);
          }
        }
        if (b == std::string_view::npos) return;
        rest.remove_prefix(b + 1);
      }
      return;
    }
    case 104: {
      // Resets go back to the embedder's palette where it gave one, else to the built-in one. No
      // arguments resets all 256 entries; otherwise just the listed ones, passing over those that
      // are not valid indexes.
      std::array<Rgb, 256> def = embedder.palette.value_or(BuiltinPalette());
      if (rest.empty()) {
        palette = def;
        return;
      }
      // Leaves only by return, so control does not run on into the next case.
      while (true) {
        size_t a = rest.find(';');
        if (std::optional<unsigned> idx = Number(rest.substr(0, a)); idx && *idx < 256) palette.set(*idx, def[*idx]);
        if (a == std::string_view::npos) return;
        rest.remove_prefix(a + 1);
      }
    }
    case 7: {
      std::string_view url = rest;
      if (!url.starts_with("file://")) return;
      url.remove_prefix(7);
      size_t slash = url.find('/');
      if (slash == std::string_view::npos) return;
      std::string p = PercentDecode(url.substr(slash));
      if (!base::ValidString(p)) return;
      set_pwd(std::move(p));
      return;
    }
    case 8: {
      size_t b = rest.find(';');
      if (b == std::string_view::npos) return;
      std::string_view uri = rest.substr(b + 1);
      // An empty URI closes the link, and 0 in the pen means no link. Otherwise the parameters are
      // interned together with the URI, because the snapshot encoder writes the stored text back
      // whole after "ESC ] 8 ;".
      if (uri.empty()) {
        cur().pen.link = 0;
      } else {
        cur().pen.link = intern_link(std::string(rest));
      }
      return;
    }
    case 9: {
      // Progress reports share this code with plain notifications, so the test needs "4" alone or
      // "4;"; a message such as "4 files done" is still shown as a notification.
      if (rest.starts_with("4;") || rest == "4") {
        std::string_view r = rest.size() > 2 ? rest.substr(2) : std::string_view();
        size_t b = r.find(';');
        std::optional<unsigned> st = Number(r.substr(0, b));
        ProgressReport pr;
        // Clamped before the narrowing, since 256 would otherwise wrap to state 0. For "4;1;50"
        // the state is 1 and the progress 50; without a readable number the progress keeps its
        // default.
        pr.state = static_cast<uint8_t>(st ? std::min(*st, 255u) : 0);
        if (b != std::string_view::npos) {
          if (std::optional<unsigned> p = Number(r.substr(b + 1))) pr.progress = static_cast<int16_t>(std::min(*p, 100u));
        }
        fx().progress_report(pr);
        return;
      }
      if (rest.starts_with("9;")) {
        std::string_view p = rest.substr(2);
        // The length test keeps a lone quote, which is both front and back, from being stripped as
        // a pair.
        if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
        if (!base::ValidString(p)) return;
        set_pwd(std::string(p));
        return;
      }
      fx().desktop_notification("", base::ToValid(rest));
      return;
    }
    case 10:
    case 11:
    case 12:
      osc_color_query(*code, rest);
      return;
    case 110:
      // Clearing the slot, instead of storing a default, lets later queries fall back to the
      // embedder's color.
      fg.reset();
      return;
    case 111:
      bg.reset();
      return;
    case 112:
      cursor_color.reset();
      return;
    case 52:
      osc_52(rest);
      return;
    case 133:
      osc_133(rest);
      return;
    case 777: {
      if (!rest.starts_with("notify;")) {
        unhandled(SequenceKind::kOsc, body, false);
        return;
      }
      std::string_view r = rest.substr(7);
      // Only the first semicolon separates title from message, so the message may contain others.
      // With none, the text is all title.
      size_t b = r.find(';');
      std::string t = base::ToValid(r.substr(0, b));
      std::string msg = b == std::string_view::npos ? std::string() : base::ToValid(r.substr(b + 1));
      fx().desktop_notification(t, msg);
      return;
    }
    case 1337: {
      if (rest.starts_with("CurrentDir=")) {
        std::string_view p = rest.substr(11);
        if (!base::ValidString(p)) return;
        set_pwd(std::string(p));
        return;
      }
      unhandled(SequenceKind::kOsc, body, false);
      return;
    }
    case 7501:
      osc_7501(rest);
      return;
    default:
      unhandled(SequenceKind::kOsc, body, false);
      return;
  }
}

namespace {

std::string HexEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

// Decodes pairs of hex digits: "544E" gives "TN". An odd length or a bad digit fails the whole
// string, with no partial result.
std::optional<std::string> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = Hex(s[i]), b = Hex(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

}  // namespace

std::string SgrSequence(const Style& st);

// Answers two queries, told apart by the intermediate before the final q: '$' asks for a current
// setting and '+' for terminfo capabilities. Other DCS strings go to unhandled.
void Terminal::Impl::dcs(const Sequence& hdr, std::string_view body) {
  bool decrqss = hdr.ninter == 1 && hdr.inter[0] == '$' && hdr.final == 'q' && hdr.marker == 0;
  bool xtgettcap = hdr.ninter == 1 && hdr.inter[0] == '+' && hdr.final == 'q' && hdr.marker == 0;
  if (decrqss) {
    // Stays empty for a setting not listed below, which turns the reply into the "0$r" refusal.
    std::string v;
    if (body == "m") {
      std::string s = SgrSequence(cur().pen);
      v = s.substr(2);  // without ESC [
    } else if (body == "r") {
      // Margins are kept from 0 but reported from 1: top 0 and bottom 23 read "1;24r".
      v = fmt::format("{};{}r", top + 1, bottom + 1);
    } else if (body == "s") {
      v = fmt::format("{};{}s", left + 1, right + 1);
    } else if (body == " q") {
      v = fmt::format("{} q", cursor_style);
    } else if (body == "\"q") {
      v = "0\"q";
    } else if (body == "\"p") {
      v = "62;1\"p";
    }
    reply(v.empty() ? std::string("\x1bP0$r\x1b\\") : "\x1bP1$r" + v + "\x1b\\");
    return;
  }
  if (xtgettcap) {
    // Each name in the list gets its own reply, echoing the hex as it was sent so the program can
    // match it. With terminfo name "xterm", "544E" is answered by "1+r544E=787465726D".
    std::string_view rest = body;
    while (true) {
      size_t semi = rest.find(';');
      std::string_view item = rest.substr(0, semi);
      std::optional<std::string> name = HexDecode(item);
      std::optional<std::string> value;
      if (name) {
        if (*name == "TN" || *name == "name") {
          value = opt.terminfo_name;
          // An unset terminfo name counts as unknown and gets the "0+r" reply.
          if (value->empty()) value.reset();
        } else if (caps != nullptr) {
          value = caps->lookup(*name);
        }
      }
      if (value) {
        // A capability found with an empty value is confirmed by name alone, without '='.
        reply("\x1bP1+r" + std::string(item) + (value->empty() ? "" : "=" + HexEncode(*value)) + "\x1b\\");
      } else {
        reply("\x1bP0+r" + std::string(item) + "\x1b\\");
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    return;
  }
  unhandled(SequenceKind::kDcs, body, false);
}

void Terminal::Impl::apc(std::string_view body) {
  // Records act only while a snapshot is decoded. In live output they are swallowed here without
  // reaching unhandled, so a program printing one cannot change the terminal's state.
  if (body.starts_with("jovsnap;")) {
    if (replaying) snapshot_record(body.substr(8));
    return;
  }
  // With an image limit of 0 graphics are off, and the command is reported as unhandled like other
  // unknown APCs.
  if (body.starts_with('G') && kitty_image_limit != 0) {
    kitty_command(body.substr(1));
    return;
  }
  unhandled(SequenceKind::kApc, body, false);
}

}  // namespace blocks::terminal::internal::emu
