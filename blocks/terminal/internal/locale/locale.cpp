/*
 * Prepares the environment of a program so that its character set is UTF-8 where possible. Env
 * first drops locale variables whose values the C library cannot load, then finds the one that
 * decides the character type, in the order LC_ALL, LC_CTYPE, LANG. If that is not UTF-8, it sets
 * LC_CTYPE, except under LC_ALL, which would override it and so yields an error beside the list.
 */
#include "blocks/terminal/internal/locale/locale.h"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/text/format.h"

namespace blocks::terminal::internal::locale {
namespace {

using ::internal::environ::List;

struct Category {
  std::string_view name;
  int mask;
};
// LANG has the full mask because it can supply any category that is not set by itself.
constexpr std::array<Category, 8> kCategories = {{
    {"LC_ALL", LC_ALL_MASK},
    {"LC_COLLATE", LC_COLLATE_MASK},
    {"LC_CTYPE", LC_CTYPE_MASK},
    {"LC_MESSAGES", LC_MESSAGES_MASK},
    {"LC_MONETARY", LC_MONETARY_MASK},
    {"LC_NUMERIC", LC_NUMERIC_MASK},
    {"LC_TIME", LC_TIME_MASK},
    {"LANG", LC_ALL_MASK},
}};

// An empty value leaves the category to the next one down, so it is kept.
bool Usable(const std::string& value, int mask) {
  if (value.empty()) return true;
  locale_t loc = ::newlocale(mask, value.c_str(), static_cast<locale_t>(nullptr));
  if (!loc) return false;
  ::freelocale(loc);
  return true;
}

bool IsUTF8(const std::string& value) {
  locale_t loc = ::newlocale(LC_CTYPE_MASK, value.c_str(), static_cast<locale_t>(nullptr));
  if (!loc) return false;
  const char* cs = ::nl_langinfo_l(CODESET, loc);
  // The codeset string may belong to loc, so it is compared before loc is freed.
  bool ok = cs && std::strcmp(cs, "UTF-8") == 0;
  ::freelocale(loc);
  return ok;
}

std::optional<int> MaskOf(std::string_view name) {
  for (const auto& c : kCategories) {
    if (c.name == name) return c.mask;
  }
  return std::nullopt;
}

}  // namespace

::internal::environ::ListResult Env(const List& env) {
  List kept;
  kept.reserve(env.size() + 1);
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos) {
      auto mask = MaskOf(std::string_view(e).substr(0, eq));
      if (mask && !Usable(e.substr(eq + 1), *mask)) continue;
    }
    kept.push_back(e);
  }
  // An empty variable counts as unset, so LC_ALL= lets LC_CTYPE or LANG decide.
  auto nonempty = [&](std::string_view name) -> std::optional<std::string> {
    auto v = ::internal::environ::Get(kept, name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  if (auto all = nonempty("LC_ALL")) {
    if (IsUTF8(*all)) return {std::move(kept), {}};
    return {std::move(kept), base::Errorf("LC_ALL={} names no UTF-8 locale and overrides LC_CTYPE; the program "
                                          "keeps it",
                                          base::Quote(*all))};
  }
  auto ctype = nonempty("LC_CTYPE");
  if (!ctype) ctype = nonempty("LANG");
  if (ctype && IsUTF8(*ctype)) return {std::move(kept), {}};
  List out;
  out.reserve(kept.size() + 1);
  for (auto& e : kept) {
    // Old entries go first, so that the appended one is the only LC_CTYPE.
    if (::internal::environ::Name(e) != "LC_CTYPE") out.push_back(std::move(e));
  }
  out.push_back("LC_CTYPE=C.UTF-8");
  return {std::move(out), {}};
}

}  // namespace blocks::terminal::internal::locale
