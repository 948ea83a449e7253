// The io library: files and child processes as file values.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/fs/files.h"
#include "lua/lib/lib.h"
#include "lua/lib/sys.h"

namespace lua::lib {

namespace {

constexpr size_t kReadBuffer = 4096;
constexpr const char* kFileType = "FILE*";

std::string errText(std::string_view op, std::string_view name, int err) {
  return base::MakePathError(op, name, err).message();
}

struct lFile final : sys::Flushable {
  int fd = -1;      // the file, or -1 for a process
  pid_t pid = -1;   // the child of a process
  int inFd = -1;    // our end of the child's standard input
  int outFd = -1;   // our end of the child's standard output
  std::string path;  // as opened; the interpreter's path for a process
  bool writable = false, readable = false;
  bool closed = false, standard = false;
  bool waited = false;
  int status = 0;
  // Read-ahead: bytes taken from the system but not yet handed out.
  std::string rbuf;
  size_t rpos = 0;
  // A buffered writer when setvbuf asked for one.
  bool buffered = false;
  size_t wcap = 0;
  std::string wbuf;

  bool isProcess() const { return fd < 0 && pid > 0; }
  int readFd() const { return isProcess() ? outFd : fd; }
  int writeFd() const { return isProcess() ? inFd : fd; }
  std::string Name() const { return isProcess() ? "process /bin/sh" : "file " + path; }
  size_t held() const { return rbuf.size() - rpos; }
  // The standard output shares the process's stream with print.
  bool isStdout() const { return standard && fd == 1; }

  ~lFile() override {
    if (standard) {
      flush();
      return;
    }
    if (!closed) {
      flush();
      if (fd >= 0) ::close(fd);
      if (inFd >= 0) ::close(inFd);
      if (outFd >= 0) ::close(outFd);
      if (pid > 0 && !waited) ::waitpid(pid, nullptr, WNOHANG);
    }
  }
  void FlushForExit() override { flush(); }

  // Writes all of s to the system; 0 or an errno.
  int writeRaw(std::string_view s) {
    if (isStdout()) return sys::StdoutWrite(s);
    int wfd = writeFd();
    while (!s.empty()) {
      ssize_t n = ::write(wfd, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }
  int write(std::string_view s) {
    if (!buffered) return writeRaw(s);
    if (wbuf.size() + s.size() > wcap) {
      if (int e = flushOwn()) return e;
      if (s.size() >= wcap) return writeRaw(s);
    }
    wbuf += s;
    return 0;
  }
  int flushOwn() {
    if (wbuf.empty()) return 0;
    std::string b = std::move(wbuf);
    wbuf.clear();
    return writeRaw(b);
  }
  int flush() {
    int e = flushOwn();
    if (isStdout()) {
      int e2 = sys::StdoutFlush();
      if (e == 0) e = e2;
    }
    return e;
  }
  // Gives back what was read ahead, so the system position is where the
  // script's reading stopped.
  int abandonReadBuffer() {
    if (isProcess() || !readable || held() == 0) {
      if (!isProcess()) {
        rbuf.clear();
        rpos = 0;
      }
      return 0;
    }
    if (::lseek(fd, -static_cast<off_t>(held()), SEEK_CUR) < 0) return errno;
    rbuf.clear();
    rpos = 0;
    return 0;
  }
  // Makes at least one byte available; 0 at the end, -errno on failure.
  int fill() {
    if (held() > 0) return 1;
    // Held writes go out first: they belong where they were written, and a
    // read past them must see them.
    if (int e = flushOwn()) return -e;
    // As C stdio does, what waits in standard output goes out before the
    // program waits for input, so a prompt shows.
    if (standard && fd == 0) sys::StdoutFlush();
    rbuf.resize(kReadBuffer);
    rpos = 0;
    for (;;) {
      ssize_t n = ::read(readFd(), rbuf.data(), kReadBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        rbuf.clear();
        return -e;
      }
      rbuf.resize(static_cast<size_t>(n));
      return n > 0 ? 1 : 0;
    }
  }
};

using FilePtr = std::shared_ptr<lFile>;

lFile* toFile(const LValue& v) {
  if (v.Type() != LValueType::UserData) return nullptr;
  auto* p = std::any_cast<FilePtr>(&v.AsUserData()->Value);
  return p ? p->get() : nullptr;
}

lFile* checkFile(LState* L) {
  LUserData* u = L->CheckUserData(1);
  lFile* f = toFile(LValue(u));
  if (f == nullptr) L->ArgError(1, "file expected");
  return f;
}

LValue wrap(LState* L, FilePtr f) {
  LUserData* u = L->NewUserData();
  u->Env = L->Env;
  u->Value = std::move(f);
  L->Push(LValue(u));
  u->Metatable = L->GetTypeMetatable(kFileType);
  L->Pop(1);
  return LValue(u);
}

// Opens path; the file value, or the errno.
std::pair<LValue, int> newFile(LState* L, const std::string& path, int flags, bool writable, bool readable) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return {LNil, errno};
  auto f = std::make_shared<lFile>();
  f->fd = fd;
  f->path = path;
  f->writable = writable;
  f->readable = readable;
  return {wrap(L, std::move(f)), 0};
}

std::pair<LValue, int> newProcess(LState* L, const std::string& cmd, bool writable, bool readable) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {LNil, errno};
  auto f = std::make_shared<lFile>();
  pid_t pid;
  if (writable) {
    pid = sys::Spawn(cmd, p[0], -1, false);
    ::close(p[0]);
    f->inFd = p[1];
  } else {
    pid = sys::Spawn(cmd, -1, p[1], false);
    ::close(p[1]);
    f->outFd = p[0];
  }
  if (pid < 0) {
    ::close(writable ? p[1] : p[0]);
    return {LNil, static_cast<int>(-pid)};
  }
  f->pid = pid;
  f->path = "/bin/sh";
  f->writable = writable;
  f->readable = readable;
  return {wrap(L, std::move(f)), 0};
}

int fail3(LState* L, const std::string& msg) {
  L->Push(LNil);
  L->Push(LValue(L->NewString(msg)));
  L->Push(LValue(1.0));
  return 3;
}
int fail2(LState* L, const std::string& msg) {
  L->Push(LNil);
  L->Push(LValue(L->NewString(msg)));
  return 2;
}

LValue defaults(LState* L, int i) {
  return L->Get(LState::GlobalsPseudoIndex - 1).AsTable()->RawGetInt(i);
}

int fileWriteAux(LState* L, lFile* f, int k) {
  if (!f->writable) return fail3(L, f->Name() + " is opened for only reading.");
  if (f->closed) L->ArgError(1, "file is closed");
  // Writes land where reading stopped.
  f->abandonReadBuffer();
  int top = L->GetTop();
  for (int i = k; i <= top; i++) {
    L->CheckTypes(i, {LValueType::Number, LValueType::String});
    LValue v = L->Get(i);
    int e = v.IsNumber() ? f->write(NumberToString(v.AsNumberRaw())) : f->write(v.AsString()->view());
    if (e != 0) return fail3(L, errText("write", f->path, e));
  }
  L->Push(LTrue);
  return 1;
}

// Reads one line without its end; nullopt at the end of input.
std::optional<std::string> readLine(lFile* f, int* err) {
  std::string line;
  bool any = false;
  for (;;) {
    int r = f->fill();
    if (r < 0) {
      *err = -r;
      return std::nullopt;
    }
    if (r == 0) break;
    any = true;
    size_t nl = f->rbuf.find('\n', f->rpos);
    if (nl == std::string::npos) {
      line.append(f->rbuf, f->rpos, std::string::npos);
      f->rpos = f->rbuf.size();
      continue;
    }
    line.append(f->rbuf, f->rpos, nl - f->rpos);
    f->rpos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (!any) return std::nullopt;
  return line;
}

// n < 0: everything. Sets *end when nothing was read and n != 0.
std::string readSize(lFile* f, int64_t n, int* err, bool* end) {
  std::string out;
  *end = false;
  while (n < 0 || static_cast<int64_t>(out.size()) < n) {
    int r = f->fill();
    if (r < 0) {
      *err = -r;
      return out;
    }
    if (r == 0) break;
    size_t take = f->held();
    if (n >= 0) take = std::min<size_t>(take, static_cast<size_t>(n) - out.size());
    out.append(f->rbuf, f->rpos, take);
    f->rpos += take;
  }
  *end = out.empty() && n != 0;
  return out;
}

// Scans a number as a formatted scan of a float does.
bool readNumber(lFile* f, double* out, int* err, bool* end, std::string* msg) {
  *end = false;
  for (;;) {
    int r = f->fill();
    if (r < 0) {
      *err = -r;
      return false;
    }
    if (r == 0) {
      *end = true;
      return false;
    }
    char c = f->rbuf[f->rpos];
    if (c == ' ' || c == '\t' || c == '\r') {
      f->rpos++;
      continue;
    }
    if (c == '\n') {
      *msg = "unexpected newline";
      return false;
    }
    break;
  }
  std::string tok;
  auto peek = [&]() -> int {
    int r = f->fill();
    return r <= 0 ? -1 : static_cast<unsigned char>(f->rbuf[f->rpos]);
  };
  auto take = [&] {
    tok += f->rbuf[f->rpos];
    f->rpos++;
  };
  if (peek() == '+' || peek() == '-') take();
  bool hex = false;
  if (peek() == '0') {
    take();
    if (peek() == 'x' || peek() == 'X') {
      take();
      hex = true;
    }
  }
  auto isDigit = [&](int c) { return hex ? std::isxdigit(c) != 0 : (c >= '0' && c <= '9'); };
  while (peek() >= 0 && isDigit(peek())) take();
  if (peek() == '.') {
    take();
    while (peek() >= 0 && isDigit(peek())) take();
  }
  int e = peek();
  if ((!hex && (e == 'e' || e == 'E')) || (hex && (e == 'p' || e == 'P'))) {
    take();
    if (peek() == '+' || peek() == '-') take();
    while (peek() >= '0' && peek() <= '9') take();
  }
  if (!toNumber(tok, out)) {
    *msg = "strconv.ParseFloat: parsing \"" + tok + "\": invalid syntax";
    return false;
  }
  return true;
}

int fileReadAux(LState* L, lFile* f, int k) {
  if (!f->readable) return fail3(L, f->Name() + " is opened for only writing.");
  if (f->closed) L->ArgError(1, "file is closed");
  if (L->GetTop() < k) L->Push(LValue(L->NewString("*l")));
  // The output so far must not move while formats are read, so push results
  // above the formats.
  int top = L->GetTop();
  int pushed = 0;
  for (int i = k; i <= top; i++) {
    LValue a = L->Get(i);
    int err = 0;
    bool end = false;
    if (a.IsNumber()) {
      int64_t n = L->CheckInt64(i);
      if (n == 0) {
        int r = f->fill();
        if (r < 0) return fail3(L, errText("read", f->path, -r));
        if (r == 0) {
          L->Push(LNil);
          return pushed + 1;
        }
      }
      std::string s = readSize(f, n, &err, &end);
      if (err) return fail3(L, errText("read", f->path, err));
      if (end) {
        L->Push(LNil);
        return pushed + 1;
      }
      L->Push(LValue(L->NewString(s)));
      pushed++;
      continue;
    }
    if (!a.IsString()) continue;
    std::string fmtText(L->CheckString(i));
    if (fmtText.empty() || fmtText[0] != '*') L->ArgError(2, "invalid options:" + fmtText);
    for (size_t j = 1; j < fmtText.size(); j++) {
      char c = fmtText[j];
      if (c == 'a') {
        std::string s = readSize(f, -1, &err, &end);
        if (err) return fail3(L, errText("read", f->path, err));
        L->Push(LValue(L->NewString(s)));
        pushed++;
      } else if (c == 'l') {
        auto line = readLine(f, &err);
        if (err) return fail3(L, errText("read", f->path, err));
        if (!line) {
          L->Push(LNil);
          return pushed + 1;
        }
        L->Push(LValue(L->NewString(*line)));
        pushed++;
      } else if (c == 'n') {
        double d;
        std::string msg;
        if (!readNumber(f, &d, &err, &end, &msg)) {
          if (err) return fail3(L, errText("read", f->path, err));
          if (end) {
            L->Push(LNil);
            return pushed + 1;
          }
          return fail3(L, msg);
        }
        L->Push(LValue(d));
        pushed++;
      } else {
        L->ArgError(2, std::string("invalid options:") + c);
      }
    }
    if (fmtText.size() == 1) L->ArgError(2, "invalid options:" + fmtText);
  }
  return pushed;
}

int fileCloseAux(LState* L, lFile* f) {
  if (f->standard) return fail2(L, "cannot close standard file");
  bool again = f->closed;
  f->closed = true;
  if (int e = f->flush()) L->raiseError(1, errText("write", f->path, e));
  if (!f->isProcess()) {
    f->abandonReadBuffer();
    if (again || f->fd < 0) L->raiseError(1, errText("close", f->path, EBADF));
    int fd = f->fd;
    f->fd = -1;
    if (::close(fd) != 0) L->raiseError(1, errText("close", f->path, errno));
    L->Push(LTrue);
    return 1;
  }
  // The child's input closes before the wait, else a child reading it to
  // the end never ends.
  if (f->inFd >= 0) {
    ::close(f->inFd);
    f->inFd = -1;
  }
  if (f->outFd >= 0) {
    ::close(f->outFd);
    f->outFd = -1;
  }
  int code = 0;
  if (!f->waited) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(f->pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    f->waited = true;
    if (r == f->pid && WIFEXITED(st)) code = WEXITSTATUS(st);
  }
  L->Push(LValue(static_cast<double>(code)));
  return 1;
}

int fileFlushAux(LState* L, lFile* f) {
  if (!f->writable) return fail3(L, f->Name() + " is opened for only reading.");
  if (f->closed) L->ArgError(1, "file is closed");
  if (int e = f->flush()) return fail2(L, errText("write", f->path, e));
  L->Push(LTrue);
  return 1;
}

int fileToString(LState* L) {
  lFile* f = checkFile(L);
  std::string s = f->isProcess() ? "process" : "file";
  if (f->closed) s += " (closed)";
  L->Push(LValue(L->NewString(s)));
  return 1;
}
int fileWrite(LState* L) { return fileWriteAux(L, checkFile(L), 2); }
int fileClose(LState* L) { return fileCloseAux(L, checkFile(L)); }
int fileFlush(LState* L) { return fileFlushAux(L, checkFile(L)); }
int fileRead(LState* L) { return fileReadAux(L, checkFile(L), 2); }

int linesIter(LState* L) {
  LValue fv = L->Get(LState::GlobalsPseudoIndex - 1);
  lFile* f = toFile(fv);
  if (f->closed) L->raiseError(1, "file is already closed");
  if (!f->readable) L->raiseError(1, f->Name() + " is opened for only writing.");
  int err = 0;
  auto line = readLine(f, &err);
  if (err) L->raiseError(1, errText("read", f->path, err));
  if (!line) {
    if (L->Get(LState::GlobalsPseudoIndex - 2).Truth()) {
      int top = L->GetTop();
      fileCloseAux(L, f);
      L->SetTop(top);
    }
    return 0;
  }
  L->Push(LValue(L->NewString(*line)));
  return 1;
}

void errorIfFileIsClosed(LState* L, lFile* f) {
  if (f->closed) L->raiseError(1, "attempt to use a closed file");
}

int fileLines(LState* L) {
  LUserData* u = L->CheckUserData(1);
  lFile* f = toFile(LValue(u));
  if (f == nullptr) L->ArgError(1, "file expected");
  errorIfFileIsClosed(L, f);
  L->Push(LValue(L->NewClosureOf(linesIter, {LValue(u), LFalse})));
  return 1;
}

int fileSeek(LState* L) {
  lFile* f = checkFile(L);
  if (f->isProcess()) return fail2(L, "can not seek a process.");
  int whence = L->Get(2).IsNil() ? 1 : L->CheckOption(2, {"set", "cur", "end"});
  int64_t off = L->OptInt64(3, 0);
  // The position must count what the file's buffer (or standard output's
  // stream) still holds, and held bytes belong where they were written.
  if (f->writable) {
    if (int e = f->flush()) return fail2(L, errText("write", f->path, e));
  }
  if (int e = f->abandonReadBuffer()) return fail2(L, errText("seek", f->path, e));
  off_t r = ::lseek(f->fd, static_cast<off_t>(off), whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  if (r < 0) return fail2(L, errText("seek", f->path, errno));
  L->Push(LValue(static_cast<double>(r)));
  return 1;
}

int fileSetVBuf(LState* L) {
  lFile* f = checkFile(L);
  if (!f->writable) return fail3(L, f->Name() + " is opened for only reading.");
  int mode = L->CheckOption(2, {"no", "full", "line"});
  int64_t size = mode == 0 ? 0 : L->OptInt(3, 4096);
  if (f->isProcess()) return fail2(L, "exec: Stdin already set");
  // What the old writer holds goes out first.
  if (int e = f->flush()) return fail2(L, errText("write", f->path, e));
  if (f->isStdout() && sys::StdoutBufferIsAdjustable()) {
    // The stream print shares is the one buffered, so the two stay in order.
    size_t cap = 0;
    if (mode != 0) cap = size > 1048576 ? 1048576 : size <= 0 ? 4096 : static_cast<size_t>(size);
    f->buffered = false;
    sys::SetStdoutBuffer(cap);
    L->Push(LTrue);
    return 1;
  }
  if (mode == 0) {
    f->buffered = false;
  } else {
    if (size > 1048576) size = 1048576;
    if (size <= 0) size = 4096;
    f->buffered = true;
    f->wcap = static_cast<size_t>(size);
  }
  L->Push(LTrue);
  return 1;
}

int ioClose(LState* L) {
  if (L->GetTop() == 0) {
    lFile* f = toFile(defaults(L, 1));
    return fileCloseAux(L, f);
  }
  return fileClose(L);
}
int ioFlush(LState* L) { return fileFlushAux(L, toFile(defaults(L, 1))); }
int ioRead(LState* L) { return fileReadAux(L, toFile(defaults(L, 2)), 1); }
int ioWrite(LState* L) { return fileWriteAux(L, toFile(defaults(L, 1)), 1); }

int ioLines(LState* L) {
  if (L->GetTop() == 0) {
    LValue in = defaults(L, 2);
    errorIfFileIsClosed(L, toFile(in));
    L->Push(LValue(L->NewClosureOf(linesIter, {in, LFalse})));
    return 1;
  }
  std::string name(L->CheckString(1));
  auto [v, e] = newFile(L, name, O_RDONLY, false, true);
  if (e != 0) L->ArgError(1, name + ": " + base::Errno(e).message());
  L->Push(v);
  L->Push(LValue(L->NewClosureOf(linesIter, {v, LTrue})));
  return 1;
}

int setDefault(LState* L, int slot, bool output) {
  LTable* d = L->Get(LState::GlobalsPseudoIndex - 1).AsTable();
  LValue a = L->Get(1);
  if (a.IsNil()) {
    L->Push(d->RawGetInt(slot));
    return 1;
  }
  if (toFile(a) != nullptr) {
    d->RawSetInt(slot, a);
    L->Push(a);
    return 1;
  }
  if (a.IsString() || a.IsNumber()) {
    std::string name(L->CheckString(1));
    // Output truncates, as 5.1 does: keeping old bytes past the last write
    // would leave a corrupt file.
    auto [v, e] = output ? newFile(L, name, O_WRONLY | O_CREAT | O_TRUNC, true, false)
                         : newFile(L, name, O_RDONLY, false, true);
    if (e != 0) L->raiseError(1, errText("open", name, e));
    d->RawSetInt(slot, v);
    L->Push(v);
    return 1;
  }
  L->ArgError(1, fmt::format("string or file expedted, but got {}", TypeName(a.Type())));
}
int ioInput(LState* L) { return setDefault(L, 2, false); }
int ioOutput(LState* L) { return setDefault(L, 1, true); }

int ioOpenFile(LState* L) {
  std::string name(L->CheckString(1));
  if (L->Get(2).IsNil()) {
    if (L->GetTop() < 2) L->SetTop(2);
    L->Replace(2, LValue(L->NewString("r")));
  }
  int m = L->CheckOption(2, {"r", "rb", "w", "wb", "a", "ab", "r+", "rb+", "w+", "wb+", "a+", "ab+"});
  struct Mode {
    int flags;
    bool w, r;
  };
  static const Mode modes[] = {
      {O_RDONLY, false, true},
      {O_WRONLY | O_CREAT | O_TRUNC, true, false},
      {O_WRONLY | O_CREAT | O_APPEND, true, true},
      {O_RDWR, true, true},
      {O_RDWR | O_CREAT | O_TRUNC, true, true},
      {O_RDWR | O_CREAT | O_APPEND, true, true},
  };
  const Mode& md = modes[m / 2];
  auto [v, e] = newFile(L, name, md.flags, md.w, md.r);
  if (e != 0) return fail3(L, errText("open", name, e));
  L->Push(v);
  return 1;
}

int ioPopen(LState* L) {
  std::string cmd(L->CheckString(1));
  if (L->Get(2).IsNil()) {
    if (L->GetTop() < 2) L->SetTop(2);
    L->Replace(2, LValue(L->NewString("r")));
  }
  int m = L->CheckOption(2, {"r", "w"});
  auto [v, e] = newProcess(L, cmd, m == 1, m == 0);
  if (e != 0) return fail2(L, errText("fork/exec", "/bin/sh", e));
  L->Push(v);
  return 1;
}

int ioType(LState* L) {
  lFile* f = toFile(L->Get(1));
  if (f == nullptr) {
    L->Push(LNil);
  } else {
    L->Push(LValue(L->NewString(f->closed ? "closed file" : "file")));
  }
  return 1;
}

int ioTmpFile(LState* L) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/lua_XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail2(L, errText("open", tmpl, errno));
  // Unlinked at once: the file goes when it is closed, or with the process.
  ::unlink(tmpl.c_str());
  auto f = std::make_shared<lFile>();
  f->fd = fd;
  f->path = tmpl;
  f->writable = f->readable = true;
  L->Push(wrap(L, std::move(f)));
  return 1;
}

const LibFunc kFileMethods[] = {
    {"__tostring", fileToString}, {"write", fileWrite}, {"close", fileClose},   {"flush", fileFlush},
    {"lines", fileLines},         {"read", fileRead},   {"seek", fileSeek},     {"setvbuf", fileSetVBuf},
};
const LibFunc kIoFuncs[] = {
    {"close", ioClose}, {"flush", ioFlush}, {"lines", ioLines}, {"input", ioInput},   {"output", ioOutput},
    {"open", ioOpenFile}, {"popen", ioPopen}, {"read", ioRead},  {"type", ioType},     {"tmpfile", ioTmpFile},
    {"write", ioWrite},
};

}  // namespace

int OpenIo(LState* L) {
  LValue mod = L->RegisterModule("io", {});
  L->Push(mod);
  LTable* io = mod.AsTable();
  LTable* mt = L->NewTypeMetatable(kFileType);
  L->RawSetField(mt, "__index", LValue(mt));
  L->SetFuncs(mt, kFileMethods);
  struct Std {
    const char* name;
    int fd;
    bool w, r;
  };
  static const Std stds[] = {{"stdout", 1, true, false}, {"stdin", 0, false, true}, {"stderr", 2, true, false}};
  for (const Std& s : stds) {
    auto f = std::make_shared<lFile>();
    f->fd = s.fd;
    f->path = s.fd == 0 ? "/dev/stdin" : s.fd == 1 ? "/dev/stdout" : "/dev/stderr";
    f->writable = s.w;
    f->readable = s.r;
    f->standard = true;
    L->RawSetField(io, s.name, wrap(L, std::move(f)));
  }
  LTable* d = L->CreateTable(2, 0);
  L->Push(LValue(d));
  d->RawSetInt(1, io->RawGetString(L->NewString("stdout")));
  d->RawSetInt(2, io->RawGetString(L->NewString("stdin")));
  for (const LibFunc& f : kIoFuncs) {
    L->RawSetField(io, f.name, LValue(L->NewClosureOf(f.fn, {LValue(d)})));
  }
  L->Pop(2);
  L->Push(mod);
  return 1;
}

}  // namespace lua::lib
