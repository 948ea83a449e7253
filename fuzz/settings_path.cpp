// Setting paths and values (settings::Registry::Parse, decode and ops),
// as init.lua and stored layers hand them over.
//
// The input is a path, a NUL byte, then a JSON value. Against a registry
// with an item key that has named maps and merges their entries, and a
// typed key, checked:
//   - the path parses or fails, and a parsed path prints as text that
//     parses back to an equal path;
//   - the value decodes or fails, and a decoded value encodes to text that
//     decodes to an equal value and encodes the same way again;
//   - ops gives operations or an error, never both, and each operation
//     lies at or under the path and is applied by a Builder without a crash.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/settings/registry.h"
#include "internal/settings/resolve.h"

namespace {

namespace settings = internal::settings;

const settings::Registry& registry() {
  static const settings::Registry r = [] {
    settings::Key items;
    items.Name = "resume.trust";
    items.Side = settings::Side::server;
    items.Items = true;
    items.NamedMaps = {"flags", "env"};
    items.MergeNamedItem = [](std::string_view prev, std::string_view next) {
      return settings::MergeResult{std::string(next), prev.size() % 2 == 0};
    };
    settings::Key typed;
    typed.Name = "resume.defaults";
    typed.Side = settings::Side::server;
    typed.Type = settings::Type::boolean;
    settings::Key table;
    table.Name = "ui.theme";
    table.Side = settings::Side::client;
    table.Type = settings::Type::table;
    return settings::MustNewRegistry({typed, items, table});
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const size_t nul = text.find('\0');
  const std::string_view pathText = text.substr(0, nul);
  const std::string_view valueText = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  const settings::Registry& reg = registry();

  auto path = reg.Parse(pathText);
  if (path) {
    auto again = reg.Parse(path->String());
    FUZZ_CHECK(again && *again == *path, "{} prints as {}, which does not parse back", fuzz::Show(pathText),
               fuzz::Show(path->String()));
  }
  auto value = settings::decode(valueText);
  if (value) {
    const std::string enc = settings::encode(*value);
    auto back = settings::decode(enc);
    FUZZ_CHECK(back && *back == *value, "{} encodes to {}, which decodes otherwise", fuzz::Show(valueText),
               fuzz::Show(enc));
    FUZZ_CHECK(settings::encode(*back) == enc, "second encoding of {} differs", fuzz::Show(valueText));
  }
  if (!path || !value) return 0;
  auto ops = settings::ops(*path, *value, {"fuzz", 1});
  if (!ops) return 0;
  for (const auto& o : *ops) {
    FUZZ_CHECK(path->contains(o.path) || (path->Item.empty() && o.path.Key == path->Key),
               "operation at {} for {}", fuzz::Show(o.path.String()), fuzz::Show(pathText));
    FUZZ_CHECK(o.remove != o.value.has_value(), "operation at {} is neither a setting nor a removal",
               fuzz::Show(o.path.String()));
  }
  settings::Builder b(reg);
  (void)b.Set(pathText, valueText, "fuzz", 1);
  (void)b.Set(pathText, valueText, "fuzz", 2);
  settings::Layer layer = b.Layer();
  (void)reg.Resolve(std::vector<settings::Layer>{layer, layer});
  return 0;
}
