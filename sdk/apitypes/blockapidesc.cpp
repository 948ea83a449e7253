// BlockAPIDesc back into the method framework's Descriptor.
#include "sdk/apitypes/blockapidesc.h"

#include "base/text/format.h"
#include "sdk/apitypes/schema_raw.h"
#include "sdk/block/api/spec.h"

namespace sdk::apitypes {
namespace {

namespace api = ::sdk::block::api;
using base::Errorf;
using base::QuoteExcerpt;
using base::Unexpected;

// Converts one method for both conversions below. It stops at the first schema that does not read,
// so a method with two bad schemas reports only the input. An empty schema text is no error and
// gives a null schema. Action rules are left to the callers.
base::Result<api::MethodDescriptor> MethodFromWire(const BlockMethodDesc& m) {
  api::MethodDescriptor d;
  d.Description = m.Description;
  auto in = SchemaFromRaw(m.InputSchema.text);
  if (!in) return Unexpected(Errorf("decoding input schema: {}", in.error()));
  d.Input = std::move(*in);
  auto out = SchemaFromRaw(m.OutputSchema.text);
  if (!out) return Unexpected(Errorf("decoding output schema: {}", out.error()));
  d.Output = std::move(*out);
  d.Actions.reserve(m.Actions.size());
  for (const auto& a : m.Actions) {
    // The values are matched by position, so their order must follow the member order of
    // ActionSpec; swapping two strings would still compile.
    d.Actions.push_back(api::ActionSpec{a.Name, a.Title, a.Description, a.Category, a.Keywords, a.Args, a.Repeats});
  }
  return d;
}

}  // namespace

// Events are converted before methods, so when both hold a bad schema the caller sees the event's
// error.
base::Result<api::Descriptor> BlockAPIDesc::BlockAPI() const {
  api::Descriptor d;
  for (const auto& [name, raw] : Events) {
    auto schema = SchemaFromRaw(raw.text);
    if (!schema) return Unexpected(Errorf("decoding event schema {}: {}", QuoteExcerpt(name), schema.error()));
    d.Events.emplace(name, std::move(*schema));
  }
  for (const auto& [name, method] : Methods) {
    auto desc = MethodFromWire(method);
    if (!desc) return Unexpected(Errorf("method {}: {}", QuoteExcerpt(name), desc.error()));
    d.Methods.emplace(name, std::move(*desc));
  }
  // Runs once all methods are in place, and passes the error on without adding a prefix.
  if (base::Error err = d.ValidateActions()) return Unexpected(err);
  return d;
}

std::pair<api::Descriptor, std::vector<base::Error>> BlockAPIDesc::PrunedBlockAPI() const {
  api::Descriptor d;
  std::vector<base::Error> problems;
  // The maps iterate in ascending byte order, so problems come sorted by name.
  for (const auto& [name, raw] : Events) {
    auto schema = SchemaFromRaw(raw.text);
    if (!schema) {
      problems.push_back(Errorf("event {} left out: {}", QuoteExcerpt(name), schema.error()));
      continue;
    }
    d.Events.emplace(name, std::move(*schema));
  }
  for (const auto& [name, method] : Methods) {
    auto desc = MethodFromWire(method);
    if (!desc) {
      problems.push_back(Errorf("method {} left out: {}", QuoteExcerpt(name), desc.error()));
      // One bad schema drops the whole method, its valid actions included.
      continue;
    }
    d.Methods.emplace(name, std::move(*desc));
  }
  // Prune works on what converted, and its problems go after those collected above.
  auto [pruned, more] = d.Prune();
  problems.insert(problems.end(), more.begin(), more.end());
  // Names from a structured binding are not moved implicitly, so without std::move both parts
  // would be copied.
  return {std::move(pruned), std::move(problems)};
}

}  // namespace sdk::apitypes
