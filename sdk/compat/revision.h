// API revisions: the numbers a peer and the server compare to agree on the
// message forms of one connection.
//
//   Range ours{0, 31}, theirs{5, 40};
//   auto rev = Negotiate(ours, theirs);  // 31
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace base::json {
class Writer;
class Reader;
}  // namespace base::json

namespace sdk::compat {

// Revision is an API revision number; its text is decimal.
class Revision {
 public:
  constexpr Revision() = default;
  constexpr Revision(uint32_t value) : value_(value) {}  // NOLINT: a revision is a number

  constexpr uint32_t value() const { return value_; }
  std::string String() const;
  constexpr bool IsZero() const { return value_ == 0; }

  // JSON: a number.
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  friend constexpr bool operator==(Revision, Revision) = default;
  friend constexpr auto operator<=>(Revision, Revision) = default;

 private:
  uint32_t value_ = 0;
};

// Range is the revisions a peer speaks, both ends included.
struct Range {
  Revision Min;
  Revision Max;

  constexpr bool Contains(Revision r) const { return Min <= r && r <= Max; }
  // "0..31".
  std::string String() const;

  friend constexpr bool operator==(const Range&, const Range&) = default;
};

// RangeError: no revision lies in both ranges.
class RangeError final : public base::ErrorNode {
 public:
  RangeError(Range ours, Range theirs) : Ours(ours), Theirs(theirs) {}
  // "compat: no common revision: ours 0..31, theirs 32..40".
  std::string message() const override;

  Range Ours;
  Range Theirs;
};

// Negotiate gives the newest revision both ranges hold: the smaller Max,
// provided it is at least both Mins; otherwise a RangeError.
base::Result<Revision> Negotiate(Range ours, Range theirs);

// Kind is the kind of a translated message.
struct Kind {
  uint8_t value = 0;
  // "request", "response", "event", else "kind(N)".
  std::string String() const;
  friend constexpr bool operator==(Kind, Kind) = default;
};
inline constexpr Kind KindRequest{0};
inline constexpr Kind KindResponse{1};
inline constexpr Kind KindEvent{2};

// Direction is the direction of a translation between revisions.
struct Direction {
  uint8_t value = 0;
  // "down", "up", else "direction(N)".
  std::string String() const;
  friend constexpr bool operator==(Direction, Direction) = default;
};
inline constexpr Direction DirectionDown{0};  // to an older revision
inline constexpr Direction DirectionUp{1};    // to a newer revision

}  // namespace sdk::compat
