#include "lua/pm/pm.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <string>
#include <unordered_map>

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

class Scanner {
 public:
  explicit Scanner(std::string_view s) : src_(s) {}
  int Next() {
    if (!started_) {
      started_ = true;
      if (src_.empty()) pos_ = -1;
    } else if (pos_ == -1 || pos_ + 1 >= static_cast<int>(src_.size())) {
      pos_ = -1;
    } else {
      pos_++;
    }
    return pos_ == -1 ? -1 : static_cast<unsigned char>(src_[static_cast<size_t>(pos_)]);
  }
  int Peek() {
    int p = pos_;
    bool s = started_;
    int c = Next();
    pos_ = p;
    started_ = s;
    return c;
  }
  void Save() {
    savedPos_ = pos_;
    savedStarted_ = started_;
  }
  void Restore() {
    pos_ = savedPos_;
    started_ = savedStarted_;
  }
  int CurrentPos() const { return pos_; }
  int NextPos() const {
    if (!started_) return src_.empty() ? -1 : 0;
    if (pos_ == -1 || pos_ + 1 >= static_cast<int>(src_.size())) return -1;
    return pos_ + 1;
  }
  int Length() const { return static_cast<int>(src_.size()); }

 private:
  std::string_view src_;
  int pos_ = 0;
  bool started_ = false;
  int savedPos_ = 0;
  bool savedStarted_ = false;
};

// A class as the byte set it matches.
using Set = std::bitset<256>;

struct Class {
  enum Kind { Dot, Char, Single, SetOf, Range } kind = Char;
  int ch = 0;
  bool isNot = false;
  std::vector<Class> members;
  std::shared_ptr<Class> begin, end;
};

constexpr bool singleMatches(int cls, int b) {
  auto in = [&](int lo, int hi) { return b >= lo && b <= hi; };
  int lower = cls | 0x20;
  bool r;
  switch (lower) {
    case 'a': r = in('A', 'Z') || in('a', 'z'); break;
    case 'c': r = in(0, 31) || b == 127; break;
    case 'd': r = in('0', '9'); break;
    case 'l': r = in('a', 'z'); break;
    case 'p': r = in(33, 47) || in(58, 64) || in(91, 96) || in(123, 126); break;
    case 's': r = in(9, 13) || b == 32; break;
    case 'u': r = in('A', 'Z'); break;
    case 'w': r = in('0', '9') || in('A', 'Z') || in('a', 'z'); break;
    case 'x': r = in('0', '9') || in('a', 'f') || in('A', 'F'); break;
    case 'z': r = b == 0; break;
    default: return cls != -1 && b == cls;
  }
  bool isLetter = (cls >= 'a' && cls <= 'z') || (cls >= 'A' && cls <= 'Z');
  if (!isLetter) return cls != -1 && b == cls;
  return (cls >= 'A' && cls <= 'Z') ? !r : r;
}

// The sets of the %-classes as 64-bit words, made by the compiler.
constexpr std::array<std::array<uint64_t, 4>, 256> kSingleWords = [] {
  std::array<std::array<uint64_t, 4>, 256> a{};
  for (int cls = 0; cls < 256; cls++) {
    for (int b = 0; b < 256; b++) {
      if (singleMatches(cls, b)) a[static_cast<size_t>(cls)][static_cast<size_t>(b / 64)] |= uint64_t{1} << (b % 64);
    }
  }
  return a;
}();

Set singleSet(int cls) {
  const std::array<uint64_t, 4>& w = kSingleWords[static_cast<size_t>(cls)];
  return Set(w[0]) | (Set(w[1]) << 64) | (Set(w[2]) << 128) | (Set(w[3]) << 192);
}

// The bytes a class matches. Inside a set, a range counts only between two
// plain bytes.
Set toSet(const Class& c) {
  Set s;
  switch (c.kind) {
    case Class::Dot: s.set(); break;
    case Class::Char:
      if (c.ch >= 0 && c.ch < 256) s.set(static_cast<size_t>(c.ch));
      break;
    case Class::Single:
      if (c.ch >= 0 && c.ch < 256) s = singleSet(c.ch);
      break;
    case Class::SetOf:
      for (const Class& m : c.members) s |= toSet(m);
      if (c.isNot) s.flip();
      break;
    case Class::Range:
      if (c.begin->kind == Class::Char && c.end->kind == Class::Char) {
        for (int b = std::max(c.begin->ch, 0); b <= std::min(c.end->ch, 255); b++) s.set(static_cast<size_t>(b));
      }
      break;
  }
  return s;
}

struct Node {
  enum Kind { Seq, Single, Repeat, Cap, PosCap, Number, Brace, Frontier } kind;
  bool mustHead = false, mustTail = false;
  std::vector<Node> nodes;  // Seq; Cap holds its Seq as nodes[0]
  Class cls;
  int type = 0;  // Repeat's mark; Number's N; Brace's begin
  int end = 0;   // Brace's end
};

Node single(Class c) {
  Node n{Node::Single};
  n.cls = std::move(c);
  return n;
}
Class charClass(int ch) {
  Class c;
  c.kind = Class::Char;
  c.ch = ch;
  return c;
}

class Parser {
 public:
  Parser(std::string_view p, bool anchors) : sc_(p), anchors_(anchors) {}
  Node parse() {
    bool anchored = false;
    if (anchors_ && sc_.Peek() == '^') {
      anchored = true;
      sc_.Next();
    }
    Node n = parsePattern(false);
    n.mustHead = anchored;
    return n;
  }

 private:
  Node parsePattern(bool inner) {
    Node seq{Node::Seq};
    // Room for a short pattern's items at once: each regrowth moves them all.
    seq.nodes.reserve(static_cast<size_t>(std::clamp(sc_.Length() - sc_.NextPos(), 1, 16)));
    for (;;) {
      int c = sc_.Peek();
      switch (c) {
        case -1: sc_.Next(); return seq;
        case '$':
          if (!inner && sc_.NextPos() == sc_.Length() - 1) {
            seq.mustTail = true;
          } else {
            seq.nodes.push_back(single(charClass('$')));
          }
          sc_.Next();
          break;
        case '%': {
          sc_.Save();
          sc_.Next();
          int d = sc_.Peek();
          if (d == '0') raise(sc_.CurrentPos(), "invalid capture index");
          if (d >= '1' && d <= '9') {
            sc_.Next();
            Node n{Node::Number};
            n.type = d - '0';
            seq.nodes.push_back(std::move(n));
          } else if (d == 'b') {
            sc_.Next();
            Node n{Node::Brace};
            n.type = sc_.Next();
            n.end = sc_.Next();
            seq.nodes.push_back(std::move(n));
          } else if (d == 'f') {
            sc_.Next();
            if (sc_.Peek() != '[') raise(Error::kNoPos, "missing '[' after '%f' in pattern");
            Node n{Node::Frontier};
            n.cls = parseClass(true);
            seq.nodes.push_back(std::move(n));
          } else {
            sc_.Restore();
            seq.nodes.push_back(single(parseClass(true)));
          }
          break;
        }
        case '(': {
          sc_.Next();
          if (sc_.Peek() == ')') {
            sc_.Next();
            seq.nodes.push_back(Node{Node::PosCap});
            break;
          }
          Node in = parsePattern(true);
          if (sc_.Peek() != ')') raise(sc_.CurrentPos(), "unfinished capture");
          sc_.Next();
          Node cap{Node::Cap};
          cap.nodes.push_back(std::move(in));
          seq.nodes.push_back(std::move(cap));
          break;
        }
        case ')':
          if (inner) return seq;
          raise(sc_.CurrentPos(), "invalid ')'");
        case '*':
        case '+':
        case '-':
        case '?':
          sc_.Next();
          if (!seq.nodes.empty() && seq.nodes.back().kind == Node::Single) {
            seq.nodes.back().kind = Node::Repeat;
            seq.nodes.back().type = c;
          } else {
            seq.nodes.push_back(single(charClass(c)));
          }
          break;
        case '.':
        case '[':
        case ']': seq.nodes.push_back(single(parseClass(true))); break;
        default:
          sc_.Next();
          seq.nodes.push_back(single(charClass(c)));
      }
    }
  }

  Class parseClass(bool allowSet) {
    int c = sc_.Next();
    Class cls;
    switch (c) {
      case '%':
        cls.kind = Class::Single;
        cls.ch = sc_.Next();
        return cls;
      case '.':
        if (allowSet) {
          cls.kind = Class::Dot;
          return cls;
        }
        return charClass('.');
      case '[':
        if (allowSet) return parseClassSet();
        return charClass('[');
      case -1: raise(sc_.CurrentPos(), "unexpected EOS");
      default: return charClass(c);
    }
  }

  Class parseClassSet() {
    Class set;
    set.kind = Class::SetOf;
    if (sc_.Peek() == '^') {
      set.isNot = true;
      sc_.Next();
    }
    bool pending = false;
    for (;;) {
      int c = sc_.Peek();
      if (c == -1) raise(sc_.CurrentPos(), "unexpected EOS");
      if (c == ']' && !set.members.empty()) {
        sc_.Next();
        if (pending) set.members.push_back(charClass('-'));
        return set;
      }
      if (c == '-' && !set.members.empty()) {
        sc_.Next();
        pending = true;
        continue;
      }
      Class m = parseClass(false);
      if (pending) {
        Class r;
        r.kind = Class::Range;
        r.begin = std::make_shared<Class>(std::move(set.members.back()));
        r.end = std::make_shared<Class>(std::move(m));
        set.members.back() = std::move(r);
        pending = false;
      } else {
        set.members.push_back(std::move(m));
      }
    }
  }

  Scanner sc_;
  bool anchors_;
};

enum Op : uint8_t { opClass, opAccept, opAtEnd, opJump, opFork, opSave, opPosition, opBalance, opBackref, opFrontier };

struct Inst {
  Op op;
  int a = -1, b = -1;  // operands; for opClass and opFrontier a is the set's index
};

struct Program {
  std::vector<Inst> insts;
  std::vector<Set> sets;
  int capture = 2;

  int addSet(const Class& c) {
    sets.push_back(toSet(c));
    return static_cast<int>(sets.size() - 1);
  }
  void emit(const Node& n) {
    int d = static_cast<int>(insts.size());
    switch (n.kind) {
      case Node::Single: insts.push_back({opClass, addSet(n.cls)}); break;
      case Node::Seq:
        for (const Node& c : n.nodes) emit(c);
        break;
      case Node::Repeat: {
        int s = addSet(n.cls);
        switch (n.type) {
          case '*':
            insts.push_back({opFork, d + 1, d + 3});
            insts.push_back({opClass, s});
            insts.push_back({opJump, d});
            break;
          case '+':
            insts.push_back({opClass, s});
            insts.push_back({opFork, d, d + 2});
            break;
          case '-':
            insts.push_back({opFork, d + 3, d + 1});
            insts.push_back({opClass, s});
            insts.push_back({opJump, d});
            break;
          default:
            insts.push_back({opFork, d + 1, d + 2});
            insts.push_back({opClass, s});
        }
        break;
      }
      case Node::Cap: {
        int k = capture;
        capture += 2;
        insts.push_back({opSave, k});
        emit(n.nodes[0]);
        insts.push_back({opSave, k + 1});
        break;
      }
      case Node::PosCap:
        insts.push_back({opPosition, capture});
        capture += 2;
        break;
      case Node::Number: insts.push_back({opBackref, n.type}); break;
      case Node::Brace: insts.push_back({opBalance, n.type, n.end}); break;
      case Node::Frontier: insts.push_back({opFrontier, addSet(n.cls)}); break;
    }
  }
  void compile(const Node& top) {
    insts.push_back({opSave, 0});
    emit(top);
    if (top.mustTail) {
      insts.push_back({opSave, 1});
      insts.push_back({opAtEnd});
    }
    insts.push_back({opSave, 1});
    insts.push_back({opAccept});
  }
};

// One backtracking entry: a fork's other branch, or a save to undo.
struct Backtrack {
  bool isSave;
  int pc;       // fork: where to continue; save: the slot
  uint32_t at;  // fork: the position; save: the old slot value
};

class Machine {
 public:
  Machine(const Program& prog, std::string_view subject, const base::SignalView* done,
          std::vector<Backtrack>& stack)
      : prog_(prog), s_(subject), done_(done), stack_(stack) {}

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
    auto push = [&](Backtrack b) {
      stack_.push_back(b);
      if (stack_.size() >= static_cast<size_t>(kMaxDepth)) raise(Error::kNoPos, "pattern/input too complex");
    };
    for (;;) {
      if (done_ != nullptr && --poll_ <= 0) {
        poll_ = kPollInterval;
        if (done_->IsClosed()) throw Raised{Error{Error::kNoPos, "", true}};
      }
      const Inst& in = prog_.insts[static_cast<size_t>(pc)];
      bool ok = true;
      switch (in.op) {
        case opClass:
          if (p < len && prog_.sets[static_cast<size_t>(in.a)][static_cast<unsigned char>(s_[static_cast<size_t>(p)])]) {
            p++;
            pc++;
          } else {
            ok = false;
          }
          break;
        case opAccept: return p;
        case opAtEnd:
          if (p == len) return p;
          ok = false;
          break;
        case opJump: pc = in.a; break;
        case opFork:
          push({false, in.b, static_cast<uint32_t>(p)});
          pc = in.a;
          break;
        case opSave:
          grow(in.a);
          push({true, in.a, caps[static_cast<size_t>(in.a)]});
          caps[static_cast<size_t>(in.a)] = static_cast<uint32_t>(p) * 2;
          pc++;
          break;
        case opPosition:
          grow(in.a + 1);
          caps[static_cast<size_t>(in.a)] = caps[static_cast<size_t>(in.a) + 1] = static_cast<uint32_t>(p + 1) * 2 + 1;
          pc++;
          break;
        case opBalance: {
          if (p >= len || static_cast<unsigned char>(s_[static_cast<size_t>(p)]) != in.a) {
            ok = false;
            break;
          }
          int depth = 1;
          int q = p + 1;
          ok = false;
          for (; q < len; q++) {
            int b = static_cast<unsigned char>(s_[static_cast<size_t>(q)]);
            if (b == in.b) {
              if (--depth == 0) {
                ok = true;
                break;
              }
            } else if (b == in.a) {
              depth++;
            }
          }
          if (ok) {
            p = q + 1;
            pc++;
          }
          break;
        }
        case opBackref: {
          size_t hi = static_cast<size_t>(2 * in.a + 1);
          if (hi >= used) raise(Error::kNoPos, "invalid capture index");
          uint32_t st = caps[hi - 1] >> 1, en = caps[hi] >> 1;
          uint32_t n = en >= st ? en - st : 0;
          if (static_cast<uint64_t>(p) + n > static_cast<uint64_t>(len) || s_.substr(st, n) != s_.substr(static_cast<size_t>(p), n)) {
            ok = false;
          } else {
            p += static_cast<int>(n);
            pc++;
          }
          break;
        }
        case opFrontier: {
          int b = p == 0 ? 0 : static_cast<unsigned char>(s_[static_cast<size_t>(p - 1)]);
          int a = p >= len ? 0 : static_cast<unsigned char>(s_[static_cast<size_t>(p)]);
          const Set& set = prog_.sets[static_cast<size_t>(in.a)];
          if (set[static_cast<size_t>(b)] || !set[static_cast<size_t>(a)]) {
            ok = false;
          } else {
            pc++;
          }
          break;
        }
      }
      if (ok) continue;
      // Unwind to the nearest fork, undoing saves on the way.
      for (;;) {
        if (stack_.empty()) return -1;
        Backtrack b = stack_.back();
        stack_.pop_back();
        if (b.isSave) {
          caps[static_cast<size_t>(b.pc)] = b.at;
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
  const Program& prog_;
  std::string_view s_;
  const base::SignalView* done_;
  int poll_ = kPollInterval;
  std::vector<Backtrack>& stack_;
};

struct Compiled {
  Program prog;
  bool mustHead = false;
  // The set every match must start with, when the pattern begins with a
  // class (after captures opening): offsets whose byte is not in it fail at
  // once, so the search skips them. -1 when there is none.
  int first = -1;
};

struct PatternHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Scripts call the same few patterns in loops, so each thread keeps what it
// compiled; a pattern that fails to compile is parsed again, error and all.
// The reference holds until this thread's next call.
const Compiled& compile(std::string_view pattern, bool anchors) {
  static constexpr size_t kCacheSize = 128;
  // Long patterns are rare in loops and would make the cache big.
  static constexpr size_t kMaxCachedLength = 128;
  using Cache = std::unordered_map<std::string, std::unique_ptr<Compiled>, PatternHash, std::equal_to<>>;
  thread_local Cache caches[2];
  Cache& cache = caches[anchors ? 1 : 0];
  auto it = cache.find(pattern);
  if (it != cache.end()) return *it->second;
  Parser parser(pattern, anchors);
  Node top = parser.parse();
  auto c = std::make_unique<Compiled>();
  c->prog.compile(top);
  c->mustHead = top.mustHead;
  for (size_t i = 1; i < c->prog.insts.size(); i++) {
    const Inst& in = c->prog.insts[i];
    if (in.op == opSave) continue;
    if (in.op == opClass) c->first = in.a;
    break;
  }
  if (pattern.size() > kMaxCachedLength) {
    // Kept until this thread's next uncached pattern.
    thread_local std::unique_ptr<Compiled> uncached;
    uncached = std::move(c);
    return *uncached;
  }
  if (cache.size() >= kCacheSize) cache.clear();
  return *cache.emplace(std::string(pattern), std::move(c)).first->second;
}

// The backtracking stack, kept between calls unless a deep match made it big.
std::vector<Backtrack>& backtrackStack() {
  thread_local std::vector<Backtrack> stack;
  static constexpr size_t kKeep = 1 << 16;
  if (stack.capacity() > kKeep) std::vector<Backtrack>().swap(stack);
  return stack;
}

FindResult find(std::string_view pattern, std::string_view subject, int offset, int limit, bool anchors,
                const base::SignalView* done) {
  FindResult r;
  try {
    const Compiled& c = compile(pattern, anchors);
    Machine m(c.prog, subject, done, backtrackStack());
    std::vector<uint32_t> caps(static_cast<size_t>(c.prog.capture));
    size_t used = 0;
    int len = static_cast<int>(subject.size());
    if (offset < 0) offset = 0;
    const Set* first = c.first >= 0 && !c.mustHead ? &c.prog.sets[static_cast<size_t>(c.first)] : nullptr;
    while (offset <= len) {
      if (first != nullptr) {
        while (offset < len && !(*first)[static_cast<unsigned char>(subject[static_cast<size_t>(offset)])]) offset++;
        if (offset == len) break;
      }
      int64_t end = m.run(offset, caps, used);
      int next = offset + 1;
      if (end >= 0) {
        r.matches.push_back(MatchData{std::vector<uint32_t>(caps.begin(), caps.begin() + static_cast<ptrdiff_t>(used))});
        if (end > next) next = static_cast<int>(end);
      }
      if (limit >= 0 && static_cast<int>(r.matches.size()) == limit) break;
      if (c.mustHead) break;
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
