/*
 * Checks the label derived from an endpoint, the text and JSON reports, and the asker, all without
 * an ssh connection. The report tests build install::RemoteResult values by hand and compare what
 * reaches memory buffers. The asker runs inside a real command::Command with a fake world and a
 * reader that poses as descriptor 0, so its prompts and answers can be compared exactly.
 */
#include "internal/cli/server_install_ssh.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

TEST(SSHHostLabel, Cases) {
  struct tc {
    const char* endpoint;
    const char* want;
  };
  const tc cases[] = {
      {"ssh://ann@box.example:2222", "box.example"},
      {"ssh://box", "box"},
      {"ssh://[2001:db8::1]:2222", "2001:db8::1"},
      {"ssh://ann@[::1]", "::1"},
      {"ssh://bad host%zz", "bad host%zz"},
      {"ssh://", ""},
      {"box", "box"},
  };
  for (const tc& c : cases) EXPECT_EQ(sshHostLabel(c.endpoint), c.want) << c.endpoint;
}

// A bare per-user install: Install, Server and Warnings are left unset, so the text report without
// a record is a single line. Tests add what they need to their own copy.
install::RemoteResult userResult() {
  install::RemoteResult r;
  r.Host = "ann@box";
  r.HostInfo.OS = "Linux";
  r.HostInfo.User = "ann";
  r.Method = "user";
  r.Executable = "~/.local/bin/jov";
  return r;
}

TEST(RenderServerInstallSSH, OrderAndClosingLines) {
  install::RemoteResult pkg = userResult();
  pkg.Method = "package";
  pkg.Executable = "/usr/bin/jov";
  // A filled Install is what makes the renderer print the service report and, for a package, the
  // systemctl hint after it.
  pkg.Install.text = R"({"manager":"systemd_user","unit_dir":"/u","executable":"/usr/bin/jov","socket":"started",)"
                     R"("written":["/u/jov.socket","/u/jov.service"],"linger":"already_on","later":[1]})";
  pkg.Server = install::RemoteServer{"h1"};
  pkg.Warnings = {"first", "second"};
  base::BufferWriter out, err;
  serverInstallRecord written{.Label = "box", .Written = true};
  ASSERT_FALSE(renderServerInstallSSH(out, err, "ssh://ann@box", &written, pkg));
  const std::string o = out.str();
  const size_t installed = o.find("Installed the Jov package on ann@box.\n");
  const size_t report = o.find("Wrote jov.service and jov.socket");
  const size_t global = o.find("To also start a server for every account on ann@box as it logs in, run there: sudo "
                               "systemctl --global enable jov.socket\n");
  const size_t answered = o.find("The server on ann@box answered through ssh.\n");
  const size_t closing = o.find("Added box to your hosts. Reach it with: jov -S box\n");
  EXPECT_EQ(installed, 0u) << o;
  EXPECT_NE(report, std::string::npos) << o;
  EXPECT_LT(installed, report);
  EXPECT_LT(report, global);
  EXPECT_LT(global, answered);
  EXPECT_LT(answered, closing);
  EXPECT_NE(global, std::string::npos);
  // For missing text, find returns npos, the largest size_t, so "answered < closing" would hold
  // even without the closing line; this check catches that.
  EXPECT_NE(closing, std::string::npos);
  EXPECT_EQ(err.str(), "warning: first\nwarning: second\n");

  struct tc {
    const char* name;
    serverInstallRecord record;
    std::string out, err;
  };
  const std::string head = "Installed Jov in ~/.local/bin on ann@box.\n";
  // The two records with an error close differently: "taken" offers no "jov hosts add", because
  // the label belongs to another entry, while "failed" still does. In both the error goes to the
  // error stream and rendering succeeds.
  const tc cases[] = {
      {"taken",
       {.Label = "box", .Error = "a host named \"box\" already exists", .labelTaken = true},
       head + "Reach it with: jov -S ssh://ann@box\n",
       "warning: the host record was not added: a host named \"box\" already exists\n"},
      {"existing", {.Label = "box", .Existing = true},
       head + "box is already in your hosts with ssh://ann@box. Reach it with: jov -S box\n", ""},
      {"not added", {.Label = "box"},
       head + "Reach it with: jov -S ssh://ann@box\nTo add it to your hosts later, run: jov hosts add box ssh://ann@box\n",
       ""},
      {"failed", {.Label = "box", .Error = "the home is away"},
       head + "Reach it with: jov -S ssh://ann@box\nTo add it to your hosts later, run: jov hosts add box ssh://ann@box\n",
       "warning: the host record was not added: the home is away\n"},
  };
  for (const tc& c : cases) {
    base::BufferWriter o2, e2;
    ASSERT_FALSE(renderServerInstallSSH(o2, e2, "ssh://ann@box", &c.record, userResult())) << c.name;
    EXPECT_EQ(o2.str(), c.out) << c.name;
    EXPECT_EQ(e2.str(), c.err) << c.name;
  }
  base::BufferWriter o3, e3;
  ASSERT_FALSE(renderServerInstallSSH(o3, e3, "ssh://ann@box", nullptr, userResult()));
  EXPECT_EQ(o3.str(), head);
}

TEST(ServerInstallSSHOutput, RecordFollowsTheResult) {
  // labelTaken is set but must not appear in the JSON, as it is no listed field. written appears
  // even when false, while an empty existing or error is omitted, and the result's fields stand
  // beside record instead of being nested.
  serverInstallSSHOutput o{userResult(), serverInstallRecord{.Label = "box", .labelTaken = true}};
  auto text = base::json::Marshal(o);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"host":"ann@box","host_info":{"os":"Linux","uid":-1,"user":"ann"},"method":"user",)"
                   R"("executable":"~/.local/bin/jov","record":{"label":"box","written":false}})");
}

// Standard input as the process's own descriptor 0, reading typed text.
class typedInput final : public base::Reader, public base::FdStream {
 public:
  explicit typedInput(std::string text, base::Error fail = {}) : text_(std::move(text)), fail_(std::move(fail)) {}
  base::IOResult Read(std::span<char> buf) override {
    if (pos_ == text_.size()) return {0, fail_ ? fail_ : base::Error(base::ErrEOF)};
    // Hands over as much as the buffer holds, so one buffered read can take all the typed lines.
    // An asker with a new buffer for each question would lose the later ones.
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  // Meets the descriptor check in consoleInput; terminalInputs decides separately whether the
  // input is a terminal, so a test can turn off just that.
  int fd() const override { return 0; }

 private:
  std::string text_;
  base::Error fail_;
  size_t pos_ = 0;
};

// The answers askFunc gives to questions, on a console holding typed.
std::vector<std::string> answers(const std::string& typed, int questions, bool console, bool yes,
                                 std::string* prompts, base::Error fail = {}) {
  App app;
  auto world = std::make_shared<FakeWorld>();
  typedInput in(typed, fail);
  if (console) world->terminalInputs.insert(&in);
  app.World = world;
  base::BufferWriter out, err;
  std::vector<std::string> got;
  command::Command cmd("ask");
  // askFunc takes its streams from the command, so it is called here, while the command runs with
  // them.
  cmd.run = [&](command::Command& self, const command::Args&) -> base::Error {
    askFunction ask = askFunc(app, self, yes);
    for (int i = 0; i < questions; ++i) {
      auto a = ask("Go on?");
      got.push_back(a ? (*a ? "yes" : "no") : a.error().message());
    }
    return {};
  };
  (void)cmd.Execute(base::Background(), {}, command::Streams{&in, &out, &err});
  *prompts = err.str();
  return got;
}

TEST(AskFunc, Answers) {
  std::string prompts;
  EXPECT_EQ(answers("", 2, false, true, &prompts), (std::vector<std::string>{"yes", "yes"}));
  EXPECT_EQ(prompts, "");
  const std::string refusal =
      "this command asks before each change it makes over ssh, and there is no terminal to ask on. Pass --yes to "
      "answer yes to every question";
  // The waiting "y" is not used: without a console the asker refuses before it prompts.
  EXPECT_EQ(answers("y\n", 1, false, false, &prompts), std::vector<std::string>{refusal});
  EXPECT_EQ(prompts, "");
  // In order: " Y " and "yes" with a carriage return are trimmed to a yes; "n" and the empty line
  // are no; "YES" counts although no newline follows; the sixth question meets the end of input
  // and gets no.
  EXPECT_EQ(answers(" Y \nyes\r\nn\n\nYES", 6, true, false, &prompts),
            (std::vector<std::string>{"yes", "yes", "no", "no", "yes", "no"}));
  EXPECT_EQ(prompts, "Go on? [y/N] Go on? [y/N] Go on? [y/N] Go on? [y/N] Go on? [y/N] Go on? [y/N] ");
  EXPECT_EQ(answers("", 1, true, false, &prompts, base::New("read: input/output error")),
            std::vector<std::string>{"read: input/output error"});
  // The partial line is kept and the read error dropped, and "ye" is not a yes.
  EXPECT_EQ(answers("ye", 1, true, false, &prompts, base::New("read: input/output error")),
            std::vector<std::string>{"no"});
}

}  // namespace
}  // namespace internal::cli
