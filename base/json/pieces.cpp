#include "base/json/pieces.h"

#include <string>

#include "base/json/json.h"

namespace base::json {

namespace {

// The first place from want on where body may be cut: not inside a
// character (no continuation byte follows the cut), and with no backslash in
// the six bytes before it, so that no escape (at most six bytes, and a
// surrogate pair's second half starts right after its first) spans the cut.
// body's end when there is none.
size_t cutFrom(std::string_view body, size_t from, size_t want) {
  if (want >= body.size()) return body.size();
  size_t clear = 0;  // bytes without a backslash just before p
  size_t p = want >= from + 6 ? want - 6 : from;
  for (; p < want; ++p) clear = body[p] == '\\' ? 0 : clear + 1;
  for (; p < body.size(); ++p) {
    const auto c = static_cast<unsigned char>(body[p]);
    if ((clear >= 6 || p - from == clear) && (c & 0xC0) != 0x80) return p;
    clear = c == '\\' ? 0 : clear + 1;
  }
  return body.size();
}

}  // namespace

Error ReadStringPieces(std::string_view quoted, const std::function<bool(std::string_view)>& each,
                       size_t pieceBytes) {
  if (pieceBytes == 0) pieceBytes = 1;
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    std::string out;
    Reader r(quoted);
    if (Error err = r.read_string(out)) return err;
    if (!out.empty()) (void)each(out);
    return {};
  }
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string chunk, out;
  for (size_t at = 0; at < body.size();) {
    const size_t end = cutFrom(body, at, at + pieceBytes);
    chunk.assign(1, '"');
    chunk.append(body.substr(at, end - at));
    chunk.push_back('"');
    Reader r(chunk);
    if (Error err = r.read_string(out)) return err;
    if (!out.empty() && !each(out)) return {};
    at = end;
  }
  return {};
}

}  // namespace base::json
