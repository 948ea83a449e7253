/*
 * Reads actions, and reads and writes the result of setting scripts, so that a failed read leaves
 * the target untouched. Each read fills a local value and moves it over the target only after
 * success. Script results pass through a wire record that holds bindings as strings.
 */
#include "sdk/apitypes/keymap.h"

namespace sdk::apitypes {

using base::Error;
using base::json::Reader;
using base::json::Writer;

// ---------------------------------------------------------------- Action

Error Action::read_json(Reader& r) {
  // Starts empty, so members the text lacks come out empty; reading into *this would keep their
  // old values.
  Action fresh;
  if (Error err = base::json::ReadFields(r, fresh)) return err;
  *this = std::move(fresh);
  return {};
}

Error Action::UnmarshalJSON(std::string_view text) {
  // Trailing bytes are found only after the record has been read.
  Action fresh;
  if (Error err = base::json::Unmarshal(text, fresh)) return err;
  *this = std::move(fresh);
  return {};
}

// ---------------------------------------------------------------- ClientSetScriptOutput

namespace {

// The result as it travels: bindings as their text.
struct setScriptWire {
  std::vector<std::string> Bindings;
  bool AllKeys = false;
  std::vector<ConfigDiagnostic> Diagnostics;
  // These names and options must match the field list in ClientSetScriptOutput, which describes
  // the same JSON.
  JOV_JSON_FIELDS(field(&setScriptWire::Bindings, "bindings", omitempty),
                  field(&setScriptWire::AllKeys, "all_keys", omitempty),
                  field(&setScriptWire::Diagnostics, "diagnostics", omitempty))
};

setScriptWire ToWire(const ClientSetScriptOutput& out) {
  setScriptWire wire;
  wire.Bindings.reserve(out.Bindings.size());
  for (const auto& b : out.Bindings) wire.Bindings.push_back(b.String());
  wire.AllKeys = out.AllKeys;
  wire.Diagnostics = out.Diagnostics;
  return wire;
}

ClientSetScriptOutput FromWire(setScriptWire wire) {
  ClientSetScriptOutput out;
  // Order is kept but skipped entries leave no gap: three texts with an unreadable second give two
  // bindings. Writing the result again therefore loses that key.
  for (const auto& text : wire.Bindings) {
    // A key this build cannot read is one a newer server knows; the scripts
    // simply never see it.
    if (auto b = ::sdk::block::input::ParseKeyBinding(text)) out.Bindings.push_back(*b);
  }
  out.AllKeys = wire.AllKeys;
  out.Diagnostics = std::move(wire.Diagnostics);
  return out;
}

}  // namespace

base::Result<std::string> ClientSetScriptOutput::MarshalJSON() const { return base::json::Marshal(ToWire(*this)); }

Error ClientSetScriptOutput::UnmarshalJSON(std::string_view text) {
  ClientSetScriptOutput fresh;
  if (Error err = base::json::Unmarshal(text, fresh)) return err;
  *this = std::move(fresh);
  return {};
}

void ClientSetScriptOutput::write_json(Writer& w) const { w.write(ToWire(*this)); }

Error ClientSetScriptOutput::read_json(Reader& r) {
  setScriptWire wire;
  if (Error err = r.read(wire)) return err;
  *this = FromWire(std::move(wire));
  return {};
}

}  // namespace sdk::apitypes
