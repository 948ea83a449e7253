// The method help table: for each server method, what its schema cannot say:
// a description for methods whose descriptor has none, an example request and
// response, and notes on defaults, ordering, events and errors. The help
// catalogue attaches it to every server method it lists; block methods never
// consult it.
#pragma once

#include <span>
#include <string_view>

namespace internal::server {

// One method's help. The views point into the program's constant table.
struct helpMetadata {
  std::string_view description;      // empty unless the descriptor has none
  std::string_view requestExample;   // JSON text, or empty
  std::string_view responseExample;  // JSON text, or empty
  std::span<const std::string_view> notes;
};

// The help of a method, matched byte for byte (case included); every member
// is empty for a name without a row.
helpMetadata helpMethodMetadata(std::string_view method);

// Every method that has a row, in byte order, for checks of the table.
std::span<const std::string_view> helpMethodNames();

}  // namespace internal::server
