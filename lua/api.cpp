// The stack-index interface native code works through.
#include <cstdio>

#include "lua/state.h"

namespace lua {

std::string rawFrameFuncName(LState* L, CallFrame* f);

namespace {
// One process-wide pointer, shared by every LState and null until SetChunkCompiler stores a
// compiler. Storing null takes the compiler out again.
ChunkCompiler& chunkCompiler() {
  static ChunkCompiler c = nullptr;
  return c;
}
// Kept apart from the text hook: loadReader consults this one, while Load never looks at it.
ChunkReaderCompiler& chunkReaderCompiler() {
  static ChunkReaderCompiler c = nullptr;
  return c;
}
}  // namespace

void SetChunkCompiler(ChunkCompiler c) { chunkCompiler() = c; }
void SetChunkReaderCompiler(ChunkReaderCompiler c) { chunkReaderCompiler() = c; }

// Turns a stack index into an absolute register number, or -1 where there is none. With base 10
// and top 12, indices 2 and -1 both give 11, while -3 gives 9, which is below the base, and so -1.
// A positive index is not compared with the top, so callers have to do that themselves, as Remove
// does.
int LState::indexToReg(int idx) const {
  int lb = frameBase();
  if (idx > 0) return lb + idx - 1;
  if (idx == 0) return -1;
  int r = reg.Top() + idx;
  return r < lb ? -1 : r;
}

// Overwrites an existing slot and never extends the frame: index zero, a positive index past the
// top and a negative one reaching below the base all do nothing. Pseudo-indices write through to
// the shared tables or to the running function.
void LState::Replace(int idx, const LValue& v) {
  int lb = frameBase();
  if (idx > 0) {
    int r = lb + idx - 1;
    if (r < reg.Top()) reg.Set(r, v);
    return;
  }
  if (idx == 0) return;
  // Negative indices above RegistryPseudoIndex count back from the top; the rest are
  // pseudo-indices and go to the switch.
  if (idx > RegistryPseudoIndex) {
    int r = reg.Top() + idx;
    if (r >= lb) reg.Set(r, v);
    return;
  }
  switch (idx) {
    case GlobalsPseudoIndex:
      // RaiseError leaves by an exception, so AsTable below is reached only with a table.
      if (!v.IsTable()) RaiseError("_G must be a table({})", TypeName(v.Type()));
      G->Globals = v.AsTable();
      return;
    case EnvironPseudoIndex:
      if (currentFrame == nullptr) raiseError(1, "no calling environment");
      if (!v.IsTable()) RaiseError("environment must be a table({})", TypeName(v.Type()));
      // The environment belongs to the function object and not to this frame, so later calls of
      // the same function see the new table too.
      currentFrame->Fn->Env = v.AsTable();
      return;
    case RegistryPseudoIndex:
      if (!v.IsTable()) RaiseError("registry must be a table({})", TypeName(v.Type()));
      G->Registry = v.AsTable();
      return;
    default:
      if (idx < GlobalsPseudoIndex && currentFrame != nullptr) {
        // Upvalue indices start just below GlobalsPseudoIndex: one below it gives u = 0, the first
        // upvalue, and two below gives 1. An index past the list, or an empty cell, is ignored.
        size_t u = static_cast<size_t>(GlobalsPseudoIndex - idx - 1);
        auto& ups = currentFrame->Fn->Upvalues;
        if (u < ups.size() && ups[u] != nullptr) ups[u]->SetValue(v);
      }
  }
}

void LState::Insert(const LValue& v, int idx) {
  LValue copy = v;  // v may be a slot that the move below overwrites
  int r = indexToReg(idx);
  int lb = frameBase();
  // Index zero and negative indices out of range arrive as -1 and are moved up to the frame's
  // base, so the caller's registers are not shifted.
  if (r <= lb) r = lb;
  // At or past the top there is nothing to shift, so the value goes straight into its register.
  if (r >= reg.Top()) {
    reg.Set(r, copy);
    return;
  }
  reg.Insert(copy, r);
}

void LState::Remove(int idx) {
  int r = indexToReg(idx);
  if (r < frameBase() || r >= reg.Top()) return;
  int top = reg.Top();
  // Going upwards reads each value before its slot is overwritten: removing the first of a, b, c
  // gives b, b, c, then b, c, c, and the lowered top drops the spare c.
  for (int i = r; i + 1 < top; i++) reg.Set(i, reg.Get(i + 1));
  reg.SetTop(top - 1);
}

void LState::SetTop(int n) {
  int lb = frameBase();
  // A negative n names the slot that becomes the last one: -1 changes nothing, and -2 with five
  // values leaves four.
  int t = n >= 0 ? lb + n : reg.Top() + n + 1;
  if (t < lb) t = lb;
  reg.SetTop(t);
}

void LState::Pop(int n) {
  for (int i = 0; i < n; i++) {
    // Tested before each pop, so asking for too many removes what the frame has and then raises,
    // without touching registers below the base.
    if (reg.Top() <= frameBase()) raiseError(1, "register underflow");
    reg.Pop();
  }
}

// Numbers and strings that parse as numbers are converted and clamped to the int64 range; other
// types, and text that doesn't parse, give 0. A caller can't tell that 0 from a real one.
int64_t LState::ToInt64(int idx) const {
  LValue v = Get(idx);
  if (v.IsNumber()) return clampToInt64(v.AsNumberRaw());
  if (v.IsString()) {
    double d;
    if (toNumber(v.AsString()->view(), &d)) return clampToInt64(d);
  }
  return 0;
}

// Returns a copy of its own and leaves the slot as it is, so a number stays a number on the stack.
// No metamethod is consulted, and types other than string and number give empty text.
std::string LState::ToString(int idx) const {
  LValue v = Get(idx);
  if (v.IsString()) return std::string(v.AsString()->view());
  if (v.IsNumber()) return NumberToString(v.AsNumberRaw());
  return {};
}

LTable* LState::ToTable(int idx) const {
  LValue v = Get(idx);
  return v.IsTable() ? v.AsTable() : nullptr;
}
LFunction* LState::ToFunction(int idx) const {
  LValue v = Get(idx);
  return v.IsFunction() ? v.AsFunction() : nullptr;
}
LUserData* LState::ToUserData(int idx) const {
  LValue v = Get(idx);
  return v.Type() == LValueType::UserData ? v.AsUserData() : nullptr;
}
LState* LState::ToThread(int idx) const {
  LValue v = Get(idx);
  return v.Type() == LValueType::Thread ? v.AsThread() : nullptr;
}
LChannel* LState::ToChannel(int idx) const {
  LValue v = Get(idx);
  return v.Type() == LValueType::Channel ? v.AsChannel() : nullptr;
}

// NewClosure is told only the count, so the values must be the topmost ones, pushed in upvalue
// order.
LFunction* LState::NewClosureOf(LGFunction fn, std::initializer_list<LValue> ups) {
  for (const LValue& v : ups) Push(v);
  return NewClosure(fn, static_cast<int>(ups.size()));
}

void LState::SetField(const LValue& obj, std::string_view name, const LValue& v) {
  int top = reg.Top();
  Push(obj);  // both may be fresh objects, unreachable until stored
  Push(v);
  // From here on the pushed copies are used, which the registers keep reachable while NewString
  // allocates.
  LValue o = reg.Get(top), val = reg.Get(top + 1);
  setFieldString(o, NewString(name), val);
  reg.SetTop(top);
}

// Stores straight into the table without metamethods, unlike SetField. The table is pushed as well
// because making the key string allocates.
void LState::RawSetField(LTable* t, std::string_view name, const LValue& v) {
  int top = reg.Top();
  Push(LValue(t));
  Push(v);
  LValue val = reg.Get(top + 1);
  t->RawSetString(NewString(name), val);
  reg.SetTop(top);
}

void LState::Register(std::string_view name, LGFunction fn) { SetGlobal(name, LValue(NewFunction(fn))); }

// Tables and userdata carry a metatable each; any other type has one slot in G, so setting it for
// one string sets it for all strings of that G. Nil clears the slot.
void LState::SetMetatable(const LValue& obj, const LValue& mt) {
  if (!mt.IsNil() && !mt.IsTable()) {
    RaiseError("metatable must be a table or nil, but got {}", TypeName(mt.Type()));
  }
  switch (obj.Type()) {
    case LValueType::Table: obj.AsTable()->Metatable = mt; break;
    case LValueType::UserData: obj.AsUserData()->Metatable = mt; break;
    default: G->builtinMts[static_cast<int>(obj.Type())] = mt; break;
  }
}

LValue LState::GetFEnv(const LValue& v) const {
  switch (v.Type()) {
    case LValueType::Function: return LValue(v.AsFunction()->Env);
    case LValueType::UserData: return v.AsUserData()->Env ? LValue(v.AsUserData()->Env) : LNil;
    case LValueType::Thread: return v.AsThread()->Env ? LValue(v.AsThread()->Env) : LNil;
    default: return LNil;
  }
}

void LState::SetFEnv(const LValue& v, const LValue& env) {
  // Comes before the switch, so a bad environment raises even for a value that has none to set;
  // with a table, such a value is silently left alone.
  if (!env.IsTable()) RaiseError("cannot use {} as an environment", TypeName(env.Type()));
  switch (v.Type()) {
    case LValueType::Function: v.AsFunction()->Env = env.AsTable(); break;
    case LValueType::UserData: v.AsUserData()->Env = env.AsTable(); break;
    case LValueType::Thread: v.AsThread()->Env = env.AsTable(); break;
    default: break;
  }
}

// A string answers with its byte count before any metamethod is looked up. For the rest a length
// metamethod wins over the table's own length, and a value with neither gives 0.
int64_t LState::ObjLen(const LValue& v) {
  if (v.IsString()) return static_cast<int64_t>(v.AsString()->size());
  LValue m = metaOp1(v, G->ev(EvLen));
  if (m.IsFunction()) {
    Push(m);
    Push(v);
    callR(1, 1, -1);
    // The call leaves exactly one result on the stack, and popping it restores the height. A
    // result that isn't a number counts as 0, even a string such as "7".
    LValue r = reg.Pop();
    return r.IsNumber() ? clampToInt64(r.AsNumberRaw()) : 0;
  }
  if (v.IsTable()) return v.AsTable()->Len();
  return 0;
}

std::string LState::Concat(std::initializer_list<LValue> values) {
  if (values.size() == 0) return {};
  int top = reg.Top();
  for (const LValue& v : values) Push(v);
  // Takes the count and the last operand's register: three values pushed at top 5 sit in 5 to 7,
  // so the call is (3, 7). The saved top then drops whatever is left of them.
  LValue r = stringConcat(static_cast<int>(values.size()), reg.Top() - 1);
  reg.SetTop(top);
  if (r.IsString()) return std::string(r.AsString()->view());
  if (r.IsNumber()) return NumberToString(r.AsNumberRaw());
  return {};
}

// ---- debug information

std::pair<LValue, std::optional<ApiError>> LState::GetInfo(std::string_view what, Debug* d, const LValue& fnv) {
  // The error object is built from msg before msg is moved into ObjectText. Pinned keeps that
  // object alive while no register holds it.
  auto runErr = [&](std::string msg) {
    ApiError e;
    e.Type = ApiErrorType::ApiRunError;
    e.Object = Pinned(G, LValue(NewString(msg)));
    e.ObjectText = std::move(msg);
    return std::pair<LValue, std::optional<ApiError>>{LNil, std::move(e)};
  };
  LFunction* fn = nullptr;
  CallFrame* f = nullptr;
  // A leading '>' asks about the function in fnv, and f stays null; otherwise d must already hold
  // a frame. The options below test f for this reason.
  if (!what.empty() && what[0] == '>') {
    if (!fnv.IsFunction()) return runErr("can not get debug info(an object in not a function)");
    fn = fnv.AsFunction();
    what.remove_prefix(1);
  } else {
    f = d->frame;
    if (f == nullptr) return runErr("can not get debug info(no frame)");
    fn = f->Fn;
  }
  bool wantFn = false;
  for (char c : what) {
    switch (c) {
      case 'S':
        // Order matters: a frame without a parent is reported as main even when its function is
        // native.
        if (f != nullptr && f->Parent == nullptr) {
          d->What = "main";
        } else if (fn->IsG) {
          d->What = "G";
        } else if (f != nullptr && f->TailCall > 0) {
          d->What = "tail";
        } else {
          d->What = "Lua";
        }
        // Only Lua functions have a Proto to read here; for native ones the source fields keep
        // what the caller had in them.
        if (!fn->IsG) {
          d->Source = fn->Proto->SourceName();
          d->LineDefined = fn->Proto->LineDefined;
          d->LastLineDefined = fn->Proto->LastLineDefined;
        }
        break;
      case 'l':
        if (!fn->IsG && f != nullptr) {
          // Pc has already moved past the running instruction, so Pc 5 looks up position 4. At Pc
          // 0, or without position data, CurrentLine is left untouched.
          if (f->Pc >= 1 && static_cast<size_t>(f->Pc - 1) < fn->Proto->DbgSourcePositions.size()) {
            d->CurrentLine = fn->Proto->DbgSourcePositions[static_cast<size_t>(f->Pc - 1)];
          }
        } else {
          d->CurrentLine = -1;
        }
        break;
      case 'u': d->NUpvalues = static_cast<int>(fn->Upvalues.size()); break;
      case 'n':
        if (f != nullptr) d->Name = rawFrameFuncName(this, f);
        break;
      case 'f': wantFn = true; break;
      // Letters are handled one by one, so fields filled by earlier ones stay set when a later
      // letter is refused.
      default: return runErr(std::string("invalid what: ") + c);
    }
  }
  return {wantFn ? LValue(fn) : LNil, std::nullopt};
}

// Names slot n of a frame, counted from 1. An active named local comes first; any other slot
// within the frame's extent is a temporary, and an empty name means there is no such slot.
// GetLocal and SetLocal rely on that before touching a register.
std::string LState::findLocal(CallFrame* f, int n) {
  std::string name;
  if (!f->Fn->IsG && f->Fn->LocalName(n, f->Pc - 1, &name)) return name;
  int top;
  if (f == currentFrame) {
    top = reg.Top();
  } else if (f->Idx + 1 < stack->Sp()) {
    // A frame that isn't running ends where the frame above it begins.
    top = stack->At(f->Idx + 1)->Base;
  } else {
    return {};
  }
  if (n >= 1 && n <= top - f->LocalBase) return "(*temporary)";
  return {};
}

std::pair<std::string, LValue> LState::GetLocal(const Debug& d, int n) {
  if (d.frame == nullptr) return {"", LNil};
  std::string name = findLocal(d.frame, n);
  if (name.empty()) return {"", LNil};
  return {name, reg.Get(d.frame->LocalBase + n - 1)};
}

// An empty result tells the caller that nothing was written.
std::string LState::SetLocal(const Debug& d, int n, const LValue& v) {
  if (d.frame == nullptr) return {};
  std::string name = findLocal(d.frame, n);
  if (!name.empty()) reg.Set(d.frame->LocalBase + n - 1, v);
  return name;
}

std::pair<std::string, LValue> LState::GetUpvalue(LFunction* fn, int n) const {
  if (fn->IsG || n < 1 || n > static_cast<int>(fn->Upvalues.size())) return {"", LNil};
  size_t i = static_cast<size_t>(n - 1);
  // Debug names may be fewer than the upvalues, so an empty name can still come with a real value.
  std::string name(i < fn->Proto->DbgUpvalues.size() ? fn->Proto->DbgUpvalues[i] : std::string_view());
  Upvalue* u = fn->Upvalues[i];
  return {name, u ? u->Value() : LNil};
}

std::string LState::SetUpvalue(LFunction* fn, int n, const LValue& v) {
  if (fn->IsG || n < 1 || n > static_cast<int>(fn->Upvalues.size())) return {};
  size_t i = static_cast<size_t>(n - 1);
  if (fn->Upvalues[i]) fn->Upvalues[i]->SetValue(v);
  return std::string(i < fn->Proto->DbgUpvalues.size() ? fn->Proto->DbgUpvalues[i] : std::string_view());
}

// ---- loading

namespace {

std::pair<LFunction*, std::optional<ApiError>> syntaxError(LState* L, std::string msg, base::Error cause) {
  ApiError e;
  e.Type = ApiErrorType::ApiSyntaxError;
  e.Object = Pinned(L->G, LValue(L->NewString(msg)));
  e.ObjectText = std::move(msg);
  e.Cause = std::move(cause);
  return {nullptr, std::move(e)};
}

// The chunk must outlive this call: it is what keeps Proto alive until the new function refers to
// it.
std::pair<LFunction*, std::optional<ApiError>> loaded(LState* L, const base::Result<CompiledChunk>& chunk) {
  if (!chunk) return syntaxError(L, chunk.error().message(), chunk.error());
  return {L->NewLuaFunction(chunk->Proto), std::nullopt};
}

}  // namespace

std::pair<LFunction*, std::optional<ApiError>> LState::Load(std::string_view text, std::string_view chunkName) {
  ChunkCompiler c = chunkCompiler();
  if (c == nullptr) return syntaxError(this, "no Lua compiler in this build", base::Error());
  return loaded(this, c(this, text, chunkName));
}

// LoadFile's way when a reader compiler is installed; nullopt when none is.
std::optional<std::pair<LFunction*, std::optional<ApiError>>> loadReader(LState* L, ChunkReader& reader,
                                                                         std::string_view chunkName) {
  ChunkReaderCompiler c = chunkReaderCompiler();
  // The outer nullopt means that no reader compiler was tried, which a caller must tell apart from
  // a compile error in the inner optional.
  if (c == nullptr) return std::nullopt;
  base::Result<CompiledChunk> chunk = c(L, reader, chunkName);
  return loaded(L, chunk);
}

void LState::printReg() {
  std::string out(25, '-');
  out += fmt::format("\nthread: {}\ntop: {}\n", static_cast<const void*>(this), reg.Top());
  if (currentFrame != nullptr) {
    out += fmt::format("function base: {}\nreturn base: {}\n", currentFrame->Base, currentFrame->ReturnBase);
  } else {
    out += "(vm not started)\n";
  }
  out += fmt::format("local base: {}\n", frameBase());
  // Starts at register 0 and not at the local base, so the callers' values are listed too.
  for (int i = 0; i < reg.Top(); i++) out += fmt::format("{} {}\n", i, reg.Get(i).String());
  out += std::string(25, '-') + "\n";
  std::fputs(out.c_str(), stderr);
}

}  // namespace lua
