/*
 * Raises Lua errors as C++ exceptions and builds the positions and tracebacks that go with them. A
 * raised value is first pushed on the registry, and Panic wraps the top value in a LuaError.
 * GetStack maps a call level to a frame, and both where and stackTrace rest on its way of
 * counting.
 */
#include <execinfo.h>

#include <cstring>

#include "lua/state.h"

namespace lua {

// The value is pinned so that a collection cannot free it while the exception is in flight. The
// trace is taken here, while the frames still stand.
LuaError::LuaError(LState* L, const LValue& v, bool withTrace) {
  err.Type = ApiErrorType::ApiRunError;
  err.Object = Pinned(L->G, v);
  err.ObjectText = v.String();
  if (withTrace) err.StackTrace = L->stackTrace(0);
}

const char* LuaError::what() const noexcept {
  try {
    // Built on first use and cached. Building may throw, which must not leave a noexcept function,
    // hence the fixed text below.
    if (what_.empty()) what_ = err.Error();
    return what_.c_str();
  } catch (...) {
    return "lua error";
  }
}

// Throws itself, one frame less for the unwinder to walk.
void LState::Panic(LState* on) {
  LValue v = on->reg.Top() > 0 ? on->reg.Get(on->reg.Top() - 1) : LNil;
  throw LuaError(on, v, panicWithTrace);
}

void LState::pushErrorMessage(int level, std::string_view msg) {
  if (!hasErrorFunc) closeUpvalues(pcallBase);
  LString* s = nullptr;
  // Level 1 means the running function, or its nearest Lua caller if it is native. Level 0 gives
  // no position.
  std::string p = level > 0 ? where(level - 1, true) : std::string();
  if (p.empty()) {
    s = NewString(msg);
  } else {
    p += ' ';
    p += msg;
    s = NewString(p);
  }
  // registryOverflow also comes through here, so room for the message is made before the push.
  if (reg.IsFull()) reg.forceResize(reg.Top() + 1);
  reg.Push(LValue(s));
}

void LState::raiseError(int level, std::string_view msg) {
  pushErrorMessage(level, msg);
  throwTop();
}

void LState::Error(const LValue& v, int level) {
  // Only strings get a position; other values are raised unchanged and level is ignored.
  if (v.IsString()) raiseError(level, v.AsString()->view());
  if (!hasErrorFunc) closeUpvalues(pcallBase);
  if (reg.IsFull()) reg.forceResize(reg.Top() + 1);
  reg.Push(v);
  Panic(this);
}

void LState::registryOverflow() { raiseError(1, "registry overflow"); }

bool LState::GetStack(int level, Debug* out) {
  *out = Debug{};
  if (stack == nullptr || currentFrame == nullptr) return false;
  int i = currentFrame->Idx;
  for (; i >= 0 && level > 0; i--) {
    CallFrame* f = stack->At(i);
    // A Lua frame also counts the calls that tail calls replaced. With TailCall 2 it covers three
    // levels: level 3 leaves 0 and selects the next frame out, while level 1 leaves -2 and is
    // answered with frame 0 below.
    level -= f->Fn->IsG ? 1 : 1 + f->TailCall;
    if (level == 0) {
      i--;
      break;
    }
  }
  if (level == 0 && i >= 0) {
    out->frame = stack->At(i);
    return true;
  }
  if (level < 0 && !stack->IsEmpty()) {
    out->frame = stack->At(0);
    return true;
  }
  return false;
}

std::string LState::where(int level, bool skipNative) {
  Debug d;
  if (!GetStack(level, &d)) return {};
  CallFrame* f = d.frame;
  if (f->Fn->IsG) {
    if (skipNative) return where(level + 1, true);
    return "[G]:";
  }
  const FunctionProto* p = f->Fn->Proto;
  int line = p->LineDefined;
  // Pc is already past the running instruction, hence the minus one.
  if (f->Pc > 0 && static_cast<size_t>(f->Pc - 1) < p->DbgSourcePositions.size()) {
    line = p->DbgSourcePositions[static_cast<size_t>(f->Pc - 1)];
  }
  return fmt::format("{}:{}:", p->SourceName(), line);
}

static std::pair<std::string, bool> frameFuncName(LState* L, CallFrame* f) {
  if (f->Parent == nullptr) {
    return {L->Parent == nullptr ? "main chunk" : "corountine", true};
  }
  CallFrame* parent = f->Parent;
  if (!parent->Fn->IsG) {
    for (const DbgCall& c : parent->Fn->Proto->DbgCalls) {
      if (c.Pc == parent->Pc - 1) {
        std::string name(c.Name());
        // After a tail call the caller's call site names the function first called, not the one
        // now running, so the definition place is used.
        if ((name == "?" || f->TailCall > 0) && !f->Fn->IsG) {
          name = fmt::format("<{}:{}>", f->Fn->Proto->SourceName(), f->Fn->Proto->LineDefined);
        }
        return {name, false};
      }
    }
  }
  if (!f->Fn->IsG) return {fmt::format("<{}:{}>", f->Fn->Proto->SourceName(), f->Fn->Proto->LineDefined), false};
  return {"(anonymous)", false};
}

std::string rawFrameFuncName(LState* L, CallFrame* f) { return frameFuncName(L, f).first; }

static std::string formattedFrameFuncName(LState* L, CallFrame* f) {
  auto [name, chunk] = frameFuncName(L, f);
  if (chunk) return name;
  if (!name.empty() && (name[0] == '(' || name[0] == '<')) return "function " + name;
  return "function '" + name + "'";
}

std::string LState::stackTrace(int level) {
  std::vector<std::string> lines;
  if (currentFrame != nullptr) {
    Debug d;
    for (int i = 0; GetStack(i, &d); i++) {
      CallFrame* f = d.frame;
      lines.push_back(fmt::format("\t{} in {}", where(i, false), formattedFrameFuncName(this, f)));
      if (!f->Fn->IsG) {
        // Steps i over the levels GetStack counts for this frame: from 0 with TailCall 2, the next
        // level asked for is 3.
        for (int t = 0; t < f->TailCall; t++) {
          lines.push_back("\t(tailcall): ?");
          i++;
        }
      }
      if (f->Idx == 0) break;  // the first frame answers every deeper level
    }
  }
  lines.push_back("\t[G]: ?");
  size_t drop = level < 0 ? 0 : std::min(static_cast<size_t>(level), lines.size());
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(drop));
  // Keeps the two ends: of 30 lines, the first 7 and last 7 stay.
  if (lines.size() > 20) {
    std::vector<std::string> cut(lines.begin(), lines.begin() + 7);
    cut.push_back("\t...");
    cut.insert(cut.end(), lines.end() - 7, lines.end());
    lines = std::move(cut);
  }
  std::string s = "stack traceback:";
  s += "\n";
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) s += "\n";
    s += lines[i];
  }
  return s;
}

ApiError LState::newNativeFailureError(std::string_view failure) {
  ApiError e;
  e.Type = ApiErrorType::ApiNativeError;
  LString* s = NewString(failure);
  e.Object = Pinned(G, LValue(s));
  e.ObjectText = std::string(failure);
  if (options.IncludeNativeStackTrace) {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string dump;
    // The names come in one block, so a single free releases them all.
    if (char** syms = backtrace_symbols(frames, n)) {
      for (int i = 0; i < n && dump.size() < 4096; i++) {
        dump += syms[i];
        dump += '\n';
      }
      std::free(syms);
    }
    if (dump.size() > 4096) dump.resize(4096);
    while (!dump.empty() && (dump.back() == '\0' || dump.back() == '\n')) dump.pop_back();
    e.StackTrace = dump + "\n" + stackTrace(0);
  }
  return e;
}

}  // namespace lua
