/*
 * Runs the real command line against a fake server and compares requests, output and exit status.
 * The node tests cover local checks, the JSON sent for each command, the status lines and the
 * help. The pairing tests feed whole status replies through `pair` and also call namePairingServer
 * and pairingURL directly. The QR tests read a drawing back the way a terminal would show it:
 * tsModulesShown turns glyphs and colours into modules, tsWritePNG paints them, and tsZbar scans
 * the picture, so the drawing itself is tested and not just the encoded data.
 */
#include "internal/cli/tailscale.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/text/format.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::cli {
namespace {

namespace lc = ::internal::server::lifecycle;

// A temporary directory, removed with everything in it.
struct tsTempDir {
  // Stays empty when mkdtemp fails; the destructor then has nothing to remove.
  std::string path;
  tsTempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/jovts.XXXXXX";
    if (::mkdtemp(t) != nullptr) path = t;
  }
  ~tsTempDir() {
    // With an error_code remove_all reports a failure here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = path + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the path is handed to a command.
    std::ofstream(p) << text;
    return p;
  }
};

// Wraps a status object the way node methods reply. The doubled braces are fmt's escapes:
// {"state":"running"} becomes {"tailscale":{"state":"running"}}.
std::string tsReply(std::string_view status) { return fmt::format(R"({{"tailscale":{}}})", status); }

// --- the node commands ---

TEST(TailscaleNode, OnChecksComeBeforeAnyConnection) {
  clitest::Fake fake;
  tsTempDir dir;
  // White space only, which trimming reduces to nothing; it must count as an empty key and not as
  // no key given.
  const std::string blank = dir.write("blank.key", " \n\t\n");
  // The first rows carry several mistakes at once to pin the order of the checks. Row one has a
  // bad tag, no --allow-tailnet-members and a bad URL, and only the tag may be reported; row two
  // repairs the tag, and the missing flag comes next; row three leaves the URL alone.
  const std::vector<clitest::Row> rows = {
      {.name = "a bad tag before the missing allow-members",
       .args = {"server", "tailscale", "on", "--advertise-tag", "tag:ok", "--advertise-tag", "ci", "--control-url",
                "ftp://hs"},
       .err = "Error: invalid tailscale advertise tag \"ci\": ",
       .status = 1},
      {.name = "tags need --allow-tailnet-members",
       .args = {"server", "tailscale", "on", "--advertise-tag", "tag:ci", "--control-url", "ftp://hs"},
       .err = "Error: --advertise-tag requires --allow-tailnet-members\n",
       .status = 1},
      {.name = "the control URL",
       .args = {"server", "tailscale", "on", "--control-url", "ftp://hs"},
       .err = "Error: invalid tailscale control URL \"ftp://hs\": scheme must be http or https\n",
       .status = 1},
      {.name = "a blank key file",
       .args = {"server", "tailscale", "on", "--auth-key-file", blank},
       .err = "Error: tailscale auth key is empty\n",
       .status = 1},
      {.name = "a missing key file",
       .args = {"server", "tailscale", "on", "--auth-key-file", dir.path + "/none.key"},
       .err = "Error: reading tailscale auth key: ",
       .status = 1},
      {.name = "a bad --server endpoint",
       .args = {"-S", "ssh://", "server", "tailscale", "off"},
       .err = "Error: ",
       .status = 1},
  };
  for (const clitest::Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = clitest::Run(&fake, row);
    EXPECT_EQ(r.status, row.status) << r.err;
    // Only the start is compared, because some messages go on with details from the system or from
    // the parser.
    EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The count covers the whole table: no row may have reached the server, not even the ones that
  // name a key file.
  EXPECT_EQ(fake.Connections(), 0);
}

TEST(TailscaleNode, MethodsArgumentsAndOutput) {
  clitest::Fake fake;
  tsTempDir dir;
  // The spaces and the line break are there to be trimmed; the request below must hold exactly
  // tskey-file-1.
  const std::string keyFile = dir.write("ts.key", "  tskey-file-1\n");
  const std::string running = R"({"state":"running","dns_name":"studio.ts.net","allow_tailnet_members":false})";
  const std::string runningText = "tailscale: running \u00b7 studio.ts.net\n";
  // replies is what the fake answers for a method, requests the exact JSON it must have received;
  // an empty string there means no arguments were sent. The reply with a leading '!' reaches the
  // client as an error. The failing rows also tell the exit statuses apart: 1 for the server's
  // refusal, 3 for a method it does not have, 2 for a wrong number of arguments.
  clitest::ExpectAll(
      &fake,
      {
          {.name = "on with every flag, the key from standard input",
           .args = {"server", "tailscale", "on", "--hostname", "box", "--allow-tailnet-members", "--auth-key-file",
                    "-", "--advertise-tag", "tag:ci", "--advertise-tag", "tag:jov", "--control-url",
                    "https://hs.example"},
           .replies = {{"server.tailscale.enable", tsReply(running)}},
           .requests = {{{"server.tailscale.enable",
                          R"({"hostname":"box","allow_tailnet_members":true,"auth_key":"tskey-stdin-7",)"
                          R"("advertise_tags":["tag:ci","tag:jov"],"control_url":"https://hs.example"})"}}},
           .out = runningText,
           .in = "tskey-stdin-7\n"},
          {.name = "on alone sends allow_tailnet_members only",
           .args = {"server", "tailscale", "on"},
           .replies = {{"server.tailscale.enable", tsReply(running)}},
           .requests = {{{"server.tailscale.enable", R"({"allow_tailnet_members":false})"}}},
           .out = runningText},
          {.name = "on with a key file",
           .args = {"server", "tailscale", "on", "--auth-key-file", keyFile},
           .replies = {{"server.tailscale.enable", tsReply(running)}},
           .requests = {{{"server.tailscale.enable", R"({"allow_tailnet_members":false,"auth_key":"tskey-file-1"})"}}},
           .out = runningText},
          {.name = "off",
           .args = {"server", "tailscale", "off"},
           .replies = {{"server.tailscale.disable", tsReply(R"({"state":"disabled","allow_tailnet_members":false})")}},
           .requests = {{{"server.tailscale.disable", ""}}},
           .out = "tailscale: disabled\n"},
          {.name = "logout",
           .args = {"server", "tailscale", "logout"},
           .replies = {{"server.tailscale.logout", tsReply(R"({"state":"disabled","allow_tailnet_members":false})")}},
           .requests = {{{"server.tailscale.logout", ""}}},
           .out = "tailscale: disabled\n"},
          {.name = "rename sends the name as typed",
           .args = {"server", "tailscale", "rename", "Studio_1"},
           .replies = {{"server.tailscale.rename", tsReply(running)}},
           .requests = {{{"server.tailscale.rename", R"({"hostname":"Studio_1"})"}}},
           .out = runningText},
          {.name = "login without a link yet",
           .args = {"server", "tailscale", "login"},
           .replies = {{"server.tailscale.login", tsReply(R"({"state":"needs_login","allow_tailnet_members":false})")}},
           .out = "tailscale: needs login\nno sign-in link yet; run again\n"},
          {.name = "login with a link",
           .args = {"server", "tailscale", "login"},
           .replies = {{"server.tailscale.login",
                        tsReply(R"({"state":"needs_login","auth_url":"https://login.example/a","allow_tailnet_members":false})")}},
           .out = "tailscale: needs login\n  authenticate: https://login.example/a\n"},
          {.name = "login --json never prints the hint",
           .args = {"server", "tailscale", "login", "--json"},
           .replies = {{"server.tailscale.login", tsReply(R"({"state":"needs_login","allow_tailnet_members":false})")}},
           .out = "{\n  \"state\": \"needs_login\",\n  \"allow_tailnet_members\": false\n}\n"},
          {.name = "--json relays the member as sent",
           .args = {"server", "tailscale", "off", "--json"},
           .replies = {{"server.tailscale.disable", tsReply(R"({"allow_tailnet_members":false,"state":"disabled","future":1.50})")}},
           .out = "{\n  \"allow_tailnet_members\": false,\n  \"state\": \"disabled\",\n  \"future\": 1.50\n}\n"},
          {.name = "--json without the member",
           .args = {"server", "tailscale", "off", "--json"},
           .replies = {{"server.tailscale.disable", R"({})"}},
           .out = "{}\n"},
          {.name = "the server's refusal",
           .args = {"server", "tailscale", "on"},
           .replies = {{"server.tailscale.enable",
                        R"(!{"code":"not_supported","message":"this server does not support Tailscale","status":400})"}},
           .err = "Error: this server does not support Tailscale\n",
           .status = 1},
          {.name = "a server without the method",
           .args = {"server", "tailscale", "logout"},
           .err = "Error: no method server.tailscale.logout\n",
           .status = 3},
          {.name = "rename needs its name",
           .args = {"server", "tailscale", "rename"},
           .err = "Error: accepts 1 arg(s), received 0\n\n"
                  "Usage:\n  jov server tailscale rename NAME [flags]\n\n"
                  "Run \"jov server tailscale rename --help\" for more information.\n",
           .status = 2},
      });
}

TEST(TailscaleNode, StatusLines) {
  clitest::Fake fake;
  struct linesCase {
    std::string name, status, want;
  };
  // The replies leave out allow_tailnet_members, so decoding has to accept a status without it.
  // HTTPS prints its state while pending, but the URL in place of the state once it is available.
  const std::vector<linesCase> cases = {
      {"running with a DNS name", R"({"state":"running","dns_name":"studio.ts.net"})",
       "tailscale: running \u00b7 studio.ts.net\n"},
      {"running without one", R"({"state":"running"})", "tailscale: running\n"},
      {"needs login with a link", R"({"state":"needs_login","auth_url":"https://login.example/x"})",
       "tailscale: needs login\n  authenticate: https://login.example/x\n"},
      {"needs approval", R"({"state":"needs_machine_approval"})", "tailscale: needs device approval\n"},
      {"an error", R"({"state":"disabled","error":"https listener failed"})",
       "tailscale: disabled\n  error: https listener failed\n"},
      {"tags and a control server", R"({"state":"starting","tags":["tag:a","tag:b"],"control_url":"https://hs"})",
       "tailscale: starting\n  tags: tag:a, tag:b\n  control server: https://hs\n"},
      {"HTTPS pending", R"({"state":"running","https":{"state":"pending"}})", "tailscale: running\n  https: pending\n"},
      {"HTTPS available", R"({"state":"running","https":{"state":"available","url":"https://studio.ts.net"}})",
       "tailscale: running\n  https: https://studio.ts.net\n"},
  };
  for (const linesCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes through `off`, even with states that turning off would hardly give: the
    // command prints whatever status comes back, so one command serves for all the lines.
    auto r = clitest::Run(&fake, {.args = {"server", "tailscale", "off"},
                                  .replies = {{"server.tailscale.disable", tsReply(c.status)}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(TailscaleNode, TimeOutNamesTheMethod) {
  clitest::Fake fake;
  // Pairs the words typed with the method they must call; `on` and `off` are the two whose method
  // has a different name.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"on"}, "server.tailscale.enable"},     {{"off"}, "server.tailscale.disable"},
      {{"logout"}, "server.tailscale.logout"}, {{"login"}, "server.tailscale.login"},
      {{"rename", "x"}, "server.tailscale.rename"},
  };
  for (const auto& [words, method] : cases) {
    SCOPED_TRACE(method);
    std::vector<std::string> args = {"--timeout", "1s", "server", "tailscale"};
    args.insert(args.end(), words.begin(), words.end());
    // The reply is set up so that the one-second timeout runs out before the call completes.
    auto r = clitest::Run(&fake, {.args = args,
                                  .replies = {{method, clitest::Reply("", std::chrono::milliseconds(0), true)}}});
    EXPECT_EQ(r.status, 1);
    // Takes the word after the last dot: server.tailscale.enable gives "tailscale enable request".
    // The labels in the command table have to follow the method names for this to hold.
    const std::string label = "tailscale " + method.substr(method.rfind('.') + 1) + " request";
    EXPECT_TRUE(r.err.starts_with("Error: " + label + " timed out after 1s; increase --timeout: ")) << r.err;
  }
}

TEST(TailscaleNode, GroupHelpAndOrder) {
  clitest::Fake fake;
  auto r = clitest::Run(&fake, {.args = {"server", "tailscale"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two spaces before and the one after make a name match its entry in the command list and
  // not the same word within a sentence.
  const std::vector<std::string> order = {"  on ", "  off ", "  logout ", "  login ", "  rename ", "  pair "};
  size_t at = 0;
  for (const std::string& name : order) {
    // Each search starts where the previous name was found, so a name that exists but comes too
    // early counts as missing.
    const size_t found = r.out.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << r.out;
    at = found;
  }
  r = clitest::Run(&fake, {.args = {"server", "--help"}});
  const size_t logs = r.out.find("  logs ");
  const size_t tailscale = r.out.find("  tailscale ");
  ASSERT_NE(tailscale, std::string::npos) << r.out;
  // If logs were missing, find would give npos, the largest size_t, and this comparison would fail
  // as well.
  EXPECT_LT(logs, tailscale) << r.out;
  r = clitest::Run(&fake, {.args = {"server", "tailscale", "on", "--help"}});
  const std::vector<std::string> flags = {"--hostname NAME", "--allow-tailnet-members", "--auth-key-file FILE",
                                          "--advertise-tag TAG", "--control-url URL", "--json"};
  at = 0;
  for (const std::string& flag : flags) {
    const size_t found = r.out.find(flag, at);
    ASSERT_NE(found, std::string::npos) << flag << "\n" << r.out;
    at = found;
  }
  // Showing help, for the group or for one command, must not contact the server.
  EXPECT_EQ(fake.Connections(), 0);
}

// --- pairing ---

std::map<std::string, clitest::Reply> pairReplies(const std::string& tailscale) {
  // The object is left open here and closed after the optional member. With an empty argument the
  // member is absent, which is how a server without Tailscale support looks to `pair`.
  std::string status =
      R"({"pid":42,"instance_id":"i","started_at":"2025-03-04T05:06:07Z","exit_empty":false,"session_count":0,)"
      R"("config":{"generation":1,"hash":""})";
  if (!tailscale.empty()) status += R"(,"tailscale":)" + tailscale;
  status += "}";
  return {{"server.status", status},
          {"server.version", R"({"jov_version":"9.9.9","platform":"linux","dirty":false})"},
          {"server.whoami", R"({"principal":{"kind":"peer","transport":"unix","display":"ana"}})"}};
}

TEST(TailscalePair, EachStatesMessage) {
  clitest::Fake fake;
  struct pairCase {
    std::string name, tailscale, err;
  };
  // The last two cases share one message: HTTPS that is pending, and HTTPS that claims to be
  // available but gives no URL. The first has no tailscale member at all and must not be taken for
  // a node that is off.
  const std::vector<pairCase> cases = {
      {"no Tailscale support", "", "Error: this server does not support Tailscale\n"},
      {"off", R"({"state":"disabled","allow_tailnet_members":false})",
       "Error: tailscale is off (turn it on with 'jov server tailscale on')\n"},
      {"needs login", R"({"state":"needs_login","allow_tailnet_members":false})",
       "Error: tailscale needs you to sign in (run 'jov server tailscale login')\n"},
      {"needs approval", R"({"state":"needs_machine_approval","allow_tailnet_members":false})",
       "Error: tailscale is waiting for this device to be approved in the admin console\n"},
      {"running, HTTPS pending", R"({"state":"running","allow_tailnet_members":false,"https":{"state":"pending"}})",
       "Error: tailscale HTTPS is not ready yet (try again in a few seconds)\n"},
      {"available without a URL", R"({"state":"running","allow_tailnet_members":false,"https":{"state":"available"}})",
       "Error: tailscale HTTPS is not ready yet (try again in a few seconds)\n"},
  };
  for (const pairCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = clitest::Run(&fake, {.args = {"server", "tailscale", "pair"}, .replies = pairReplies(c.tailscale)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Nothing may reach standard output on failure, so a script that captures the address gets an
    // empty string rather than half a drawing.
    EXPECT_EQ(r.out, "");
  }
}

TEST(TailscalePair, SuggestionNamesTheServer) {
  clitest::Fake fake;
  tsTempDir dir;
  // The fake's socket under a path that a shell must be given in quotes.
  const std::string spaced = dir.path + "/my server";
  std::filesystem::create_directory(spaced);
  // The name has both a space and an apostrophe. It links to the fake's real socket, so the
  // connection works while the suggestion must repeat the typed path and not the link's target.
  const std::string link = spaced + "/it's.sock";
  std::filesystem::create_symlink(fake.SocketPath(), link);
  auto r = clitest::Run(&fake, {.args = {"-S", link, "server", "tailscale", "pair"},
                                .replies = pairReplies(R"({"state":"disabled","allow_tailnet_members":false})")});
  EXPECT_EQ(r.status, 1);
  // The outer quotes belong to the message and the inner ones to the shell. Within the path an
  // apostrophe is written '\'' : close the quotes, give an escaped apostrophe, open them again.
  EXPECT_EQ(r.err, "Error: tailscale is off (turn it on with 'jov -S '" + spaced +
                       "/it'\\''s.sock' server tailscale on')\n");

  // A path without special characters appears bare, so quoting is added only where the shell needs
  // it.
  r = clitest::Run(&fake, {.args = {"-S", fake.SocketPath(), "server", "tailscale", "pair"},
                           .replies = pairReplies(R"({"state":"needs_login","allow_tailnet_members":false})")});
  EXPECT_EQ(r.err, "Error: tailscale needs you to sign in (run 'jov -S " + fake.SocketPath() +
                       " server tailscale login')\n");

  // The shared server is named by its path; a remote one not at all.
  const pairingNaming shared = namePairingServer(*lc::ParseEndpoint("unix:///run/jov/server.sock"), "");
  EXPECT_TRUE(shared.shared);
  sdk::apitypes::ServerTailscaleStatus off;
  // Unmarshal returns an error value, and false means there was none.
  EXPECT_FALSE(base::json::Unmarshal(R"({"state":"disabled"})", off));
  auto url = pairingURL(off, shared);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "tailscale is off. To keep it on, add --tailscale to the shared server's command line, as Remote Access "
            "in the Jov docs shows. To turn it on until the server restarts, run: jov -S /run/jov/server.sock server "
            "tailscale on");
  EXPECT_EQ(ExitStatus(url.error()), 1);
  // "studio" was typed but must not show up: for a remote server the suggestion leaves out -S, as
  // it is meant to be run on that server's own machine or without this name.
  const pairingNaming remote = namePairingServer(*lc::ParseEndpoint("https://studio.tail1.ts.net"), "studio");
  EXPECT_FALSE(remote.shared);
  EXPECT_EQ(remote.suggest("server tailscale on"), "jov server tailscale on");
  // Local, but neither shared nor typed, so there is no text to repeat and -S is left out as well.
  const pairingNaming other = namePairingServer(*lc::ParseEndpoint("/run/jov/other.sock"), "");
  EXPECT_FALSE(other.shared);
  EXPECT_EQ(other.suggest("server tailscale login"), "jov server tailscale login");
}

TEST(TailscalePair, AddressAsCodeOrJSON) {
  clitest::Fake fake;
  const std::string url = "https://studio.tail1234.ts.net";
  auto replies =
      pairReplies(R"({"state":"running","allow_tailnet_members":false,"https":{"state":"available","url":")" + url +
                  R"("}})");
  auto r = clitest::Run(&fake, {.args = {"server", "tailscale", "pair", "--json"}, .replies = replies});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"url\": \"" + url + "\"\n}\n");

  // The expected drawing comes from the same function the command uses, so this test fixes the
  // text around it and the choice of colour; the shape of the code is checked by the QR tests.
  auto drawing = renderQRCode(url, false);
  ASSERT_TRUE(drawing) << drawing.error().message();
  const std::string want = "Tap \"Pair via QR Code\" in Jov on your other device.\n\n" + *drawing + "\n" + url +
                           "\nYour device must be connected to the same Tailscale network.\n";
  r = clitest::Run(&fake, {.args = {"server", "tailscale", "pair"}, .replies = replies});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  // Output that is not a terminal must be free of escape sequences when no colour was asked for.
  EXPECT_EQ(r.out.find('\033'), std::string::npos);

  // Colour: asked for, on a terminal, and off again through NO_COLOR.
  auto colored = renderQRCode(url, true);
  ASSERT_TRUE(colored);
  // `always` forces colour although the output is no terminal; the next run gets it from the
  // terminal alone. In the last one NO_COLOR wins over the terminal, and the output must equal the
  // plain text byte for byte.
  r = clitest::Run(&fake, {.args = {"--color", "always", "server", "tailscale", "pair"}, .replies = replies});
  EXPECT_NE(r.out.find(*colored), std::string::npos) << r.out;
  r = clitest::Run(&fake, {.args = {"server", "tailscale", "pair"}, .replies = replies, .terminal = true});
  EXPECT_NE(r.out.find(*colored), std::string::npos) << r.out;
  r = clitest::Run(&fake, {.args = {"server", "tailscale", "pair"},
                           .env = {{"NO_COLOR", "1"}},
                           .replies = replies,
                           .terminal = true});
  EXPECT_EQ(r.out, want);
}

// --- the QR code ---

std::vector<std::string> tsLines(const std::string& s) {
  // The text has to end with a line break, as the drawings do: "a\nb\n" gives a and b, with no
  // empty line after them.
  std::vector<std::string> out;
  size_t from = 0;
  while (from < s.size()) {
    const size_t nl = s.find('\n', from);
    out.push_back(s.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// The characters of a line that a terminal shows, escapes left out.
std::vector<std::string> tsVisible(const std::string& line) {
  std::vector<std::string> out;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\033') {
      // An escape runs up to its 'm', so the colour codes add nothing to the width.
      i = line.find('m', i) + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // The lead byte gives the length of a UTF-8 character. The block glyphs start with 0xe2 and
    // take three bytes, a space takes one.
    const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    out.push_back(line.substr(i, len));
    i += len;
  }
  return out;
}

// The module rows a terminal would show for a drawing: dark where the
// colour in force is the foreground (default or 16), light for white (231)
// and the terminal's own background.
std::vector<std::vector<bool>> tsModulesShown(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  for (const std::string& line : tsLines(drawing)) {
    // Colours start afresh on every line, as after a reset: dark foreground on a light background.
    // A plain drawing stays in this state throughout.
    bool fgDark = true, bgDark = false;
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '\033') {
        const size_t end = line.find('m', i);
        std::vector<int> params;
        // Reads the numbers between ESC[ and m: i + 2 skips the two opening bytes, so
        // 38;5;16;48;5;231 becomes six parameters.
        for (std::string_view p = std::string_view(line).substr(i + 2, end - i - 2); !p.empty();) {
          const size_t semi = p.find(';');
          params.push_back(std::stoi(std::string(p.substr(0, semi))));
          p = semi == std::string_view::npos ? std::string_view() : p.substr(semi + 1);
        }
        for (size_t k = 0; k < params.size(); ++k) {
          if (params[k] == 0) {
            fgDark = true;
            bgDark = false;
          } else if ((params[k] == 38 || params[k] == 48) && k + 2 < params.size()) {
            (params[k] == 38 ? fgDark : bgDark) = params[k + 2] == 16;
            k += 2;
          }
        }
        i = end + 1;
        continue;
      }
      std::string glyph;
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const size_t len = c < 0x80 ? 1 : 3;
      glyph = line.substr(i, len);
      i += len;
      // A full block shows the foreground in both halves, an upper or lower block in one half with
      // the background in the other, and a space the background in both. With a white foreground a
      // full block therefore reads as two light modules.
      const bool up = glyph == "\u2588" || glyph == "\u2580" ? fgDark : bgDark;
      const bool low = glyph == "\u2588" || glyph == "\u2584" ? fgDark : bgDark;
      upper.push_back(up);
      lower.push_back(low);
    }
    // Each line gives two rows, so a drawing of 29 modules has 15 lines and comes back as 30 rows;
    // the extra row is the terminal's background and reads as light.
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

// A PNG of the modules, 4 by 4 pixels each.
bool tsWritePNG(const std::string& path, const std::vector<std::vector<bool>>& rows) {
  const int scale = 4;
  // Needs at least one row. A 29-module drawing read back as 30 rows gives a picture of 116 by 120
  // pixels.
  const size_t w = rows.front().size();
  png_image image{};
  // libpng's simplified interface wants the structure zeroed and the version set before it is
  // used.
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w * scale);
  image.height = static_cast<png_uint_32>(rows.size() * scale);
  image.format = PNG_FORMAT_GRAY;
  // Every pixel starts white, so only dark modules have to be painted.
  std::vector<png_byte> pixels(size_t(image.width) * image.height, 255);
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < w && x < rows[y].size(); ++x) {
      if (!rows[y][x]) continue;
      for (int dy = 0; dy < scale; ++dy) {
        // The module in column 2 of row 1 covers the pixels from x 8 to 11 and y 4 to 7.
        for (int dx = 0; dx < scale; ++dx) pixels[(y * scale + dy) * image.width + x * scale + dx] = 0;
      }
    }
  }
  // The call returns nonzero on success, and a row stride of 0 lets libpng work it out from the
  // width.
  return png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

std::string tsZbar(const std::string& png) {
  // The path stands in single quotes, so it must not contain one; the callers' names under /tmp do
  // not. --raw drops the symbol type that zbarimg would put before the text.
  const std::string cmd = "zbarimg --raw -q '" + png + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result stands for a failed start as well as for a picture in which no code was found;
  // either way the caller's comparison with the URL fails.
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TailscaleQR, DrawingShapeAndColours) {
  // A 3-module matrix: the last single row and each cell kind.
  const std::vector<std::vector<bool>> m = {{true, false, true}, {true, true, false}, {false, true, false}};
  // The columns of the first two rows are dark-dark, light-dark and dark-light, hence a full, a
  // lower and an upper block. The third row has no partner, so its dark cell is an upper block
  // with nothing below.
  EXPECT_EQ(drawQRModules(m, false), "\u2588\u2584\u2580\n \u2580 \n");
  // With colour, the first column and the last line are painted white whatever their modules are,
  // so the dark cells there do not show. In a real code both lie in the quiet zone, where no
  // module is dark.
  EXPECT_EQ(drawQRModules(m, true),
            "\033[38;5;231m\u2588\033[38;5;16;48;5;231m\u2584\u2580\33[0m\n"
            "\33[38;5;231m\u2580\u2580\u2580\33[0m\n");

  for (size_t len : {20, 60, 200}) {
    SCOPED_TRACE(len);
    const std::string url = "https://" + std::string(len - 8, 'a');
    ASSERT_EQ(url.size(), len);
    auto plain = renderQRCode(url, false);
    ASSERT_TRUE(plain) << plain.error().message();
    const auto lines = tsLines(*plain);
    // The width in glyphs is the width in modules: the code plus four quiet modules on either
    // side.
    const size_t n = tsVisible(lines.front()).size();
    // A QR code has 21, 25, 29 and so on modules a side, always an odd number, and the 8 of the
    // quiet zone keep it odd. So the last line always holds a single row of modules.
    EXPECT_EQ(n % 2, 1u);
    EXPECT_GE(n, 21u + 8u);
    // Two rows go on a line, rounded up: the smallest code, 21 + 8 = 29 modules wide, takes 15
    // lines.
    EXPECT_EQ(lines.size(), (n + 1) / 2);
    for (const std::string& l : lines) EXPECT_EQ(tsVisible(l).size(), n);
    // The quiet zone: the first line and column hold no dark module.
    for (const std::string& g : tsVisible(lines.front())) EXPECT_EQ(g, " ");

    auto colored = renderQRCode(url, true);
    ASSERT_TRUE(colored);
    const auto clines = tsLines(*colored);
    EXPECT_EQ(clines.size(), (n + 1) / 2);
    for (const std::string& l : clines) EXPECT_EQ(tsVisible(l).size(), n);
    EXPECT_TRUE(clines.front().starts_with("\033[38;5;231m\u2588\033[38;5;16;48;5;231m"));
    EXPECT_TRUE(clines.front().ends_with("\33[0m"));
    // On the last line only the upper half is a module row. White upper blocks without a
    // background colour leave the lower half to the terminal, so no white strip hangs below the
    // code.
    std::string last = "\33[38;5;231m";
    for (size_t i = 0; i < n; ++i) last += "\u2580";
    EXPECT_EQ(clines.back(), last + "\33[0m");

    // Both drawings show the same modules.
    auto shownPlain = tsModulesShown(*plain);
    auto shownColored = tsModulesShown(*colored);
    EXPECT_EQ(shownPlain, shownColored);
  }
}

TEST(TailscaleQR, ScannedBack) {
  // The scanner is an optional tool; without it the test is skipped rather than failed.
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  tsTempDir dir;
  for (size_t len : {20, 60, 200}) {
    const std::string url = "https://s.ts.net/" + std::string(len - 17, 'x');
    for (bool color : {false, true}) {
      SCOPED_TRACE(fmt::format("{} bytes, color {}", len, color));
      auto drawing = renderQRCode(url, color);
      ASSERT_TRUE(drawing) << drawing.error().message();
      // Length and colour are both in the name, so no run can scan a picture left by another.
      const std::string png = dir.path + fmt::format("/qr-{}-{}.png", len, color);
      ASSERT_TRUE(tsWritePNG(png, tsModulesShown(*drawing)));
      // Equality covers the full text, so a code that scans but was cut short fails too.
      EXPECT_EQ(tsZbar(png), url);
    }
  }
}

TEST(TailscaleQR, PastTheCapacityIsAnError) {
  // 10 characters of prefix and 4000 of filler make the 4010 bytes the message names.
  auto drawing = renderQRCode("https://x/" + std::string(4000, 'a'), false);
  ASSERT_FALSE(drawing);
  EXPECT_EQ(drawing.error().message(), "drawing the QR code: the address (4010 bytes) is too long for a QR code");
  // The explicit length of 12 keeps what follows the NUL: 10 characters, the NUL and the y.
  // Without it the string would end at the NUL and be an ordinary short address.
  drawing = renderQRCode(std::string("https://x/\0y", 12), true);
  ASSERT_FALSE(drawing);
  EXPECT_EQ(drawing.error().message(), "drawing the QR code: the address holds a NUL byte");
}

}  // namespace
}  // namespace internal::cli
