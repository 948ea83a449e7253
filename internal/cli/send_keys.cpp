#include "base/io/readlimit.h"
#include "base/text/format.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/errors.h"

namespace internal::cli {

namespace input = ::sdk::block::input;

base::Result<input::KeyAction> parseSendKeyAction(std::string_view text) {
  if (text == "press") return input::KeyAction::Press;
  if (text == "release") return input::KeyAction::Release;
  if (text == "repeat") return input::KeyAction::Repeat;
  return base::Unexpected(base::New(fmt::format("unknown key action {}", base::Quote(text))));
}

base::Result<std::vector<input::KeyBinding>> parseSendKeys(std::span<const std::string> keys) {
  std::vector<input::KeyBinding> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    auto binding = input::ParseKeyBinding(key);
    if (!binding) return base::Unexpected(base::Errorf("invalid key {}: {}", base::Quote(key), binding.error()));
    out.push_back(*binding);
  }
  return out;
}

std::vector<input::KeyEvent> sendKeyEvents(std::span<const input::KeyBinding> keys,
                                           const std::optional<input::KeyAction>& action) {
  std::vector<input::KeyEvent> out;
  for (const input::KeyBinding& key : keys) {
    if (action) {
      out.push_back(key.Event(*action));
    } else {
      out.push_back(key.Event(input::KeyAction::Press));
      out.push_back(key.Event(input::KeyAction::Release));
    }
  }
  return out;
}

base::Result<std::string> readSendInput(base::Reader& in) {
  auto text = base::ReadAllAtMost(in, kMaxSendInputBytes);
  if (!text) return base::Unexpected(withExitStatus(1, base::Errorf("reading stdin: {}", text.error())));
  return text;
}

}  // namespace internal::cli
