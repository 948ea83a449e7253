/*
 * Answers capability queries by searching the terminfo table for the name as asked, then through a
 * termcap alias. One shared object without state serves the callers.
 */
#include "blocks/terminal/internal/emu/capabilities.h"

#include <algorithm>

#include "internal/terminfo/terminfo.h"

namespace blocks::terminal::internal::emu {

namespace {

// Termcap names that programs ask XTGETTCAP for, as xterm answers them.
struct Alias {
  std::string_view termcap;
  std::string_view terminfo;
};
constexpr Alias kAliases[] = {{"Co", "colors"}};

class Builtin final : public Capabilities {
 public:
  std::optional<std::string> lookup(std::string_view name) const override {
    const auto& caps = ::internal::terminfo::Capabilities();
    auto find = [&](std::string_view n) -> std::optional<std::string> {
      // Binary search needs the table sorted by name; an entry out of order could be missed.
      auto it = std::lower_bound(caps.begin(), caps.end(), n,
                                 [](const ::internal::terminfo::Capability& c, std::string_view k) { return c.name < k; });
      if (it == caps.end() || it->name != n) return std::nullopt;
      return it->value;
    };
    if (auto v = find(name)) return v;
    for (const Alias& a : kAliases) {
      // The alias reads the same table, so "Co" gives the value of "colors", or nullopt if absent.
      if (a.termcap == name) return find(a.terminfo);
    }
    return std::nullopt;
  }
};

}  // namespace

const Capabilities& BuiltinCapabilities() {
  static const Builtin caps;
  return caps;
}

}  // namespace blocks::terminal::internal::emu
