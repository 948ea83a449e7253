// The data of the built-in resume rules, shared by the table and its tests.
#pragma once

#include <vector>

#include "internal/programresume/trust/trust.h"

namespace internal::agentharness::known {

namespace trust = programresume::trust;

struct flagRow {
  const char* flag;
  trust::Action action;
  trust::Values values;
};

struct nonSessionRow {
  const char* flag;
  trust::Values values;
};

const std::vector<flagRow>& claudeFlags();
const std::vector<flagRow>& copilotFlags();
const std::vector<flagRow>& crushFlags();
const std::vector<flagRow>& geminiFlags();
const std::vector<flagRow>& vibeFlags();
const std::vector<nonSessionRow>& claudeNonSessionFlags();

}  // namespace internal::agentharness::known
