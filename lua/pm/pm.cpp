#include "lua/pm/pm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>

namespace lua::pm {

std::string Error::String() const {
  if (Pos == kNoPos) return Message;
  if (Pos == kEOS) return Message + " at EOS";
  return fmt::format("{} at {}", Message, Pos);
}

namespace {

struct Raised {
  Error err;
};

[[noreturn]] void raise(int pos, const char* msg) { throw Raised{Error{pos, msg, false}}; }

// A byte set as four 64-bit words.
using Set = std::array<uint64_t, 4>;

constexpr bool has(const Set& s, unsigned char b) { return ((s[b >> 6] >> (b & 63)) & 1) != 0; }
constexpr void add(Set& s, int b) { s[static_cast<size_t>(b >> 6)] |= uint64_t{1} << (b & 63); }
constexpr Set& operator|=(Set& s, const Set& o) {
  for (size_t i = 0; i < 4; i++) s[i] |= o[i];
  return s;
}

// The %-class letters; their capitals are the complements.
constexpr std::string_view kClassLetters = "acdlpsuwxz";

constexpr bool classMatches(int lower, int b) {
  auto in = [&](int lo, int hi) { return b >= lo && b <= hi; };
  switch (lower) {
    case 'a': return in('A', 'Z') || in('a', 'z');
    case 'c': return in(0, 31) || b == 127;
    case 'd': return in('0', '9');
    case 'l': return in('a', 'z');
    case 'p': return in(33, 47) || in(58, 64) || in(91, 96) || in(123, 126);
    case 's': return in(9, 13) || b == 32;
    case 'u': return in('A', 'Z');
    case 'w': return in('0', '9') || in('A', 'Z') || in('a', 'z');
    case 'x': return in('0', '9') || in('a', 'f') || in('A', 'F');
    default: return b == 0;  // 'z'
  }
}

// The sets of the %-classes, lower case at even indexes and their
// complements after them: shared by every pattern, so a compiled one holds
// only the sets written in brackets.
constexpr std::array<Set, 2 * kClassLetters.size()> kClassSets = [] {
  std::array<Set, 2 * kClassLetters.size()> a{};
  for (size_t k = 0; k < kClassLetters.size(); k++) {
    for (int b = 0; b < 256; b++) add(a[2 * k + (classMatches(kClassLetters[k], b) ? 0 : 1)], b);
  }
  return a;
}();

// The index in kClassSets of %c, or -1 when c is no class letter (and %c is
// c itself).
int classIndex(int c) {
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return -1;
  size_t k = kClassLetters.find(static_cast<char>(c | 0x20));
  if (k == std::string_view::npos) return -1;
  return static_cast<int>(2 * k) + (c >= 'a' ? 0 : 1);
}

enum Op : uint8_t {
  opChar,      // a: the byte, or -1 (a '%' ending the pattern) to match none
  opAny,       // '.'
  opClass,     // a: the %-class's index in kClassSets
  opSet,       // a: the bracket set's index in the program's sets
  opAccept,
  opAtEnd,
  opJump,      // a: the target
  opFork,      // a: the branch tried first; b: the other, relative to here
  opSave,      // a: the slot
  opPosition,  // a: the first of its two slots
  opBalance,   // a, b: the opening and closing bytes (-1 when missing)
  opBackref,   // a: the capture's number
  opFrontier,  // a: the set's index in the program's sets
};

struct Inst {
  Op op;
  int16_t b = 0;
  int32_t a = -1;
};
static_assert(sizeof(Inst) == 8);

constexpr bool isClassOp(Op op) { return op <= opSet; }

// A compiled pattern in one allocation: this header, then its instructions,
// its bracket sets and the pattern text that keys it in the cache.
struct Compiled {
  size_t hash;
  uint32_t insts, sets, textLength;
  int capture;      // the capture slots a match needs
  int first;        // the class every match starts with, or -1: see find()
  bool anchors;     // compiled with a leading '^' meaning an anchor
  bool mustHead;

  const Inst* code() const { return reinterpret_cast<const Inst*>(this + 1); }
  const Set* setTable() const { return reinterpret_cast<const Set*>(code() + insts); }
  std::string_view text() const { return {reinterpret_cast<const char*>(setTable() + sets), textLength}; }
};
static_assert(sizeof(Compiled) % alignof(Set) == 0 && sizeof(Inst) % alignof(Set) == 0);

struct FreeCompiled {
  void operator()(Compiled* c) const { ::operator delete(c); }
};
using CompiledPtr = std::unique_ptr<Compiled, FreeCompiled>;

// What a compile builds before it knows its size; kept by the thread so that
// compiling allocates only the result.
struct Scratch {
  std::vector<Inst> insts;
  std::vector<Set> sets;
  std::vector<int> open;  // the first slot of each capture still open

  // Empties it for the next compile, giving back the room a long pattern made.
  void reset() {
    static constexpr size_t kKeep = 4096;
    if (insts.capacity() > kKeep || sets.capacity() > kKeep || open.capacity() > kKeep) *this = Scratch();
    insts.clear();
    sets.clear();
    open.clear();
  }
};

// Compiles the pattern text straight into instructions, left to right,
// raising the first error met: an item followed by a quantifier becomes its
// loop, a capture a save at each end.
class Compiler {
 public:
  Compiler(std::string_view p, bool anchors, Scratch& s) : p_(p), n_(p.size()), anchors_(anchors), s_(s) {}

  CompiledPtr run() {
    s_.reset();
    bool mustHead = anchors_ && n_ > 0 && p_[0] == '^';
    bool mustTail = false;
    size_t i = mustHead ? 1 : 0;
    int capture = 2;
    emit({opSave, 0, 0});
    while (i < n_) {
      int c = byte(i);
      Inst item;
      switch (c) {
        case '(':
          i++;
          if (i < n_ && p_[i] == ')') {
            i++;
            emit({opPosition, 0, capture});
          } else {
            s_.open.push_back(capture);
            emit({opSave, 0, capture});
          }
          capture += 2;
          continue;
        case ')':
          // The error names the byte before the ')'.
          if (s_.open.empty()) raise(i == 0 ? 0 : static_cast<int>(i) - 1, "invalid ')'");
          i++;
          emit({opSave, 0, s_.open.back() + 1});
          s_.open.pop_back();
          continue;
        case '$':
          if (s_.open.empty() && i == n_ - 1) {
            mustTail = true;
            i++;
            continue;
          }
          item = {opChar, 0, '$'};
          i++;
          break;
        case '%': {
          int d = byte(i + 1);
          if (d == '0') raise(static_cast<int>(i), "invalid capture index");
          if (d >= '1' && d <= '9') {
            emit({opBackref, 0, d - '0'});
            i += 2;
            continue;
          }
          if (d == 'b') {
            emit({opBalance, static_cast<int16_t>(byte(i + 3)), byte(i + 2)});
            i = std::min(i + 4, n_);
            continue;
          }
          if (d == 'f') {
            i += 2;
            if (byte(i) != '[') raise(Error::kNoPos, "missing '[' after '%f' in pattern");
            i++;
            emit({opFrontier, 0, addSet(parseSet(i))});
            continue;
          }
          int k = classIndex(d);
          item = k >= 0 ? Inst{opClass, 0, k} : Inst{opChar, 0, d};
          i = std::min(i + 2, n_);
          break;
        }
        case '.':
          item = {opAny};
          i++;
          break;
        case '[': {
          i++;
          Set set = parseSet(i);
          int only = soleByte(set);
          item = only >= 0 ? Inst{opChar, 0, only} : Inst{opSet, 0, addSet(set)};
          break;
        }
        default:
          item = {opChar, 0, c};
          i++;
      }
      int d = static_cast<int>(s_.insts.size());
      switch (byte(i)) {
        case '*':
          emit({opFork, 3, d + 1});
          emit(item);
          emit({opJump, 0, d});
          break;
        case '+':
          emit(item);
          emit({opFork, 1, d});
          break;
        case '-':
          emit({opFork, 1, d + 3});
          emit(item);
          emit({opJump, 0, d});
          break;
        case '?':
          emit({opFork, 2, d + 1});
          emit(item);
          break;
        default: emit(item); continue;
      }
      i++;
    }
    if (!s_.open.empty()) raise(Error::kEOS, "unfinished capture");
    if (mustTail) {
      emit({opSave, 0, 1});
      emit({opAtEnd});
    }
    emit({opSave, 0, 1});
    emit({opAccept});
    return finish(capture, mustHead);
  }

 private:
  // The byte at i, or -1 past the end.
  int byte(size_t i) const { return i < n_ ? static_cast<unsigned char>(p_[i]) : -1; }
  void emit(Inst in) { s_.insts.push_back(in); }

  int addSet(const Set& set) {
    auto it = std::find(s_.sets.begin(), s_.sets.end(), set);
    if (it != s_.sets.end()) return static_cast<int>(it - s_.sets.begin());
    s_.sets.push_back(set);
    return static_cast<int>(s_.sets.size() - 1);
  }

  static int soleByte(const Set& set) {
    int only = -1;
    for (size_t w = 0; w < 4; w++) {
      if (set[w] == 0) continue;
      if (only >= 0 || (set[w] & (set[w] - 1)) != 0) return -1;
      only = static_cast<int>(w * 64) + std::countr_zero(set[w]);
    }
    return only;
  }

  // The set of a bracket class whose '[' ends before i; leaves i past its
  // ']'. Members are plain bytes and %-classes; a '-' between two plain
  // bytes makes a range, and one between anything else leaves nothing of
  // the two.
  Set parseSet(size_t& i) {
    bool negate = byte(i) == '^';
    if (negate) i++;
    Set set{};
    // The member read last, kept apart while a '-' may make it a range.
    enum { None, Byte, Class, Range } last = None;
    int lo = 0, hi = 0;  // Byte: lo; Class: lo is the class byte; Range: lo..hi
    bool pending = false;  // a '-' follows last
    bool pastEnd = false;  // a '%' ended the pattern
    auto flush = [&] {
      switch (last) {
        case None: break;
        case Byte: add(set, lo); break;
        case Class: {
          int k = classIndex(lo);
          if (k >= 0) {
            set |= kClassSets[static_cast<size_t>(k)];
          } else if (lo >= 0) {
            add(set, lo);
          }
          break;
        }
        case Range:
          for (int b = lo; b <= hi; b++) add(set, b);
          break;
      }
    };
    for (;;) {
      int c = byte(i);
      // The error names the last byte read, or the end when a '%' went past it.
      if (c == -1) raise(pastEnd ? Error::kEOS : static_cast<int>(i) - 1, "unexpected EOS");
      if (c == ']' && last != None) {
        i++;
        flush();
        if (pending) add(set, '-');
        break;
      }
      if (c == '-' && last != None) {
        i++;
        pending = true;
        continue;
      }
      bool isClass = c == '%';
      if (isClass) {
        c = byte(i + 1);
        pastEnd = c == -1;
        i = std::min(i + 2, n_);
      } else {
        i++;
      }
      if (pending) {
        pending = false;
        if (last == Byte && !isClass) {
          hi = c;
          last = Range;
        } else {
          // Neither bound counts: an empty range in the place of last.
          lo = 1;
          hi = 0;
          last = Range;
        }
        continue;
      }
      flush();
      last = isClass ? Class : Byte;
      lo = c;
    }
    if (negate) {
      for (uint64_t& w : set) w = ~w;
    }
    return set;
  }

  CompiledPtr finish(int capture, bool mustHead) {
    size_t ni = s_.insts.size(), ns = s_.sets.size();
    void* mem = ::operator new(sizeof(Compiled) + ni * sizeof(Inst) + ns * sizeof(Set) + n_);
    CompiledPtr c(new (mem) Compiled{});
    c->insts = static_cast<uint32_t>(ni);
    c->sets = static_cast<uint32_t>(ns);
    c->textLength = static_cast<uint32_t>(n_);
    c->capture = capture;
    c->first = -1;
    c->anchors = anchors_;
    c->mustHead = mustHead;
    auto* code = const_cast<Inst*>(c->code());
    std::copy(s_.insts.begin(), s_.insts.end(), code);
    std::copy(s_.sets.begin(), s_.sets.end(), const_cast<Set*>(c->setTable()));
    std::copy(p_.begin(), p_.end(), const_cast<char*>(c->text().data()));
    for (size_t k = 1; k < ni; k++) {
      if (code[k].op == opSave) continue;
      if (isClassOp(code[k].op)) c->first = static_cast<int>(k);
      break;
    }
    return c;
  }

  std::string_view p_;
  size_t n_;
  bool anchors_;
  Scratch& s_;
};

// One backtracking entry: a fork's other branch, or a save to undo.
struct Backtrack {
  int pc;       // fork: where to continue; save: -1 - the slot
  uint32_t at;  // fork: the position; save: the old slot value
};

[[noreturn, gnu::noinline]] void tooComplex() { raise(Error::kNoPos, "pattern/input too complex"); }

// The backtracking stack. It grows by doubling, leaving the new room
// untouched until used, and is kept between calls unless a deep match made
// it big.
class BacktrackStack {
 public:
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Gives back the room a deep match made.
  void trim() {
    clear();
    if (cap_ > kKeep) {
      data_.reset();
      cap_ = 0;
    }
  }
  // Inlined by hand: it runs for every fork and save.
  [[gnu::always_inline]] void push(Backtrack b) {
    if (size_ == cap_) [[unlikely]] grow();
    data_[size_++] = b;
    if (size_ >= static_cast<size_t>(kMaxDepth)) [[unlikely]] tooComplex();
  }
  Backtrack pop() { return data_[--size_]; }

 private:
  static constexpr size_t kKeep = 1 << 16;
  [[gnu::noinline]] void grow() {
    size_t cap = std::max<size_t>(2 * cap_, 64);
    auto data = std::make_unique_for_overwrite<Backtrack[]>(cap);
    std::copy(data_.get(), data_.get() + size_, data.get());
    data_ = std::move(data);
    cap_ = cap;
  }
  std::unique_ptr<Backtrack[]> data_;
  size_t size_ = 0, cap_ = 0;
};

class Machine {
 public:
  Machine(const Compiled& prog, std::string_view subject, const base::SignalView* done, BacktrackStack& stack)
      : code_(prog.code()), sets_(prog.setTable()), s_(subject), done_(done), stack_(stack) {}

  // The end of a match starting at p, or -1. caps has a slot for every
  // capture; used counts those the match has reached so far.
  int64_t run(int p, std::vector<uint32_t>& caps, size_t& used) {
    used = 0;
    stack_.clear();
    int pc = 0;
    const int len = static_cast<int>(s_.size());
    auto grow = [&](int slot) {
      if (static_cast<size_t>(slot) >= used) {
        std::fill(caps.begin() + static_cast<ptrdiff_t>(used), caps.begin() + slot + 1, 0);
        used = static_cast<size_t>(slot) + 1;
      }
    };
    auto at = [&](int q) { return static_cast<unsigned char>(s_[static_cast<size_t>(q)]); };
    for (;;) {
      if (--poll_ <= 0) [[unlikely]] poll();
      const Inst& in = code_[pc];
      // Each case goes on with the loop when it matches and leaves the
      // switch to backtrack when not.
      switch (in.op) {
        case opChar:
          if (p < len && at(p) == in.a) {
            p++;
            pc++;
            continue;
          }
          break;
        case opAny:
          if (p < len) {
            p++;
            pc++;
            continue;
          }
          break;
        case opClass:
          if (p < len && has(kClassSets[static_cast<size_t>(in.a)], at(p))) {
            p++;
            pc++;
            continue;
          }
          break;
        case opSet:
          if (p < len && has(sets_[static_cast<size_t>(in.a)], at(p))) {
            p++;
            pc++;
            continue;
          }
          break;
        case opAccept: return p;
        case opAtEnd:
          if (p == len) return p;
          break;
        case opJump: pc = in.a; continue;
        case opFork:
          stack_.push({pc + in.b, static_cast<uint32_t>(p)});
          pc = in.a;
          continue;
        case opSave:
          grow(in.a);
          stack_.push({-1 - in.a, caps[static_cast<size_t>(in.a)]});
          caps[static_cast<size_t>(in.a)] = static_cast<uint32_t>(p) * 2;
          pc++;
          continue;
        case opPosition:
          grow(in.a + 1);
          caps[static_cast<size_t>(in.a)] = caps[static_cast<size_t>(in.a) + 1] = static_cast<uint32_t>(p + 1) * 2 + 1;
          pc++;
          continue;
        case opBalance: {
          if (p >= len || at(p) != in.a) break;
          int depth = 1;
          int q = p + 1;
          for (; q < len; q++) {
            int b = at(q);
            if (b == in.b) {
              if (--depth == 0) break;
            } else if (b == in.a) {
              depth++;
            }
          }
          if (q == len) break;
          p = q + 1;
          pc++;
          continue;
        }
        case opBackref: {
          size_t hi = static_cast<size_t>(2 * in.a + 1);
          if (hi >= used) raise(Error::kNoPos, "invalid capture index");
          uint32_t st = caps[hi - 1] >> 1, en = caps[hi] >> 1;
          uint32_t n = en >= st ? en - st : 0;
          // A position capture's slots hold its position, not a run: it
          // compares nothing, even past the subject's end.
          if (n != 0 && (static_cast<uint64_t>(p) + n > static_cast<uint64_t>(len) ||
                         s_.substr(st, n) != s_.substr(static_cast<size_t>(p), n))) {
            break;
          }
          p += static_cast<int>(n);
          pc++;
          continue;
        }
        case opFrontier: {
          unsigned char b = p == 0 ? 0 : at(p - 1);
          unsigned char a = p >= len ? 0 : at(p);
          const Set& set = sets_[static_cast<size_t>(in.a)];
          if (has(set, b) || !has(set, a)) break;
          pc++;
          continue;
        }
      }
      // Unwind to the nearest fork, undoing saves on the way.
      for (;;) {
        if (stack_.empty()) return -1;
        Backtrack b = stack_.pop();
        if (b.pc < 0) {
          caps[static_cast<size_t>(-1 - b.pc)] = b.at;
          continue;
        }
        pc = b.pc;
        p = static_cast<int>(b.at);
        break;
      }
    }
  }

 private:
  static constexpr int kPollInterval = 4096;
  void poll() {
    poll_ = kPollInterval;
    if (done_ != nullptr && done_->IsClosed()) throw Raised{Error{Error::kNoPos, "", true}};
  }

  const Inst* code_;
  const Set* sets_;
  std::string_view s_;
  const base::SignalView* done_;
  int poll_ = kPollInterval;
  BacktrackStack& stack_;
};

// Scripts call the same few patterns in loops, so each thread keeps what it
// compiled, in an open-addressed table of the compiled blocks themselves; a
// pattern that fails to compile is compiled again, error and all.
class Cache {
 public:
  // The reference holds until this thread's next call.
  const Compiled& get(std::string_view pattern, bool anchors) {
    size_t h = std::hash<std::string_view>{}(pattern) ^ (anchors ? 1 : 0);
    size_t i = h & (kSlots - 1);
    if (!slots_.empty()) {
      for (; slots_[i] != nullptr; i = (i + 1) & (kSlots - 1)) {
        const Compiled& c = *slots_[i];
        if (c.hash == h && c.anchors == anchors && c.text() == pattern) return c;
      }
    }
    CompiledPtr c = Compiler(pattern, anchors, scratch_).run();
    c->hash = h;
    if (pattern.size() > kMaxCachedLength) {
      // Kept until this thread's next uncached pattern.
      uncached_ = std::move(c);
      return *uncached_;
    }
    if (slots_.empty()) slots_.resize(kSlots);
    if (count_ >= kMaxEntries) {
      for (CompiledPtr& s : slots_) s.reset();
      count_ = 0;
      i = h & (kSlots - 1);
    }
    // Probing stopped at a free slot, unless the table was just emptied.
    while (slots_[i] != nullptr) i = (i + 1) & (kSlots - 1);
    count_++;
    slots_[i] = std::move(c);
    return *slots_[i];
  }

 private:
  static constexpr size_t kMaxEntries = 128;
  static constexpr size_t kSlots = 2 * kMaxEntries;  // at most half full
  // Long patterns are rare in loops and would make the cache big.
  static constexpr size_t kMaxCachedLength = 128;
  std::vector<CompiledPtr> slots_;
  size_t count_ = 0;
  CompiledPtr uncached_;
  Scratch scratch_;
};

const Compiled& compile(std::string_view pattern, bool anchors) {
  thread_local Cache cache;
  return cache.get(pattern, anchors);
}

BacktrackStack& backtrackStack() {
  thread_local BacktrackStack stack;
  stack.trim();
  return stack;
}

FindResult find(std::string_view pattern, std::string_view subject, int offset, int limit, bool anchors,
                const base::SignalView* done) {
  FindResult r;
  try {
    const Compiled& c = compile(pattern, anchors);
    Machine m(c, subject, done, backtrackStack());
    // The capture slots, kept for the thread's next call unless many.
    thread_local std::vector<uint32_t> caps;
    if (caps.capacity() > 1024) std::vector<uint32_t>().swap(caps);
    caps.resize(static_cast<size_t>(c.capture));
    size_t used = 0;
    int len = static_cast<int>(subject.size());
    if (offset < 0) offset = 0;
    // A match must start with a byte the first class matches: offsets
    // whose byte does not fail at once, so the search skips them, with
    // memchr for a plain byte.
    const Inst* first = c.first >= 0 && !c.mustHead ? &c.code()[c.first] : nullptr;
    int firstByte = first != nullptr && first->op == opChar ? first->a : -1;
    const Set* firstSet = nullptr;
    if (first != nullptr && first->op == opClass) firstSet = &kClassSets[static_cast<size_t>(first->a)];
    if (first != nullptr && first->op == opSet) firstSet = &c.setTable()[first->a];
    while (offset <= len) {
      if (first != nullptr) {
        if (firstByte >= 0) {
          const void* hit = offset < len ? std::memchr(subject.data() + offset, firstByte, static_cast<size_t>(len - offset)) : nullptr;
          offset = hit == nullptr ? len : static_cast<int>(static_cast<const char*>(hit) - subject.data());
        } else if (firstSet != nullptr) {
          while (offset < len && !has(*firstSet, static_cast<unsigned char>(subject[static_cast<size_t>(offset)]))) offset++;
        }
        if (offset == len) break;
      }
      int64_t end = m.run(offset, caps, used);
      int next = offset + 1;
      if (end >= 0) {
        r.matches.push_back(MatchData{std::vector<uint32_t>(caps.begin(), caps.begin() + static_cast<ptrdiff_t>(used))});
        if (end > next) next = static_cast<int>(end);
      }
      if (c.mustHead) break;
      if (limit >= 0 && static_cast<int>(r.matches.size()) == limit) {
        if (next <= len) r.resume = next;
        break;
      }
      offset = next;
    }
  } catch (Raised& e) {
    r.err = std::move(e.err);
  }
  return r;
}

}  // namespace

FindResult Find(std::string_view pattern, std::string_view subject, int offset, int limit,
                const base::SignalView* done) {
  return find(pattern, subject, offset, limit, true, done);
}

FindResult FindUnanchored(std::string_view pattern, std::string_view subject, int offset, int limit,
                          const base::SignalView* done) {
  return find(pattern, subject, offset, limit, false, done);
}

}  // namespace lua::pm
