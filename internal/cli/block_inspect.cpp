/*
 * Turns a described block into the plain text an inspection prints, and tests whether a block is a
 * terminal. The text is a run of "key: value" lines, followed by a method table and an event list,
 * each left out when its map is empty.
 */
#include "base/text/format.h"
#include "internal/cli/align.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/output.h"

namespace internal::cli {

std::string formatBlockInspection(const sdk::apitypes::SessionID& session,
                                  const sdk::apitypes::SessionDescribeBlockOutput& desc) {
  const sdk::apitypes::SessionBlockInfo& b = desc.Block;
  // A block with no window prints "-", and the methods count leaves actions out, so two methods of
  // which one has two actions still print "methods: 2".
  std::string out = fmt::format(
      "block: {}\nsession: {}\nlabel: {}\ncreator: {}\nflavor: {}\nhost: {}\nplacement: {}\nowner: {}\nwindow: {}\n"
      "methods: {}\nevents: {}\n",
      b.BlockID.String(), session.String(), CellText(b.Label.String()), CellText(b.CreatorName), CellText(b.Flavor),
      CellText(b.HostID), CellText(b.Placement), formatShortBlockOwner(b.Owner),
      b.WindowID ? b.WindowID->String() : std::string("-"), desc.API.Methods.size(), desc.API.Events.size());
  // Action rows go through the same Aligner as method rows, so a long "  action NAME" widens the
  // column for both.
  Aligner aligned;
  // The maps hold their names in byte order already.
  if (!desc.API.Methods.empty()) {
    aligned.Write("\nMETHOD\tDESCRIPTION\n");
    for (const auto& [name, method] : desc.API.Methods) {
      aligned.Write(fmt::format("{}\t{}\n", CellText(name), CellText(method.Description)));
      for (const sdk::apitypes::BlockActionDesc& action : method.Actions) {
        aligned.Write(fmt::format("  action {}\t{}\n", CellText(action.Name), CellText(action.Title)));
      }
    }
  }
  if (!desc.API.Events.empty()) {
    aligned.Write("\nEVENT\n");
    for (const auto& [name, schema] : desc.API.Events) {
      (void)schema;
      aligned.Write(CellText(name) + "\n");
    }
  }
  return out + aligned.Flush();
}

// The creator name decides and the flavor only words the error, as in "block 1234ab is tunnel, not
// a terminal".
base::Error requireTerminalBlock(const sdk::apitypes::SessionBlockInfo& block) {
  if (block.CreatorName == kTerminalCreatorName) return {};
  return base::New(fmt::format("block {} is {}, not a terminal", block.BlockID.Short(), block.Flavor));
}

}  // namespace internal::cli
