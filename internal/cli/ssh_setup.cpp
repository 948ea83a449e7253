// How ssh behaves in one run of the command line: whether it may ask the
// person at the keyboard, who asks for it, where its log lines go and how a
// login that waits on its host is announced.
#include <unistd.h>

#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/home/endpoints.h"
#include "internal/server/lifecycle/ssh_login_wait.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshaskpass/sshaskpass.h"

namespace internal::cli {

namespace lc = ::internal::server::lifecycle;

bool isTerminalStream(const base::FdStream* stream, int fd) {
  return stream != nullptr && stream->fd() == fd && ::isatty(fd) == 1;
}

namespace {

// A sink that writes each line to w, whole.
class WriterSink final : public base::LogSink {
 public:
  explicit WriterSink(base::Writer* w) : w_(w) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    (void)w_->Write(line);
  }

 private:
  std::mutex mu_;
  base::Writer* w_;
};

}  // namespace

std::optional<base::Logger> newSSHLogger(base::Writer* w, int verbosity) {
  if (verbosity <= 0 || w == nullptr) return std::nullopt;
  return base::Logger({.sink = std::make_shared<WriterSink>(w),
                       .format = base::LogFormat::kText,
                       .level = verbosity >= 2 ? base::Level::kDebug : base::Level::kInfo,
                       .timestamps = false});
}

int App::sshPrompt() {
  initialize();
  if (sshPromptFunc) return sshPromptFunc();
  if (!isTerminalStream(dynamic_cast<const base::FdStream*>(Stdin), STDIN_FILENO)) return 0;
  if (!isTerminalStream(dynamic_cast<const base::FdStream*>(Stderr), STDERR_FILENO)) return 0;
  if (!World->Getenv("SSH_ASKPASS").empty() || !World->Getenv("SSH_ASKPASS_REQUIRE").empty()) return 1;
  return 2;
}

void App::configureSSH(const base::Context& ctx, int kind) {
  initialize();
  auto o = std::make_shared<lc::SSHOptions>();
  o->ShareConnections = true;
  o->Prompt = sshtunnel::NoPrompt{};
  o->PromptContext = ctx;
  // Built over the App's own environment, so a run with a test world
  // remembers its endpoints in that world's state directory.
  auto cache = std::make_shared<home::SSHEndpointCache>(worldDirEnv(*this));
  o->SocketCache = cache;
  o->ForwardCache = cache;
  o->StdioHostCache = cache;
  if (sshOptions) o->Logger = sshOptions->Logger;
  o->Warn = [w = Stderr](const std::string& line) { (void)base::WriteString(*w, "warning: " + line + "\n"); };
  if (kind == 1 || kind == 2) {
    base::Writer* w = Stderr;
    o->LoginWait = [w](lc::SSHLoginWait n) {
      std::string m = n.Message();
      if (!m.empty()) (void)w->Write(m);
    };
    o->Prompt = sshtunnel::TerminalPrompt{};
  }
  if (kind == 2) {
    if (std::shared_ptr<sshaskpass::Server> server = newSSHAskpass(ctx)) o->Askpass = lc::NewSSHAskpass(server);
  }
  sshMayPrompt = kind != 0;
  sshOptions = o;
  lc::SetSSHOptions(*o);
}

void App::configureSSHLogger() {
  initialize();
  if (!sshOptions) return;
  auto l = newSSHLogger(Stderr, Verbose);
  sshOptions->Logger = l ? *l : base::Logger();
  lc::SetSSHOptions(*sshOptions);
}

}  // namespace internal::cli
