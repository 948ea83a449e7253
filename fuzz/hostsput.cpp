// hosts.put's arguments as a client sends them, through the server over the
// host rules and the in-memory store. Checked: a put either stores a host object with
// a host ID and no "source", which hosts.list then shows, with the list's
// hash the SHA-256 of the list's bytes and the put's hash; or it fails with
// a client's code (bad_request, conflict, too_large) and the stored file
// stays as it was. A stored host always reads back as a stored entry with
// the ID the put answered.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "base/sync/clock.h"
#include "fuzz/oracle.h"
#include "internal/hosts/hosts.h"
#include "internal/server/core/hosts.h"
#include "internal/server/core/server.h"
#include "internal/server/servertest/hosts_fakes.h"
#include "internal/server/servertest/server_fakes.h"

namespace server = internal::server;
namespace sst = internal::server::servertest;
namespace overlay = internal::overlay;

namespace {

struct hostsFuzzRig {
  base::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  sst::FakeParts parts;
  std::shared_ptr<sst::FakeStore> store = std::make_shared<sst::FakeStore>();
  server::ServerPtr srv;
  std::string seed;
  base::Context caller;

  hostsFuzzRig() {
    server::Config cfg;
    cfg.StateDir = "/state";
    cfg.Logger = base::Logger();
    auto deps = parts.deps(&clock);
    deps.newStore = [this](const std::string&) { return store; };
    deps.hostsLibrary = internal::hosts::NewLibrary();
    srv = server::newConfigWith(std::move(cfg), std::move(deps));
    overlay::RawLayer l;
    l.Entries = {{R"({"id":"host:0190c2a4-0000-7000-8000-000000000001","label":"Studio","endpoints":["ssh://s"]})"}};
    seed = sst::FakeStore::encode(l);
    caller = server::identity::WithPrincipal(base::Background(),
                                             server::identity::UnixPrincipal(server::identity::Peer{.UID = 1}, ""));
  }
};

std::string hostsFuzzMember(std::string_view json, std::string_view name) {
  base::json::Reader r(json);
  std::string out;
  (void)r.read_object([&](std::string_view n, base::json::Reader& v) -> base::Error {
    auto raw = v.read_raw();
    if (raw && n == name) out = std::string(*raw);
    return raw ? base::Error() : raw.error();
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: closing the server at exit would take its locks after
  // this thread's own storage (the lock-order records) is gone.
  static hostsFuzzRig& rig = *new hostsFuzzRig;
  std::string_view text = fuzz::AsText(data, size);
  rig.store->setFile(overlay::HostsAddress(), rig.seed);
  internal::netapi::Request req;
  req.Method = "hosts.put";
  req.Args = std::string(text);
  auto out = rig.srv->ServeAPI(rig.caller, req);
  if (!out) {
    const std::string code(base::CodeOf(out.error()));
    FUZZ_CHECK(code == "bad_request" || code == "conflict" || code == "too_large" ||
                   base::Is(out.error(), internal::netapi::ErrInvalidRequest),
               "{} fails with code {:?}: {}", fuzz::Show(text), code, out.error().message());
    FUZZ_CHECK(rig.store->file(overlay::HostsAddress()) == rig.seed, "{} failed but changed the file",
               fuzz::Show(text));
    return 0;
  }
  auto encoded = out->Encode();
  FUZZ_CHECK(encoded.has_value(), "{}: the result does not encode", fuzz::Show(text));
  const std::string host = hostsFuzzMember(*encoded, "host");
  base::json::Value doc;
  FUZZ_CHECK(!base::json::Unmarshal(host, doc) && doc.is_object(), "{}: stored host {} is no object",
             fuzz::Show(text), fuzz::Show(host));
  bool hasID = false, hasSource = false;
  for (const auto& [name, value] : doc.as_object()) {
    if (name == "id") hasID = value.is_string() && value.as_string().starts_with("host:");
    if (name == "source") hasSource = true;
  }
  FUZZ_CHECK(hasID && !hasSource, "{}: stored host {}", fuzz::Show(text), fuzz::Show(host));
  auto entry = internal::hosts::DecodeEntry(host);
  FUZZ_CHECK(entry.has_value(), "{}: stored host {} does not decode: {}", fuzz::Show(text), fuzz::Show(host),
             entry ? "" : entry.error().message());
  for (const auto& [name, value] : doc.as_object()) {
    if (name == "id") {
      FUZZ_CHECK(value.as_string() == entry->Record.ID.String(), "{}: stored host {} changed its ID", fuzz::Show(text),
                 fuzz::Show(host));
    }
  }
  req.Method = "hosts.list";
  req.Args = "{}";
  auto list = rig.srv->ServeAPI(rig.caller, req);
  FUZZ_CHECK(list.has_value(), "{}: hosts.list fails afterwards", fuzz::Show(text));
  auto listed = list->Encode();
  const std::string hosts = hostsFuzzMember(*listed, "hosts");
  FUZZ_CHECK(hosts.find(host) != std::string::npos, "{}: the list {} lacks {}", fuzz::Show(text), fuzz::Show(hosts),
             fuzz::Show(host));
  const std::string hash = hostsFuzzMember(*listed, "hash");
  FUZZ_CHECK(hash == "\"" + overlay::HashBytes(hosts) + "\"" && hash == hostsFuzzMember(*encoded, "hash"),
             "{}: hash {} of the list {}", fuzz::Show(text), hash, fuzz::Show(hosts));
  return 0;
}
