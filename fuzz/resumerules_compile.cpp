// Rule sets compiled from hostile settings (resumerules::Compile).
//
// The input is one setting per line: "name<TAB>JSON value" for a rule of the
// user's file, "=name<TAB>JSON value" for a built-in one, "+key" for a
// member line of the rule before, "-key" for a removed item, and
// "defaults<TAB>value" for resume.defaults. Checked:
//   - compiling never fails and every diagnostic is a warning with a message;
//   - the rules in force are the policy's, by name; the omissions are by
//     name; every mistake has a warning;
//   - an incomplete set has no policy and keeps no variables;
//   - the description and the verdicts run on whatever came out.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/programresume/resumerules/resumerules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rr = internal::programresume::resumerules;
  namespace settings = internal::settings;
  const std::string_view text = fuzz::AsText(data, size);
  std::vector<settings::Setting> items;
  std::vector<settings::RemovedItem> removed;
  int64_t line = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(at, end - at);
    at = end + 1;
    ++line;
    const internal::overlay::Source source{"init.lua", line};
    if (l.starts_with('+')) {
      if (!items.empty()) items.back().Members.push_back({std::string(l.substr(1)), source, line % 3 == 0});
      continue;
    }
    if (l.starts_with('-')) {
      removed.push_back({std::string(l.substr(1)), source, "init.lua"});
      continue;
    }
    const size_t tab = l.find('\t');
    if (tab == std::string_view::npos) continue;
    settings::Setting s;
    std::string name(l.substr(0, tab));
    s.Value = std::string(l.substr(tab + 1));
    s.Source = source;
    s.Layer = "init.lua";
    if (name == "defaults") {
      s.Key = s.RegisteredKey = "resume.defaults";
    } else {
      if (name.starts_with('=')) {
        name.erase(0, 1);
        s.Layer = "default";
        s.Source = {"default", 0};
      }
      s.Key = "resume.trust." + name;
      s.RegisteredKey = "resume.trust";
      s.Item = name;
    }
    items.push_back(std::move(s));
  }
  const bool incomplete = size % 2 == 1;
  auto set = rr::Compile(settings::Resolved::Of(items, removed), incomplete, "/home/u");
  FUZZ_CHECK(set != nullptr, "no set for {}", fuzz::Show(text));
  size_t mistakes = 0;
  for (const auto& o : set->Omitted()) mistakes += o.Reason == rr::OmitMistake ? 1 : 0;
  FUZZ_CHECK(set->Diagnostics().size() >= mistakes, "{} mistakes, {} warnings", mistakes, set->Diagnostics().size());
  for (const auto& d : set->Diagnostics()) {
    FUZZ_CHECK(d.Severity == ::sdk::apitypes::DiagnosticSeverityWarning && d.Message.starts_with("setting: "),
               "diagnostic {}", fuzz::Show(d.Message));
  }
  FUZZ_CHECK(std::is_sorted(set->Omitted().begin(), set->Omitted().end(),
                            [](const rr::Omission& a, const rr::Omission& b) { return a.Name < b.Name; }),
             "omissions out of order for {}", fuzz::Show(text));
  FUZZ_CHECK(std::is_sorted(set->Rules().begin(), set->Rules().end(),
                            [](const rr::Rule& a, const rr::Rule& b) { return a.Name < b.Name; }),
             "rules out of order for {}", fuzz::Show(text));
  FUZZ_CHECK(set->Incomplete() == incomplete, "incomplete flag lost");
  if (incomplete) {
    FUZZ_CHECK(set->Policy() == nullptr && set->KeptEnvNames().empty(), "an incomplete set trusts");
  } else {
    FUZZ_CHECK(set->Policy() != nullptr && set->Policy()->Names().size() == set->Rules().size(),
               "policy and rules differ for {}", fuzz::Show(text));
  }
  (void)set->Describe();
  for (const rr::Rule& r : set->Rules()) {
    auto command = r.FillCommand("0b5c1f3e-8d2a-4c7b-9e61-2f4a8b3c5d7e");
    std::vector<std::string> words = command ? *command : std::vector<std::string>{r.Name};
    rr::Record rec{.Command = words, .Dir = "/home/u", .Launch = words};
    rr::Verdict v = set->Check(rec);
    FUZZ_CHECK(!incomplete || !v.Trusted, "an incomplete set trusted {}", r.Name);
    (void)set->DetectRecord(rec);
    (void)set->CheckSaved(words, "/home/u", {});
  }
  return 0;
}
