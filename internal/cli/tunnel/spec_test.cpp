/*
 * Checks how the text of a forward becomes a Spec, how a Spec prints back as -L or -R text, and
 * how a long forward is shortened into a label. Tables of literal texts pin the parsed fields and
 * the exact refusal messages. A seeded generator then sends Specs through String, ParseSpec and
 * forwardLabel and compares what comes back. Paths on this machine are resolved through the fixed
 * directories of fakeEnv, except in one test that lets a relative path fall back on the real
 * working directory.
 */
#include "internal/cli/tunnel/spec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/utf8.h"

namespace internal::cli::tunnel {
namespace {

// Fixed directories, so that "./x" and "~/x" on this machine resolve to the same absolute path
// wherever the tests run. The work directory differs from the home, which shows which of the two a
// path was joined to.
LocalEnv fakeEnv() {
  LocalEnv env;
  env.Getwd = [] { return base::Result<std::string>("/home/me/work"); };
  env.Home = [] { return base::Result<std::string>("/home/me"); };
  return env;
}

// The parse result is dereferenced unchecked, so ip must be a valid literal, and an IPv6 one is
// written without brackets.
base::AddrPort addr(std::string_view ip, uint16_t port) { return base::AddrPort(*base::IPAddr::Parse(ip), port); }

// One forward text with its outcome. A non-empty err marks a refusal, and then want and string are
// not looked at.
struct specRow {
  std::string name;
  Direction dir;
  std::string text;
  // Accepted: the fields and String(); refused: the message.
  Spec want;
  std::string string;
  // Compared with the whole message, except for the marker "too long", which the loop handles by
  // itself.
  std::string err;
};

TEST(ParseSpecTest, Table) {
  // A std::string, so that the raw literals in the rows can be joined to it with +.
  const std::string usage = std::string(kSpecUsage);
  const std::string long108 = "/" + std::string(105, 'a') + "/s";  // 108 bytes
  ASSERT_EQ(long108.size(), 108u);
  const std::vector<specRow> rows = {
      {"port, host and port", Local, "8080:localhost:80",
       {Local, addr("127.0.0.1", 8080), "", "localhost", 80, "", false}, "-L 127.0.0.1:8080:localhost:80", ""},
      {"empty bind is every interface", Local, ":8080:web:80",
       {Local, addr("0.0.0.0", 8080), "", "web", 80, "", false}, "-L 0.0.0.0:8080:web:80", ""},
      {"star bind is every interface", Remote, "*:8080:web:80",
       {Remote, addr("0.0.0.0", 8080), "", "web", 80, "", false}, "-R 0.0.0.0:8080:web:80", ""},
      {"localhost bind", Local, "localhost:8080:web:80",
       {Local, addr("127.0.0.1", 8080), "", "web", 80, "", false}, "-L 127.0.0.1:8080:web:80", ""},
      {"IPv6 both ends", Local, "[::1]:8080:[::1]:80",
       {Local, addr("::1", 8080), "", "::1", 80, "", false}, "-L [::1]:8080:[::1]:80", ""},
      {"remote to IPv6", Remote, "0.0.0.0:9000:[::1]:22",
       {Remote, addr("0.0.0.0", 9000), "", "::1", 22, "", false}, "-R 0.0.0.0:9000:[::1]:22", ""},
      {"listen port 0", Local, "0:web:80", {Local, addr("127.0.0.1", 0), "", "web", 80, "", false},
       "-L 127.0.0.1:0:web:80", ""},
      {"host port 0", Local, "8080:web:0", {}, "",
       R"(forward "8080:web:0": host port: "0" is not a number from 1 to 65535)"},
      {"host port 65536", Local, "8080:web:65536", {}, "",
       R"(forward "8080:web:65536": host port: "65536" is not a number from 1 to 65535)"},
      {"host port with a sign", Local, "8080:web:+80", {}, "",
       R"(forward "8080:web:+80": host port: "+80" is not a number from 1 to 65535)"},
      {"service name", Local, "8080:web:http", {}, "",
       R"(forward "8080:web:http": host port: "http" is not a number from 1 to 65535)"},
      {"listen port 70000", Local, "70000:web:80", {}, "",
       R"(forward "70000:web:80": listen port: "70000" is not a number from 0 to 65535)"},
      {"empty bracketed host", Local, "8080:[]:80", {}, "", R"(forward "8080:[]:80": the host is empty)"},
      {"empty host", Local, "8080::80", {}, "", R"(forward "8080::80": the host is empty)"},
      {"no listening side", Local, "web:80", {}, "", R"(forward "web:80": want )" + usage},
      {"empty text", Local, "", {}, "", R"(forward "": want )" + usage},
      {"too many parts", Local, "a:b:c:d:e", {}, "", R"(forward "a:b:c:d:e": want )" + usage},
      {"unclosed bracket", Local, "[::1:8080:web:80", {}, "", R"(forward "[::1:8080:web:80": unclosed [)"},
      {"bind name", Local, "example.com:8080:web:80", {}, "",
       R"(forward "example.com:8080:web:80": bind address "example.com" is not an IP address, localhost or *)"},
      {"bind zone", Local, "[fe80::1%eth0]:8080:web:80", {}, "",
       R"(forward "[fe80::1%eth0]:8080:web:80": bind address "[fe80::1%eth0]" has a zone)"},
      {"local to server socket", Local, "8080:/var/run/db.sock",
       {Local, addr("127.0.0.1", 8080), "", "", 0, "/var/run/db.sock", false}, "-L 127.0.0.1:8080:/var/run/db.sock",
       ""},
      {"server home socket", Local, "8080:~//x/./y.sock",
       {Local, addr("127.0.0.1", 8080), "", "", 0, "~/x/y.sock", false}, "-L 127.0.0.1:8080:~/x/y.sock", ""},
      {"server socket cleaned", Local, "5432:/run//x/../db.sock",
       {Local, addr("127.0.0.1", 5432), "", "", 0, "/run/db.sock", false}, "-L 127.0.0.1:5432:/run/db.sock", ""},
      {"relative server socket", Local, "8080:run/x.sock", {}, "",
       R"(forward "8080:run/x.sock": the socket "run/x.sock" is on the server, so its path must be absolute or start with ~/)"},
      {"remote listens on a server socket", Remote, "/tmp/in.sock:web:80",
       {Remote, {}, "/tmp/in.sock", "web", 80, "", false}, "-R /tmp/in.sock:web:80", ""},
      {"host with a slash", Local, "8080:a/b:80", {}, "", R"(forward "8080:a/b:80": want )" + usage},
      {"bind and socket listen", Local, "127.0.0.1:/x.sock:web:80", {}, "",
       R"(forward "127.0.0.1:/x.sock:web:80": want )" + usage},
      // Sockets on this machine.
      {"relative local listen", Local, "./db.sock:/run/db.sock",
       {Local, {}, "/home/me/work/db.sock", "", 0, "/run/db.sock", false}, "-L /home/me/work/db.sock:/run/db.sock",
       ""},
      {"home local listen", Local, "~/a.sock:localhost:80",
       {Local, {}, "/home/me/a.sock", "localhost", 80, "", false}, "-L /home/me/a.sock:localhost:80", ""},
      {"server listen, local home target", Remote, "/tmp/in.sock:~/agent.sock",
       {Remote, {}, "/tmp/in.sock", "", 0, "/home/me/agent.sock", false}, "-R /tmp/in.sock:/home/me/agent.sock", ""},
      {"port to relative local socket", Remote, "9000:./x.sock",
       {Remote, addr("127.0.0.1", 9000), "", "", 0, "/home/me/work/x.sock", false},
       "-R 127.0.0.1:9000:/home/me/work/x.sock", ""},
      {"local socket past sun_path", Remote, "9000:" + long108, {}, "",
       fmt::format(R"(forward "9000:{0}": the socket "{0}" is on this machine, and its path is 108 bytes, over the 107 a Unix socket path may have)",
                   long108)},
      {"local socket at the limit", Remote, "9000:" + long108.substr(1),
       {Remote, addr("127.0.0.1", 9000), "", "", 0, "/home/me/work/" + long108.substr(1), false}, "", "too long"},
  };
  for (const specRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseSpec(row.dir, row.text, fakeEnv());
    // The expected text cannot be a plain literal match here: the row's path is 107 bytes and
    // would fit alone, but "/home/me/work/" adds 14, which makes 121.
    if (row.err == "too long") {
      // Relative text joins the working directory, so the byte count is the
      // resolved path's.
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find("is on this machine, and its path is 121 bytes"), std::string::npos)
          << got.error().message();
      continue;
    }
    // Exact equality, because these messages are what the user reads. They quote the text as
    // typed, brackets included.
    if (!row.err.empty()) {
      ASSERT_FALSE(got.has_value()) << got->String();
      EXPECT_EQ(got.error().message(), row.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The fields and the printed text are checked separately, since two different Specs could
    // otherwise hide behind the same text.
    EXPECT_EQ(*got, row.want) << got->String();
    EXPECT_EQ(got->String(), row.string);
    // These forwards are all short enough for a label that is simply "fwd " and the printed text.
    EXPECT_EQ(forwardLabel(*got).String(), "fwd " + row.string);
  }
}

TEST(ParseSpecTest, TargetAndListenTexts) {
  // No environment is passed: neither end is a path, so no directory is needed.
  auto s = ParseSpec(Local, "[::1]:8080:[::1]:80");
  ASSERT_TRUE(s.has_value());
  // Host holds the bare address. Target and ListenString put the brackets back, without which the
  // port could not be told from the last group of an IPv6 address.
  EXPECT_EQ(s->Host, "::1");
  EXPECT_EQ(s->Target(), "[::1]:80");
  EXPECT_EQ(s->ListenString(), "[::1]:8080");
  EXPECT_EQ(Local.Flag(), "-L");
  EXPECT_EQ(Remote.Flag(), "-R");
  // A value that is neither Local nor Remote prints as Local, both as a flag and as text.
  EXPECT_EQ(Direction{7}.Flag(), "-L");
  EXPECT_EQ(Direction{7}.MarshalText(), "local");
  EXPECT_EQ(*base::json::Marshal(Remote), R"("remote")");
  Direction read = Local;
  ASSERT_FALSE(base::json::Unmarshal(R"("remote")", read));
  EXPECT_EQ(read, Remote);
  // An unknown word is not an error but reads as Local. The variable still holds Remote from the
  // read before, so the change proves that the value was written and not just left alone.
  ASSERT_FALSE(base::json::Unmarshal(R"("sideways")", read));
  EXPECT_EQ(read, Local);
}

// ParseBind on its own: its errors lack the forward "..." prefix that they carry when they come
// through ParseSpec.
TEST(ParseBindTest, Forms) {
  struct row {
    std::string text, want, err;
  };
  const std::vector<row> rows = {
      {"", "0.0.0.0", ""},
      {"*", "0.0.0.0", ""},
      {"localhost", "127.0.0.1", ""},
      {"10.1.2.3", "10.1.2.3", ""},
      {"[::]", "::", ""},
      {"::1", "::1", ""},
      {"LOCALHOST", "", R"(bind address "LOCALHOST" is not an IP address, localhost or *)"},
      {"1.2.3.4%eth0", "", R"(bind address "1.2.3.4%eth0" is not an IP address, localhost or *)"},
      {"fe80::1%eth0", "", R"(bind address "fe80::1%eth0" has a zone)"},
      {"[1.2.3]", "", R"(bind address "[1.2.3]" is not an IP address, localhost or *)"},
  };
  for (const row& r : rows) {
    auto got = ParseBind(r.text);
    if (r.err.empty()) {
      ASSERT_TRUE(got.has_value()) << r.text << ": " << got.error().message();
      EXPECT_EQ(got->String(), r.want) << r.text;
    } else {
      ASSERT_FALSE(got.has_value()) << r.text;
      EXPECT_EQ(got.error().message(), r.err);
    }
  }
}

// Cleaning is done on the text alone, as the server's home is not known here. In "~/a/../.." the
// first ".." cancels "a" and the second has nothing left to cancel, so it stays, giving "~/..".
// The home alone loses its trailing slashes, but the root keeps its one.
TEST(ServerPathTest, HomeAlone) {
  EXPECT_EQ(*serverPath("~/"), "~");
  EXPECT_EQ(*serverPath("~///"), "~");
  EXPECT_EQ(*serverPath("~/a/../.."), "~/..");
  EXPECT_EQ(*serverPath("/"), "/");
}

TEST(AgentSpecTest, LocalPaths) {
  auto s = AgentSpec("/tmp/ssh-XYZ/agent.123", fakeEnv());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // An agent forward is Remote with both listen fields empty. The final true is what makes it
  // print "ssh-agent" in place of a listening end.
  EXPECT_EQ(*s, (Spec{Remote, {}, "", "", 0, "/tmp/ssh-XYZ/agent.123", true}));
  EXPECT_EQ(s->String(), "-R ssh-agent:/tmp/ssh-XYZ/agent.123");
  EXPECT_EQ(forwardLabel(*s).String(), "fwd -R ssh-agent:/tmp/ssh-XYZ/agent.123");

  // Unlike a target in ParseSpec, a bare name with no "./" is taken as a path here.
  auto rel = AgentSpec("agent.sock", fakeEnv());
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->TargetPath, "/home/me/work/agent.sock");

  // The path check's error, unwrapped, and nothing else.
  auto bad = AgentSpec("/" + std::string(200, 'x'), fakeEnv());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("the socket \"/xxx")) << bad.error().message();

  // Only the home lookup fails. The cause is appended to the message, so the user learns why "~/"
  // could not be resolved.
  LocalEnv noHome = fakeEnv();
  noHome.Home = [] { return base::Result<std::string>(base::Unexpected(base::New("no passwd entry"))); };
  auto home = AgentSpec("~/agent.sock", noHome);
  ASSERT_FALSE(home.has_value());
  EXPECT_EQ(home.error().message(),
            R"(the socket "~/agent.sock" is in the home directory, which is unknown: no passwd entry)");
}

TEST(AgentSpecTest, ProcessEnvironment) {
  // Unset functions are the process's own directories.
  auto s = ParseSpec(Local, "./x.sock:web:80");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(s->ListenPath.starts_with("/")) << s->ListenPath;
  EXPECT_TRUE(s->ListenPath.ends_with("/x.sock")) << s->ListenPath;
}

// The last n characters of s, or all of s when it has fewer. It steps back one rune at a time and
// adds up their byte sizes, so a multibyte character is never split as it would be by counting
// bytes.
std::string lastChars(const std::string& s, size_t n) {
  std::string_view rest = s;
  size_t keep = 0;
  for (; n > 0 && !rest.empty(); --n) {
    auto r = base::DecodeLastRune(rest);
    rest.remove_suffix(r.size);
    keep += r.size;
  }
  return s.substr(s.size() - keep);
}

TEST(ForwardLabelTest, Shortening) {
  // A label of exactly 128 characters stays whole.
  Spec exact{Local, addr("127.0.0.1", 8080), "", "", 0, "", false};
  const std::string head = "fwd -L 127.0.0.1:8080:/";
  // head is 23 bytes and already ends in the path's slash, so 105 letters follow it. The path is
  // then 106 bytes and the whole label 22 + 106 = 128.
  exact.TargetPath = "/" + std::string(128 - head.size(), 'p');
  ASSERT_EQ(("fwd " + exact.String()).size(), 128u);
  EXPECT_EQ(forwardLabel(exact).String(), "fwd " + exact.String());

  // One more: the long end alone is cut.
  exact.TargetPath += "q";
  // At 129 characters the target becomes an ellipsis and its last 59 characters. The listening end
  // has only 14 characters and stays whole, so the label drops to 22 + 60 = 82.
  const std::string cut = forwardLabel(exact).String();
  EXPECT_EQ(cut, "fwd -L 127.0.0.1:8080:\u2026" + lastChars(exact.TargetPath, 59));

  // Both ends long, in characters that take several bytes.
  Spec both{Remote, {}, "/srv/" + std::string(30, 'l') + std::string(), "", 0, "", false};
  for (int i = 0; i < 80; ++i) both.ListenPath += "\u00e9";
  for (int i = 0; i < 90; ++i) both.TargetPath += "\u6f22";
  both.TargetPath = "/t/" + both.TargetPath;
  const std::string label = forwardLabel(both).String();
  // The ends have 115 and 93 characters, and both are cut to 60 with the ellipsis. Together with
  // "fwd -R " and the colon that is 7 + 60 + 1 + 60 = 128, exactly the limit, although the label
  // is far longer in bytes.
  EXPECT_EQ(label, "fwd -R \u2026" + lastChars(both.ListenPath, 59) + ":\u2026" + lastChars(both.TargetPath, 59));
  EXPECT_EQ(base::RuneCount(label), 7u + 60 + 1 + 60);
}

// Generated forwards print and parse back to themselves, and their labels
// stay within 128 characters keeping both ends' last 59.
TEST(ParseSpecTest, RoundTripProperty) {
  // A fixed seed, so a failing forward turns up again on the next run.
  std::mt19937 rng(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // One to maxLen characters, never an empty word, since an empty host is refused.
  auto word = [&](size_t maxLen, std::string_view alphabet) {
    std::string s;
    const size_t n = 1 + pick(maxLen);
    for (size_t i = 0; i < n; ++i) s += alphabet[pick(alphabet.size())];
    return s;
  };
  // Neither alphabet has a colon or a slash, which would change how the printed text splits into
  // its parts.
  const std::string_view hostChars = "abcdefghijklmnopqrstuvwxyz0123456789-.";
  const std::string_view pathChars = "abcdefghijklmnopqrstuvwxyz0123456789-._";
  const std::vector<std::string> multibyte = {"\u00e9", "\u6f22", "\U0001F600", "x"};
  auto pathElems = [&](size_t maxElems) {
    std::string p;
    const size_t n = 1 + pick(maxElems);
    for (size_t i = 0; i < n; ++i) {
      p += "/";
      // About one element in eight begins with up to 39 mostly multibyte characters, so that
      // labels are also cut among those.
      if (pick(8) == 0) {
        for (size_t k = pick(40); k > 0; --k) p += multibyte[pick(multibyte.size())];
      }
      p += "s" + word(12, pathChars);  // never "." or "..", which cleaning drops
    }
    return p;
  };
  // The unspecified and loopback addresses are drawn often because they have short spellings of
  // their own.
  auto ip = [&]() -> base::IPAddr {
    switch (pick(5)) {
      case 0: return base::IPAddr::V4({0, 0, 0, 0});
      case 1: return base::IPAddr::V4({127, 0, 0, 1});
      case 2: return base::IPAddr::V4({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
      case 3: return *base::IPAddr::Parse("::");
      default: {
        std::array<uint8_t, 16> b{};
        for (auto& x : b) x = uint8_t(rng());
        return base::IPAddr::V6(b);
      }
    }
  };
  const LocalEnv env = fakeEnv();
  for (int i = 0; i < 5000; ++i) {
    Spec s;
    s.Direction = pick(2) ? Remote : Local;
    const bool listenHere = !s.Direction.IsRemote();
    if (pick(3) == 0) {
      // Listen paths: this machine's are absolute after parsing; the
      // server's keep "~/".
      s.ListenPath = (!listenHere && pick(2)) ? "~" + pathElems(4) : pathElems(4);
    } else {
      s.Listen = base::AddrPort(ip(), static_cast<uint16_t>(rng() % 65536));
    }
    switch (pick(4)) {
      // A "~" is generated only for an end on the server. On this machine it would come back as
      // /home/me and no longer equal the original.
      case 0: s.TargetPath = (listenHere && pick(2)) ? "~" + pathElems(6) : pathElems(6); break;
      case 1: s.Host = "localhost"; break;
      case 2: s.Host = ip().String(); break;
      default: s.Host = word(30, hostChars); break;
    }
    // A socket target keeps port 0, which is what parsing gives. A host needs 1 to 65535, though
    // the listen port above may be 0.
    if (s.TargetPath.empty()) s.Port = static_cast<uint16_t>(1 + rng() % 65535);
    const bool localListen = listenHere && !s.ListenPath.empty();
    const bool localTarget = !listenHere && !s.TargetPath.empty();
    // ParseSpec would refuse these, so they cannot make the round trip. Long paths on the server
    // are kept, and they supply many of the labels that need cutting.
    if ((localListen && s.ListenPath.size() > kMaxSocketPath) || (localTarget && s.TargetPath.size() > kMaxSocketPath)) {
      continue;
    }

    const std::string text = s.String();
    SCOPED_TRACE(text);
    const std::string flag = std::string(s.Direction.Flag()) + " ";
    ASSERT_TRUE(text.starts_with(flag));
    // The direction is passed separately, so the "-L " or "-R " is taken off first.
    auto back = ParseSpec(s.Direction, std::string_view(text).substr(flag.size()), env);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, s) << back->String();

    const std::string label = forwardLabel(s).String();
    ASSERT_LE(base::RuneCount(label), 128u);
    // Counted in characters, not bytes. An end shorter than 59 must then appear whole, because
    // lastChars returns all of it.
    if (base::RuneCount("fwd " + text) > 128) {
      for (const std::string& end : {s.ListenString(), s.Target()}) {
        EXPECT_NE(label.find(lastChars(end, 59)), std::string::npos) << label;
      }
    } else {
      EXPECT_EQ(label, "fwd " + text);
    }
  }
}

}  // namespace
}  // namespace internal::cli::tunnel
