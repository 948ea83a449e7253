/*
 * Packs what a compiled function needs at run time and for debugging into one malloc block, and
 * reads it back for listings and local names. Assemble first works out the offset of each array
 * with Layout, then allocates once and fills the arrays in; the spans it leaves in the prototype
 * point into that block and are good only as long as it is. Line numbers are stored as offsets
 * from the smallest one, in the narrowest width that fits.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <fmt/format.h>

#include "lua/object.h"
#include "lua/opcode.h"

namespace lua {

namespace {

// The block is released with free and no destructors run, so the types placed in it must not need
// any.
static_assert(std::is_trivially_copyable_v<LValue> && std::is_trivially_destructible_v<LValue>);
static_assert(std::is_trivially_destructible_v<DbgLocalInfo> && std::is_trivially_destructible_v<DbgCall>);

// Lays out arrays one after the other in a block, each at its alignment.
struct Layout {
  // Bytes used so far. place returns an offset rather than a pointer, because the block is
  // allocated only once the total is known.
  size_t size = 0;
  template <class T>
  size_t place(size_t n) {
    // Rounds up to the alignment, a power of two: size 13 with alignment 8 becomes 16.
    size = (size + alignof(T) - 1) & ~(alignof(T) - 1);
    size_t at = size;
    size += n * sizeof(T);
    return at;
  }
};

// The offset must come from place for the same T, or the copy would be misaligned. An empty array
// copies nothing, so block may then be null.
template <class T>
std::span<T> copyTo(char* block, size_t at, std::span<const T> from) {
  T* to = reinterpret_cast<T*>(block + at);
  std::uninitialized_copy(from.begin(), from.end(), to);
  return {to, from.size()};
}

}  // namespace

size_t LineTable::Width(std::span<const int> lines, int* base) {
  if (lines.empty()) return 1;
  auto [lo, hi] = std::minmax_element(lines.begin(), lines.end());
  *base = *lo;
  // In 64 bits: the lines of a huge chunk may be far apart.
  int64_t span = int64_t{*hi} - *lo;
  return span <= 0xff ? 1 : span <= 0xffff ? 2 : 4;
}

LineTable LineTable::Write(std::span<const int> lines, void* at) {
  LineTable t;
  t.width_ = static_cast<uint8_t>(Width(lines, &t.base_));
  t.data_ = at;
  t.size_ = static_cast<uint32_t>(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    int off = lines[i] - t.base_;
    switch (t.width_) {
      case 1: static_cast<uint8_t*>(at)[i] = static_cast<uint8_t>(off); break;
      case 2: static_cast<uint16_t*>(at)[i] = static_cast<uint16_t>(off); break;
      default: static_cast<int32_t*>(at)[i] = off; break;
    }
  }
  return t;
}

void FunctionProto::Assemble(const ProtoArrays& a) {
  // Locals' and upvalues' names with their terminating zeros, then calls'.
  size_t nameBytes = 0;
  // The sums must match what own writes below, byte for byte: one extra for each local and
  // upvalue, none for calls.
  for (const ProtoArrays::Local& x : a.locals) nameBytes += x.name.size() + 1;
  for (std::string_view x : a.upvalues) nameBytes += x.size() + 1;
  for (const DbgCall& x : a.calls) nameBytes += x.Name().size();
  // The widest alignments first, so that no padding falls between arrays.
  Layout l;
  size_t constants = l.place<LValue>(a.constants.size());
  size_t strings = l.place<LString*>(a.constants.size());
  size_t protos = l.place<FunctionProto*>(a.protos.size());
  size_t locals = l.place<DbgLocalInfo>(a.locals.size());
  size_t calls = l.place<DbgCall>(a.calls.size());
  size_t upvalues = l.place<const char*>(a.upvalues.size());
  size_t code = l.place<uint32_t>(a.code.size());
  int lineBase = 0;
  size_t lineWidth = LineTable::Width(a.lines, &lineBase);
  size_t lines = l.place<int>(0);  // 4-aligned, whatever the width
  // Added by hand, as the width is known only at run time; the place call before it only aligned.
  l.size += lineWidth * a.lines.size();
  size_t names = l.place<char>(nameBytes);
  char* block = nullptr;
  // With nothing to store, the block stays null and every span is empty.
  if (l.size != 0) {
    block = static_cast<char*>(std::malloc(l.size));
    // Thrown before any member changes, so the prototype keeps its old contents.
    if (block == nullptr) throw std::bad_alloc();
  }
  Constants = copyTo(block, constants, a.constants);
  stringConstants = {reinterpret_cast<LString**>(block + strings), a.constants.size()};
  // Runs parallel to Constants, with null where the constant is no string, so one index serves
  // both.
  for (size_t i = 0; i < a.constants.size(); i++) {
    stringConstants[i] = a.constants[i].IsString() ? a.constants[i].AsString() : nullptr;
  }
  FunctionPrototypes = copyTo(block, protos, a.protos);
  Code = copyTo(block, code, a.code);
  DbgSourcePositions = LineTable::Write(a.lines, block + lines);
  char* name = block + names;
  // Copies a name to the cursor and moves the cursor past it, so names lie end to end. "ab" takes
  // three bytes when terminated and two when not.
  auto own = [&name](std::string_view s, bool terminated) {
    char* at = name;
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    name += s.size();
    if (terminated) *name++ = '\0';
    return at;
  };
  DbgLocals = {reinterpret_cast<DbgLocalInfo*>(block + locals), a.locals.size()};
  for (size_t i = 0; i < a.locals.size(); i++) {
    const ProtoArrays::Local& x = a.locals[i];
    new (&DbgLocals[i]) DbgLocalInfo{own(x.name, true), x.startPc, x.endPc};
  }
  DbgUpvalues = {reinterpret_cast<const char**>(block + upvalues), a.upvalues.size()};
  for (size_t i = 0; i < a.upvalues.size(); i++) DbgUpvalues[i] = own(a.upvalues[i], true);
  DbgCalls = {reinterpret_cast<DbgCall*>(block + calls), a.calls.size()};
  for (size_t i = 0; i < a.calls.size(); i++) {
    std::string_view x = a.calls[i].Name();
    // The name has no terminating zero; its end is known only from the length stored with it.
    new (&DbgCalls[i]) DbgCall({own(x, false), x.size()}, a.calls[i].Pc);
  }
  // Freed last, so arrays or names passed in that still point into the old block can be read while
  // they are copied.
  std::free(block_);
  block_ = block;
}

// Level starts at 1; 0 would make the indent's length negative before the cast to size_t. Level 3
// indents by four spaces.
std::string FunctionProto::str(int level, int index) const {
  std::string indent(static_cast<size_t>(2 * (level - 1)), ' ');
  std::string s;
  s += fmt::format("{}; function [{}] definition (level {})\n", indent, index, level);
  s += fmt::format("{}; {} upvalues, {} params, {} stacks\n", indent, NumUpvalues, NumParameters, NumUsedRegisters);
  for (size_t i = 0; i < DbgLocals.size(); i++) s += fmt::format("{}.local {} ; {}\n", indent, DbgLocals[i].Name, i);
  for (size_t j = 0; j < DbgUpvalues.size(); j++) s += fmt::format("{}.upvalue {} ; {}\n", indent, DbgUpvalues[j], j);
  for (size_t k = 0; k < Constants.size(); k++) s += fmt::format("{}.const {} ; {}\n", indent, Constants[k].String(), k);
  s += "\n";
  size_t nested = 0;
  for (size_t m = 0; m < Code.size(); m++) {
    uint32_t inst = Code[m];
    // Closures are paired with prototypes by order: the first OP_CLOSURE lists prototype 0, the
    // next prototype 1. Each is printed just before its instruction.
    if (opGetOpCode(inst) == OP_CLOSURE && nested < FunctionPrototypes.size()) {
      s += "\n";
      s += FunctionPrototypes[nested]->str(level + 1, static_cast<int>(nested));
      nested++;
      s += "\n";
    }
    int line = m < DbgSourcePositions.size() ? DbgSourcePositions[m] : 0;
    s += fmt::format("{}[{:03d}] {} (line:{})\n", indent, m + 1, opToString(inst), line);
  }
  s += fmt::format("{}; end of function\n", indent);
  return s;
}

// Finds the n-th local, counted from 1, that is live at pc. Given a over 0 to 10, b over 2 to 5
// and c over 4 to 9, at pc 6 the second is c, as b has ended. On failure name is left alone.
bool LFunction::LocalName(int n, int pc, std::string* name) const {
  if (IsG || Proto == nullptr) return false;
  int count = 0;
  for (const DbgLocalInfo& l : Proto->DbgLocals) {
    // Stopping here relies on the locals being in order of StartPc. One that starts at pc itself
    // is not yet live.
    if (l.StartPc >= pc) break;
    if (l.EndPc > pc) {
      if (++count == n) {
        *name = l.Name;
        return true;
      }
    }
  }
  return false;
}

}  // namespace lua
