// The arguments of client.reply, client.action and session.bootstrap, as a
// client sends them. Checked: a decoded reply names its call, and its error
// message cut for delivery is at most 4096 bytes, a prefix of the message
// (ellipsis aside) and still valid UTF-8; a decoded action has a name, one of
// the three origins, arguments that are none or an object and servers named
// once each; an accepted list of ticket kinds has at most 8 entries.
#include <cstdint>
#include <set>
#include <string>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "fuzz/oracle.h"
#include "internal/server/streams/client_calls_stream.h"

namespace server = internal::server;
namespace apitypes = sdk::apitypes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  if (auto reply = server::decodeClientReplyInput(text)) {
    FUZZ_CHECK(!reply->CallID.empty(), "reply {} decodes without a call_id", fuzz::Show(text));
    if (reply->Error) {
      const std::string& message = reply->Error->Message;
      const std::string cut = server::cutReplyMessage(message);
      FUZZ_CHECK(cut.size() <= apitypes::kMaxReplyMessageBytes, "reply {}: the cut message has {} bytes",
                 fuzz::Show(text), cut.size());
      if (cut != message) {
        FUZZ_CHECK(cut.ends_with("\xE2\x80\xA6") && message.starts_with(cut.substr(0, cut.size() - 3)),
                   "reply {}: the cut message is not a prefix and an ellipsis", fuzz::Show(text));
      }
      FUZZ_CHECK(!base::ValidString(message) || base::ValidString(cut), "reply {}: the cut splits a character",
                 fuzz::Show(text));
    }
  }

  if (auto action = server::decodeClientActionInput(text)) {
    FUZZ_CHECK(!action->in.Action.empty(), "action {} decodes without a name", fuzz::Show(text));
    FUZZ_CHECK(action->origin == "key" || action->origin == "palette" || action->origin == "api",
               "action {}: origin {}", fuzz::Show(text), action->origin);
    FUZZ_CHECK(action->in.Args.empty() || action->in.Args.text.front() == '{', "action {}: args {}",
               fuzz::Show(text), fuzz::Show(action->in.Args.text));
    std::set<std::string> names;
    for (const auto& s : action->in.Servers) {
      FUZZ_CHECK(!s.Name.empty() && !s.ID.empty() && names.insert(s.Name).second, "action {}: servers",
                 fuzz::Show(text));
    }
  }

  apitypes::SessionBootstrapInput boot;
  if (!base::json::Unmarshal(text, boot) && !server::validateBootstrapDataTickets(boot.DataTickets)) {
    FUZZ_CHECK(boot.DataTickets.size() <= apitypes::kMaxBootstrapDataTicketKinds, "bootstrap {}: {} kinds",
               fuzz::Show(text), boot.DataTickets.size());
  }
  return 0;
}
