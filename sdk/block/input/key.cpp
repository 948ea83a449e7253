/*
 * Turns keys and modifier sets into their text names and back. One array indexed by key number
 * gives a key's name, and a hash map built from that array serves both the lenient and the strict
 * reader, so the two directions agree. Modifier sets are written by walking a bit table and read
 * by splitting the text and looking up each piece; aliases are accepted on reading but never
 * written.
 */
#include "sdk/block/input/key.h"

#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "sdk/block/input/text.h"

namespace sdk::block::input {

namespace {

// Entry i names Key(i) because the enumeration expands the same list in the same order, counting
// from 0.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
#define X(id, name) name,
#include "sdk/block/input/keys.def"
#undef X
};

const std::unordered_map<std::string_view, Key>& KeysByName() {
  // Built on first use and never freed, so lookups still work while other statics are destroyed.
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, Key>();
    // emplace keeps the first entry, so a repeated name would read as its lowest number.
    for (int i = 0; i < kKeyCount; ++i) m->emplace(kKeyNames[i], Key(i));
    return m;
  }();
  return *table;
}

struct ModName {
  Mods bit;
  std::string_view name;
};

// Table order is output order; moving a row changes the text that String(Mods) produces.
constexpr std::array<ModName, 10> kModNames = {{
    {Mods::Shift, "shift"},
    {Mods::Ctrl, "ctrl"},
    {Mods::Alt, "alt"},
    {Mods::Super, "super"},
    {Mods::CapsLock, "caps_lock"},
    {Mods::NumLock, "num_lock"},
    {Mods::ShiftSide, "shift_side"},
    {Mods::CtrlSide, "ctrl_side"},
    {Mods::AltSide, "alt_side"},
    {Mods::SuperSide, "super_side"},
}};

// The aliases come first so that a future name can never shadow them.
constexpr std::array<ModName, 5> kModAliases = {{
    {Mods::Super, "cmd"},
    {Mods::Super, "command"},
    {Mods::Alt, "opt"},
    {Mods::Alt, "option"},
    {Mods::Ctrl, "control"},
}};

Mods LookupModName(std::string_view piece) {
  for (const auto& a : kModAliases) {
    if (a.name == piece) return a.bit;
  }
  for (const auto& m : kModNames) {
    if (m.name == piece) return m.bit;
  }
  // None adds no bits when OR-ed in, which is how unknown names get dropped.
  return Mods::None;
}

}  // namespace

std::string_view String(Key k) {
  auto v = static_cast<int64_t>(k);
  // Checked as a signed 64-bit value before indexing: -1 and 176 both fall back to entry 0.
  if (v < 0 || v >= kKeyCount) return kKeyNames[0];
  return kKeyNames[v];
}

std::string MarshalText(Key k) { return std::string(String(k)); }

void AppendText(std::string& out, Key k) { out.append(String(k)); }

void UnmarshalText(std::string_view text, Key& out) {
  const auto& table = KeysByName();
  auto it = table.find(text);
  out = it == table.end() ? Key::Unidentified : it->second;
}

base::Result<Key> ParseKey(std::string_view text) {
  const auto& table = KeysByName();
  auto it = table.find(text);
  if (it == table.end()) return base::Unexpected(base::Errorf("unknown key {}", base::QuoteExcerpt(text)));
  return it->second;
}

std::string String(Mods m) {
  std::string out;
  AppendText(out, m);
  return out;
}

std::string MarshalText(Mods m) { return String(m); }

void AppendText(std::string& out, Mods m) {
  bool first = true;
  for (const auto& n : kModNames) {
    if (!Has(m, n.bit)) continue;
    if (!first) out.push_back('+');
    out.append(n.name);
    first = false;
  }
}

void UnmarshalText(std::string_view text, Mods& out) {
  // Collected from None, so the text replaces what out held instead of adding to it.
  Mods m = Mods::None;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '+' && text[j] != ',') ++j;
    std::string_view piece = text.substr(i, j - i);
    piece = base::TrimSpace(piece);
    // Doubled separators leave empty pieces: "ctrl++,,shift" yields ctrl, three empties, then
    // shift.
    if (!piece.empty()) m |= LookupModName(piece);
    // Steps over the separator; after the last piece j equals the size, so i passes it and the
    // loop ends.
    i = j + 1;
  }
  out = m;
}

}  // namespace sdk::block::input
