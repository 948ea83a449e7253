// ssh's questions (passphrases, passwords, host keys) answered by the
// process that started ssh.
//
// ssh runs jov itself as its askpass program (SSH_ASKPASS). That helper
// (RunHelper) sends the question over a private Unix socket to the Server
// living in the process that started ssh, which asks a person through its
// Prompter, remembers reusable password answers, and tells the ssh route
// whether a question is open. One JSON question in, one JSON reply out, per
// connection.
//
//   auto srv = sshaskpass::NewServer(ctx, {.Program = exe, .Dir = dir, .Prompter = p});
//   JOV_ASSIGN_OR_RETURN(sshtunnel::AskpassPrompt prompt, srv->Start());
//   cmd.Prompt = prompt;
//   ...
//   srv->Close();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "internal/sshtunnel/command.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::sshaskpass {

// What a question wants: "secret" (typed without echo), "confirm" (a
// yes/no, typed with echo) or "message" (shown, never answered).
using Kind = std::string;
inline constexpr std::string_view KindSecret = "secret";
inline constexpr std::string_view KindConfirm = "confirm";
inline constexpr std::string_view KindMessage = "message";

// The variable that names the socket, for ssh's askpass runs.
inline constexpr std::string_view kSocketVar = "JOV_SSH_ASKPASS_SOCKET";

struct Question {
  std::string Prompt;
  sshaskpass::Kind Kind;
  int64_t PID = 0;  // the ssh that asked
  JOV_JSON_FIELDS(field(&Question::Prompt, "prompt"), field(&Question::Kind, "kind", omitempty),
                  field(&Question::PID, "pid", omitempty))
};

struct reply {
  std::string Answer;
  std::string Error;
  JOV_JSON_FIELDS(field(&reply::Answer, "answer", omitempty),
                  field(&reply::Error, "error", omitempty))
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual base::Result<std::string> Ask(const base::Context& ctx, const Question& q) = 0;
};

// Asks on a terminal: prompts go to Out, answers come from In (a terminal;
// a secret is read without echo).
class TerminalPrompter final : public Prompter {
 public:
  int In = -1;
  int Out = -1;
  TerminalPrompter(int in, int out) : In(in), Out(out) {}
  base::Result<std::string> Ask(const base::Context& ctx, const Question& q) override;
};

struct Config {
  std::string Program;  // the askpass program ssh runs
  std::string Dir;      // where the socket goes: made 0700, must be ours and private
  std::shared_ptr<sshaskpass::Prompter> Prompter;
  bool EveryRun = false;
};

struct rememberedAnswer {
  std::string answer;
  std::set<int64_t> pids;  // the ssh processes already given it
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at the first call; every later call gives the same prompt or
  // the same failure.
  base::Result<sshtunnel::AskpassPrompt> Start();
  // The listener's close error; later calls give nothing.
  base::Error Close();
  // Whether a question is open, and a signal that fires when that changes.
  std::pair<bool, base::SignalView> Asking();
  // Runs action unless a question is open or being answered; whether it ran.
  bool RunUnlessAsking(const std::function<void()>& action);

  // For tests: how long a question may take to arrive.
  std::chrono::nanoseconds questionTimeout = std::chrono::seconds(10);
  std::string addr() const;

 private:
  friend std::unique_ptr<Server> NewServer(const base::Context& ctx, Config config);
  Server(const base::Context& ctx, Config config);
  base::Error listen();
  void serve(base::Fd conn);
  base::Result<std::string> answer(const Question& q);
  void questionOpened();
  void questionClosed();
  void forgetAll();

  const Config config_;
  base::Cancelable own_;
  std::mutex mu_;
  std::unique_ptr<unixsocket::Listener> listener_;
  std::string addr_;
  base::Error startErr_;
  bool closed_ = false;
  base::WaitGroup handlers_;
  std::mutex asking_;
  std::map<std::string, rememberedAnswer> remembered_;  // under asking_
  std::mutex questionsMu_;
  int openQuestions_ = 0;
  base::Signal questionsChanged_;
};

std::unique_ptr<Server> NewServer(const base::Context& ctx, Config config);

// The askpass program's work: ask the process named by JOV_SSH_ASKPASS_SOCKET
// and print the answer on out.
base::Error RunHelper(const base::Context& ctx, const std::function<std::optional<std::string>(std::string_view)>& env,
                      std::string_view prompt, base::Writer& out);
// One question to the server at socket.
base::Result<std::string> Ask(const base::Context& ctx, const std::string& socket, const Question& q);
// The kind of a question from SSH_ASKPASS_PROMPT and the prompt.
Kind KindOf(std::string_view prompt_var, std::string_view prompt);
// Whether a process with this id exists (and is no zombie).
bool ProcessRunning(int64_t pid);

bool canReuseAnswer(std::string_view prompt);
bool isPasswordPrompt(std::string_view prompt);

// Reads one JSON value (an object or array) from fd within limit and max
// bytes: the value's text. An ended ctx ends the wait with its error.
base::Result<std::string> readJSONValue(int fd, std::chrono::nanoseconds limit, size_t max,
                                        const base::Context& ctx = base::Background());

}  // namespace internal::sshaskpass
