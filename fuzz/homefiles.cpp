// The home's two stored files: home.json (decodeRecord) and
// host-endpoints.json (decodeEndpoints).
//
// The input is one file's bytes, read as each of the two. Checked:
//   - a record that decodes is written back (encodeRecord) to bytes that
//     decode to the same endpoint, host ID and label;
//   - a reading of host-endpoints.json written back decodes to the same
//     tables, and writing that again gives the same bytes.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/home/endpoints.h"
#include "internal/home/home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace home = ::internal::home;
  const std::string_view text = fuzz::AsText(data, size);

  if (auto rec = home::decodeRecord("home.json", text)) {
    auto bytes = home::encodeRecord(*rec);
    FUZZ_CHECK(bytes.has_value(), "record of {} does not encode", fuzz::Show(text));
    auto again = home::decodeRecord("home.json", *bytes);
    FUZZ_CHECK(again.has_value(), "{} of {} does not decode: {}", fuzz::Show(*bytes), fuzz::Show(text),
               again.error().message());
    FUZZ_CHECK(again->Endpoint == rec->Endpoint && again->HostID == rec->HostID && again->Label == rec->Label,
               "{} of {} reads differently", fuzz::Show(*bytes), fuzz::Show(text));
  }

  home::rememberedEndpoints r;
  home::decodeEndpoints(r, text);
  if (!r.readOnly) {
    auto bytes = home::encodeEndpoints(r);
    FUZZ_CHECK(bytes.has_value(), "reading of {} does not encode", fuzz::Show(text));
    home::rememberedEndpoints back;
    home::decodeEndpoints(back, *bytes);
    FUZZ_CHECK(!back.readOnly && back.hosts.has_value(), "{} of {} reads as read-only or without hosts",
               fuzz::Show(*bytes), fuzz::Show(text));
    FUZZ_CHECK(back.sockets == r.sockets || (!back.sockets && r.sockets->empty()), "sockets of {} change",
               fuzz::Show(text));
    FUZZ_CHECK(back.refused == r.refused || (!back.refused && r.refused->empty()), "refusals of {} change",
               fuzz::Show(text));
    auto twice = home::encodeEndpoints(back);
    FUZZ_CHECK(twice == bytes, "{} of {} writes back as {}", fuzz::Show(*bytes), fuzz::Show(text),
               fuzz::Show(twice.value_or("")));
  }
  return 0;
}
