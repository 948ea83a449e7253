// The state of one function while it is compiled: its code store, registers,
// scopes with their locals, upvalue names, jump labels and waiting gotos.
// Only the compiler's own files include this.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lua/ast/ast.h"
#include "lua/object.h"
#include "lua/opcode.h"
#include "lua/state.h"

namespace lua::code {

inline constexpr int kRegUnset = 256;
inline constexpr int kMaxRegisters = 200;
inline constexpr int kMaxConstants = 262144;
inline constexpr int kMaxUpvalues = 255;

// The non-local exits of the compiler. Compile catches both: the first
// becomes a CompileError, the second an internal error of its own text.
struct CompileFailure {
  int line;
  std::string message;
};
struct InternalFailure {
  std::string message;
};

class CodeStore {
 public:
  // Room for a small function, which most are: growing from nothing would
  // copy the arrays several times over.
  CodeStore() {
    codes_.reserve(64);
    lines_.reserve(64);
    labels_.reserve(64);
  }
  // Empties the store for another function, keeping its room.
  void Reset(int line) {
    codes_.clear();
    lines_.clear();
    labels_.clear();
    pc_ = 0;
    lineDefined = line;
  }
  void Add(uint32_t word, int line) { add(word, line, 0); }
  // A JMP to a jump label. The label is kept beside the word, not in its sBx
  // field, which holds only 2^18 values: a long function has more labels.
  void AddJmp(int label, int line) { add(opCreateASbx(OP_JMP, 0, 0), line, label); }
  void SetJmpLabel(int i, int label) { labels_[static_cast<size_t>(i)] = label; }
  int JmpLabel(int i) const { return labels_[static_cast<size_t>(i)]; }
  // A field too wide for its bits would be cut silently, and the word
  // would name another register: refused as the register overflow it is.
  void AddABC(int op, int a, int b, int c, int line) {
    if (a > 0xff || b > 0x1ff || c > 0x1ff) overflow();
    Add(opCreateABC(op, a, b, c), line);
  }
  void AddABx(int op, int a, int bx, int line) {
    if (a > 0xff) overflow();
    Add(opCreateABx(op, a, bx), line);
  }
  // The line of register overflows: the function's first.
  int lineDefined = 0;
  void AddASbx(int op, int a, int sbx, int line) { Add(opCreateASbx(op, a, sbx), line); }
  void AddLoadNil(int a, int b, int line) { AddABC(OP_LOADNIL, a, b, 0, line); }
  void SetOpCode(int i, int v) { opSetOpCode(&codes_[static_cast<size_t>(i)], v); }
  void SetA(int i, int v) { opSetArgA(&codes_[static_cast<size_t>(i)], v); }
  void SetB(int i, int v) { opSetArgB(&codes_[static_cast<size_t>(i)], v); }
  void SetC(int i, int v) { opSetArgC(&codes_[static_cast<size_t>(i)], v); }
  void SetBx(int i, int v) { opSetArgBx(&codes_[static_cast<size_t>(i)], v); }
  void SetSbx(int i, int v) { opSetArgSbx(&codes_[static_cast<size_t>(i)], v); }
  uint32_t At(int i) const { return codes_[static_cast<size_t>(i)]; }
  int PC() const { return pc_; }
  int LastPC() const { return pc_ - 1; }
  uint32_t Last() const { return pc_ == 0 ? 0xffffffffu : codes_[static_cast<size_t>(pc_ - 1)]; }
  void Pop() { pc_--; }
  std::span<const uint32_t> List() const { return {codes_.data(), static_cast<size_t>(pc_)}; }
  std::span<const int> PosList() const { return {lines_.data(), static_cast<size_t>(pc_)}; }

 private:
  [[noreturn]] void overflow() const {
    throw CompileFailure{lineDefined, "register overflow(too many local variables)"};
  }
  void add(uint32_t word, int line, int label) {
    if (codes_.size() != static_cast<size_t>(pc_)) {
      codes_[static_cast<size_t>(pc_)] = word;
      lines_[static_cast<size_t>(pc_)] = line;
      labels_[static_cast<size_t>(pc_)] = label;
    } else {
      codes_.push_back(word);
      lines_.push_back(line);
      labels_.push_back(label);
    }
    pc_++;
  }

  std::vector<uint32_t> codes_;
  std::vector<int> lines_;
  std::vector<int> labels_;
  int pc_ = 0;
};

// The propagators: where an operand just compiled into a temporary is read
// from, taking its load back when it can be named directly.
enum class Propagator { KMV, K, MV, Keep };

struct VarEntry {
  std::string_view name;
  int dbg = -1;  // its DbgLocals entry, for locals
};

class VarNamePool {
 public:
  explicit VarNamePool(int offset) : offset_(offset) {}
  const std::vector<VarEntry>& Names() const { return names_; }
  int Offset() const { return offset_; }
  int LastIndex() const { return offset_ + static_cast<int>(names_.size()); }
  int Find(std::string_view name) const {
    for (size_t i = names_.size(); i-- > 0;) {
      if (names_[i].name == name) return offset_ + static_cast<int>(i);
    }
    return -1;
  }
  int Register(std::string_view name, int dbg = -1) {
    names_.push_back({name, dbg});
    return LastIndex() - 1;
  }
  int RegisterUnique(std::string_view name) {
    int i = Find(name);
    return i >= 0 ? i : Register(name);
  }

 private:
  std::vector<VarEntry> names_;
  int offset_;
};

struct GotoLabelDesc {
  int Id = -1;
  std::string_view Name;
  int Pc = 0;
  int Line = 0;
  int NumActiveLocalVars = 0;
};

struct CodeBlock {
  CodeBlock(int offset, int breakLabel, CodeBlock* parent, const ast::Node* pos, int firstGoto)
      : LocalVars(offset), BreakLabel(breakLabel), Parent(parent), firstGotoIndex(firstGoto) {
    if (pos != nullptr) {
      LineStart = pos->Line();
      LastLine = pos->LastLine();
    }
  }
  VarNamePool LocalVars;
  int BreakLabel;
  CodeBlock* Parent;
  bool RefUpvalue = false;
  int LineStart = 0;
  int LastLine = 0;
  std::unordered_map<std::string_view, GotoLabelDesc> labels;
  int firstGotoIndex;

  // The locals in scope here, this block's and its enclosing blocks': a
  // block's pool starts at the register top, which is that count.
  int LocalVarsCount() const { return LocalVars.LastIndex(); }
};

// Constant lookup by value; the first entry of a value wins, 0 and -0
// share one, and NaN never matches. Most functions have a few constants,
// which a scan finds sooner than a map is built: the maps are made once a
// function passes kScanned of them.
struct ConstantIndex {
  static constexpr size_t kScanned = 24;
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  bool indexed = false;
  std::unordered_map<double, int> numbers;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> strings;
};

// The arrays a function grows while it is compiled, and its lookup tables.
// A finished function's set serves the next one (see FunctionBuffers::Pool):
// their room is made and its pages are touched already, and the prototype
// gets its arrays in one exact block at the end.
struct FunctionBuffers {
  CodeStore code;
  std::vector<LValue> constants;
  std::vector<FunctionProto*> protos;
  std::vector<ProtoArrays::Local> locals;
  std::vector<DbgCall> calls;
  std::vector<std::string_view> upvalues;
  std::vector<int> labelPc;
  ConstantIndex constantIndex;
  std::deque<CodeBlock> blocks;
  std::unordered_map<std::string_view, std::vector<std::pair<int, CodeBlock*>>> visible;

  void Clear() {
    code.Reset(0);
    constants.clear();
    protos.clear();
    locals.clear();
    calls.clear();
    upvalues.clear();
    labelPc.clear();
    constantIndex.indexed = false;
    constantIndex.numbers.clear();
    constantIndex.strings.clear();
    blocks.clear();
    visible.clear();
  }

  // The sets of one compile: one per function being compiled at a time,
  // which is the nesting depth, not the function count.
  class Pool {
   public:
    std::unique_ptr<FunctionBuffers> Take() {
      if (spare_.empty()) return std::make_unique<FunctionBuffers>();
      std::unique_ptr<FunctionBuffers> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    void Give(std::unique_ptr<FunctionBuffers> b) {
      b->Clear();
      spare_.push_back(std::move(b));
    }

   private:
    std::vector<std::unique_ptr<FunctionBuffers>> spare_;
  };
};

struct FuncState {
  // source is the chunk's name, kept from the collector by the compiler.
  FuncState(Global* g, LString* source, FuncState* parent, FunctionBuffers::Pool& pool)
      : Proto(g->alloc<FunctionProto>(0, source)),
        pin(g, Proto),
        pool_(pool),
        buf_(pool.Take()),
        Code(buf_->code),
        Parent(parent),
        blocks(buf_->blocks),
        constants(buf_->constantIndex),
        visible(buf_->visible) {
    blocks.emplace_back(0, 0, nullptr, nullptr, 0);
    Block = &blocks.back();
  }
  ~FuncState() {
    // Views of the buffers, which go on to another function, unless the
    // prototype was finished (a compile that failed leaves it unfinished).
    if (!assembled) {
      Proto->Constants = {};
      Proto->FunctionPrototypes = {};
    }
    pool_.Give(std::move(buf_));
  }
  FuncState(const FuncState&) = delete;
  FuncState& operator=(const FuncState&) = delete;

  FunctionProto* Proto;
  Pinned pin;  // the prototype is reachable from nothing else until it is done

 private:
  FunctionBuffers::Pool& pool_;
  std::unique_ptr<FunctionBuffers> buf_;

 public:
  CodeStore& Code;
  FuncState* Parent;
  VarNamePool Upvalues{0};
  CodeBlock* Block;
  std::deque<CodeBlock>& blocks;
  int regTop = 0;
  int labelId = 1;
  int gotosCount = 0;
  std::map<int, GotoLabelDesc> unresolvedGotos;
  ast::Expr* unfoldable = nullptr;
  ConstantIndex& constants;
  std::unordered_map<std::string_view, std::vector<std::pair<int, CodeBlock*>>>& visible;
  bool assembled = false;

  FunctionBuffers& buffers() { return *buf_; }
  const FunctionBuffers& buffers() const { return *buf_; }

  // The arrays the prototype views while it is built: the collector finds
  // the constants and the nested prototypes through it.
  void AddConstant(const LValue& v) {
    buf_->constants.push_back(v);
    Proto->Constants = buf_->constants;
  }
  void AddPrototype(FunctionProto* p) {
    buf_->protos.push_back(p);
    Proto->FunctionPrototypes = buf_->protos;
  }
  // Gives the prototype its own arrays, copied from the buffers.
  void Assemble() {
    buf_->upvalues.clear();
    for (const VarEntry& up : Upvalues.Names()) buf_->upvalues.push_back(up.name);
    Proto->Assemble({Code.List(), Code.PosList(), buf_->constants, buf_->protos, buf_->locals, buf_->calls,
                     buf_->upvalues});
    assembled = true;
  }

  [[noreturn]] void Raise(int line, std::string message) { throw CompileFailure{line, std::move(message)}; }

  int NewLabel() { return labelId++; }
  void SetLabelPc(int label, int pc) {
    std::vector<int>& labelPc = buf_->labelPc;
    if (static_cast<size_t>(label) >= labelPc.size()) labelPc.resize(static_cast<size_t>(label) + 1, 0);
    labelPc[static_cast<size_t>(label)] = pc;
  }
  int GetLabelPc(int label) const {
    const std::vector<int>& labelPc = buf_->labelPc;
    return label >= 0 && static_cast<size_t>(label) < labelPc.size() ? labelPc[static_cast<size_t>(label)] : 0;
  }

  void SetRegTop(int n) {
    if (n > kMaxRegisters) Raise(Proto->LineDefined, "too many local variables");
    regTop = n;
  }
  int RegTop() const { return regTop; }

  int RegisterLocalVar(std::string_view name) {
    int dbg = static_cast<int>(buf_->locals.size());
    int reg = Block->LocalVars.Register(name, dbg);
    visible[name].emplace_back(reg, Block);
    buf_->locals.push_back({name, Code.PC(), 0});
    SetRegTop(regTop + 1);
    return reg;
  }
  // The innermost visible local of a name. Blocks nest without bound (an
  // elseif chain opens one per branch), so the visible locals are kept by
  // name rather than searched block by block.
  int FindLocalVar(std::string_view name) const {
    auto it = visible.find(name);
    return it == visible.end() || it->second.empty() ? -1 : it->second.back().first;
  }
  int FindLocalVarAndBlock(std::string_view name, CodeBlock** block) {
    auto it = visible.find(name);
    if (it == visible.end() || it->second.empty()) return -1;
    *block = it->second.back().second;
    return it->second.back().first;
  }
  int BlockLocalVarsCount() const { return Block->LocalVarsCount(); }

  void EnterBlock(int breakLabel, const ast::Node* pos) {
    blocks.emplace_back(regTop, breakLabel, Block, pos, gotosCount);
    Block = &blocks.back();
  }
  int CloseUpvalues() {
    if (!Block->RefUpvalue) return -1;
    int a = Block->Parent != nullptr ? Block->Parent->LocalVars.LastIndex() : Block->LocalVars.Offset();
    Code.AddABC(OP_CLOSE, a, 0, 0, Block->LastLine);
    return a;
  }
  void EndScope() {
    int end = Code.LastPC();
    for (const VarEntry& v : Block->LocalVars.Names()) buf_->locals[static_cast<size_t>(v.dbg)].endPc = end;
  }
  int LeaveBlock() {
    int closed = CloseUpvalues();
    EndScope();
    if (Block->Parent != nullptr) ResolveCurrentBlockGotosWithParentBlock();
    for (const VarEntry& v : Block->LocalVars.Names()) visible[v.name].pop_back();
    Block = Block->Parent;
    SetRegTop(Block->LocalVars.LastIndex());
    return closed;
  }

  // Labels and gotos.
  void AddNamedLabel(const GotoLabelDesc& label) {
    auto [it, added] = Block->labels.try_emplace(label.Name, label);
    if (!added) {
      Raise(label.Line + 1, fmt::format("label '{}' already defined on line {}", label.Name, it->second.Line));
    }
    SetLabelPc(label.Id, label.Pc);
  }
  void AddUnresolvedGoto(const GotoLabelDesc& g, int number) { unresolvedGotos[number] = g; }
  void ResolveGoto(const GotoLabelDesc& g, const GotoLabelDesc& label, int number) {
    if (g.NumActiveLocalVars < label.NumActiveLocalVars) {
      const auto& names = Block->LocalVars.Names();
      std::string_view local = names.empty() ? std::string_view("?") : names.back().name;
      Raise(label.Line + 1,
            fmt::format("<goto {}> at line {} jumps into the scope of local '{}'", label.Name, g.Line, local));
    }
    Code.SetJmpLabel(g.Pc, label.Id);
    unresolvedGotos.erase(number);
  }
  bool FindLabel(CodeBlock* block, GotoLabelDesc g, int number) {
    auto it = block->labels.find(g.Name);
    if (it == block->labels.end()) return false;
    const GotoLabelDesc label = it->second;
    if (label.NumActiveLocalVars < g.NumActiveLocalVars && block->RefUpvalue) {
      Code.SetA(g.Pc - 1, label.NumActiveLocalVars);
    }
    ResolveGoto(g, label, number);
    return true;
  }
  void ResolveForwardGoto(const GotoLabelDesc& label) {
    for (auto it = unresolvedGotos.lower_bound(Block->firstGotoIndex); it != unresolvedGotos.end();) {
      auto next = std::next(it);
      if (it->second.Name == label.Name) {
        GotoLabelDesc g = it->second;
        ResolveGoto(g, label, it->first);
      }
      it = next;
    }
  }
  void ResolveCurrentBlockGotosWithParentBlock() {
    int n = Block->Parent->LocalVarsCount();
    for (auto it = unresolvedGotos.lower_bound(Block->firstGotoIndex); it != unresolvedGotos.end();) {
      auto next = std::next(it);
      GotoLabelDesc& g = it->second;
      if (n < g.NumActiveLocalVars) {
        if (Block->RefUpvalue) Code.SetA(g.Pc - 1, n);
        g.NumActiveLocalVars = n;
      }
      FindLabel(Block->Parent, g, it->first);
      it = next;
    }
  }
  void CheckUnresolvedGoto() {
    if (unresolvedGotos.empty()) return;
    const GotoLabelDesc& g = unresolvedGotos.begin()->second;
    Raise(Proto->LastLineDefined, fmt::format("no visible label '{}' for <goto> at line {}", g.Name, g.Line));
  }
};

}  // namespace lua::code
