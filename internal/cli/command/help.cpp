#include "internal/cli/command/help.h"

#include <algorithm>
#include <set>

#include "internal/cli/command/command.h"

namespace internal::cli::command {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

std::string Styled(std::string_view text, std::string_view style, bool color) {
  if (!color) return std::string(text);
  return std::string(style) + std::string(text) + std::string(kReset);
}

std::string DisplayName(const Command& c) {
  std::string out = c.Name();
  for (const auto& a : c.aliases) out += ", " + a;
  return out;
}

void WriteCommandRows(std::string& out, std::vector<const Command*> rows, bool color) {
  // The help command stands just before "version" when that comes first.
  auto help_it = std::find_if(rows.begin(), rows.end(), [](const Command* c) { return c->IsHelpCommand(); });
  auto version_it = std::find_if(rows.begin(), rows.end(), [](const Command* c) { return c->Name() == "version"; });
  if (help_it != rows.end() && version_it != rows.end() && version_it < help_it) {
    const Command* help = *help_it;
    rows.erase(help_it);
    version_it = std::find_if(rows.begin(), rows.end(), [](const Command* c) { return c->Name() == "version"; });
    rows.insert(version_it, help);
  }
  size_t width = 0;
  for (const Command* c : rows) width = std::max(width, DisplayName(*c).size());
  for (const Command* c : rows) {
    const std::string name = DisplayName(*c);
    out += "  " + Styled(name, kCyan, color) + std::string(width - name.size(), ' ') + "  " + c->short_text + "\n";
  }
}

std::string OptionLabel(const Option& o) {
  std::string label = o.shorthand ? std::string("  -") + o.shorthand + ", --" + o.name : "      --" + o.name;
  const UsageParts parts = SplitUsage(o);
  if (!parts.value_name.empty()) label += " " + parts.value_name;
  return label;
}

std::string OptionUsage(const Option& o) {
  std::string usage = SplitUsage(o).usage;
  const std::string& d = o.default_text;
  if (!d.empty() && d != "false" && d != "0" && d != "[]") usage += " (default " + d + ")";
  return usage;
}

void WriteOptionSection(std::string& out, std::string_view title, const std::vector<const Option*>& opts, bool color) {
  std::vector<const Option*> shown;
  for (const Option* o : opts) {
    if (!o->hidden) shown.push_back(o);
  }
  if (shown.empty()) return;
  out += "\n" + Styled(std::string(title), kBold, color) + "\n";
  size_t width = 0;
  for (const Option* o : shown) width = std::max(width, OptionLabel(*o).size());
  for (const Option* o : shown) {
    const std::string label = OptionLabel(*o);
    out += Styled(label, kCyan, color) + std::string(width - label.size(), ' ') + "  " + OptionUsage(*o) + "\n";
  }
}

}  // namespace

std::string FormatHelp(const Command& cmd, bool color) {
  std::string out;
  const std::string& desc = cmd.long_text.empty() ? cmd.short_text : cmd.long_text;
  if (!desc.empty()) out += desc + "\n\n";
  out += Styled("Usage:", kBold, color) + "\n  " + cmd.UseLine() + "\n";

  if (cmd.HasAvailableChildren()) {
    if (cmd.Groups().empty()) {
      std::vector<const Command*> rows;
      for (const auto& c : cmd.Children()) {
        if (!c->hidden) rows.push_back(c.get());
      }
      out += "\n" + Styled("Commands:", kBold, color) + "\n";
      WriteCommandRows(out, rows, color);
    } else {
      for (const Group& g : cmd.Groups()) {
        std::vector<const Command*> rows;
        for (const auto& c : cmd.Children()) {
          if (!c->hidden && c->group == g.id) rows.push_back(c.get());
        }
        if (rows.empty()) continue;
        out += "\n" + Styled(g.title + ":", kBold, color) + "\n";
        WriteCommandRows(out, rows, color);
      }
    }
  }

  // Own options: the command's and its persistent ones, ordered as its own set says.
  std::vector<const Option*> own;
  for (const auto& o : cmd.Options().all()) own.push_back(o.get());
  for (const auto& o : cmd.PersistentOptions().all()) own.push_back(o.get());
  if (cmd.Options().sorted) {
    std::stable_sort(own.begin(), own.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  } else {
    std::stable_partition(own.begin(), own.end(), [](const Option* o) { return o->name != "help"; });
  }
  WriteOptionSection(out, "Options:", own, color);

  std::set<std::string> seen;
  for (const Option* o : own) seen.insert(o->name);
  std::vector<const Option*> inherited;
  for (const OptionSet* set : cmd.InheritedOptionSets()) {
    for (const Option* o : set->Ordered()) {
      if (seen.insert(o->name).second) inherited.push_back(o);
    }
  }
  WriteOptionSection(out, "Global options:", inherited, color);
  return out;
}

}  // namespace internal::cli::command
