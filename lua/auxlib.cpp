// Argument checks, module registration, metamethod helpers and chunk loading.
#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "base/fs/files.h"
#include "lua/state.h"

namespace lua {

std::string rawFrameFuncName(LState* L, CallFrame* f);

// Outside any call there is no frame to name, so messages then say "?".
std::string LState::currentFuncName() {
  if (currentFrame == nullptr) return "?";
  return rawFrameFuncName(this, currentFrame);
}

// Does not return: the checks below go on to use the value as if the test had passed, and
// CheckOption has no return after its call.
void LState::ArgError(int n, std::string_view msg) {
  RaiseError("bad argument #{} to {} ({})", n, currentFuncName(), msg);
}

void LState::TypeError(int n, LValueType expected) {
  RaiseError("bad argument #{} to {} ({} expected, got {})", n, currentFuncName(),
             TypeName(expected), TypeName(Get(n).Type()));
}

// Compares with the stack top instead of testing for nil, so an explicit nil argument passes and
// only an absent one fails.
LValue LState::CheckAny(int n) {
  if (GetTop() < n) ArgError(n, "value expected");
  return Get(n);
}

// Accepts numbers and strings that convert to one. On false the caller must not use *out.
static bool argNumber(const LValue& v, double* out) {
  if (v.IsNumber()) {
    *out = v.AsNumberRaw();
    return true;
  }
  return v.IsString() && toNumber(v.AsString()->view(), out);
}

int64_t LState::CheckInt64(int n) {
  double d;
  if (!argNumber(Get(n), &d)) TypeError(n, LValueType::Number);
  // NaN has no place in an integer range, so it is refused before the clamp. CheckNumber lets it
  // through.
  if (std::isnan(d)) ArgError(n, "number has no integer representation");
  return clampToInt64(d);
}

double LState::CheckNumber(int n) {
  double d;
  if (!argNumber(Get(n), &d)) TypeError(n, LValueType::Number);
  return d;
}

LString* LState::CheckLString(int n) {
  LValue v = Get(n);
  if (v.IsString()) return v.AsString();
  if (!v.IsNumber()) TypeError(n, LValueType::String);
  LString* s = NewString(NumberToString(v.AsNumberRaw()));
  // The new string takes the number's place in the argument slot. That keeps it referenced from
  // the stack while the caller uses the pointer, and a later read of argument n finds a string.
  Replace(n, LValue(s));
  return s;
}

bool LState::CheckBool(int n) {
  LValue v = Get(n);
  // No truthiness is applied: nil or a number raises a type error here.
  if (v.Type() != LValueType::Bool) TypeError(n, LValueType::Bool);
  return v.AsBoolRaw();
}

LTable* LState::CheckTable(int n) {
  LValue v = Get(n);
  if (!v.IsTable()) TypeError(n, LValueType::Table);
  return v.AsTable();
}

LFunction* LState::CheckFunction(int n) {
  LValue v = Get(n);
  if (!v.IsFunction()) TypeError(n, LValueType::Function);
  return v.AsFunction();
}

LUserData* LState::CheckUserData(int n) {
  LValue v = Get(n);
  if (v.Type() != LValueType::UserData) TypeError(n, LValueType::UserData);
  return v.AsUserData();
}

LState* LState::CheckThread(int n) {
  LValue v = Get(n);
  if (v.Type() != LValueType::Thread) TypeError(n, LValueType::Thread);
  return v.AsThread();
}

LChannel* LState::CheckChannel(int n) {
  LValue v = Get(n);
  if (v.Type() != LValueType::Channel) TypeError(n, LValueType::Channel);
  return v.AsChannel();
}

void LState::CheckType(int n, LValueType t) {
  if (Get(n).Type() != t) TypeError(n, t);
}

// The first loop only compares, so the text of the allowed types is built just for a failure. An
// empty list accepts nothing.
void LState::CheckTypes(int n, std::initializer_list<LValueType> ts) {
  LValueType got = Get(n).Type();
  for (LValueType t : ts) {
    if (t == got) return;
  }
  std::string names;
  for (LValueType t : ts) {
    if (!names.empty()) names += " or ";
    names += TypeName(t);
  }
  ArgError(n, fmt::format("{} expected, got {}", names, TypeName(got)));
}

// Returns the zero-based position of the exact match: "b" among "a", "b" gives 1. With duplicates
// the first one wins.
int LState::CheckOption(int n, std::initializer_list<std::string_view> options) {
  std::string_view s = CheckString(n);
  int i = 0;
  for (std::string_view o : options) {
    if (o == s) return i;
    i++;
  }
  std::string all;
  for (std::string_view o : options) {
    if (!all.empty()) all += ",";
    all += o;
  }
  ArgError(n, fmt::format("invalid option: {} (must be one of {})", s, all));
}

// ---- tables and modules

LValue LState::FindTable(LTable* t, std::string_view name, int size) {
  LTable* cur = t;
  for (;;) {
    // Takes one dotted part per round: "a.b.c" gives "a" and leaves "b.c". On the last part dot is
    // npos and substr takes all that remains.
    size_t dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    LValue key(NewString(part));
    LValue v = cur->RawGet(key);
    if (v.IsNil()) {
      Push(key);  // keep the key while the table is made
      // The size hint goes to every table made along the path, not just the last, and a negative
      // one counts as 0.
      LTable* nt = CreateTable(0, size > 0 ? size : 0);
      RawSet(cur, key, LValue(nt));
      reg.Pop();
      cur = nt;
    } else if (v.IsTable()) {
      cur = v.AsTable();
    } else {
      // A value that is not a table blocks the path. This can only happen before anything was
      // created, because a table made here is empty and all later parts are then new, so a failed
      // search leaves the tables unchanged.
      return LNil;
    }
    if (dot == std::string_view::npos) return LValue(cur);
    name.remove_prefix(dot + 1);
  }
}

LValue LState::RegisterModule(std::string_view name, std::span<const LibFunc> funcs) {
  LValue loaded = FindTable(G->Registry, "_LOADED", 1);
  LValue m = GetField(loaded, name);
  // A module already recorded is returned as it is, and funcs are not added to it.
  if (m.IsTable()) return m;
  Push(loaded);
  // An existing global table of that name is extended instead of replaced.
  LValue mod = FindTable(G->Globals, name, static_cast<int>(funcs.size()));
  if (mod.IsNil()) RaiseError("name conflict for module({})", name);
  Push(mod);
  for (const LibFunc& f : funcs) RawSetField(mod.AsTable(), f.name, LValue(NewFunction(f.fn)));
  SetField(loaded, name, mod);
  // Drops the two values pushed above, loaded and mod, which were on the stack to stay referenced
  // during the allocations.
  reg.SetTop(reg.Top() - 2);
  return mod;
}

LTable* LState::SetFuncs(LTable* t, std::span<const LibFunc> funcs, std::initializer_list<LValue> ups) {
  Push(LValue(t));
  for (const LibFunc& f : funcs) {
    LFunction* fn = NewClosureOf(f.fn, ups);
    // The closure is held only by a local until it is stored, and making the field's key may
    // allocate, so it stays on the stack meanwhile.
    Push(LValue(fn));
    RawSetField(t, f.name, LValue(fn));
    reg.Pop();
  }
  reg.Pop();
  return t;
}

// Calls with the same name share one metatable, kept in the registry. An entry that is not a table
// is overwritten.
LTable* LState::NewTypeMetatable(std::string_view typ) {
  LValue v = GetField(LValue(G->Registry), typ);
  if (v.IsTable()) return v.AsTable();
  LTable* t = NewTable();
  Push(LValue(t));
  SetField(LValue(G->Registry), typ, LValue(t));
  reg.Pop();
  return t;
}

void LState::PreloadModule(std::string_view name, LGFunction loader) {
  // Looks up "package" through the current environment, not directly in the globals table. The
  // loader is only stored here, not run.
  LValue pkg = GetField(Get(EnvironPseudoIndex), "package");
  LValue pre = GetField(pkg, "preload");
  if (!pre.IsTable()) raiseError(1, "package.preload must be a table");
  Push(pre);
  SetField(pre, name, LValue(NewFunction(loader)));
  reg.Pop();
}

LValue LState::GetMetaField(const LValue& v, std::string_view event) const {
  return metaOp1(v, G->NewString(event));
}

LValue LState::CallMeta(const LValue& v, std::string_view event) {
  LValue m = GetMetaField(v, event);
  // Nil also stands for "no such function", so a caller cannot tell that from a metamethod that
  // returned nil.
  if (!m.IsFunction()) return LNil;
  Push(m);
  Push(v);
  callR(1, 1, -1);
  return reg.Pop();
}

LValue LState::ToStringMeta(const LValue& v) {
  // The metamethod is looked up before the string test, so it applies to strings too. Its result
  // is returned without a check that it is a string.
  LValue m = GetMetaField(v, "__tostring");
  if (m.IsFunction()) {
    Push(m);
    Push(v);
    callR(1, 1, -1);
    return reg.Pop();
  }
  if (v.IsString()) return v;
  return LValue(NewString(v.String()));
}

// ---- loading and running

namespace {

// A source file as the compiler reads it: in pieces, without a first line
// that starts with '#' but for that line's line feed, so line numbers hold.
class FileChunkReader final : public ChunkReader {
 public:
  // The name is the one read failures give.
  FileChunkReader(int fd, std::string_view name, bool owned) : fd_(fd), name_(name), owned_(owned) {}
  ~FileChunkReader() override {
    // Standard input is passed as not owned and stays open.
    if (owned_) ::close(fd_);
  }
  FileChunkReader(const FileChunkReader&) = delete;
  FileChunkReader& operator=(const FileChunkReader&) = delete;

  long Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved at once, since later calls can overwrite errno before Failure is asked.
        errno_ = errno;
        return -1;
      }
      if (n == 0) return 0;
      if (first_) {
        first_ = false;
        skipping_ = buf[0] == '#';
      }
      if (!skipping_) return n;
      auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
      // The whole piece belongs to the skipped line. Returning 0 would look like the end of input,
      // so the next piece is read.
      if (nl == nullptr) continue;
      skipping_ = false;
      auto rest = static_cast<size_t>(buf + n - nl);
      // Source and target overlap, which memcpy does not allow.
      std::memmove(buf, nl, rest);
      return static_cast<long>(rest);
    }
  }
  // The failure of a read, if one failed.
  base::Error Failure() const { return errno_ != 0 ? base::MakePathError("read", name_, errno_) : base::Error(); }

 private:
  int fd_;
  // Only a view: the text behind it must outlive the reader.
  std::string_view name_;
  bool owned_;
  bool first_ = true;
  bool skipping_ = false;
  int errno_ = 0;
};

}  // namespace

std::optional<std::pair<LFunction*, std::optional<ApiError>>> loadReader(LState* L, ChunkReader& reader,
                                                                         std::string_view chunkName);

std::pair<LFunction*, std::optional<ApiError>> LState::LoadFile(const std::string& path) {
  auto fileErr = [&](base::Error cause) {
    ApiError e;
    e.Type = ApiErrorType::ApiFileError;
    // The message is taken before cause is moved into the error below.
    e.ObjectText = cause.message();
    e.Object = Pinned(G, LValue(NewString(e.ObjectText)));
    e.Cause = std::move(cause);
    return std::pair<LFunction*, std::optional<ApiError>>{nullptr, std::move(e)};
  };
  // Descriptor 0, standard input, serves an empty path.
  int fd = 0;
  if (!path.empty()) {
    auto opened = base::Open(path, O_RDONLY);
    if (!opened) return fileErr(opened.error());
    fd = *opened;
  }
  FileChunkReader reader(fd, path.empty() ? std::string_view("stdin") : std::string_view(path), !path.empty());
  // A failed read makes the load a file error, whatever the compiler made
  // of the bytes before it.
  if (auto loaded = loadReader(this, reader, path)) {
    if (base::Error err = reader.Failure()) return fileErr(std::move(err));
    return std::move(*loaded);
  }
  // Without a result from loadReader the text is gathered here and given to Load. The same reader
  // goes on from where it stands, so the text is complete only if nothing was read from it before.
  std::string text;
  char buf[4096];
  for (long n; (n = reader.Read(buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  // The loop ends on 0 and on -1 alike, and only this test tells them apart.
  if (base::Error err = reader.Failure()) return fileErr(std::move(err));
  return Load(text, path);
}

std::optional<ApiError> LState::DoFile(const std::string& path) {
  auto [fn, err] = LoadFile(path);
  if (err) return err;
  Push(LValue(fn));
  // All results of the chunk are left on the stack for the caller. A load error returns earlier,
  // before the function is pushed.
  return PCall(0, MultipleResults, nullptr);
}

std::optional<ApiError> LState::DoString(std::string_view source) {
  auto [fn, err] = LoadString(source);
  if (err) return err;
  Push(LValue(fn));
  return PCall(0, MultipleResults, nullptr);
}

}  // namespace lua
