// The table library.
#include <algorithm>
#include <bit>

#include "lua/lib/lib.h"

namespace lua::lib {

namespace {

int tableGetN(LState* L) {
  L->Push(LValue(static_cast<double>(L->CheckTable(1)->Len())));
  return 1;
}

int tableConcat(LState* L) {
  LTable* t = L->CheckTable(1);
  std::string sep(L->OptString(2, ""));
  int64_t i = L->OptInt(3, 1);
  int64_t j = L->OptInt(4, t->Len());
  std::string out;
  // Appends the element at key k, asking for room for it and a separator before the text grows.
  // Anything but a string or number raises an error that names the key.
  auto elem = [&](int64_t k) {
    LValue v = t->RawGet(LValue(static_cast<double>(k)));
    if (v.IsString()) {
      RoomFor(L, out, v.AsString()->size() + sep.size());
      out += v.AsString()->view();
    } else if (v.IsNumber()) {
      RoomFor(L, out, 32 + sep.size());
      AppendNumber(out, v.AsNumberRaw());
    } else {
      L->RaiseError("invalid value ({}) at index {} in table for concat", TypeName(v.Type()), k);
    }
  };
  int steps = 0;
  // Stops one short of j so that separators fall only between elements; the last one is added
  // after the loop. When i is greater than j, neither part runs and the result is an empty string.
  for (; i < j; i++) {
    if (++steps % 4096 == 0) CheckContext(L);
    elem(i);
    out += sep;
  }
  if (i == j) elem(j);
  L->G->CheckRoom(out.size());
  L->Push(LValue(L->NewString(out)));
  return 1;
}

int tableInsert(LState* L) {
  LTable* t = L->CheckTable(1);
  int n = L->GetTop();
  if (n == 1) L->raiseError(1, "wrong number of arguments");
  if (n == 2) {
    LValue v = L->Get(2);
    // Appending nil is a no-op, not an error.
    if (!v.IsNil()) t->Append(v);
    return 0;
  }
  int64_t pos = L->CheckInt(2);
  LValue v = L->CheckAny(3);
  t->Insert(pos, v);
  return 0;
}

int tableMaxN(LState* L) {
  LTable* t = L->CheckTable(1);
  // Starting from the length means a table with only negative keys gives 0, while a fractional key
  // such as 2.5 can still win.
  double m = static_cast<double>(t->Len());
  t->ForEach([&](const LValue& k, const LValue&) {
    if (k.IsNumber() && k.AsNumberRaw() > m) m = k.AsNumberRaw();
  });
  L->Push(LValue(m));
  return 1;
}

int tableRemove(LState* L) {
  LTable* t = L->CheckTable(1);
  int64_t pos = L->GetTop() > 1 ? L->CheckInt(2) : -1;
  L->Push(t->Remove(pos));
  return 1;
}

// Sorts keys 1 to n of a table in place. Elements only ever move by
// swapping two keys, and every read goes through the table by key, so a
// comparator that throws, lies or resizes the table cannot make the sort
// read outside it, and the keys always hold a permutation of what they held
// (plus whatever the comparator itself stored).
class Sorter {
 public:
  Sorter(LState* L, LTable* t, LFunction* fn, int64_t n) : L_(L), t_(t), fn_(fn), n_(n) {}

  void sort() {
    if (n_ < 2) return;
    // Twice the bit width of n: 1000 needs 10 bits, which allows 20 partitions along one path
    // before sortRange turns to heapsort.
    int depth = 2 * (64 - std::countl_zero(static_cast<uint64_t>(n_)));
    sortRange(0, n_ - 1, depth);
  }

 private:
  static constexpr int64_t kInsertion = 12;

  LValue at(int64_t i) const {
    // i is always within 0..n-1; the read is by key, so it is in bounds
    // whatever the comparator did to the table.
    return t_->RawGetInt(i + 1);
  }
  void put(int64_t i, const LValue& v) {
    if (!t_->TrySetInt(i + 1, v)) t_->RawSetInt(i + 1, v);
  }
  void swap(int64_t i, int64_t j) {
    if (i == j) return;
    // Both values are read before either is written, otherwise one would be lost.
    LValue a = at(i), b = at(j);
    put(i, b);
    put(j, a);
  }
  // Tells whether the element at i sorts before the one at j. Without a comparator this is the
  // language's own "<", which can raise an error; with one, any result that counts as true will
  // do. The context is checked once per 4096 comparisons.
  bool less(int64_t i, int64_t j) {
    if ((++steps_ & 4095) == 0) CheckContext(L_);
    LValue a = at(i), b = at(j);
    if (fn_ == nullptr) return L_->lessThan(a, b);
    L_->Push(LValue(fn_));
    L_->Push(a);
    L_->Push(b);
    L_->callR(2, 1, -1);
    return L_->reg.Pop().Truth();
  }

  void insertion(int64_t lo, int64_t hi) {
    for (int64_t i = lo + 1; i <= hi; i++) {
      // Testing j > lo first ends the walk at the range's start even if the comparator always says
      // true.
      for (int64_t j = i; j > lo && less(j, j - 1); j--) swap(j, j - 1);
    }
  }

  // Restores the heap below root, where root and count are relative to lo. The children of node 1
  // are nodes 3 and 4; the larger one moves up until neither child is larger.
  void siftDown(int64_t lo, int64_t root, int64_t count) {
    for (;;) {
      int64_t child = 2 * root + 1;
      if (child >= count) return;
      if (child + 1 < count && less(lo + child, lo + child + 1)) child++;
      if (!less(lo + root, lo + child)) return;
      swap(lo + root, lo + child);
      root = child;
    }
  }
  void heapsort(int64_t lo, int64_t hi) {
    int64_t count = hi - lo + 1;
    for (int64_t i = count / 2 - 1; i >= 0; i--) siftDown(lo, i, count);
    // The root holds the largest element, so it goes to the end and the heap shrinks by one.
    for (int64_t end = count - 1; end > 0; end--) {
      swap(lo, lo + end);
      siftDown(lo, 0, end);
    }
  }

  // Leaves the median at b: 3,1,2 becomes 1,3,2 and then 1,2,3.
  void sort3(int64_t a, int64_t b, int64_t c) {
    if (less(b, a)) swap(a, b);
    if (less(c, b)) {
      swap(b, c);
      if (less(b, a)) swap(a, b);
    }
  }

  // Quicksort that recurses into the smaller side and loops on the larger, which keeps the call
  // stack shallow. Ranges of at most kInsertion elements are left to insertion sort.
  void sortRange(int64_t lo, int64_t hi, int depth) {
    while (hi - lo + 1 > kInsertion) {
      if (depth-- == 0) {
        heapsort(lo, hi);
        return;
      }
      int64_t size = hi - lo + 1;
      int64_t mid = lo + size / 2;
      sort3(lo, mid, hi);
      swap(lo, mid);  // the pivot waits at lo
      int64_t i = lo + 1, j = hi;
      // Both scans stop at elements equal to the pivot, so runs of duplicates split near the
      // middle. The i <= j tests bound the scans, so an inconsistent comparator cannot drive them
      // out of the range.
      for (;;) {
        while (i <= j && less(i, lo)) i++;
        while (i <= j && less(lo, j)) j--;
        if (i >= j) break;
        swap(i, j);
        i++;
        j--;
      }
      // j now marks the last element not greater than the pivot, or lo if there is none, so this
      // puts the pivot in its final place.
      swap(lo, j);
      int64_t left = j - lo, right = hi - j;
      // A lopsided split: break up the pattern that caused it.
      if (std::min(left, right) < size / 8) {
        if (left >= kInsertion) {
          swap(lo, lo + left / 4);
          swap(j - 1, j - left / 4);
        }
        if (right >= kInsertion) {
          swap(j + 1, j + right / 4);
          swap(hi, hi - right / 4);
        }
      }
      if (left < right) {
        sortRange(lo, j - 1, depth);
        lo = j + 1;
      } else {
        sortRange(j + 1, hi, depth);
        hi = j - 1;
      }
    }
    if (hi > lo) insertion(lo, hi);
  }

  LState* L_;
  LTable* t_;
  LFunction* fn_;
  int64_t n_;
  // Unsigned, so it wraps to 0 without harm, and the check keeps its pace because 4096 divides the
  // range.
  uint32_t steps_ = 0;
};

int tableSort(LState* L) {
  LTable* t = L->CheckTable(1);
  // An explicit nil counts as an argument and is refused by CheckFunction. The length is taken
  // once, before any comparator runs.
  LFunction* fn = L->GetTop() > 1 ? L->CheckFunction(2) : nullptr;
  Sorter(L, t, fn, t->Len()).sort();
  return 0;
}

const LibFunc kTableFuncs[] = {
    {"getn", tableGetN}, {"concat", tableConcat}, {"insert", tableInsert},
    {"maxn", tableMaxN}, {"remove", tableRemove}, {"sort", tableSort},
};

}  // namespace

int OpenTable(LState* L) {
  L->Push(L->RegisterModule("table", kTableFuncs));
  return 1;
}

}  // namespace lua::lib
