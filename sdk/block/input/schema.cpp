#include "sdk/block/input/schema.h"

#include <string>
#include <vector>

#include "sdk/block/input/key.h"

namespace sdk::block::input {

namespace {

internal::jsonschema::SchemaPtr StringSchema(std::string description, std::vector<std::string_view> names) {
  auto s = internal::jsonschema::TypeSchema("string");
  s->description = std::move(description);
  if (!names.empty()) {
    std::vector<base::json::Value> values;
    values.reserve(names.size());
    for (auto n : names) values.emplace_back(n);
    s->enum_ = std::move(values);
  }
  return s;
}

const std::string& ModsDescription() {
  static const std::string text = [] {
    std::string t = "The modifier keys held down, joined with + in this order: ";
    // Every named bit, in the order they print.
    bool first = true;
    for (uint16_t bit = 1; bit <= uint16_t(Mods::SuperSide); bit <<= 1) {
      if (!first) t += ", ";
      t += String(Mods(bit));
      first = false;
    }
    t += ". On a Mac, super is the Command key. The lock names ";
    t += "mean the lock is on, and a name ending in _side means the right-hand ";
    t += "key of that pair is held. An empty string means none.";
    return t;
  }();
  return text;
}

}  // namespace

internal::jsonschema::SchemaPtr KeySchema() {
  std::vector<std::string_view> names;
  names.reserve(kKeyCount);
  for (int i = 0; i < kKeyCount; ++i) names.push_back(String(Key(i)));
  return StringSchema(
      "The physical key, named after its W3C KeyboardEvent code in snake_case, such as key_a for KeyA, the A key "
      "on a US keyboard. It doesn't change with the keyboard layout. Any other key is unidentified.",
      std::move(names));
}

internal::jsonschema::SchemaPtr ModsSchema() { return StringSchema(ModsDescription(), {}); }

internal::jsonschema::SchemaPtr KeyActionSchema() {
  return StringSchema("What happened to the key: press, release, or repeat while it's held down.",
                      {"press", "release", "repeat"});
}

internal::jsonschema::SchemaPtr KeyBindingSchema() {
  return StringSchema(
      "A key binding: modifiers, then a key, joined with +, such as ctrl+n or cmd+left. The modifiers are ctrl, "
      "alt, shift, and cmd, always in that order. A bracketed key, as in ctrl+[KeyN], names a key by its "
      "position, using its W3C KeyboardEvent code. Other keys follow the keyboard layout.",
      {});
}

}  // namespace sdk::block::input
