/*
 * Drives the URL and address functions, mostly through tables of texts. Good URLs are parsed,
 * compared part by part and printed back, so a row covers ParseURL and String at once; refused
 * texts are compared with their exact message. An empty expected string can have a meaning of its
 * own in these tables, which the loop reading the row decides.
 */
#include "base/net/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(URLTest, PartsAndPrintingBack) {
  struct Case {
    std::string text;
    std::string scheme, host, hostname, port, path;
    std::string back;  // empty: the text itself
  } cases[] = {
      {"http://localhost:8080/app", "http", "localhost:8080", "localhost", "8080", "/app", ""},
      {"HTTPS://Example.org/", "https", "Example.org", "Example.org", "", "/", "https://Example.org/"},
      {"http://[::1]:3000/x?q=1#frag", "http", "[::1]:3000", "::1", "3000", "/x", ""},
      {"http://:3000/", "http", ":3000", "", "3000", "/", ""},
      {"postgres://me:pw@db/app", "postgres", "db", "db", "", "/app", ""},
      {"unix:/run/jov.sock", "unix", "", "", "", "/run/jov.sock", ""},
      {"unix:///run/jov.sock", "unix", "", "", "", "/run/jov.sock", ""},
      {"http://h/a%20b/c%2Fd", "http", "h", "h", "", "/a b/c/d", ""},
      {"http://h/a b", "http", "h", "h", "", "/a b", "http://h/a%20b"},
      {"http://h/#a%20b", "http", "h", "h", "", "/", ""},
      {"http://h?", "http", "h", "h", "", "", ""},
      {"mailto:me@example.org", "mailto", "", "", "", "", ""},
  };
  // The two unix rows give equal parts and differ in what prints back, which is what omit_host is
  // for. "/a b" is the row whose path changes: it comes back as "/a%20b".
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    // ASSERT leaves the whole test at the first text that does not parse, because the checks below
    // read the value.
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->String(), c.back.empty() ? c.text : c.back) << c.text;
  }
}

TEST(URLTest, ReplacingTheHostKeepsTheRest) {
  auto u = ParseURL("https://me@site.test:8443/a%2Fb?x=1&y#top");
  ASSERT_TRUE(u.has_value());
  // Only host changes, so raw_path still decodes to path and %2F prints as written; "::1" gains
  // its brackets from JoinHostPort.
  u->host = JoinHostPort("::1", "9000");
  EXPECT_EQ(u->String(), "https://me@[::1]:9000/a%2Fb?x=1&y#top");
}

TEST(URLTest, Refusals) {
  struct Case {
    // An empty message marks a text that has to parse; its parts are not compared.
    std::string text, message;
  } cases[] = {
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"://h", "parse \"://h\": missing protocol scheme"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"a:b/c", ""},  // an opaque URL, not a failure
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      // A zone is ASCII: a raw byte past it would print as an escape the zone refuses.
      {"t://@[1%25\xfat]:81", "parse \"t://@[1%25\\xfat]:81\": invalid character \"\\xfa\" in host name"},
      {"t://[:%25\xfb]", "parse \"t://[:%25\\xfb]\": invalid character \"\\xfb\" in host name"},
      {"t://[fe80::1%25eth0]:81/", ""},
      {"https://[[]", "parse \"https://[[]\": invalid character \"[\" in host name"},
      {"https://[::1]x]:80", "parse \"https://[::1]x]:80\": invalid character \"]\" in host name"},
      {"http://a[b]:80/", "parse \"http://a[b]:80/\": invalid character \"[\" in host name"},
      {"t://[fe80::1%25%C3%A9]/", "parse \"t://[fe80::1%25%C3%A9]/\": invalid URL escape \"%C3\""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(u.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.text;
    // The whole message is compared, so a change in wording, or in which check fires first, shows
    // here.
    EXPECT_EQ(u.error().message(), c.message);
  }
}

TEST(URLTest, SplitAndJoinHostPort) {
  struct Case {
    std::string text;
    std::string host, port, err;
  } cases[] = {
      {"db:5432", "db", "5432", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {":3000", "", "3000", ""},
      {"db", "", "", "address db: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.text);
    // A row with err set expects failure, and its host and port stay unread.
    if (!c.err.empty()) {
      ASSERT_FALSE(hp.has_value()) << c.text;
      EXPECT_EQ(hp.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << c.text << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  // The reverse of the split: brackets come back just for a host that contains ':'.
  EXPECT_EQ(JoinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(JoinHostPort("box", "22"), "box:22");
}

}  // namespace
}  // namespace base
