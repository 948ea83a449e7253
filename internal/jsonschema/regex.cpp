// The only file that includes Boost.Regex: see regex.h.
#include "internal/jsonschema/regex.h"

#include <exception>

#include <boost/regex.hpp>

#include "base/text/utf8.h"

namespace internal::jsonschema {

class Regex {
 public:
  boost::wregex re;
};

void RegexRelease::operator()(Regex* re) const { delete re; }

std::wstring Widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    out.push_back(static_cast<wchar_t>(d.rune));
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

base::Result<RegexPtr> CompileRegex(std::string_view pattern) {
  RegexPtr r(new Regex);
  try {
    r->re.assign(Widen(pattern), boost::regex::ECMAScript | boost::regex::no_mod_m | boost::regex::no_mod_s);
  } catch (const std::exception& e) {
    return base::Unexpected(base::New(e.what()));
  }
  return r;
}

RegexMatch SearchRegex(const Regex& r, std::wstring_view text) {
  try {
    return boost::regex_search(text.begin(), text.end(), r.re) ? RegexMatch::kYes : RegexMatch::kNo;
  } catch (const std::exception&) {
    return RegexMatch::kTooComplex;
  }
}

}  // namespace internal::jsonschema
