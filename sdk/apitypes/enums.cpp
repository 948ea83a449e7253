/*
 * Holds the JSON reading and writing that the StringEnum types share, working on their stored text
 * and the lists from their traits. Both readers peek at the kind of the next value first and
 * choose from it how to consume that value.
 */
#include "sdk/apitypes/enums.h"

#include <algorithm>

#include "base/json/json.h"

namespace sdk::apitypes::detail {

using base::json::Reader;

void WriteEnumJSON(base::json::Writer& w, const std::string& value) { w.string(value); }

base::Error ReadKeptEnumJSON(Reader& r, std::string& value, std::string_view type) {
  switch (r.peek()) {
    case Reader::Kind::Null: return r.read_null();
    case Reader::Kind::String: return r.read_string(value);
    default: return r.mismatch(Reader::Kind::String, type);
  }
}

bool EnumListed(std::string_view value, std::span<const std::string_view> known) {
  // The match is exact, so "App" is not found in a list that holds "app".
  return std::find(known.begin(), known.end(), value) != known.end();
}

base::Error ReadOpenEnumJSON(Reader& r, std::string& value, std::span<const std::string_view> known,
                             std::string_view fallback) {
  switch (r.peek()) {
    case Reader::Kind::Null:
      if (base::Error err = r.read_null()) return err;
      value.clear();
      return {};
    case Reader::Kind::String: {
      std::string text;
      if (base::Error err = r.read_string(text)) return err;
      // Empty text is kept even when unlisted: for ClientKind, "" stays "" while "robot" becomes
      // "other".
      if (text.empty() || EnumListed(text, known)) {
        value = std::move(text);
      } else {
        value.assign(fallback);
      }
      return {};
    }
    default:
      // A number, bool, object or array: still read past it whole, so the
      // rest of the record reads on.
      if (base::Error err = r.skip()) return err;
      value.assign(fallback);
      return {};
  }
}

}  // namespace sdk::apitypes::detail
