// Shared by the layout tests: pane values numbered by a small integer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/layout/layout.h"

namespace internal::layout::testing {

using V = sdk::apitypes::BlockID;
using T = Tiled<V>;
using L = Layered<V>;

inline V B(uint32_t n) {
  sdk::apitypes::UUIDBytes u{};
  u[12] = uint8_t(n >> 24);
  u[13] = uint8_t(n >> 16);
  u[14] = uint8_t(n >> 8);
  u[15] = uint8_t(n);
  return V(u);
}

inline uint32_t N(const V& v) {
  return uint32_t(v.uuid[12]) << 24 | uint32_t(v.uuid[13]) << 16 | uint32_t(v.uuid[14]) << 8 | v.uuid[15];
}

inline std::string Label(const V& v) { return std::to_string(N(v)); }

// (handle, value number) of every leaf in tree order.
inline std::vector<std::pair<Handle, uint32_t>> Leaves(const T& t) {
  std::vector<std::pair<Handle, uint32_t>> out;
  t.All([&](Handle h, const V& v) {
    out.emplace_back(h, N(v));
    return true;
  });
  return out;
}

inline std::vector<uint32_t> Values(const T& t) {
  std::vector<uint32_t> out;
  t.Values([&](const V& v) {
    out.push_back(N(v));
    return true;
  });
  return out;
}

inline std::vector<Split> SplitList(const T& t) {
  std::vector<Split> out;
  t.Splits([&](const Split& s) {
    out.push_back(s);
    return true;
  });
  return out;
}

inline const Split& SplitAtHandle(const T& t, Handle h) { return std::get<Split>(t.Get(h)); }
inline uint32_t LeafAt(const T& t, Handle h) { return N(std::get<Leaf<V>>(t.Get(h)).Value); }

// A left-leaning comb: each split's after child is the next split. Ratios
// give every leaf the same width, so the drawing and the search stay finite.
// Values count up from first.
inline T Comb(int leaves, SplitDirection d = SplitDirection::horizontal, uint32_t first = 0) {
  T t = New(B(first));
  Handle last = 0;
  for (int i = 1; i < leaves; ++i) {
    double ratio = 1.0 / double(leaves - i + 1);
    last = *t.SplitAt(last, d, New(B(first + uint32_t(i))), ratio);
  }
  return t;
}

}  // namespace internal::layout::testing
