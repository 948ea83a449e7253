// The session-start hook: what a coding agent is told when it starts a
// session in a Jov terminal, and, for an agent whose resume rule allows it,
// the resume report for the agent's session, written into the agent's own
// terminal through the report relay.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "internal/jovskill/jovskill.h"
#include "internal/programresume/relay/relay.h"

namespace internal::jovskill {

class sessionStartHook final : public hookBase {
 public:
  // system and now default to the host's processes and the wall clock.
  explicit sessionStartHook(std::shared_ptr<const programresume::relay::System> system = nullptr,
                            std::function<base::Time()> now = nullptr);
  // Writes the text when the hook runs in a Jov terminal, and starts the
  // report beside it; returns at most about 250 ms after the text, with the
  // text's write error. Every failure of the report is silent.
  base::Error Run(base::Writer& out, const Invocation& inv) const override;

 private:
  base::Error writeText(base::Writer& out, const Invocation& inv, const agentharness::Harness* agent,
                        const std::string& block, bool paneKnown) const;
  // Whether the user-scope skill differs from the one for these options.
  bool outdated(const Invocation& inv, const agentharness::Harness& agent) const;

  std::shared_ptr<const programresume::relay::System> system_;
  std::function<base::Time()> now_;
};

// The one instance, the only entry of Hooks().
const sessionStartHook& sessionStart();

// A terminal's resume token as the hook accepts it: 22 to 64 characters of
// the base64url alphabet.
bool wellFormedToken(std::string_view token);
// The value, or empty when it holds a control character (U+0000-U+001F,
// U+007F-U+009F; bytes that are not UTF-8 are none).
std::string withoutControls(std::string value);

}  // namespace internal::jovskill
