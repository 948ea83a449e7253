// The channel library. A value crosses a channel as a self-contained copy
// (strings, numbers, plain tables with their sharing and cycles, channels)
// that the receiver rebuilds in its own interpreter: each interpreter has
// its own collector, so no object may be reachable from two of them.
#include <random>
#include <unordered_map>

#include "base/sync/chan.h"
#include "lua/lib/lib.h"

namespace lua::lib {

namespace {

// Declared ahead because the two types refer to each other: a packet can carry channels, and a
// channel's queue holds packets.
struct ChanBox;

// One encoded value. kind decides which other field counts and, for idx, which of the packet's
// lists it points into; nil uses none of them.
struct TValue {
  LValueType kind = LValueType::Nil;
  bool b = false;
  double n = 0;
  uint32_t idx = 0;  // into strings, tables or chans
};

// A flat form of a value graph in which tables refer to one another by position, so cycles need no
// pointers. A table t with t.self = t becomes root = table 0, strings = {"self"} and tables[0] =
// {(string 0, table 0)}.
struct Packet {
  TValue root;
  std::vector<std::string> strings;
  std::vector<std::vector<std::pair<TValue, TValue>>> tables;
  std::vector<std::shared_ptr<ChanBox>> chans;
};

// The queue itself, outside any interpreter. Channel objects of several interpreters and packets
// in transit share ownership, so it lasts until the last holder lets go.
struct ChanBox {
  explicit ChanBox(size_t cap) : ch(cap) {}
  base::Chan<Packet> ch;
};

constexpr const char* kUnshareable = "can not send a function, userdata, thread or table that has a metatable";

// Judges the value alone, not what a table contains; the encoder applies it again to each key and
// value it reaches.
bool isShareableKind(const LValue& v) {
  switch (v.Type()) {
    case LValueType::Function:
    case LValueType::UserData:
    case LValueType::Thread: return false;
    case LValueType::Table: return v.AsTable()->Metatable.IsNil();
    default: return true;
  }
}

// Good for one packet only: seen_ maps tables to positions in that packet, and they would be wrong
// in another. pack creates a new encoder each time.
class Encoder {
 public:
  // False when something unshareable is reachable.
  bool encode(const LValue& v, Packet* p) {
    p_ = p;
    return value(v, &p->root);
  }

 private:
  bool value(const LValue& v, TValue* out) {
    if (!isShareableKind(v)) return false;
    out->kind = v.Type();
    switch (v.Type()) {
      case LValueType::Bool: out->b = v.AsBoolRaw(); return true;
      case LValueType::Number: out->n = v.AsNumberRaw(); return true;
      case LValueType::String:
        out->idx = static_cast<uint32_t>(p_->strings.size());
        p_->strings.emplace_back(v.AsString()->view());
        return true;
      case LValueType::Channel:
        out->idx = static_cast<uint32_t>(p_->chans.size());
        // A channel is passed on by sharing its box, so the receiver gets a handle to the same
        // queue.
        p_->chans.push_back(std::static_pointer_cast<ChanBox>(v.AsChannel()->impl));
        return true;
      case LValueType::Table: {
        LTable* t = v.AsTable();
        auto it = seen_.find(t);
        if (it != seen_.end()) {
          out->idx = it->second;
          return true;
        }
        uint32_t id = static_cast<uint32_t>(p_->tables.size());
        // The position is recorded before the contents are visited. A table that contains itself
        // is then found in seen_ and the recursion ends; a table reached twice is stored once.
        seen_[t] = id;
        out->idx = id;
        p_->tables.emplace_back();
        bool ok = true;
        t->ForEach([&](const LValue& k, const LValue& val) {
          // Once one entry has been refused, the remaining callbacks do nothing and false is
          // passed up.
          if (!ok) return;
          TValue tk, tv;
          ok = value(k, &tk) && value(val, &tv);
          // The list is looked up by id again because encoding a nested table appends to tables,
          // which can move its elements and would leave an earlier reference dangling.
          if (ok) p_->tables[id].emplace_back(tk, tv);
        });
        return ok;
      }
      default: return true;
    }
  }
  Packet* p_ = nullptr;
  std::unordered_map<LTable*, uint32_t> seen_;
};

LChannel* newChannel(LState* L, std::shared_ptr<ChanBox> box) {
  LChannel* c = L->G->alloc<LChannel>(0);
  c->impl = std::move(box);
  return c;
}

// Rebuilds p in L's interpreter and pushes it.
void decode(LState* L, const Packet& p) {
  // A holder keeps the new tables reachable while they are filled.
  LTable* holder = L->CreateTable(static_cast<int>(p.tables.size()), 0);
  L->Push(LValue(holder));
  // All tables are created empty before any is filled, since an entry of table 0 may point to
  // table 1 or back to itself. The holder counts from 1, so position idx is found at idx + 1.
  for (size_t i = 0; i < p.tables.size(); i++) {
    holder->RawSetInt(static_cast<int64_t>(i) + 1, LValue(L->CreateTable(0, static_cast<int>(p.tables[i].size()))));
  }
  auto make = [&](const TValue& t) -> LValue {
    switch (t.kind) {
      case LValueType::Bool: return LValue(t.b);
      case LValueType::Number: return LValue(t.n);
      case LValueType::String: return LValue(L->NewString(p.strings[t.idx]));
      case LValueType::Channel: return LValue(newChannel(L, p.chans[t.idx]));
      case LValueType::Table: return holder->RawGetInt(static_cast<int64_t>(t.idx) + 1);
      default: return LNil;
    }
  };
  for (size_t i = 0; i < p.tables.size(); i++) {
    LTable* t = holder->RawGetInt(static_cast<int64_t>(i) + 1).AsTable();
    for (const auto& [k, v] : p.tables[i]) {
      // The key is on the stack before the value is made, so it remains reachable if making the
      // value allocates.
      L->Push(make(k));
      L->Push(make(v));
      t->RawSet(L->Get(-2), L->Get(-1));
      L->Pop(2);
    }
  }
  // The root is fetched while the holder is still in place, then takes its slot. The net effect is
  // one pushed value.
  LValue root = make(p.root);
  L->Pop(1);
  L->Push(root);
}

std::shared_ptr<ChanBox> boxOf(LState* L, int n) {
  return std::static_pointer_cast<ChanBox>(L->CheckChannel(n)->impl);
}

// Builds the copy or raises against argument argn, so a refused value never reaches a queue.
Packet pack(LState* L, const LValue& v, int argn) {
  Packet p;
  if (!Encoder().encode(v, &p)) L->ArgError(argn, kUnshareable);
  return p;
}

int channelMake(LState* L) {
  int64_t n = L->OptInt(1, 0);
  if (n < 0 || n > 2147483647) L->ArgError(1, "buffer size out of range");
  L->Push(LValue(newChannel(L, std::make_shared<ChanBox>(static_cast<size_t>(n)))));
  return 1;
}

[[noreturn]] void raiseQueueError(LState* L, const base::Error& err) {
  // Only the closed case has a wording of its own; other failures, such as a cancelled context,
  // keep the message they came with.
  if (base::Is(err, base::ErrChanClosed)) L->raiseError(1, "send on closed channel");
  L->raiseError(1, err.message());
}

int channelSend(LState* L) {
  auto box = boxOf(L, 1);
  LValue v = L->CheckAny(2);
  // The copy is complete before Send can wait, so later changes to the table do not reach the
  // receiver.
  Packet p = pack(L, v, 2);
  if (base::Error err = box->ch.Send(L->ctx, std::move(p))) raiseQueueError(L, err);
  return 0;
}

int channelReceive(LState* L) {
  auto box = boxOf(L, 1);
  auto r = box->ch.Recv(L->ctx);
  // Any failed receive, closed channel or cancelled context alike, gives false and nil. The first
  // result tells this apart from a nil that was really sent, which gives true and nil.
  if (!r) {
    L->Push(LFalse);
    L->Push(LNil);
    return 2;
  }
  L->Push(LTrue);
  decode(L, *r);
  return 2;
}

int channelClose(LState* L) {
  auto box = boxOf(L, 1);
  if (!box->ch.Close()) L->raiseError(1, "close of closed channel");
  return 0;
}

enum class Dir { Send, Recv, Default };

// box is set for send and receive, packet for send only. t is a plain pointer, which holds because
// the case tables stay in the argument slots during the select.
struct Case {
  Dir dir;
  std::shared_ptr<ChanBox> box;
  LTable* t;
  Packet packet;
};

// Checks and packs all cases, then alternates between polling and waiting until one succeeds, runs
// that case's handler and returns its position, the received value and whether something was
// received.
int channelSelect(LState* L) {
  int top = L->GetTop();
  // With no cases and no cancellable context there would be nothing to wake the wait, so the type
  // check is used to raise. With a context, an empty select waits for its cancellation.
  if (top == 0 && !L->ctxDone.CanClose()) L->CheckTable(1);
  std::vector<Case> cases;
  for (int i = 1; i <= top; i++) {
    LTable* t = L->CheckTable(i);
    LValue d = t->RawGetInt(1);
    if (!d.IsString()) L->ArgError(i, "invalid select case");
    std::string_view dir = d.AsString()->view();
    Case c{Dir::Default, nullptr, t, {}};
    if (dir == "|<-" || dir == "<-|") {
      LValue ch = t->RawGetInt(2);
      if (ch.Type() != LValueType::Channel) L->ArgError(i, "invalid select case");
      c.box = std::static_pointer_cast<ChanBox>(ch.AsChannel()->impl);
      c.dir = dir == "|<-" ? Dir::Recv : Dir::Send;
      // Packing happens once, during checking, so an unshareable value raises before any case has
      // taken or delivered a message.
      if (c.dir == Dir::Send) c.packet = pack(L, t->RawGetInt(3), i);
    } else if (dir != "default") {
      L->ArgError(i, fmt::format("invalid channel direction:{}", dir));
    }
    cases.push_back(std::move(c));
  }
  thread_local std::minstd_rand rng(std::random_device{}());
  int chosen = -1;
  std::optional<Packet> got;
  for (;;) {
    std::vector<int> ready;
    int def = -1;
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      if (c.dir == Dir::Default) {
        def = static_cast<int>(i);
      } else if (c.dir == Dir::Recv ? c.box->ch.Readable().Ready() : c.box->ch.Writable().Ready()) {
        ready.push_back(static_cast<int>(i));
      }
    }
    // Try the ready cases in random order; readiness is only a snapshot.
    std::shuffle(ready.begin(), ready.end(), rng);
    for (int i : ready) {
      Case& c = cases[static_cast<size_t>(i)];
      if (c.dir == Dir::Recv) {
        auto r = c.box->ch.TryRecv();
        if (r) {
          got = std::move(*r);
          chosen = i;
          break;
        }
        // A closed channel makes a receive case succeed with got left empty, which later reads as
        // nil and false.
        if (base::Is(r.error(), base::ErrChanClosed)) {
          chosen = i;
          break;
        }
      } else {
        // A copy is offered because the case may lose the race and be tried again in a later
        // round, which needs the packet intact.
        Packet copy = c.packet;
        base::Error err = c.box->ch.TrySend(std::move(copy));
        if (!err) {
          chosen = i;
          break;
        }
        if (base::Is(err, base::ErrChanClosed)) raiseQueueError(L, err);
      }
    }
    if (chosen >= 0) break;
    // The default case is taken only after every ready case has failed.
    if (def >= 0) {
      chosen = def;
      break;
    }
    std::vector<base::Waitable> waits;
    // The context goes first, so index 0 means cancelled whenever there is one, and select then
    // returns nothing. Any other wake-up only leads to another round of polling.
    if (L->ctxDone.CanClose()) waits.emplace_back(L->ctxDone);
    for (const Case& c : cases) {
      if (c.dir == Dir::Recv) waits.push_back(c.box->ch.Readable());
      if (c.dir == Dir::Send) waits.push_back(c.box->ch.Writable());
    }
    int w = base::WaitAny(std::span<const base::Waitable>(waits));
    if (L->ctxDone.CanClose() && w == 0) return 0;
  }
  Case& c = cases[static_cast<size_t>(chosen)];
  bool ok = got.has_value();
  int before = L->GetTop();
  if (got) {
    decode(L, *got);
  } else {
    L->Push(LNil);
  }
  LValue value = L->Get(-1);
  // The handler is the last element of the case table, as in {"|<-", c, f}. In a send case without
  // one, the last element is the value to send, which cannot be mistaken for a handler because
  // packing has already refused functions.
  LValue handler = c.t->RawGetInt(c.t->Len());
  if (handler.IsFunction()) {
    L->Push(handler);
    int n = 0;
    if (c.dir == Dir::Send) {
      L->Push(c.t->RawGetInt(3));
      n = 1;
    } else if (c.dir == Dir::Recv) {
      L->Push(LValue(ok));
      L->Push(value);
      n = 2;
    }
    L->callR(n, 0, -1);
  }
  // The received value sat on the stack during the handler call, which kept it reachable; now the
  // three results replace it.
  L->SetTop(before);
  L->Push(LValue(static_cast<double>(chosen + 1)));
  L->Push(value);
  L->Push(LValue(ok));
  return 3;
}

const LibFunc kChannelFuncs[] = {{"make", channelMake}, {"select", channelSelect}};
const LibFunc kChannelMethods[] = {{"receive", channelReceive}, {"send", channelSend}, {"close", channelClose}};

}  // namespace

int OpenChannel(LState* L) {
  LValue mod = L->RegisterModule("channel", kChannelFuncs);
  L->Push(mod);
  LTable* mt = L->NewTable();
  L->Push(LValue(mt));
  L->SetFuncs(mt, kChannelMethods);
  // The metatable is its own __index and is registered for the whole channel type, so every
  // channel in this interpreter finds receive, send and close without being set up one by one.
  L->RawSetField(mt, "__index", LValue(mt));
  L->G->builtinMts[static_cast<int>(LValueType::Channel)] = LValue(mt);
  L->Pop(2);
  L->Push(mod);
  return 1;
}

}  // namespace lua::lib
