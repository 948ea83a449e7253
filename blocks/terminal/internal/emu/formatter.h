// Renders a terminal's history and active screen as text, escape sequences
// or HTML.
//
// Lines: on the primary screen the history rows (oldest first) and then the
// screen's rows; on the alternate screen its rows alone. With selection_only
// just the selected cells: the lines from the selection's start to its end,
// the first from the start column, the last to the end column (a rectangle
// cuts every line to its columns); no selection renders nothing.
//
// Text: lines joined with "\n". A cell with no character is a space; the
// second half of a wide character is skipped. With trim, blanks at the end
// of each line and blank lines at the end of the output are cut. With
// unwrap, a row that soft-wraps into the next is joined to it with no
// newline.
//
// Escape sequences (vt): the snapshot's writers. Each line's cells with
// their SGR styles and OSC 8 hyperlinks, blank cells at a line's end left
// out, lines separated by CR LF. With unwrap a soft-wrapped row runs on into
// the next by autowrap, so a replay at the same width wraps it again. With
// trim, blank lines at the end are cut. The text's own style and link end
// with it (SGR 0, OSC 8 ;;), and then the extras follow, in this order:
//   palette 0x1           OSC 4 for each entry off the default palette,
//                         OSC 10, 11, 12 for the dynamic colors set
//   modes 0x2             DECSET/DECRST and SM/RM for every mode but those
//                         that switch screens, resize or report
//   scrolling_region 0x4  DECSTBM and DECSLRM when not the full screen
//   tabstops 0x8          TBC and HTS when not every eighth column
//   pwd 0x10              OSC 7
//   keyboard 0x20         modifyOtherKeys (CSI > 4 ; n m) when set
//   kitty_keyboard 0x400  the kitty keyboard flags stack (CSI > n u)
//   cursor 0x40           CUP (origin-relative when modes are written and
//                         origin mode is on) and DECSCUSR
//   charsets 0x800        G0-G3 designations and the locking shift
//   style 0x80            the cursor's SGR pen
//   hyperlink 0x100       the cursor's OSC 8 link
//   protection 0x200      DECSCA (CSI 1 " q) when the cursor's pen protects
//
// HTML: one <pre> element. Lines as for text (trim and unwrap alike), each
// run of cells with one style in a <span> with inline CSS (color,
// background-color, font-weight, opacity for faint, font-style,
// text-decoration, visibility), inverse swapping the two colors; a
// hyperlink run inside <a href="...">. Every character of text and
// attributes is escaped (& < > " '), so the output stays well-formed
// whatever the cells hold. Extras are not used.
//
// The output is capped at a limit: past it, bytes are only counted, and
// format fails with ErrOutputTooLarge: "formatted output too large: %d bytes
// exceed %d bytes" naming the counted size (also left in *counted), so a
// huge history cannot be built in memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace blocks::terminal::internal::emu {

class Terminal;

enum class FormatKind : uint8_t { kText, kVt, kHtml };

enum FormatExtra : uint32_t {
  kExtraPalette = 0x1,
  kExtraModes = 0x2,
  kExtraScrollingRegion = 0x4,
  kExtraTabstops = 0x8,
  kExtraPwd = 0x10,
  kExtraKeyboard = 0x20,
  kExtraCursor = 0x40,
  kExtraStyle = 0x80,
  kExtraHyperlink = 0x100,
  kExtraProtection = 0x200,
  kExtraKittyKeyboard = 0x400,
  kExtraCharsets = 0x800,
  kExtraAll = 0xFFF,
};

struct FormatterOptions {
  bool trim = false;
  bool unwrap = false;
  uint32_t extras = 0;  // escape-sequence extras; text and html ignore them
  FormatKind kind = FormatKind::kText;
  bool selection_only = false;
  uint64_t limit = uint64_t{256} << 20;
  uint64_t* counted = nullptr;  // when set, receives the output's full size
};

inline constexpr base::Sentinel ErrOutputTooLarge{"formatted output too large"};

base::Result<std::string> Format(const Terminal& t, const FormatterOptions& opts);

}  // namespace blocks::terminal::internal::emu
