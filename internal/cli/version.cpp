/*
 * Builds the version subcommand and the two texts it can print. At run time the command asks the
 * app's world for the version data and hands it to the plain renderer or the JSON one. Both
 * renderers only return text, so nothing is written if encoding fails.
 */
#include <fmt/format.h>

#include "base/json/json.h"
#include "internal/cli/app.h"
#include "internal/cli/config.h"
#include "internal/cli/output.h"
#include "sdk/apihistory/apihistory.h"
#include "sdk/apitypes/server.h"

namespace internal::cli {

namespace {

constexpr std::string_view kVersionLong =
    "Print version information.\n"
    "\n"
    "The output is the current Jov version and its API version, which describes the API versions this client can\n"
    "speak. jov whoami shows what a server can speak. With --json the output is machine-readable and breaks the\n"
    "version into subfields.";

}  // namespace

std::unique_ptr<command::Command> newVersionCommand(App& app, std::string rootName) {
  auto cmd = std::make_unique<command::Command>("version", "Print version information");
  cmd->long_text = std::string(kVersionLong);
  cmd->group = "other";
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // The option parser writes through the raw pointer given to Bool, and the run closure shares
  // ownership of the same bool, so the flag lives as long as that closure.
  auto json = std::make_shared<bool>(false);
  cmd->Options().Bool(json.get(), "json", 0, false, "output version information as JSON");
  cmd->run = [&app, json, rootName = std::move(rootName)](command::Command& self, const command::Args&) -> base::Error {
    const version::Info info = app.world().Version();
    if (*json) {
      auto text = renderVersionJSON(info);
      if (!text) return withExitStatus(1, text.error());
      return withExitStatus(1, base::WriteString(self.Out(), *text));
    }
    return withExitStatus(1, base::WriteString(self.Out(), renderVersion(rootName, info)));
  };
  return cmd;
}

std::string renderVersion(std::string_view rootName, const version::Info& info) {
  std::string out = fmt::format("{} {}\n", rootName, info.Number());
  // An empty commit, a zero build time and an unmodified tree each drop their line; the shortest
  // output is the name line and the api line.
  if (!info.Commit.empty()) out += fmt::format("commit: {}\n", info.Commit);
  if (!info.BuiltAt.IsZero()) {
    out += "built: " + info.BuiltAt.UTC().FormatRFC3339() + "\n";
  }
  if (info.Dirty) out += "state: modified\n";
  constexpr auto range = sdk::apihistory::Spoken;
  out += fmt::format("api: revision {} (supports {} to {})\n", version::kAPIRevision, range.Min.value(),
                     range.Max.value());
  return out;
}

base::Result<std::string> renderVersionJSON(const version::Info& info) {
  // The fields are copied one by one into the SDK's type, so a field added to
  // version::VersionOutput stays out of the JSON until it is copied here too.
  const version::VersionOutput v = version::Output(info);
  sdk::apitypes::VersionOutput out;
  out.JovVersion = v.JovVersion;
  out.Platform = v.Platform;
  out.Commit = v.Commit;
  out.BuiltAt = v.BuiltAt;
  out.Dirty = v.Dirty;
  out.APIRevision = v.APIRevision;
  JOV_ASSIGN_OR_RETURN(std::string encoded, base::json::Marshal(out));
  base::BufferWriter w;
  JOV_CHECK_ERR(renderRawJSON(w, encoded));
  return w.str();
}

}  // namespace internal::cli
