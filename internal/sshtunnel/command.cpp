/*
 * Turns a Command into an ssh command line, runs it and sorts its failures. Output and Run both
 * start with normalized, which checks the command and settles which ssh to run, then use args for
 * the words and environ for the environment. ssh's stderr goes through a lineWriter into a ring,
 * and failure uses those lines with the exit status to tell a failed remote command from a failed
 * ssh. Output returns the remote stdout and can use a shared connection and watch the login; Run
 * connects the caller's streams instead.
 */
#include "internal/sshtunnel/command.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/executil/executil.h"
#include "internal/sshconfig/sshconfig.h"

namespace internal::sshtunnel {
namespace {

// unsigned char matters: where char is signed, the bytes of UTF-8 text above 127 would be negative
// and count as below 32.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

// For the debug log. Nothing is quoted, so the words "a b" and "c" read as "a b c".
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// An entry without "=" is a name as a whole: find gives npos and substr then takes everything.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The copy into ssh's stdin pipe must see EPIPE, not die of SIGPIPE, when
// ssh is gone first.
void BlockSigpipe() {
  // The mask belongs to the calling thread, so the thread that writes to the pipe must call this
  // itself; other threads keep theirs.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// The last line of stderr stands for the failure; the exit status is named when there are no
// lines.
std::string RemoteError::message() const {
  if (!Stderr.empty()) return fmt::format("command on {} failed: {}", Destination, Stderr.back());
  return fmt::format("command on {} exited with status {}", Destination, ExitCode);
}

// Makes word a single word for a POSIX shell. Plain words come back unchanged, "a b" becomes 'a b'
// in single quotes, and an empty word becomes a pair of quotes, since it would vanish otherwise.
std::string QuoteArg(std::string_view word) {
  static constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=,./-_";
  bool plain = !word.empty();
  for (char c : word) plain = plain && kPlain.find(c) != std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The destination in the error is empty because it is not known here; normalized fills it in.
base::Result<std::string> FindSSH() {
  auto path = base::LookPath("ssh");
  if (path) return *path;
  return base::Unexpected(
      NewError(KindNotInstalled, "", "no ssh on PATH. Install the openssh-client package", {}, path.error()));
}

// Execute permission is not looked at. A file that lacks it fails at the start with EACCES, which
// failure reports as the same kind.
base::Error checkSSHPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the messages may change errno.
    const int e = errno;
    if (e == ENOENT) return NewError(KindNotInstalled, "", path + " does not exist", {}, base::MakePathError("stat", path, e));
    base::Error err = base::MakePathError("stat", path, e);
    return NewError(KindNotInstalled, "", std::string(base::TrimSpace(err.message())), {}, err);
  }
  if (S_ISDIR(st.st_mode)) return NewError(KindNotInstalled, "", path + " is a directory", {}, {});
  return {};
}

base::Error checkCommon(std::string_view destination, std::span<const std::string> options, const Prompt& prompt) {
  if (destination.empty()) return base::New("ssh tunnel has no destination");
  if (HasControl(destination))
    return base::Errorf("ssh destination {} contains a control character", base::Quote(destination));
  if (auto parsed = sshconfig::ParseDestination(destination); !parsed)
    return base::Errorf("ssh destination: {}", parsed.error());
  // An option is the text that follows -o: "Port=22" passes, while "-v" and "Port 22" are refused.
  for (const std::string& o : options) {
    if (o.starts_with('-') || o.find('=') == std::string::npos || HasControl(o))
      return base::Errorf("ssh option {} is not written as Keyword=value", base::Quote(o));
  }
  if (const auto* a = std::get_if<AskpassPrompt>(&prompt); a && a->Program.empty())
    return base::New("AskpassPrompt has no Program");
  return {};
}

// Without an AskpassPrompt the inherited environment is returned as it is.
// SSH_ASKPASS_REQUIRE=force makes ssh use the program even when it has a terminal.
std::vector<std::string> environ(const Prompt& prompt, const std::vector<std::string>& inherited) {
  const auto* a = std::get_if<AskpassPrompt>(&prompt);
  if (!a) return inherited;
  std::vector<std::string> add = {"SSH_ASKPASS=" + a->Program, "SSH_ASKPASS_REQUIRE=force"};
  add.insert(add.end(), a->Env.begin(), a->Env.end());
  std::vector<std::string> out;
  for (const std::string& e : inherited) {
    bool replaced = false;
    // Names are compared, not whole entries, so an inherited SSH_ASKPASS with another value is
    // dropped and does not compete with the new one.
    for (const std::string& x : add) replaced = replaced || EnvName(x) == EnvName(e);
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

// ssh gives up after about interval times count without an answer: 15 * 20 = 300 seconds for a
// long run, 15 * 5 = 75 otherwise.
std::vector<std::string> keepaliveArgs(bool long_run) {
  // A run that a person may be answering questions in can go quiet for
  // longer before ssh gives up on the host.
  return {"-o", "ServerAliveInterval=15", "-o", fmt::format("ServerAliveCountMax={}", long_run ? 20 : 5)};
}

base::Result<std::unique_ptr<base::Process>> startProcess(const std::string& program,
                                                          const std::vector<std::string>& words,
                                                          const std::vector<std::string>& env, int in, int out,
                                                          int err, bool group) {
  base::SpawnRequest req;
  req.path = program;
  req.args.push_back(program);
  req.args.insert(req.args.end(), words.begin(), words.end());
  req.env = env;
  req.fds = {in, out, err};
  // ssh ends with this process, as it would with a job object elsewhere.
  req.attr.pdeathsig = true;
  // pgid 0 makes ssh the leader of a new process group whose id is its own pid, so the group can
  // be signalled as one and a Ctrl-C at the terminal does not reach it.
  if (group) {
    req.attr.setpgid = true;
    req.attr.pgid = 0;
  }
  return base::Spawn(req);
}

base::Result<parentWatcher> startParentWatcher(const base::Process& proc, bool group) {
  (void)group;
  // The tie was made when startProcess spawned ssh; there is nothing to
  // start, and no watcher process.
  if (proc.Pid() <= 0) return base::Unexpected(base::New("ssh may outlive this process: it was never started"));
  return parentWatcher{};
}

// Does the checks that need no running ssh, so a bad command fails before any process is started.
base::Result<normalizedCommand> normalized(const Command& c) {
  if (base::Error err = checkCommon(c.Destination, c.Options, c.Prompt)) return base::Unexpected(err);
  if (c.Args.empty()) return base::Unexpected(base::New("remote command is empty"));
  for (const std::string& w : c.Args) {
    if (HasControl(w))
      return base::Unexpected(base::Errorf("remote command word {} contains a control character", base::Quote(w)));
  }
  // ssh starts out as SSHPath, and the program found on PATH replaces it when that is empty.
  normalizedCommand n{c, c.SSHPath};
  base::Error err;
  if (!c.SSHPath.empty()) {
    err = checkSSHPath(c.SSHPath);
  } else if (auto found = FindSSH()) {
    n.ssh = *found;
  } else {
    err = found.error();
  }
  // checkSSHPath and FindSSH do not know the destination, so their error is built again with it.
  // Other errors pass unchanged.
  if (err) {
    if (const auto* e = base::As<Error>(err))
      return base::Unexpected(NewError(e->Kind, c.Destination, e->Detail, e->Stderr, e->Err));
    return base::Unexpected(err);
  }
  return n;
}

// The order matters: ssh keeps the first value given for most options, so the words before
// cmd.Options win. A caller's ForwardAgent=yes has no effect after ForwardAgent=no.
std::vector<std::string> normalizedCommand::args(bool batch, bool tty, bool dial,
                                                 std::span<const std::string> lease_words) const {
  std::vector<std::string> w = {tty ? "-t" : "-T"};
  w.insert(w.end(), lease_words.begin(), lease_words.end());
  for (const char* o : {"ClearAllForwardings=yes", "ForwardAgent=no"}) {
    w.push_back("-o");
    w.push_back(o);
  }
  // Picks the patient keepalive when ssh may be waiting for a person: an askpass prompt without a
  // lease gets 20 probes, a batch run or a dial gets 5.
  const bool long_run = !batch && !dial && !(cmd.ShareCarriesDial && !lease_words.empty());
  for (std::string& k : keepaliveArgs(long_run)) w.push_back(std::move(k));
  if (batch) {
    w.push_back("-o");
    w.push_back("BatchMode=yes");
  }
  for (const std::string& o : cmd.Options) {
    w.push_back("-o");
    w.push_back(o);
  }
  for (std::string& d : sshconfig::DestinationArgs(cmd.Destination)) w.push_back(std::move(d));
  // These come last because ssh takes what follows the destination as the command. It joins them
  // with blanks and the remote shell splits them again, so a word like "a b" needs QuoteArg
  // beforehand.
  w.insert(w.end(), cmd.Args.begin(), cmd.Args.end());
  return w;
}

base::Error normalizedCommand::failure(std::vector<std::string> lines, const base::Error& err) const {
  const auto* exit = base::As<base::ExitError>(err);
  // 255 is ssh's own failure; any other status is the remote command's.
  if (exit && exit->Code() >= 0 && exit->Code() != 255)
    return base::MakeError<RemoteError>(cmd.Destination, exit->Code(), std::move(lines));
  // Without an exit status ssh may not have started at all; a missing or forbidden program is
  // reported as not installed.
  if (!exit) {
    const int e = base::ErrnoOf(err);
    if (e == ENOENT || e == EACCES)
      return NewError(KindNotInstalled, cmd.Destination, "starting " + ssh + ": " + err.message(), {}, err);
  }
  // Gets status 255, a negative code and the remaining errors. A remote command that itself exits
  // with 255 also ends up here, as ssh's status does not tell the two apart.
  return classified(cmd.Destination, std::move(lines), err);
}

// Chunks need not end at line ends: pending_ keeps the unfinished part. "ab" and then "c\nd" emits
// "abc" and leaves "d" waiting for a newline or flush.
void lineWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (out_) {
    // A pass-through that failed once is given up: the lines still count.
    if (out_->Write(data).err) out_ = nullptr;
  }
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const std::string_view part = data.substr(0, nl);
    if (!overflow_) {
      // pending_ is never longer than kMaxPending, so this cannot wrap around. A longer line is
      // cut there and its rest skipped up to the newline, where emit clears overflow_.
      const size_t room = kMaxPending - pending_.size();
      pending_.append(part.substr(0, room));
      if (part.size() > room) overflow_ = true;
    }
    if (nl == std::string_view::npos) break;
    emit();
    data.remove_prefix(nl + 1);
  }
}

// Emits a last line that had no newline. Call it when no more output will come, or a line still
// being written is split in two.
void lineWriter::flush() {
  std::lock_guard lock(mu_);
  emit();
}

// The caller holds mu_. l points into pending_, so pending_ is cleared last. Blank lines are
// dropped.
void lineWriter::emit() {
  std::string_view l = pending_;
  while (l.ends_with('\r')) l.remove_suffix(1);
  if (!l.empty()) {
    ring_->add(l);
    line(watch_, l);
  }
  pending_.clear();
  overflow_ = false;
}

base::Result<std::string> Command::Output(const base::Context& ctx) const {
  auto n = normalized(*this);
  if (!n) return base::Unexpected(n.error());
  const bool batch = std::holds_alternative<NoPrompt>(Prompt);
  std::shared_ptr<shareLease> lease;
  // Joined before the words are built, since the lease supplies some of them.
  if (Share) {
    auto joined = Share->join(ctx);
    if (!joined) return base::Unexpected(joined.error());
    lease = std::move(*joined);
  }
  const std::vector<std::string> words = n->args(batch, false, false, options(lease.get()));

  std::unique_ptr<loginWatch> watch;
  // watch stays null for a batch run or when WatchLogin returns nothing; the calls to end below
  // are then given null.
  if (WatchLogin && !batch && loggedIn(lease.get())) {
    if (auto w = WatchLogin()) watch = std::make_unique<loginWatch>(std::move(w));
  }
  ring r;
  lineWriter stderr_lines(&r, watch.get(), nullptr);
  // The first byte from the remote command means the login is over.
  firstWriter out([&] { end(watch.get(), {}); });

  base::Cmd cmd;
  cmd.path = n->ssh;
  cmd.args.push_back(n->ssh);
  cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  cmd.env = environ(Prompt, base::Environ());
  cmd.stdout_ = base::Stream::Writer([&](std::string_view b) { out.write(b); });
  cmd.stderr_ = base::Stream::Writer([&](std::string_view b) { stderr_lines.write(b); });
  Logger.Debug("ssh command", {"args", Joined(words)});
  const base::Error err = executil::Run(ctx, cmd);
  // Before the snapshot, so that an unfinished last line is in it too.
  stderr_lines.flush();
  std::vector<std::string> lines = r.snapshot();
  // A run that got as far as an exit status may have been refused a
  // session on the master.
  if (!err || base::As<base::ExitError>(err))
    for (const std::string& l : lines) observe(lease.get(), l);
  // After observe, which still needs the lease, and before the returns below, so a failed run
  // gives it up as well.
  release(lease.get());

  if (err) {
    // Checked first: when the context ended the run, the error from ssh is a result of that and
    // would be misread as a connection failure.
    if (ctx.IsDone()) {
      base::Error stopped = Stopped(Destination, std::move(lines), ctx.Err());
      end(watch.get(), stopped);
      return base::Unexpected(stopped);
    }
    base::Error failed = n->failure(std::move(lines), err);
    // A RemoteError means the command ran, so the login itself succeeded and the watch ends
    // without an error although Output fails.
    end(watch.get(), base::As<RemoteError>(failed) ? base::Error() : failed);
    return base::Unexpected(failed);
  }
  // Covers a command that succeeded without printing anything, where no first byte ended the
  // watch.
  end(watch.get(), {});
  std::string& bytes = out.bytes();
  // Cut off at the very start and nowhere else: with the marker "M:", "M:ok" gives "ok", while "ok
  // M:" is returned whole.
  if (!StartMarker.empty() && bytes.starts_with(StartMarker)) bytes.erase(0, StartMarker.size());
  return std::move(bytes);
}

base::Error Command::Run(const base::Context& ctx, const RunIO& io) const {
  auto n = normalized(*this);
  if (!n) return n.error();
  // With a terminal ssh can ask the person directly, so NoPrompt alone does not make it a batch
  // run.
  const bool batch = std::holds_alternative<NoPrompt>(Prompt) && !io.TTY;
  const std::vector<std::string> words = n->args(batch, io.TTY, false, {});

  base::Cmd cmd;
  cmd.path = n->ssh;
  cmd.args.push_back(n->ssh);
  cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  cmd.env = environ(Prompt, base::Environ());

  int pipe_r = -1;
  std::thread copier;
  if (io.Stdin) {
    const auto* f = dynamic_cast<const base::FdStream*>(io.Stdin);
    // A stream with a descriptor goes to ssh directly, with no thread in between. Anything else
    // needs the pipe and the copier.
    if (f && f->fd() >= 0) {
      cmd.stdin_ = base::Stream::FromFd(f->fd());
    } else {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return base::Errorf("creating ssh's stdin pipe: {}", base::Errno(errno));
      pipe_r = p[0];
      cmd.stdin_ = base::Stream::FromFd(pipe_r);
      // The thread owns the write end and closes it when the input ends, which is how ssh sees end
      // of file.
      copier = std::thread([in = io.Stdin, w = p[1]] {
        BlockSigpipe();
        base::FdWriter out(w);
        char buf[32 * 1024];
        for (;;) {
          base::IOResult got = in->Read(buf);
          // Bytes are written before the error is looked at, because a read may return both at
          // once.
          if (got.n > 0 && out.Write(std::string_view(buf, got.n)).err) break;
          if (got.err) break;
        }
        ::close(w);
      });
    }
  }
  if (io.Stdout) {
    const auto* f = dynamic_cast<const base::FdStream*>(io.Stdout);
    if (f && f->fd() >= 0) {
      cmd.stdout_ = base::Stream::FromFd(f->fd());
    } else {
      // A failed write is ignored, so ssh's output goes on being drained and ssh does not block on
      // it.
      cmd.stdout_ = base::Stream::Writer([w = io.Stdout](std::string_view b) { (void)w->Write(b); });
    }
  }
  ring r;
  lineWriter stderr_lines(&r, nullptr, io.Stderr);
  cmd.stderr_ = base::Stream::Writer([&](std::string_view b) { stderr_lines.write(b); });
  Logger.Debug("ssh command", {"args", Joined(words)});
  const base::Error err = executil::Run(ctx, cmd);
  // The read end must close before the join: with ssh gone, that makes a copier stuck in a write
  // on a full pipe fail with EPIPE, where the join would otherwise wait for good.
  if (pipe_r >= 0) {
    ::close(pipe_r);
    copier.join();
  }
  stderr_lines.flush();
  if (!err) return {};
  // The caller gets the plain context error here, without the stderr lines that Output adds.
  if (ctx.IsDone()) return ctx.Err();
  return n->failure(r.snapshot(), err);
}

}  // namespace internal::sshtunnel
