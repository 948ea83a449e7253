// The names people type for sessions, windows, blocks and clients: a label,
// a window position, the last hexadecimal digits of an ID, or a full ID with
// its kind prefix; and the matcher that finds what a name means among a list
// of candidates. It knows nothing of the server: callers build the candidate
// lists and turn the answer into their own results.
//
//   auto q = target::ParseQuery(text);              // fails only on control characters
//   auto i = target::Match({target::KindWindow}, candidates, *q);
//   if (!i) ... base::As<target::Ambiguous>(i.error()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"

namespace internal::target {

// What a query can name by its ID: the typed IDs of the wire vocabulary.
class ID {
 public:
  virtual ~ID() = default;
  // Whether the ID's 32 hexadecimal digits end with the given ones.
  virtual bool HasSuffix(std::string_view digits) const = 0;
  // The full ID text: kind prefix, colon, lower-case UUID.
  virtual std::string String() const = 0;
};

template <class T>
class TypedID final : public ID {
 public:
  explicit TypedID(T id) : id_(id) {}
  bool HasSuffix(std::string_view digits) const override { return id_.HasSuffix(digits); }
  std::string String() const override { return id_.String(); }
  const T& Get() const { return id_; }

 private:
  T id_;
};

template <class T>
std::shared_ptr<const ID> IDOf(T id) {
  return std::make_shared<const TypedID<T>>(id);
}

// A kind of thing a query can name.
struct Kind {
  std::string Name;
  std::function<base::Result<std::shared_ptr<const ID>>(std::string_view)> Parse;
};

extern const Kind KindSession;
extern const Kind KindWindow;
extern const Kind KindBlock;
extern const Kind KindClient;

// One thing a query can match.
struct Candidate {
  std::string Kind;  // the kind's name
  std::shared_ptr<const target::ID> ID;
  ::sdk::apitypes::Label Label;
  int64_t Ordinal = 0;  // a window's position from 1; 0 for everything else
};

// One parsed name.
struct Query {
  std::string Raw;     // exactly as sent; every message quotes it
  std::string text;    // Raw without white space at its ends
  std::string idKind;  // the kind word before the first colon, when it is an ID prefix
  int64_t ordinal = 0;
  std::string tail;    // 4 to 32 hexadecimal digits, dashes removed, case kept
};

// Nothing matched: "%s %q not found", and ": reason" when there is one.
class NotFound final : public base::ErrorNode {
 public:
  NotFound(std::string kind, std::string query, std::string reason)
      : Kind(std::move(kind)), Query(std::move(query)), Reason(std::move(reason)) {}
  std::string message() const override;
  std::string Kind, Query, Reason;
};

// Several equally good matches: "%s %q is ambiguous".
class Ambiguous final : public base::ErrorNode {
 public:
  Ambiguous(std::string kind, std::string query, std::vector<size_t> indices)
      : Kind(std::move(kind)), Query(std::move(query)), Indices(std::move(indices)) {}
  std::string message() const override;
  std::string Kind, Query;
  std::vector<size_t> Indices;  // positions in the candidate list, ascending
};

base::Result<Query> ParseQuery(std::string_view raw);

// The position of the one matching candidate, or a NotFound or Ambiguous error.
base::Result<size_t> Match(std::span<const Kind> kinds, std::span<const Candidate> candidates, const Query& q);

// How messages name the allowed kinds: "target", "a", "a or b", "a, b, or c".
std::string kindWording(std::span<const Kind> kinds);

}  // namespace internal::target
