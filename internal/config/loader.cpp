/*
 * Turns the configuration file into a load result and swaps it in for readers. Load holds loadMu_
 * while read fetches the text, run executes it and the resume rules are compiled; then it
 * publishes through current_ and closes the replaced script without the lock. Successful output is
 * also kept in lastGood_, from which withLastGood fills the state after a failure, while heldVM
 * hands on the script that already runs. Close takes the same lock, so it cannot fall in the
 * middle of a load.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/encoding/hash.h"
#include "base/fs/files.h"
#include "base/fs/home.h"
#include "base/text/format.h"
#include "internal/config/config.h"
#include "internal/config/loader_internal.h"
#include "internal/script/command/library.h"
#include "internal/script/hostdecl/hostdecl.h"
#include "internal/script/script.h"
#include "internal/script/settingdecl/settingdecl.h"
#include "internal/script/ui/ui.h"
#include "internal/sessionapi/sessionapi.h"
#include "internal/programresume/resumerules/resumerules.h"
#include "internal/settingkeys/settingkeys.h"
#include "sdk/apiclient/invoke.h"

namespace internal::config {

namespace {

apitypes::ConfigDiagnostic errorDiagnostic(std::string message) {
  return apitypes::ConfigDiagnostic{
      .Severity = apitypes::DiagnosticSeverityError, .Source = {}, .Message = std::move(message)};
}

// The built-in default layer; assumed sound (the server checks it before it
// starts), so a fault leaves only the file's layer.
std::vector<settings::Layer> withDefaults(const settings::Layer* file) {
  std::vector<settings::Layer> layers;
  if (auto d = settingkeys::Defaults(); d && *d) layers.push_back(**d);
  if (file != nullptr) layers.push_back(*file);
  return layers;
}

settings::Resolution resolve(const settings::Layer* file) {
  return settingkeys::Registry().Resolve(withDefaults(file));
}

// The whole file, read once. A FIFO or a device at the path would block a
// plain read forever, so the open never waits and only a regular file is
// read.
struct readOutcome {
  bool missing = false;
  base::Error err;
  std::string text;
};

// Keeps a missing file apart from an error, because Loader::read forgets the last good load for
// the first and falls back on it for the second. On an error the text is empty, even if part was
// read.
readOutcome readFile(const std::string& path) {
  readOutcome out;
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) {
      out.missing = true;
    } else {
      out.err = fd.error();
    }
    return out;
  }
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    out.err = base::MakePathError("stat", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    out.err = base::MakePathError("read", path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    out.err = base::Errorf("read {}: not a regular file", path);
  } else {
    // The extra byte leaves room for the read that finds the end: a file of 100 bytes gets 101,
    // the first read can fill 100 and the next returns 0 without growing the buffer. Some files
    // report size 0 yet have content, so those start at 16384.
    out.text.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 16384);
    size_t len = 0;
    for (;;) {
      // With a full buffer, read would be asked for 0 bytes and return 0, which looks like the
      // end. Growing first keeps a file that grew after fstat from being cut off.
      if (len == out.text.size()) out.text.resize(2 * len);
      const ssize_t n = ::read(*fd, out.text.data() + len, out.text.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.err = base::MakePathError("read", path, errno);
        break;
      }
      if (n == 0) break;
      len += static_cast<size_t>(n);
    }
    out.text.resize(len);
  }
  ::close(*fd);
  if (out.err) out.text.clear();
  return out;
}

// With the prefix /h/jov/, the path /h/jov/lib/m.lua becomes lib/m.lua, while /etc/x.lua stays
// absolute. An empty prefix changes nothing.
std::string shortened(std::string_view text, std::string_view prefix) {
  if (!prefix.empty() && text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  return std::string(text);
}

void shortenSource(overlay::Source& s, std::string_view prefix) { s.File = shortened(s.File, prefix); }

void shortenDiagnostics(std::vector<apitypes::ConfigDiagnostic>& diags, std::string_view prefix) {
  for (auto& d : diags) d.Source = shortened(d.Source, prefix);
}

// The key-map layer's entries, removals, modes, diagnostics and script
// action, with sources under the prefix made relative.
keymap::Layer shortenLayer(const keymap::Layer& in, std::string_view prefix) {
  // Name, Scope and Origin are not copied; Load sets them on the layer it publishes, including one
  // rebuilt by withLastGood.
  keymap::Layer out;
  out.Entries = in.Entries;
  out.Removals = in.Removals;
  out.Modes = in.Modes;
  out.Diagnostics = in.Diagnostics;
  out.ScriptAction = in.ScriptAction;
  for (auto& b : out.Entries) shortenSource(b.Source, prefix);
  for (auto& r : out.Removals) shortenSource(r.Source, prefix);
  for (auto& m : out.Modes) shortenSource(m.Source, prefix);
  shortenDiagnostics(out.Diagnostics, prefix);
  return out;
}

std::vector<apitypes::Action> shortenActions(std::vector<apitypes::Action> actions, std::string_view prefix) {
  for (auto& a : actions) a.Source = shortened(a.Source, prefix);
  return actions;
}

settings::Layer shortenSettings(const settings::Layer& in, std::string_view prefix, std::string name) {
  settings::Layer out;
  out.Name = std::move(name);
  out.Scope = overlay::Scope::everywhere;
  out.Origin = overlay::Origin::file;
  out.Entries = in.Entries;
  out.Removals = in.Removals;
  for (auto& e : out.Entries) {
    shortenSource(e.Source, prefix);
    for (auto& m : e.Members) shortenSource(m.Source, prefix);
  }
  for (auto& r : out.Removals) shortenSource(r.Source, prefix);
  return out;
}

void append(std::vector<apitypes::ConfigDiagnostic>& to, const std::vector<apitypes::ConfigDiagnostic>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// What require read while the file loaded. The script's task may still run
// require from an action body after the load: those modules are not part of
// the load, and the digest is gone by then.
struct moduleDigest {
  std::mutex mu;
  // Points at a hasher on the stack of Loader::read. Null once the load has ended, which makes the
  // recorder ignore later modules; mu guards the change.
  base::Sha256Hasher* digest = nullptr;
  std::string prefix;
};

}  // namespace

std::string handlerWarning(size_t n) {
  return fmt::format("{} jov.on {} here {} nothing. Handlers in {} run from a later version of Jov", n,
                       n == 1 ? "handler" : "handlers", n == 1 ? "does" : "do", "init.lua");
}

std::string loadTimeoutMessage(std::string_view name, std::chrono::nanoseconds limit, bool lastGood) {
  return fmt::format("{} did not finish loading within {}; {}", name, base::FormatDuration(limit),
                     lastGood ? "the last good configuration stays in force"
                              : "only what it set before that takes effect");
}

std::string trimSchemaError(std::string_view text) {
  // Our resolver names the schema type, then the root schema's place, in
  // front of what it found.
  for (std::string_view prefix : {std::string_view("jsonschema: "), std::string_view("schema: ")}) {
    // The order matters: "jsonschema: schema: bad type" loses both prefixes and becomes "bad
    // type". Tried the other way round, "schema: " would remain.
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return std::string(text);
}

std::vector<settings::Setting> State::ChangedSettings() const {
  std::vector<settings::Setting> out;
  for (const auto& s : Settings.All()) {
    if (s.Layer != "default" || !s.Members.empty()) out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------- construction

Option WithPrompter(std::shared_ptr<script::ui::Prompter> prompter) {
  return [p = std::move(prompter)](Loader& l) { l.prompter_ = p; };
}

Option withTimeouts(std::chrono::nanoseconds load, std::chrono::nanoseconds dispatch,
                    std::chrono::nanoseconds action) {
  return [=](Loader& l) {
    l.loadTimeout_ = load;
    l.dispatchTimeout_ = dispatch;
    l.actionTimeout_ = action;
  };
}

// Publishes a result at once, so that State and heldVM can follow current_ without a null check
// before the first Load. Its generation is 0 and it has no script.
Loader::Loader(PassKey, std::string path, std::shared_ptr<sdk::apiclient::Invoker> invoker)
    : path_(std::move(path)), invoker_(std::move(invoker)) {
  auto first = std::make_shared<loadResult>();
  first->state.Path = path_;
  (void)current_.Swap(std::move(first));
}

Loader::~Loader() { (void)Close(); }

std::shared_ptr<Loader> NewLoader(std::string path, std::shared_ptr<sdk::apiclient::Invoker> invoker,
                                  std::vector<Option> options) {
  auto l = std::make_shared<Loader>(Loader::PassKey(), std::move(path), std::move(invoker));
  for (const auto& o : options) {
    if (o) o(*l);
  }
  return l;
}

config::State Loader::State() const { return current_.Load()->state; }

std::shared_ptr<script::Script> Loader::heldVM() const { return current_.Load()->vm; }

// The closing slash ends the prefix at a directory border: /h/jov/init.lua gives /h/jov/, which
// does not match /h/jovial/x.lua.
std::string Loader::dirPrefix() const {
  if (path_.empty()) return {};
  std::string dir = base::Dir(path_);
  if (dir.ends_with('/')) return dir;
  return dir + "/";
}

// Adds the diagnostic to a copy, so repeated calls do not pile it up in the published state.
config::State Loader::closedState() const {
  config::State st = current_.Load()->state;
  st.Layer.Diagnostics.push_back(errorDiagnostic("the configuration loader is closed, so the file was not read again"));
  return st;
}

// ---------------------------------------------------------------- load

config::State Loader::Load(const base::Context& ctx) {
  // Checked before the lock, so a cancelled caller need not wait for a running load, and again
  // after it, because the wait may have outlasted the context. Later cancellation no longer stops
  // the load.
  if (ctx.IsDone()) return State();
  std::unique_lock lock(loadMu_);
  if (ctx.IsDone()) return State();
  if (closed_.load()) return closedState();

  std::shared_ptr<const loadResult> previous = current_.Load();
  auto next = std::make_shared<loadResult>();
  config::State& st = next->state;
  st.Path = path_;
  st.Generation = previous->state.Generation + 1;

  if (path_.empty()) {
    st.Settings = resolve(nullptr).Resolved;
  } else {
    next->vm = read(st);
  }

  // compileResumeRules
  {
    std::string home;
    if (auto h = base::UserHomeDir()) home = *h;
    auto rules = programresume::resumerules::Compile(st.Settings, st.SettingsIncomplete, home);
    st.Layer.Diagnostics.insert(st.Layer.Diagnostics.end(), rules->Diagnostics().begin(), rules->Diagnostics().end());
    st.ResumeRules = std::move(rules);
  }

  // labelLayer
  st.Layer.Scope = overlay::Scope::everywhere;
  st.Layer.Origin = overlay::Origin::file;
  if (!path_.empty()) st.Layer.Name = base::Base(path_);

  // Set here because withLastGood builds its layer without a script action, which the function
  // bindings of a script kept after a failed load still need.
  if (next->vm) st.Layer.ScriptAction = std::string(kScriptAction);

  (void)current_.Swap(next);
  lock.unlock();

  // New calls find the new script since the swap, and a slow close does not hold up the next load.
  // After a failed load both results share one script, which must stay open.
  if (previous->vm && previous->vm != next->vm) (void)previous->vm->Close();
  return st;
}

// Fills st and returns the script to publish with it; loadMu_ must be held. A missing file clears
// the last good load and returns no script, so Load closes the running one. A failure keeps both,
// and a success replaces them, with a null script if nothing needs one.
std::shared_ptr<script::Script> Loader::read(config::State& st) {
  readOutcome file = readFile(path_);
  if (file.missing) {
    lastGood_.reset();
    st.Settings = resolve(nullptr).Resolved;
    return nullptr;
  }
  st.Exists = true;
  if (file.err) {
    st.Failed = true;
    outcome failed;
    failed.layer.Diagnostics.push_back(errorDiagnostic(file.err.message()));
    withLastGood(st, failed);
    return heldVM();
  }

  base::Sha256Hasher digest;
  digest.Write(file.text);
  outcome out;
  const bool ok = run(file.text, out, digest);
  // Summed after run, which adds the modules. A failed load gets the hash of the text that failed,
  // although the state then holds the last good load.
  st.Hash = base::HexEncode(digest.Sum());

  const std::string prefix = dirPrefix();
  out.layer = shortenLayer(out.layer, prefix);
  out.actions = shortenActions(std::move(out.actions), prefix);
  for (auto& h : out.hosts.declared) shortenSource(h.Source, prefix);
  shortenDiagnostics(out.hosts.warnings, prefix);
  out.settings = shortenSettings(out.settings, prefix, base::Base(path_));

  if (!ok) {
    st.Failed = true;
    withLastGood(st, out);
    return heldVM();
  }

  settings::Resolution resolved = resolve(&out.settings);
  // Schemas are looked up by their text, so one that has not changed since the last good load is
  // not resolved again.
  resolvedSchemas rs =
      resolveActionSchemas(out.actions, lastGood_ && lastGood_->resolved ? lastGood_->resolved.get() : nullptr);
  append(out.layer.Diagnostics, rs.warnings);
  append(out.layer.Diagnostics, resolved.Diagnostics);

  // Copied before the moves below empty out.
  auto good = std::make_shared<goodLoad>();
  good->layer = out.layer;
  good->actions = out.actions;
  good->schemas = rs.schemas;
  good->resolved = std::move(rs.byText);
  good->hosts = out.hosts;
  good->settings = resolved.Resolved;
  lastGood_ = std::move(good);

  st.Layer = std::move(out.layer);
  st.Actions = std::move(out.actions);
  st.ActionSchemas = std::move(rs.schemas);
  st.Hosts = std::move(out.hosts.declared);
  st.HostWarnings = std::move(out.hosts.warnings);
  st.Settings = resolved.Resolved;
  return std::move(out.vm);
}

// Returns false when the script did not load; out then has diagnostics but no script. The digest
// arrives with the file's own text already in it.
bool Loader::run(const std::string& text, outcome& out, base::Sha256Hasher& digest) {
  auto hosts = script::hostdecl::Collect();
  auto builder = std::make_shared<settings::Builder>(settingkeys::Registry());
  auto sets = script::settingdecl::Collect(builder);

  auto modules = std::make_shared<moduleDigest>();
  modules->digest = &digest;
  modules->prefix = dirPrefix();
  script::ModuleRecorder recorder = [modules](std::string_view path, std::string_view bytes) {
    std::lock_guard l(modules->mu);
    if (modules->digest == nullptr) return;
    // Zero bytes mark off the name and the content. Without them a module ab holding c and a
    // module a holding bc would both add abc. Names under the directory are hashed relative, so
    // moving the directory does not change them.
    modules->digest->Write(std::string_view("\0", 1));
    modules->digest->Write(shortened(path, modules->prefix));
    modules->digest->Write(std::string_view("\0", 1));
    modules->digest->Write(bytes);
  };

  std::vector<script::Option> opts;
  opts.push_back(script::WithSandbox(false));
  opts.push_back(script::WithLoadTimeout(loadTimeout_));
  opts.push_back(script::WithDispatchTimeout(dispatchTimeout_));
  opts.push_back(script::WithActionTimeout(actionTimeout_));
  opts.push_back(script::WithAPI("session", sessionapi::SessionAPIDescriptor()));
  opts.push_back(script::WithSource(path_, text));
  opts.push_back(script::WithModuleRecorder(std::move(recorder)));
  opts.push_back(script::WithLibrary(script::command::NewLibrary()));
  opts.push_back(script::WithLibrary(hosts));
  opts.push_back(script::WithLibrary(sets));
  opts.push_back(script::WithLibrary(script::ui::NewLibrary(prompter_)));
  if (invoker_) opts.push_back(script::WithInvoker(invoker_));

  // The load belongs to the loader, not to whoever asked for it: no caller
  // can cancel it half way.
  auto made = script::NewContext(base::Background(), std::move(opts));
  {
    std::lock_guard l(modules->mu);
    // The recorder can outlive this call, but the hasher belongs to the caller and goes away with
    // it, so the link is cut on success and failure alike.
    modules->digest = nullptr;
  }

  if (!made) {
    if (const auto* le = base::As<script::LoadError>(made.error())) {
      out.layer = le->Layer;
      // The only deadline of a load is its own limit, and the context's
      // words for it tell a person nothing about what happened.
      if (base::Is(made.error(), base::ErrDeadlineExceeded)) sayTimedOut(out.layer.Diagnostics);
      // The collecting libraries are held here as well as by the script, so they still give what
      // was declared before the failure.
      out.hosts.declared = hosts->Declarations();
      out.hosts.warnings = hosts->Warnings();
      out.settings = sets->Layer();
    } else {
      out.layer.Diagnostics.push_back(errorDiagnostic(made.error().message()));
    }
    return false;
  }

  std::shared_ptr<script::Script> s = std::move(*made);
  out.layer = s->Keymap();
  out.actions = s->Actions();
  out.hosts.declared = hosts->Declarations();
  out.hosts.warnings = hosts->Warnings();
  out.settings = sets->Layer();

  const size_t handlers = s->HandlerEvents().size();
  // hasSomethingToRun
  bool keep = !out.actions.empty();
  // Plain bindings and settings need no running Lua. A file with ten of those and no action lets
  // its script go; a single function binding keeps it.
  for (const auto& b : out.layer.Entries) keep = keep || b.Script;
  if (keep) {
    out.vm = std::move(s);
  } else {
    (void)s->Close();
  }

  // The loader has no way to deliver events to the script.
  if (handlers > 0) {
    out.layer.Diagnostics.push_back(apitypes::ConfigDiagnostic{
        .Severity = apitypes::DiagnosticSeverityWarning, .Source = {}, .Message = handlerWarning(handlers)});
  }
  return true;
}

// Searches from the newest diagnostic back for an error that ends in the deadline's own words and
// replaces its message, keeping its source. Without a match a new one is added. Reads lastGood_,
// so loadMu_ must be held.
void Loader::sayTimedOut(std::vector<apitypes::ConfigDiagnostic>& diags) const {
  std::string message = loadTimeoutMessage(path_.empty() ? std::string("init.lua") : base::Base(path_),
                                           loadTimeout_, lastGood_ != nullptr);
  const std::string words = base::ErrDeadlineExceeded.message();
  for (auto it = diags.rbegin(); it != diags.rend(); ++it) {
    if (it->Severity.String() == "error" && std::string_view(it->Message).ends_with(words)) {
      it->Message = std::move(message);
      return;
    }
  }
  diags.push_back(errorDiagnostic(std::move(message)));
}

// Takes the content from the last good load and the layer's diagnostics from the failed one, whose
// parts are moved out, so failed must not be used afterwards.
void Loader::withLastGood(config::State& st, outcome& failed) {
  if (lastGood_) {
    const goodLoad& g = *lastGood_;
    st.Layer = keymap::Layer();
    st.Layer.Entries = g.layer.Entries;
    st.Layer.Removals = g.layer.Removals;
    st.Layer.Modes = g.layer.Modes;
    st.Layer.Diagnostics = std::move(failed.layer.Diagnostics);
    st.Actions = g.actions;
    st.ActionSchemas = g.schemas;
    st.Hosts = g.hosts.declared;
    st.HostWarnings = g.hosts.warnings;
    st.Settings = g.settings;
    return;
  }
  // Without a last good load no script is running either, so st.Actions stays empty.
  settings::Resolution resolved = resolve(&failed.settings);
  append(failed.layer.Diagnostics, resolved.Diagnostics);
  st.Layer = std::move(failed.layer);
  st.Hosts = std::move(failed.hosts.declared);
  st.HostWarnings = std::move(failed.hosts.warnings);
  st.Settings = resolved.Resolved;
  st.SettingsIncomplete = true;
}

// Resolves a text that several actions share once. A text that fails is not stored, so two actions
// with the same bad schema get a warning each. The schema map stays null until one resolves.
resolvedSchemas resolveActionSchemas(const std::vector<apitypes::Action>& actions, const schemaCache* known) {
  std::shared_ptr<keymap::Schemas> schemas;
  std::vector<apitypes::ConfigDiagnostic> warnings;
  auto byText = std::make_shared<schemaCache>();
  for (const auto& a : actions) {
    if (a.Args.text.empty()) continue;
    const std::string& text = a.Args.text;
    const jsonschema::Resolved* cached = nullptr;
    if (auto it = byText->find(text); it != byText->end()) {
      cached = &it->second;
    } else if (known != nullptr) {
      // Copied into byText, which becomes the cache for the next load. Texts that no action uses
      // any more are left behind, so the cache does not grow with reloads.
      if (auto kt = known->find(text); kt != known->end()) cached = &byText->emplace(text, kt->second).first->second;
    }
    base::Result<jsonschema::Resolved> resolved =
        cached ? base::Result<jsonschema::Resolved>(*cached) : keymap::ResolveSchemaJSON(text);
    if (!cached && resolved) byText->emplace(text, *resolved);
    if (resolved) {
      if (!schemas) schemas = std::make_shared<keymap::Schemas>();
      schemas->insert_or_assign(a.Name, std::move(*resolved));
      continue;
    }
    warnings.push_back(apitypes::ConfigDiagnostic{
        .Severity = apitypes::DiagnosticSeverityWarning,
        .Source = a.Source,
        .Message = fmt::format("action {}: bindings to this action are not checked, because its args schema is "
                                 "invalid: {}",
                                 base::Quote(a.Name), trimSchemaError(resolved.error().message())),
        .Action = a.Name});
  }
  return {std::move(schemas), std::move(warnings), std::move(byText)};
}

// ---------------------------------------------------------------- close

base::Error Loader::Close() {
  std::shared_ptr<script::Script> vm;
  {
    std::lock_guard lock(loadMu_);
    if (closed_.load()) return {};
    // Set before the script is closed, so a call that the close cuts off finds it true in
    // isCloseError and reports ErrClosed.
    closed_.store(true);
    std::shared_ptr<const loadResult> cur = current_.Load();
    if (cur->vm) {
      auto next = std::make_shared<loadResult>();
      // The last state stays readable after the close; the script is left out, so heldVM gives
      // null from here on.
      next->state = cur->state;
      (void)current_.Swap(std::move(next));
      vm = cur->vm;
    }
  }
  // Closed without the lock, so a Load waiting for it can return its closed state while the script
  // is still stopping.
  if (vm) return vm->Close();
  return {};
}

}  // namespace internal::config
