/*
 * Gives the same answers whatever the input: no failure, no properties, empty hints and error
 * lines, and text copied back unchanged; nothing here runs a program, reads the context or keeps
 * state.
 */
#include "internal/sdunit/sdunit.h"

namespace internal::sdunit {

std::string Failure::Hint() const { return {}; }
std::optional<Failure> Checker::Check(const base::Context&, std::string_view) const { return std::nullopt; }
std::vector<std::pair<std::string, std::string>> parseProperties(std::string_view) { return {}; }
std::optional<Failure> failureFromProperties(const std::vector<std::pair<std::string, std::string>>&) {
  return std::nullopt;
}
std::string lastError(std::string_view, std::string_view, bool) { return {}; }
std::string sanitize(std::string_view text) { return std::string(text); }
std::string truncate(std::string_view text, size_t) { return std::string(text); }

}  // namespace internal::sdunit
