// The pieces of the block, capture, send, client and open commands that do
// not talk to a server: the checks made before connecting, the conversions
// and the texts they print.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/time.h"
#include "internal/cli/command/command.h"
#include "internal/cli/output.h"
#include "internal/cli/wait.h"  // kTerminalCreatorName
#include "sdk/apitypes/client_directory.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/session_methods.h"
#include "sdk/block/input/binding.h"

namespace internal::cli {

// The most that `send` reads from standard input: far above any server's
// request limit, so only an input that would never fit is refused.
inline constexpr size_t kMaxSendInputBytes = size_t(64) << 20;

// ------------------------------------------------------------ block list

// raw with its "blocks" array cut to the elements whose decoded twin in
// blocks passes keep; the other members keep their places.
base::Result<std::string> filterRawBlocks(std::string_view raw, std::span<const sdk::apitypes::SessionBlockInfo> blocks,
                                          const std::function<bool(const sdk::apitypes::SessionBlockInfo&)>& keep);

// ------------------------------------------------------------ block inspect

// The eleven lines of a block, then its methods with their actions and its
// events, aligned.
std::string formatBlockInspection(const sdk::apitypes::SessionID& session,
                                  const sdk::apitypes::SessionDescribeBlockOutput& desc);

// "block %s is %s, not a terminal" unless block was made by the terminal creator.
base::Error requireTerminalBlock(const sdk::apitypes::SessionBlockInfo& block);

// ------------------------------------------------------------ send and send-key

// "press", "release" or "repeat"; anything else "unknown key action %q".
base::Result<sdk::block::input::KeyAction> parseSendKeyAction(std::string_view text);
// Every KEY, in order, a capital letter taken with shift; the first that
// does not parse, or that no terminal sends anything for, is
// "invalid key %q: %w".
base::Result<std::vector<sdk::block::input::KeyBinding>> parseSendKeys(std::span<const std::string> keys);
// The events sent for keys: one per key with an action, else a press and
// then a release.
std::vector<sdk::block::input::KeyEvent> sendKeyEvents(std::span<const sdk::block::input::KeyBinding> keys,
                                                       const std::optional<sdk::block::input::KeyAction>& action);
// What `send` types when it has no TEXT: all of in, at most
// kMaxSendInputBytes ("reading stdin: %w", status 1).
base::Result<std::string> readSendInput(base::Reader& in);

// ------------------------------------------------------------ client

// info.name and info.version, blank between, trimmed.
std::string describeProgram(const sdk::apitypes::ClientInfo& info);
// text cut to 39 characters and "…" when it is longer than 40.
std::string cutClientCell(std::string_view text);
// The principal, then " (you)" for the asking program's own client and
// " (connection lost)" for a client whose connection dropped.
std::string describeClientPrincipal(const sdk::apitypes::ClientView& client, const sdk::apitypes::ClientID& own);
// The LABEL, CLIENT, KIND, PRINCIPAL, AGE, ID table.
base::Error renderClientTable(base::Writer& w, const listOptions& opts, std::span<const sdk::apitypes::ClientView> clients,
                              const sdk::apitypes::ClientID& own, const base::Time& now);
// The nine lines of client inspect, aligned.
std::string renderClientInspect(const sdk::apitypes::ClientInspectOutput& out, const sdk::apitypes::ClientID& own,
                                const base::Time& now);

// ------------------------------------------------------------ open

// Whether text starts with a URL scheme of at least two characters.
bool hasURLScheme(std::string_view text);
// The file: URL of an absolute path, every byte a URL path cannot hold
// percent-escaped (a backslash too: on this system it is part of a name).
std::string fileURL(std::string_view path);
// The URL one argument of `open` stands for: an existing file (made
// absolute against cwd), else the argument itself when it has a scheme.
base::Result<std::string> openOperandURL(std::string_view argument, std::string_view cwd);

// ------------------------------------------------------------ the commands

class App;

std::unique_ptr<command::Command> newBlockCommand(App& app);
std::unique_ptr<command::Command> newBlockListCommand(App& app);
std::unique_ptr<command::Command> newBlockInspectCommand(App& app);
std::unique_ptr<command::Command> newBlockTypesCommand(App& app);
std::unique_ptr<command::Command> newBlockCallCommand(App& app);
std::unique_ptr<command::Command> newBlockRenameCommand(App& app);
std::unique_ptr<command::Command> newBlockCloseCommand(App& app);
// One constructor for `capture` and `block capture`; only the help differs.
std::unique_ptr<command::Command> newCaptureCommandWithDescription(App& app, std::string description);
std::string captureLongHelp(std::string_view invocation);
// `send` and `send-key` in the group given ("common" at the top level).
std::unique_ptr<command::Command> newBlockSendCommand(App& app, std::string group);
std::unique_ptr<command::Command> newBlockSendKeyCommand(App& app, std::string group);
std::unique_ptr<command::Command> newClientCommand(App& app);
std::unique_ptr<command::Command> newOpenCommand(App& app);

}  // namespace internal::cli
