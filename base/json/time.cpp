// base::Time in JSON: a string of RFC 3339 text with up to nine digits of
// fraction, in the offset the time carries.
#include "base/time.h"

#include "base/text/format.h"
#include "base/json/json.h"

namespace base::json {

void Codec<base::Time>::write(Writer& w, const base::Time& t) {
  // Four-digit years only: anything else would not read back as RFC 3339.
  int64_t year = t.Year();
  if (year < 0 || year > 9999) {
    w.fail(New("writing time: year outside of range [0,9999]"));
    w.null();
    return;
  }
  int off = t.Offset();
  if (off <= -24 * 3600 || off >= 24 * 3600) {
    w.fail(New("writing time: timezone hour outside of range [0,23]"));
    w.null();
    return;
  }
  w.string(t.FormatRFC3339Nano());
}

Error Codec<base::Time>::read(Reader& r, base::Time& t) {
  switch (r.peek()) {
    case Reader::Kind::Null: return r.read_null();
    case Reader::Kind::String: break;
    default: return detail::Mismatch(r, Reader::Kind::String, "Time");
  }
  std::string text;
  if (Error err = r.read_string(text)) return err;
  // RFC 3339 separates the fraction with a period only.
  if (text.size() > 19 && text[19] == ',') {
    return Errorf("parsing time {} as {}: cannot parse \",\" as \".\"", base::detail::TimeQuoteExcerpt(text),
                  base::detail::TimeQuote(kRFC3339));
  }
  auto parsed = ParseRFC3339(text);
  if (!parsed) return parsed.error();
  t = *parsed;
  return {};
}

}  // namespace base::json
