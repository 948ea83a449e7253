/*
 * Connects the terminal to program resume and its record store. ProgramResumeService hands out
 * tokens and starts stores, and storeAdapter puts a resumestore::Store behind the ResumeStore
 * interface. Off stands in when there is no service and answers with empty values, so callers need
 * no null check on the service itself, though they must expect a null store.
 */
#include "blocks/terminal/resume.h"

#include "internal/programresume/programresume.h"

namespace blocks::terminal {

namespace programresume = ::internal::programresume;

namespace {

// Plan is not overridden, so it comes from the base class, which judges by the refusing Enabled
// and the null Rules here.
class Off final : public ProgramResume {
 public:
  bool Enabled(bool) override { return false; }
  std::string NewToken() override { return ""; }
  std::shared_ptr<resumerules::Current> Rules() override { return nullptr; }
  std::shared_ptr<ResumeStore> StartStore(ResumeStoreOptions) override { return nullptr; }
};

// Forwards calls unchanged and adds no locking, so thread safety rests on the store. The pointer
// is used unchecked and must not be null.
class storeAdapter final : public ResumeStore {
 public:
  explicit storeAdapter(std::shared_ptr<resumestore::Store> s) : s_(std::move(s)) {}
  std::pair<int, bool> Apply(std::string_view payload, base::Time now) override { return s_->Apply(payload, now); }
  void CheckOwners() override { s_->CheckOwners(); }
  void CheckBackgroundOwners(int foreground) override { s_->CheckBackgroundOwners(foreground); }
  void Detect(int foreground, base::Time now) override { s_->Detect(foreground, now); }
  bool HasDetected() const override { return s_->HasDetected(); }
  std::optional<resumestore::Record> Pick(int foreground) override { return s_->Pick(foreground); }
  std::pair<std::vector<resumestore::Record>, int> List(int foreground) override { return s_->List(foreground); }
  resumerules::Verdict Verdict(const resumestore::Record& record) const override { return s_->Verdict(record); }
  bool Has(int pid) const override { return s_->Has(pid); }
  size_t Len() const override { return s_->Len(); }
  void Stop() override { s_->Stop(); }

 private:
  std::shared_ptr<resumestore::Store> s_;
};

}  // namespace

ProgramResume& ProgramResumeOff() {
  // Never deleted, so the reference stays valid even while other statics are being destroyed at
  // exit.
  static Off* off = new Off;
  return *off;
}

std::shared_ptr<ResumeStore> NewResumeStore(ResumeStoreOptions o, resumestore::Hooks hooks) {
  // No token means no store; the test comes before the members are moved out of o.
  if (o.token.empty()) return nullptr;
  auto store = resumestore::New(std::move(o.token), std::move(o.terminal), o.exitWait, std::move(o.logger),
                                std::move(o.onChange), std::move(o.stopping), std::move(o.rules),
                                std::move(o.launchReader), std::move(hooks));
  return std::make_shared<storeAdapter>(std::move(store));
}

ProgramResumeService::ProgramResumeService(std::shared_ptr<resumerules::Current> rules) : rules_(std::move(rules)) {}

bool ProgramResumeService::Enabled(bool savesSessions) {
  // A function set in enabled replaces the standard test entirely.
  return enabled ? enabled(savesSessions) : programresume::Enabled(savesSessions);
}

std::string ProgramResumeService::NewToken() { return programresume::NewToken(); }

std::shared_ptr<ResumeStore> ProgramResumeService::StartStore(ResumeStoreOptions opts) {
  // The hooks are copied, not moved, because the service starts further stores with them.
  return NewResumeStore(std::move(opts), storeHooks);
}

}  // namespace blocks::terminal
