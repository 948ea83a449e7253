// Programs that never report, recognised from the launch line the system
// keeps for them.
#include <algorithm>

#include "base/text/format.h"
#include "internal/programresume/trust/policy.h"

namespace internal::programresume::trust {

namespace {

// Recorded as it is, not inside a FlagError; detectOne relies on this to tell a stray argument
// from a problem with a flag.
constinit const base::Sentinel errExtraArgument{"launch line has an argument that the rule doesn't name"};
constinit const base::Sentinel errAmbiguousWord{"the word after the flag could be its value or part of the command"};

// A lone "-" counts as dashed too, so a flag with optional or many values doesn't take it as a
// value.
bool dashed(std::string_view w) { return !w.empty() && w.front() == '-'; }

// Literals and lists of words are left out, so only a matcher can take the value half of a joined
// "--flag=value" word.
bool detectValueMatcher(elementKind k) {
  return k == elementKind::uuid || k == elementKind::id || k == elementKind::under || k == elementKind::name ||
         k == elementKind::any;
}

// One pass over a launch line against one rule. Only the first error is
// kept, and pattern elements are still matched after it, so that a rule
// whose pattern is complete says why it does not trust.
struct launchScanner {
  // The scanner owns none of what it refers to, so the rule, the line and the output vectors must
  // outlive it. scan() doesn't reset nextElement or firstErr, which makes each scanner good for
  // one pass.
  const compiledRule& cr;
  std::span<const std::string> line;
  std::string_view dir;
  std::vector<std::string>* out = nullptr;
  std::vector<size_t>* wordAt = nullptr;
  // Starts at 1 because the caller has already matched element 0, the program. A pattern with only
  // a program is therefore complete before the scan begins.
  size_t nextElement = 1;
  base::Error firstErr;

  const std::vector<Element>& pattern() const { return cr.rule.Command; }
  bool complete() const { return nextElement >= pattern().size(); }

  // A relative word is resolved against the launch directory before the comparison with an under
  // element. cr.under is indexed by element position, in step with Command.
  bool matchLaunchElement(size_t i, std::string_view word) const {
    const Element& e = pattern()[i];
    if (e.kind == elementKind::any) return !word.empty() && !dashed(word);
    if (e.kind == elementKind::under) {
      const std::string path = word.empty() || word.front() == '/' ? std::string(word) : resolvePath(dir, word);
      return within(cr.under[i], path, false);
    }
    return matchValue(e, word, "").has_value();
  }

  // Returns how many pattern elements the word uses up: 0, 1 or 2. Two happens when the pattern
  // has a flag word followed by a matcher and the line joins them: with "--session" then an id
  // matcher, "--session=T-4" tests "T-4" against the matcher and uses both.
  size_t matchCommand(std::string_view word) const {
    if (complete()) return 0;
    if (matchLaunchElement(nextElement, word)) return 1;
    if (word.size() < 4 || !word.starts_with("--") || nextElement + 1 >= pattern().size()) return 0;
    const Element& e = pattern()[nextElement];
    const bool wordOrList = e.kind == elementKind::literal || e.kind == elementKind::alternatives;
    if (!wordOrList || !e.prefix.empty() || !detectValueMatcher(pattern()[nextElement + 1].kind)) return 0;
    for (const auto& alt : e.alts) {
      if (alt.size() <= 2 || !alt.starts_with("--") || alt.find('=') != std::string::npos) continue;
      // The length test comes first because word[alt.size()] would otherwise read past the end of
      // the word.
      if (word.size() <= alt.size() || !word.starts_with(alt) || word[alt.size()] != '=') continue;
      if (matchLaunchElement(nextElement + 1, word.substr(alt.size() + 1))) return 2;
    }
    return 0;
  }

  // The words a listed flag at i takes, or why it cannot take them.
  base::Result<size_t> flagSpan(Values values, bool joined, size_t i) const {
    // The result counts the flag itself: with one value, "--port 8080" gives 2 and "--port=8080"
    // gives 1. A single value may start with a dash, since the flag requires it.
    const bool hasNext = i + 1 < line.size();
    switch (values) {
      case Values::none:
        if (joined) return base::Unexpected(ErrFlagTakesNoValue);
        return 1;
      case Values::one:
        if (joined) return 1;
        if (!hasNext) return base::Unexpected(ErrFlagMissingValue);
        return 2;
      case Values::optional:
      case Values::many: {
        // A joined optional value is complete. A joined many goes on to collect the words after
        // it, so "--f=a b c" spans three.
        if (values == Values::optional && joined) return 1;
        if (!hasNext || dashed(line[i + 1])) return 1;
        // While pattern elements are still open, a plain word could belong to either side, so the
        // scan refuses to guess.
        if (!complete()) return base::Unexpected(errAmbiguousWord);
        size_t span = 2;
        if (values == Values::many) {
          while (i + span < line.size() && !dashed(line[i + span])) ++span;
        }
        return span;
      }
    }
    return 1;
  }

  void record(base::Error err) {
    if (!firstErr) firstErr = std::move(err);
  }

  void scan() {
    // Goes false once the pattern's own "--" is matched; dashed words after that are plain
    // arguments.
    bool flagsOn = cr.rule.Flags.has_value();
    std::optional<std::string> pending;
    if (wordAt) {
      wordAt->assign(pattern().size(), 0);
    }
    for (size_t i = 1; i < line.size();) {
      const std::string& w = line[i];
      // The pattern is tried before the flag table, so a flag that the pattern names is taken as
      // part of the command even if the rule also lists it.
      if (const size_t used = matchCommand(w)) {
        // Catches a clash that dropping flags would create. With "--log" kept and optional, and
        // "--quiet" dropped, "x --log --quiet serve" would be rebuilt as "x --log serve", where
        // serve reads as the value of "--log". pending survives dropped flags for this reason.
        if (pending && !firstErr && !dashed(w)) record(base::MakeError<FlagError>(*pending, errAmbiguousWord));
        if (wordAt) {
          // Both elements of a joined word get the same index, which CheckFilesDetected uses to
          // recognise the joined form.
          for (size_t k = 0; k < used; ++k) (*wordAt)[nextElement + k] = i;
        }
        // Has to run before nextElement advances, as it looks at the element just matched.
        if (pattern()[nextElement].kind == elementKind::literal && w == "--") flagsOn = false;
        if (out) out->push_back(w);
        nextElement += used;
        pending.reset();
        ++i;
        continue;
      }
      if (firstErr) {
        ++i;
        continue;
      }
      if (w == "--" || w.size() < 2 || !dashed(w)) {
        record(errExtraArgument);
        ++i;
        continue;
      }
      // A rule without flags doesn't stop here: it goes on to the lookup, and the flag is reported
      // as not listed.
      if (!flagsOn && cr.rule.Flags) {
        record(errExtraArgument);
        ++i;
        continue;
      }
      std::string_view name = w;
      bool joined = false;
      // Only names with two dashes are split at "="; "-p=80" is looked up whole.
      if (w.starts_with("--")) {
        if (size_t eq = w.find('='); eq != std::string::npos) {
          name = std::string_view(w).substr(0, eq);
          joined = true;
        }
      }
      const Flag* flag = nullptr;
      if (cr.rule.Flags) {
        if (auto it = cr.rule.Flags->find(std::string(name)); it != cr.rule.Flags->end()) flag = &it->second;
      }
      if (!flag) {
        record(base::MakeError<FlagError>(std::string(name), ErrFlagNotListed));
        ++i;
        continue;
      }
      auto span = flagSpan(flag->Values, joined, i);
      if (!span) {
        record(base::MakeError<FlagError>(std::string(name), span.error()));
        ++i;
        continue;
      }
      if (flag->Action == Action::keep) {
        if (out) out->insert(out->end(), line.begin() + i, line.begin() + i + *span);
        const bool open = flag->Values == Values::many || (flag->Values == Values::optional && *span == 1 && !joined);
        if (open) {
          pending = std::string(name);
        } else {
          pending.reset();
        }
      }
      // Kept and dropped flags both skip their values, so a dropped flag's value is not mistaken
      // for an argument.
      i += *span;
    }
  }
};

bool detectDirAllowed(const compiledRule& cr, std::string_view dir) {
  if (cr.dirs.empty()) return true;
  return std::any_of(cr.dirs.begin(), cr.dirs.end(), [&](const std::string& d) { return within(d, dir, true); });
}

Verdict detectedAs(const compiledRule& cr, std::string_view reason) {
  Verdict v;
  v.Rule = cr.rule.Name;
  v.Reason = std::string(reason);
  return v;
}

// An empty result means that the rule doesn't describe this line, because the program or the
// pattern didn't match. Once both match, the answer is a verdict, and a refusal carries its
// reason.
std::optional<Verdict> detectOne(const compiledRule& cr, std::span<const std::string> line, std::string_view dir,
                                 const FindProgramFunc& finder) {
  std::vector<std::string> found;
  std::span<const std::string> scanned;
  const std::string* program = nullptr;
  for (const auto& alt : cr.rule.Command.front().alts) {
    if (finder) {
      // found owns the words that scanned points to, so it has to live until the function returns.
      // Its first word is taken to be the program and is not compared.
      if (auto f = finder(line, alt); f && !f->empty()) {
        found = std::move(*f);
        scanned = found;
        program = &alt;
        break;
      }
    } else if (!line.empty() && line.front() == alt) {
      scanned = line;
      program = &alt;
      break;
    }
  }
  if (!program) return std::nullopt;

  launchScanner check{cr, scanned, dir};
  check.scan();
  if (!check.complete()) return std::nullopt;
  if (!detectDirAllowed(cr, dir)) return detectedAs(cr, ReasonDirNotAllowed);
  if (check.firstErr) {
    Verdict v = detectedAs(cr, ReasonExtraArgument);
    if (const auto* fe = base::As<FlagError>(check.firstErr)) {
      v.Err = check.firstErr;
      v.Flag = fe->Flag;
      v.Reason = std::string(base::Is(fe->Err[0], ErrFlagNotListed) ? ReasonFlagNotListed : ReasonFlagValue);
    }
    return v;
  }
  if (!cr.rule.Except.empty()) {
    // Walks the line again to look for excepted words; only a WordError leads to a refusal here.
    auto walked = appendKeptFlags(cr.rule, {}, scanned, &cr.under);
    if (!walked) {
      if (const auto* we = base::As<WordError>(walked.error())) {
        Verdict v = detectedAs(cr, ReasonWordExcepted);
        v.Word = we->Word;
        v.Err = walked.error();
        return v;
      }
    }
  }
  Verdict v = detectedAs(cr, "");
  v.Trusted = true;
  if (cr.rule.Run) {
    v.Command = *cr.rule.Run;
  } else {
    v.Command.push_back(*program);
    // Needs a fresh scanner, since check has used up its state. This pass writes the kept words
    // after the program as the rule spells it.
    launchScanner build{cr, scanned, dir, &v.Command};
    build.scan();
  }
  return v;
}

Verdict noDetection() { return Verdict{.Reason = std::string(ReasonNoRule)}; }

}  // namespace

bool Policy::CanDetect() const { return d_ && !d_->detect.empty(); }

Verdict Policy::Detect(std::span<const std::string> line, std::string_view dir, const FindProgramFunc& finder) const {
  if (!CanDetect() || line.empty()) return noDetection();
  Verdict fallback = noDetection();
  // The first rule that trusts wins, even after others refused. If none does, the first refusal is
  // returned.
  for (size_t at : d_->detect) {
    auto v = detectOne(d_->rules[at], line, dir, finder);
    if (!v) continue;
    if (v->Trusted) return std::move(*v);
    if (fallback.Reason == ReasonNoRule) fallback = std::move(*v);
  }
  // The full line is tried first because a pattern may itself contain an empty word. The shortened
  // line ends in a non-empty word, so the recursion is one level deep: ["npm","dev","",""] is
  // retried as ["npm","dev"].
  if (!line.back().empty()) return fallback;
  // A launch line padded with empty words, as some programs leave it after
  // rewriting their arguments in place, is read without them once.
  size_t n = line.size();
  while (n > 0 && line[n - 1].empty()) --n;
  if (n == 0) return noDetection();
  Verdict again = Detect(line.first(n), dir, finder);
  if (again.Trusted || again.Reason != ReasonNoRule) return again;
  return fallback;
}

Verdict Policy::CheckSavedDetected(const Report& report) const {
  if (!CanDetect() || report.Command.empty()) return noDetection();
  Verdict fallback = noDetection();
  for (size_t at : d_->detect) {
    const compiledRule& cr = d_->rules[at];
    std::optional<Verdict> v;
    if (cr.rule.Run) {
      if (report.Command != *cr.rule.Run) continue;
      v = detectedAs(cr, detectDirAllowed(cr, report.Dir) ? "" : ReasonDirNotAllowed);
      if (v->Reason.empty()) {
        v->Trusted = true;
        v->Command = report.Command;
      }
    } else {
      // Without a finder, the first saved word must equal one of the rule's program names.
      v = detectOne(cr, report.Command, report.Dir, nullptr);
    }
    if (!v) continue;
    // A saved command must come out of its rule unchanged. If a flag in it is now dropped, the
    // rebuilt command is shorter and the verdict becomes a refusal.
    if (v->Trusted && v->Command != report.Command) v = detectedAs(cr, ReasonFlagsDiffer);
    if (v->Trusted && !keepsSavedEnv(cr.env, report.Env)) v = detectedAs(cr, ReasonFlagsDiffer);
    if (v->Trusted) {
      v->Command = report.Command;
      v->Env = report.Env;
      return std::move(*v);
    }
    if (fallback.Reason == ReasonNoRule) fallback = std::move(*v);
  }
  return fallback;
}

base::Error Policy::CheckFilesDetected(std::string_view name, std::span<const std::string> command,
                                       std::string_view dir) const {
  const compiledRule* cr = find(name);
  if (!cr) return base::New("no rule " + base::QuoteExcerpt(name));
  if (!cr->rule.Detect) return base::New("rule " + base::QuoteExcerpt(name) + " does not have detect set");
  const auto checkDirs = [&]() -> base::Error {
    if (cr->dirs.empty()) return {};
    if (base::Error err = resolvedWithinAny(cr->dirs, std::string(dir))) return base::Errorf("dir: {}", err);
    return {};
  };
  if (cr->rule.Run) {
    // Passing both end iterators makes a command of a different length unequal.
    if (!std::equal(command.begin(), command.end(), cr->rule.Run->begin(), cr->rule.Run->end())) {
      return base::New("the command is not the run of rule " + base::QuoteExcerpt(name));
    }
    return checkDirs();
  }
  const auto mismatch = [&] { return base::New("the command does not match rule " + base::QuoteExcerpt(name)); };
  const auto& programs = cr->rule.Command.front().alts;
  if (command.empty() || std::find(programs.begin(), programs.end(), command.front()) == programs.end()) {
    return mismatch();
  }
  std::vector<size_t> wordAt;
  launchScanner s{*cr, command, dir, nullptr, &wordAt};
  s.scan();
  if (!s.complete() || s.firstErr) return mismatch();
  // Element 0 names the program, so directories are looked for from element 1.
  for (size_t i = 1; i < cr->rule.Command.size(); ++i) {
    if (cr->rule.Command[i].kind != elementKind::under) continue;
    std::string_view word = command[wordAt[i]];
    // An equal index means a joined word, so the path is what follows the first "=". "--dir=/a=b"
    // gives "/a=b", because the flag names accepted in joined form contain no "=".
    if (wordAt[i] == wordAt[i - 1]) {
      const size_t eq = word.find('=');
      word = eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1);
    }
    const std::string path = resolvePath(dir, word);
    if (path.empty()) {
      return base::New("command element " + std::to_string(i + 1) + ": " + base::QuoteExcerpt(word) +
                       " can't be resolved in directory " + base::QuoteExcerpt(dir));
    }
    if (base::Error err = resolvedWithin(cr->under[i], path, false)) {
      // Positions are reported counting from 1.
      return base::Errorf("command element {}: {}", i + 1, err);
    }
  }
  return checkDirs();
}

}  // namespace internal::programresume::trust
