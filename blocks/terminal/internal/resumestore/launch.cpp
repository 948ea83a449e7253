// Launch lines: what the system says a record's owner was started with,
// read once per record and judged anew at every hand-out.
#include <algorithm>

#include "blocks/terminal/internal/resumestore/resumestore.h"
#include "internal/procinfo/recognise.h"

namespace blocks::terminal::internal::resumestore {

namespace procinfo = ::internal::procinfo;

constinit const base::Sentinel ErrTokenInCommand{"the command line holds the terminal's token"};
constinit const base::Sentinel ErrTokenInEnv{"a kept variable holds the terminal's token"};

namespace {

// An unreadable start counts as a different process, so one that is gone and one whose pid was
// taken over give the same answer.
bool sameProcess(const StartReader& start, int pid, const std::string& startID) {
  auto s = start(pid);
  return s && *s == startID;
}

launchLine failed(base::Error err) {
  launchLine l;
  l.err = std::move(err);
  return l;
}

}  // namespace

// The start identity is compared before and after the read. An error from the argument reader is
// passed on unchanged, without the second comparison.
base::Result<std::vector<std::string>> readLaunchLineWith(const StartReader& start, const ArgReader& args, int pid,
                                                          const std::string& startID) {
  if (!sameProcess(start, pid, startID)) return base::Unexpected(ErrNotRunning);
  auto list = args(pid);
  if (!list) return list;
  // A pid taken over while its line was read gave someone else's line.
  if (!sameProcess(start, pid, startID)) return base::Unexpected(ErrNotRunning);
  return list;
}

// Two errors with different weight: err means there are no arguments and the line is useless,
// while envErr leaves the arguments valid. With no names the environment is not read and envErr
// stays empty.
launchLine readLaunchLineAndEnvWith(const StartReader& start, const ArgReader& args, const ArgsEnvReader& argsEnv,
                                    int pid, const std::string& startID, const std::vector<std::string>& names) {
  if (!sameProcess(start, pid, startID)) return failed(ErrNotRunning);
  launchLine line;
  // Only a starting value: each branch below overwrites it.
  base::Result<std::vector<std::string>> list = base::Unexpected(ErrNotRunning);
  if (!names.empty()) {
    auto both = argsEnv(pid, names);
    if (both) {
      list = std::move(both->args);
      for (auto& [name, value] : both->env) line.env.push_back(name + "=" + value);  // a map: sorted by name
    } else {
      // The environment may be what failed; the arguments still count.
      line.envErr = both.error();
      list = args(pid);
    }
  } else {
    list = args(pid);
  }
  if (!list) return failed(list.error());
  // One closing check covers both the combined read and the fallback, so arguments and variables
  // are known to come from the expected process.
  if (!sameProcess(start, pid, startID)) return failed(ErrNotRunning);
  line.args = std::move(*list);
  return line;
}

// Matches the token anywhere inside a string, not just as a whole argument. An empty token must
// return early, because find would locate it in every string and each non-empty list would count
// as holding it.
bool holdsToken(std::span<const std::string> list, std::string_view token) {
  if (token.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.find(token) != std::string::npos; });
}

std::pair<std::vector<rr::Process>, bool> withoutToken(std::vector<rr::Process> chain, std::string_view token) {
  for (const rr::Process& p : chain) {
    // A shell got the token from the terminal and passes it on: that is
    // how its children receive it. Anything else holding it leaks it.
    if (!procinfo::IsShellProcess(p.Exe, p.Args) && holdsToken(p.Args, token)) return {{}, false};
  }
  return {std::move(chain), true};
}

// Copies everything, so r stays intact for the caller. fillVerdict builds the same view by moving;
// a field added here has to be added there too.
rr::Record ruleRecord(const Record& r) {
  rr::Record out;
  out.Command = r.Args;
  out.Dir = r.Dir;
  out.Wrapped = r.Wrapped;
  if (r.launch) {
    out.Wrappers = r.launch->wrappers;
    out.OwnerExe = r.launch->exe;
    out.Launch = r.launch->args;
    out.LaunchErr = r.launch->err;
    out.Env = r.launch->env;
    out.EnvErr = r.launch->envErr;
  }
  return out;
}

namespace {

rr::Verdict verdictOf(const rr::Set& set, const Record& r) {
  const rr::Record rec = ruleRecord(r);
  // Detected and reported records are judged by different entry points of the rule set, and
  // fillVerdict must make the same choice.
  return r.Detected ? set.DetectRecord(rec) : set.Check(rec);
}

// verdictOf for a copy about to be handed out: its own fields are lent to
// the rule-set view and taken back, so only the launch line is copied.
void fillVerdict(const rr::Set& set, Record& c) {
  rr::Record rec;
  // From here until they are moved back, the copy's Args and Dir are empty. The launch line can't
  // be lent this way, because it is const and shared with the stored record.
  rec.Command = std::move(c.Args);
  rec.Dir = std::move(c.Dir);
  rec.Wrapped = c.Wrapped;
  if (c.launch) {
    rec.Wrappers = c.launch->wrappers;
    rec.OwnerExe = c.launch->exe;
    rec.Launch = c.launch->args;
    rec.LaunchErr = c.launch->err;
    rec.Env = c.launch->env;
    rec.EnvErr = c.launch->envErr;
  }
  c.Verdict = c.Detected ? set.DetectRecord(rec) : set.Check(rec);
  c.Args = std::move(rec.Command);
  c.Dir = std::move(rec.Dir);
}

}  // namespace

// Reads no process: a record without a launch line gets a default verdict, so the line must
// already have been attached by detection or by setVerdicts.
rr::Verdict Store::Verdict(const Record& record) const {
  if (!rules_ || !record.launch) return {};
  return verdictOf(rr::Of(rules_()), record);
}

// Works in a fixed order: read the missing launch lines, store them for later hand-outs, judge
// each copy, then log. Only the storing step takes mu_ here, so slow process reads don't hold it.
// Without a rules callback the copies stay as they are.
void Store::setVerdicts(std::vector<Record>& copies, const std::shared_ptr<const rr::Set>& set) {
  if (!rules_ || copies.empty()) return;
  std::vector<std::string> names;
  bool read = false;
  for (Record& c : copies) {
    if (c.launch) continue;
    // The names are gathered once, for the first copy that needs a read. A null set leaves them
    // empty, so arguments are still read but no variables.
    if (!read && set) names.assign(set->KeptEnvNames().begin(), set->KeptEnvNames().end());
    read = true;
    // A record already marked as gone gets the not-running error without a read.
    if (!c.GoneSince.IsZero()) {
      c.launch = std::make_shared<const launchLine>(failed(ErrNotRunning));
      continue;
    }
    launchLine line = slots_.readLaunchLineAndEnv(c.Pid, c.StartID, names);
    if (!line.err && !c.ancestors.empty()) {
      wrapperChain w = slots_.wrappersOf(c);
      line.exe = std::move(w.exe);
      line.wrappers = std::move(w.chain);
    }
    if (!line.err) {
      auto [chain, ok] = withoutToken(std::move(line.wrappers), token_);
      line.wrappers = std::move(chain);
      // The whole line is emptied, variables included, so no part of a command that holds the
      // token is handed out or stored beside the error.
      if (!ok || holdsToken(line.args, token_)) {
        line.args.clear();
        line.wrappers.clear();
        line.env.clear();
        line.err = ErrTokenInCommand;
        line.envErr = {};
      }
    }
    // A token in a kept variable costs only the variables: arguments and wrappers stay and err
    // stays empty. After the case above env is already empty, so this does not apply twice.
    if (holdsToken(line.env, token_)) {
      line.env.clear();
      line.envErr = ErrTokenInEnv;
    }
    c.launch = std::make_shared<const launchLine>(std::move(line));
  }
  if (read) saveLaunchLines(copies);
  const rr::Set& rules = rr::Of(set);
  for (Record& c : copies) fillVerdict(rules, c);
  logUntrusted(copies);
}

void Store::saveLaunchLines(const std::vector<Record>& copies) {
  std::lock_guard lock(mu_);
  for (const Record& c : copies) {
    auto it = records_.find(c.Pid);
    // A record set again meanwhile belongs to a later report; the line
    // read for the old one is not its line.
    if (it == records_.end() || it->second.seq != c.seq || it->second.launch) continue;
    it->second.launch = c.launch;
  }
}

// Cuts off what may be a value, so it doesn't reach the log: "--key=abc" becomes "--key" and
// "-p123" becomes "-p". A bare "-v" or "--" is unchanged.
std::string flagForLog(std::string_view flag) {
  std::string_view part = flag.substr(0, flag.find('='));
  if (part.size() >= 3 && part[0] == '-' && part[1] != '-') part = part.substr(0, 2);
  return std::string(part);
}

// Logs each combination of program, reason and rewritten state once per store. The first pass
// needs no lock, so a hand-out with nothing to report never waits for logMu_.
void Store::logUntrusted(const std::vector<Record>& copies) {
  if (std::all_of(copies.begin(), copies.end(), [](const Record& c) { return c.Verdict.Trusted || c.Args.empty(); })) {
    return;
  }
  std::lock_guard lock(logMu_);
  for (const Record& c : copies) {
    const rr::Verdict& v = c.Verdict;
    if (v.Trusted || c.Args.empty()) continue;
    // A full set ends logging altogether, because a new key could no longer be remembered and
    // would be logged at each hand-out.
    if (untrustedLogged_.size() >= kMaxLogKeys) return;
    const std::string name = programName(c.Args[0]);
    std::string key = name;
    // The NUL keeps the parts apart: without it "ab" with "c" and "a" with "bc" would share one
    // key.
    key.push_back('\0');
    key += v.Reason;
    if (v.Rewritten) {
      key.push_back('\0');
      key += "rewritten";
    }
    if (!untrustedLogged_.insert(std::move(key)).second) continue;
    const std::string program = escapeForLog(name);
    const std::string rule = escapeForLog(cutForLog(v.Rule));
    const std::string flag = escapeForLog(cutForLog(flagForLog(v.Flag)));
    const std::string word = escapeForLog(cutForLog(v.Word));
    logger_.Info("program resume record not trusted", {"program", program}, {"pid", c.Pid},
                 {"reason", std::string_view(v.Reason)}, v.Rule.empty() ? base::Field{} : base::Field{"rule", rule},
                 v.Flag.empty() ? base::Field{} : base::Field{"flag", flag},
                 v.Word.empty() ? base::Field{} : base::Field{"word", word},
                 v.Rewritten ? base::Field{"launch", "rewritten by the program"} : base::Field{});
  }
}

}  // namespace blocks::terminal::internal::resumestore
