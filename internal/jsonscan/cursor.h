// Cursor: reading one JSON text front to back in place, member by member.
//
// The lookups of jsonscan.h each walk the whole text; a caller that needs
// members at several levels (an envelope, the record inside it) would walk
// the inner bytes once per level. A Cursor walks them once: the caller opens
// an object, takes its members in turn, and reads each value with the reader
// of the kind it expects, or opens it in turn when it is an object.
//
//   jsonscan::Cursor c(text);
//   jsonscan::CursorName name;
//   if (!c.EnterObject()) return giveWay();
//   while (c.NextMember(name)) {
//     if (name.Is("id") == true) { auto id = c.PlainString(); ... }
//     else if (!c.Value()) return giveWay();
//   }
//   if (c.Failed() || !c.AtEnd()) return giveWay();
//
// A reader that finds a value of another kind (or a string with an escape,
// for PlainString) gives nothing and leaves the cursor where it was, so the
// caller may read it another way. Malformed text makes the cursor fail for
// good: every later call gives nothing and Failed() is true. The cursor
// checks what it walks as strictly as the lookups do (the same strings,
// numbers, literals and kMaxDepth bound), so a text it walks to AtEnd() is
// one the lookups take as well-formed. Views point into the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace internal::jsonscan {

// A member's name as the cursor finds it.
struct CursorName {
  std::string_view Bytes;  // between the quotes, escapes not decoded
  bool Plain = false;      // no escape and only ASCII bytes: the bytes are the name

  // Whether the name is want (written in ASCII) without regard to ASCII
  // case; nothing for a name that is not plain, which only the folding of
  // the decoded name can settle (as PlainNameIs).
  std::optional<bool> Is(std::string_view want) const {
    if (!Plain) return std::nullopt;
    if (Bytes.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      const auto c = static_cast<unsigned char>(Bytes[i]);
      const auto w = static_cast<unsigned char>(want[i]);
      if (c != w && !(((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && (c ^ w) == 0x20)) return false;
    }
    return true;
  }
};

class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  // Opens the object at the cursor. False when the value there is not an
  // object (nothing consumed) or would nest deeper than kMaxDepth (failed).
  bool EnterObject();

  // Moves to the next member of the innermost open object: its name, with
  // the cursor at its value. False at the end of the object (the cursor past
  // its closing brace, the object closed) and on malformed text (Failed()).
  // The value of the member before must have been read; a cursor used out
  // of turn (a member asked for before that value, a second value read)
  // fails.
  bool NextMember(CursorName& name);

  // The readers of the value at the cursor.
  bool Null();                                     // the literal null
  std::optional<bool> Bool();                      // true or false
  std::optional<std::string_view> PlainString();   // a string without escapes: the bytes between the quotes
  std::optional<std::string_view> Number();        // a number as written
  std::optional<std::string_view> Value();         // any value, as written

  // Every object entered is closed and only white space follows.
  bool AtEnd() const;
  bool Failed() const { return failed_; }
  // How far the cursor has read.
  size_t Pos() const { return pos_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  void skipSpace();

  std::string_view data_;
  size_t pos_ = 0;
  int depth_ = 0;             // objects open
  bool first_ = false;        // the innermost object was just opened
  bool expectValue_ = true;   // a value comes next (at the start, after a member's name)
  bool failed_ = false;
};

}  // namespace internal::jsonscan
