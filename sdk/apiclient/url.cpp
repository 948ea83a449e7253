#include "sdk/apiclient/url.h"

#include <ostream>

// Boost.URL's compiled part includes <iostream> without using it. Its
// stream initialiser would then run in every process before main, setting
// up the standard library's locales with it; the guard keeps it out.
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#define JOV_URL_SKIPS_IOSTREAM
#endif
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/src.hpp>
#include <boost/url/url_view.hpp>
#ifdef JOV_URL_SKIPS_IOSTREAM
#undef _GLIBCXX_IOSTREAM
#undef JOV_URL_SKIPS_IOSTREAM
#endif


namespace sdk::apiclient {

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Host.empty() || HasUserInfo) {
    out += "//";
    if (HasUserInfo) out += UserInfo + "@";
    out += Host;
    if (!Port.empty()) out += ":" + Port;
  }
  out += Path;
  if (HasQuery) out += "?" + Query;
  return out;
}

std::string URL::Hostname() const {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
  return Host;
}

base::Result<URL> ParseURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return base::Unexpected(base::New(r.error().message()));
  boost::urls::url_view v = *r;
  URL u;
  for (char c : v.scheme()) u.Scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  u.HasUserInfo = v.has_userinfo();
  u.UserInfo = std::string(v.encoded_userinfo());
  u.Host = std::string(v.encoded_host());
  if (v.has_port()) u.Port = std::string(v.port());
  u.Path = std::string(v.encoded_path());
  u.HasQuery = v.has_query();
  u.Query = std::string(v.encoded_query());
  u.Fragment = std::string(v.encoded_fragment());
  return u;
}

base::Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  const std::string base_text = base.String();  // the parsed view points into it
  auto b = boost::urls::parse_uri(base_text);
  if (!b) return base::Unexpected(base::New(b.error().message()));
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return base::Unexpected(base::New(r.error().message()));
  boost::urls::url dest;
  if (auto res = boost::urls::resolve(*b, *r, dest); !res) return base::Unexpected(base::New(res.error().message()));
  dest.remove_fragment();
  return ParseURL(dest.buffer());
}

std::string Redacted(const URL& u) {
  if (!u.HasUserInfo) return u.String();
  URL masked = u;
  if (size_t colon = masked.UserInfo.find(':'); colon != std::string::npos) {
    masked.UserInfo = masked.UserInfo.substr(0, colon) + ":xxxxx";
  }
  return masked.String();
}

URL JoinPath(const URL& base, std::string_view path) {
  URL u = base;
  u.Fragment.clear();
  if (base.Path.empty() || base.Path == "/") {
    u.Path = std::string(path);
    return u;
  }
  std::string_view b = base.Path;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  u.Path = std::string(b) + "/" + std::string(path);
  return u;
}

}  // namespace sdk::apiclient
