// Privacy permissions as a child copy of the program sees them. They belong
// to the macOS privacy database; here the child knows none of them, so every
// item is reported as unknown.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/context.h"

namespace internal::tcc {

// Service names one privacy item.
using Service = std::string;

enum class Status : int { kUnknown = 0, kGranted = 1, kDenied = 2, kNotDetermined = 3 };

// "unknown", "granted", "denied", "not_determined"; any other value is
// "unknown".
std::string_view String(Status s);

// PreflightInChild runs exe as "__internal tcc-preflight SERVICE..." with a
// 5 second limit and reads its report.
base::Result<std::map<std::string, Status>> PreflightInChild(const base::Context& ctx, const std::string& exe,
                                                             const std::vector<Service>& services);

// ParseReport reads a child report: "name status" lines; lines without a
// space or with an empty name are skipped, and a later line for a name wins.
std::map<std::string, Status> ParseReport(std::string_view report);

// WriteChildReport writes one "name unknown" line per item; the first write
// error ends it.
base::Error WriteChildReport(base::Writer& w,
                             const std::vector<Service>& services);

}  // namespace internal::tcc
