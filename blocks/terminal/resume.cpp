#include "blocks/terminal/resume.h"

namespace blocks::terminal {

namespace {

class Off final : public ProgramResume {
 public:
  bool Enabled(bool) override { return false; }
  std::string NewToken() override { return ""; }
  std::shared_ptr<const ResumePlan> Plan(const base::Context&) override { return nullptr; }
  std::shared_ptr<ResumeStore> StartStore(const std::string&) override { return nullptr; }
};

}  // namespace

ProgramResume& ProgramResumeOff() {
  static Off* off = new Off;
  return *off;
}

}  // namespace blocks::terminal
