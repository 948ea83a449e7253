// Where a moved item goes in an order: the item it is to stand just before,
// as the server's placement rule takes it (none: the end).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace internal::cli {

// The first item after anchor that is not moved. The outer value is empty
// when anchor is not in the order.
template <class ID>
std::optional<std::optional<ID>> placeAfter(const std::vector<ID>& order, const ID& moved, const ID& anchor) {
  size_t i = 0;
  while (i < order.size() && !(order[i] == anchor)) ++i;
  if (i == order.size()) return std::nullopt;
  for (++i; i < order.size(); ++i) {
    if (!(order[i] == moved)) return std::optional<ID>(order[i]);
  }
  return std::optional<ID>();
}

// The index-th (one-based) item of the order without moved; none past the end.
template <class ID>
std::optional<std::optional<ID>> placeAtIndex(const std::vector<ID>& order, const ID& moved, int64_t index) {
  int64_t n = 0;
  for (const ID& id : order) {
    if (id == moved) continue;
    if (++n == index) return std::optional<ID>(id);
  }
  return std::optional<ID>();
}

}  // namespace internal::cli
