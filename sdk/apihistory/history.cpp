/*
 * Turns the revision log into a registry configuration and builds the shared registry from it on
 * first use. The builder walks the log in order, gathers the problems it finds and returns them as
 * one error; the path used by the program prints that error and aborts. Further checks are left to
 * the registry's constructor.
 */
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/text/format.h"
#include "sdk/apihistory/apihistory.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace sdk::apihistory {

base::Result<compat::Config> buildConfig(compat::Revision min, std::span<const Revision> revisions) {
  if (revisions.empty()) return base::Unexpected(base::New("apihistory: the history is empty"));
  std::vector<std::string> problems;
  compat::Config config;
  std::map<std::string, compat::Revision, std::less<>> added_at;
  for (size_t n = 0; n < revisions.size(); ++n) {
    const Revision& e = revisions[n];
    auto problem = [&](std::string text) {
      problems.push_back(fmt::format("apihistory: revision {} (r{:04}_*): {}", n, n, text));
    };
    if (e.At.value() != n) {
      problem(fmt::format("At is {}, but it is entry {} in revisions. Each entry must be one above the one before it",
                          e.At.value(), n));
      // With the numbering off, later entries would only add misleading problems. Those found so
      // far are still reported.
      break;
    }
    if (e.Doc.empty()) problem("Doc is empty");
    for (const std::string& name : e.Added) {
      if (auto it = added_at.find(name); it != added_at.end()) {
        problem(fmt::format("{} is in Added, but revision {} already added it", base::Quote(name), it->second.value()));
      }
      added_at[name] = e.At;
      config.Since[name] = e.At;
    }
    for (const compat::ChangePtr& c : e.Changes) {
      if (c && c->At() != e.At) problem(fmt::format("the change {} is at revision {}", base::Quote(c->Describe()), c->At().value()));
    }
    config.Changes.insert(config.Changes.end(), e.Changes.begin(), e.Changes.end());
    // Placed after the entry's own changes; the config keeps the order given.
    if (!e.Added.empty()) config.Changes.push_back(compat::jsonchange::Drop(e.At, e.Added));
  }
  if (!problems.empty()) {
    std::string text;
    for (const std::string& p : problems) {
      if (!text.empty()) text += '\n';
      text += p;
    }
    return base::Unexpected(base::New(std::move(text)));
  }
  for (const compat::ChangePtr& c : config.Changes) {
    if (!c) continue;
    // A name that no entry added has existed from revision 0; try_emplace leaves the added ones as
    // they are.
    for (const std::string& name : c->Affects()) config.Since.try_emplace(name, compat::Revision(0));
  }
  config.Current = revisions.back().At;
  config.Min = min;
  return config;
}

namespace {

[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

compat::Config mustConfig() {
  const std::vector<Revision>& log = Revisions();
  // Checked first, because Spoken is built from Current and is offered without the log being read.
  if (log.empty() || log.back().At != Current) {
    Fatal(fmt::format("apihistory: Current is {}, but the last revision of the log is {}", Current.value(),
                      log.empty() ? std::string("missing") : log.back().At.String()));
  }
  auto config = buildConfig(Spoken.Min, log);
  if (!config) Fatal(config.error().message());
  return std::move(*config);
}

}  // namespace

const compat::Registry& History() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static const compat::Registry* history = new compat::Registry(compat::Must(compat::New(mustConfig())));
  return *history;
}

}  // namespace sdk::apihistory
