#include <algorithm>

#include "base/io/readlimit.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "blocks/terminal/keys.h"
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

namespace {

// Whether the letter key of b was written as a capital ("G", "ctrl+G").
// Bindings match letters in either case, but a capital typed to send-key
// means the capital: "G" is shift+g, as at a keyboard. No modifier word is
// one letter long, so a one-letter part is the key itself.
bool writtenAsCapital(std::string_view text, const input::KeyBinding& b) {
  if (b.Physical || b.Rune < 'a' || b.Rune > 'z') return false;
  const char capital = char(b.Rune - 'a' + 'A');
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('+', start), text.size());
    std::string_view part = base::TrimSpace(text.substr(start, end - start));
    if (part.size() == 1 && part[0] == capital) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

base::Result<std::vector<input::KeyBinding>> parseSendKeys(std::span<const std::string> keys) {
  std::vector<input::KeyBinding> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    auto binding = input::ParseKeyBinding(key);
    if (!binding) return base::Unexpected(base::Errorf("invalid key {}: {}", base::Quote(key), binding.error()));
    if (writtenAsCapital(key, *binding)) binding->Mods |= input::Mods::Shift;
    // Sending a key that arrives as nothing would report success for a key
    // the program never saw.
    if (!blocks::terminal::KeyPressCanArrive(binding->Event(input::KeyAction::Press))) {
      return base::Unexpected(
          base::Errorf("invalid key {}: a terminal sends nothing for {}", base::Quote(key), binding->String()));
    }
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
