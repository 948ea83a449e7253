// Column alignment for tables, inspection texts and candidate lists.
//
// Text is written with a tab after every cell; a line break ends a row.
// Flush pads each cell before a tab to the widest cell of its column plus
// the padding, in blocks of consecutive rows that have that column, and
// leaves the text after a row's last tab as it is. Widths are terminal
// cells, so CJK and emoji texts line up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"

namespace internal::cli {

class Aligner {
 public:
  // The one setting this program uses: minimum width 0, tab width 4,
  // padding 2, blank padding.
  Aligner() = default;
  Aligner(int min_width, int tab_width, int padding, char pad_char)
      : min_width_(min_width), tab_width_(tab_width), padding_(padding), pad_char_(pad_char) {}

  void Write(std::string_view text) { buf_.append(text); }
  // The aligned text of everything written since the last Flush.
  std::string Flush();

 private:
  int min_width_ = 0;
  int tab_width_ = 4;
  int padding_ = 2;
  char pad_char_ = ' ';
  std::string buf_;
};

// How many terminal cells text takes.
int DisplayWidth(std::string_view text);

// Server and client text made safe for a cell: control and bidi characters,
// and invalid UTF-8, written as quoted-string escapes ("\t", "\x1b",
// "\u202e"); everything else unchanged.
std::string CellText(std::string_view text);

}  // namespace internal::cli
