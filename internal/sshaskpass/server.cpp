/*
 * Gives ssh a program and environment for asking its questions over a private Unix socket, and
 * answers them one at a time. Start opens the socket once and runs an accept loop; a connection's
 * handler checks the peer, reads one JSON value, gets an answer and writes one reply. mu_ guards
 * starting and closing, asking_ the person and the remembered answers, questionsMu_ the count of
 * open questions. Close cancels the shared context, waits for the handlers and only then wipes
 * what was remembered.
 */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/random.h"
#include "base/text/format.h"
#include "internal/sshaskpass/sshaskpass.h"

namespace internal::sshaskpass {
namespace {

constexpr size_t kQuestionMax = 65536;

// explicit_bzero is used because a plain memset just before clear could be optimised away.
void Wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// The socket's directory must be ours alone: a directory another account
// can enter or replace would let it answer ssh's questions.
base::Error CheckDir(const std::string& dir) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR check below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::MakePathError("lstat", dir, errno);
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
    if (::lstat(dir.c_str(), &st) != 0) return base::MakePathError("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{} is not a directory", base::Quote(dir));
  if (st.st_uid != ::getuid()) return base::Errorf("{} belongs to another account", base::Quote(dir));
  // 077 covers the group and other bits: 0755 & 077 is 055 and is refused, 0700 & 077 is 0 and
  // passes.
  if (st.st_mode & 077)
    return base::Errorf("{} is open to other accounts (mode {:04o}); make it 0700", base::Quote(dir), st.st_mode & 07777);
  return {};
}

}  // namespace

// scanned, depth and the string flags live across reads, so a value may arrive in pieces and no
// byte is scanned twice. Brackets inside strings are not counted: {"x":"}"} ends at its last
// brace. Bytes after the value are dropped.
base::Result<std::string> readJSONValue(int fd, std::chrono::nanoseconds limit, size_t max, const base::Context& ctx) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string buf;
  int depth = 0;
  bool in_string = false, escaped = false, started = false;
  size_t scanned = 0, begin = 0;
  for (;;) {
    for (; scanned < buf.size(); ++scanned) {
      const char c = buf[scanned];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (!started) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c != '{' && c != '[') return base::Unexpected(base::Errorf("invalid character {} looking for the beginning of an object", base::Quote(std::string(1, c))));
        started = true;
        begin = scanned;
      }
      if (c == '"') in_string = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) return buf.substr(begin, scanned + 1 - begin);
      }
    }
    // Tested after the scan, so a value that ends exactly at max bytes is still returned.
    if (buf.size() >= max) return base::Unexpected(base::Errorf("the question is larger than {} bytes", max));
    // Rounded up, so a remaining 0.3 ms polls for 1 ms instead of counting as a timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return base::Unexpected(base::New("i/o timeout"));
    if (ctx.IsDone()) return base::Unexpected(ctx.Err());
    // Short slices, so a closing server does not wait out a slow peer.
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Unexpected(base::Errorf("poll: {}", base::Errno(errno)));
    if (r == 0) continue;
    char chunk[4096];
    const size_t want = std::min(sizeof chunk, max - buf.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Errorf("read: {}", base::Errno(errno)));
    if (n == 0) return base::Unexpected(base::New(buf.empty() ? "EOF" : "unexpected EOF"));
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::unique_ptr<Server> NewServer(const base::Context& ctx, Config config) {
  return std::unique_ptr<Server>(new Server(ctx, std::move(config)));
}

Server::Server(const base::Context& ctx, Config config) : config_(std::move(config)), own_(base::WithCancel(ctx)) {}

Server::~Server() { (void)Close(); }

std::string Server::addr() const { return addr_; }

base::Error Server::listen() {
  if (base::Error err = CheckDir(config_.Dir)) return base::Errorf("listening for ssh's questions: {}", err);
  const std::string path = fmt::format("{}/askpass-{}-{}.sock", config_.Dir, ::getpid(), base::RandomBase32(26));
  // sun_path holds 108 bytes on Linux, one of them for the ending NUL.
  if (path.size() > 107)
    return base::Errorf("listening for ssh's questions: {}",
                        base::Errorf("socket path {} is longer than 107 bytes", base::Quote(path)));
  auto l = unixsocket::Listen(path, 0600);
  if (!l) return base::Errorf("listening for ssh's questions: {}", l.error());
  listener_ = std::move(*l);
  addr_ = path;
  return {};
}

base::Result<sshtunnel::AskpassPrompt> Server::Start() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Unexpected(base::New("ssh askpass server is closed"));
  if (!listener_ && !startErr_) {
    if (config_.Program.empty() || !config_.Prompter) {
      startErr_ = base::New("ssh askpass server needs a program and a prompter");
    } else if (base::Error err = listen()) {
      startErr_ = err;
    } else {
      unixsocket::Listener* l = listener_.get();
      // The loop adds handlers while it is itself one, so Close's Wait cannot see a count of zero
      // between two connections. l stays valid because listener_ is destroyed only after that
      // Wait.
      handlers_.Go([this, l] {
        for (;;) {
          auto conn = l->Accept(own_.ctx);
          if (!conn) return;
          handlers_.Go([this, fd = std::make_shared<base::Fd>(std::move(*conn))]() mutable { serve(std::move(*fd)); });
        }
      });
    }
  }
  if (startErr_) return base::Unexpected(startErr_);
  return sshtunnel::AskpassPrompt{.Program = config_.Program,
                                  .Env = {std::string(kSocketVar) + "=" + addr_},
                                  .EveryRun = config_.EveryRun};
}

void Server::serve(base::Fd conn) {
  // Only this account may ask: anyone else gets no answer at all.
  auto creds = unixsocket::PeerCredentials(conn.get());
  if (!creds || creds->UID != static_cast<int>(::getuid())) return;
  reply r;
  auto text = readJSONValue(conn.get(), questionTimeout, kQuestionMax, own_.ctx);
  Question q;
  base::Error read_err = text ? base::json::Unmarshal(*text, q) : text.error();
  if (read_err) {
    r.Error = "reading the question: " + read_err.message();
  } else {
    // A missing or unknown kind becomes secret, the one typed without echo.
    if (q.Kind != KindSecret && q.Kind != KindConfirm && q.Kind != KindMessage) q.Kind = std::string(KindSecret);
    // Counted before answer() waits for asking_, so queued questions are open too.
    questionOpened();
    auto got = answer(q);
    questionClosed();
    if (got) {
      r.Answer = std::move(*got);
      Wipe(*got);
    } else {
      r.Error = got.error().message();
    }
  }
  auto out = base::json::Marshal(r);
  Wipe(r.Answer);
  if (out) {
    base::FdWriter w(conn.get());
    (void)w.Write(*out);
    Wipe(*out);
  }
}

void Server::questionOpened() {
  std::lock_guard lock(questionsMu_);
  // Only the step from 0 to 1 is a change. Closing the signal wakes holders of the old view; a
  // fresh one stands for the next change.
  if (openQuestions_++ == 0) {
    questionsChanged_.Close();
    questionsChanged_ = base::Signal();
  }
}

void Server::questionClosed() {
  std::lock_guard lock(questionsMu_);
  if (--openQuestions_ == 0) {
    questionsChanged_.Close();
    questionsChanged_ = base::Signal();
  }
}

std::pair<bool, base::SignalView> Server::Asking() {
  // State and signal are taken under one lock, so no change can slip between them.
  std::lock_guard lock(questionsMu_);
  return {openQuestions_ > 0, questionsChanged_};
}

bool Server::RunUnlessAsking(const std::function<void()>& action) {
  // action runs with asking_ held, so a question arriving meanwhile waits in answer(). For the
  // same reason action must not call Close, which takes asking_ too.
  std::unique_lock lock(asking_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // A question may be counted while its handler has not locked asking_ yet.
  if (Asking().first) return false;
  action();
  return true;
}

base::Result<std::string> Server::answer(const Question& q) {
  std::lock_guard lock(asking_);
  if (own_.ctx.IsDone()) return base::Unexpected(own_.ctx.Err());
  const bool reusable = q.Kind == KindSecret && q.PID > 0 && canReuseAnswer(q.Prompt);
  if (reusable) {
    if (auto it = remembered_.find(q.Prompt); it != remembered_.end()) {
      // After pid 100 was answered, pid 200 gets the same answer and joins pids; either of them
      // asking again falls through to the person.
      if (!it->second.pids.contains(q.PID)) {
        it->second.pids.insert(q.PID);
        return it->second.answer;
      }
      // The same ssh asking again: the remembered answer did not work.
      Wipe(it->second.answer);
      remembered_.erase(it);
    }
  }
  auto got = config_.Prompter->Ask(own_.ctx, q);
  if (!got) return got;
  if (reusable && !got->empty()) {
    auto& slot = remembered_[q.Prompt];
    Wipe(slot.answer);
    slot.answer = *got;
    slot.pids = {q.PID};
  }
  return got;
}

void Server::forgetAll() {
  std::lock_guard lock(asking_);
  for (auto& [prompt, r] : remembered_) Wipe(r.answer);
  remembered_.clear();
}

base::Error Server::Close() {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    own_.cancel();
    if (listener_) err = listener_->Close();
  }
  // Waited for without mu_, so a concurrent Start can report the closed server at once. forgetAll
  // comes after, as a running handler could still remember an answer.
  handlers_.Wait();
  forgetAll();
  return err;
}

}  // namespace internal::sshaskpass
