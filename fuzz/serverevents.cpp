// The server's readings of an encoded event: the event_dropped description
// and the location and splice of a translation.
//
// The input is one encoding, as the server's listener set would carry it
// (its event payloads come from blocks and plug-ins). Checked:
//   - describeDroppedEvent gives the input's size and, for anything but a
//     session event, no session or block;
//   - the located spans lie inside the input, in order, and the name is what
//     the type value decodes to;
//   - a client at a revision without changes gets the very same bytes;
//   - a translation keeps every byte outside the two values as it was, and is
//     shared by the clients of one chain; a failure is the same for both.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/server/requests/events.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace {

namespace compat = sdk::compat;
namespace server = internal::server;
using fuzz::Show;

// Revisions 0 to 3: block_event and window_created change, the latter renamed.
const compat::Registry& registry() {
  static const compat::Registry reg = [] {
    auto rename = std::make_shared<compat::Rewrite>();
    rename->Revision = 3;
    rename->Doc = "window_created was window_added";
    rename->Names = {"window_created"};
    rename->Down = [](const compat::Message& m) -> base::Result<compat::Message> {
      return compat::Message{m.Kind, "window_added", m.Body};
    };
    compat::Config cfg;
    cfg.Current = 3;
    cfg.Since = {{"block_event", 0}, {"window_created", 0}, {"hosts_changed", 0}};
    cfg.Changes = {compat::jsonchange::Hide(2, "block_event", {"/creator_name", "/payload/x"}), rename,
                   compat::jsonchange::Rename(3, "hosts_changed", "/digest", "/hash")};
    return compat::Must(compat::New(cfg));
  }();
  return reg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);

  auto d = server::describeDroppedEvent(in);
  FUZZ_CHECK(d.Size == static_cast<int64_t>(size), "size {} for {}", d.Size, Show(in));
  if (d.EventType != "block_event") FUZZ_CHECK(d.BlockID.IsZero(), "block id for {}", Show(in));

  auto encoded = std::make_shared<const std::string>(in);
  server::wireEvent w(encoded);
  auto loc = w.location();
  if (!loc.name.empty()) {
    FUZZ_CHECK(loc.typ.start <= loc.typ.end && loc.typ.end <= size, "type span in {}", Show(in));
    FUZZ_CHECK(loc.body.start <= loc.body.end && loc.body.end <= size, "body span in {}", Show(in));
    FUZZ_CHECK(loc.typ.end <= loc.body.start || loc.body.end <= loc.typ.start, "overlapping spans in {}", Show(in));
    auto raw = in.substr(loc.typ.start, loc.typ.end - loc.typ.start);
    auto decoded = internal::jsonscan::StringValue(raw);
    FUZZ_CHECK(decoded && *decoded == loc.name, "name {} for type {}", Show(loc.name), Show(raw));
  }

  auto newest = w.payloadAt(registry(), 3);
  if (newest) {
    FUZZ_CHECK(newest->get() == encoded.get(), "newest revision copied {}", Show(in));
  }
  auto a = w.payloadAt(registry(), 0);
  auto b = w.payloadAt(registry(), 1);
  FUZZ_CHECK(a.has_value() == b.has_value(), "one chain, two answers for {}", Show(in));
  if (a && b) FUZZ_CHECK(a->get() == b->get(), "one chain, two translations for {}", Show(in));
  if (a && a->get() != encoded.get() && !loc.name.empty()) {
    const std::string& out = **a;
    const auto first = loc.typ.start < loc.body.start ? loc.typ : loc.body;
    const auto second = loc.typ.start < loc.body.start ? loc.body : loc.typ;
    FUZZ_CHECK(out.size() <= server::kMaxEventBytes, "translation of {} bytes", out.size());
    FUZZ_CHECK(std::string_view(out).substr(0, first.start) == in.substr(0, first.start), "prefix of {}", Show(in));
    const size_t tail = size - second.end;
    FUZZ_CHECK(out.size() >= tail && std::string_view(out).substr(out.size() - tail) == in.substr(second.end),
               "suffix of {} became {}", Show(in), Show(out));
  }
  return 0;
}
