// A long JSON string unescaped a piece at a time, for text too long to want
// whole (a capture's content), and written where the text itself lies.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

// Unescapes quoted, a JSON string's text with its quotes (as Reader::read_raw
// gives it), as Reader::read_string does, and hands the result to each in
// pieces of whole characters, unescaped from about pieceBytes of the text
// each; each's false stops there. The text is cut only where no escape and
// no character spans the cut, so the pieces join to what read_string gives.
// A piece handed over stays handed over when the text turns out bad further
// on.
Error ReadStringPieces(std::string_view quoted, const std::function<bool(std::string_view)>& each,
                       size_t pieceBytes = 64 << 10);

// ReadStringPieces, for text in storage the caller gives up: quoted, a
// string Reader accepted (as read_raw gives it), is unescaped where it lies,
// each piece over the text already read, so that no buffer is made for the
// pieces (a capture's reply is most of a megabyte, and fresh pages cost
// more than the unescaping). quoted's bytes are left undefined. A string
// the reader would refuse yields what comes before the fault and then fails.
Error ReadStringPiecesInPlace(std::span<char> quoted, const std::function<bool(std::string_view)>& each,
                              size_t pieceBytes = 64 << 10);

// Makes s's text before, then the text as a JSON string as the writer writes
// it (its escapes, HTML's among them), then after, in s's own storage: a long
// string given up (a capture's content, most of a megabyte) becomes the JSON
// text that carries it without a second buffer and its fresh pages. s grows
// only when its room is short of the result. before and after must not lie
// in s.
void QuoteInPlace(std::string& s, std::string_view before, std::string_view after);

}  // namespace base::json
