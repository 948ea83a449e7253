/*
 * Asks a child process for the status of privacy items and reads its answer back. PreflightInChild
 * passes the item names as arguments and hands the captured output to ParseReport;
 * WriteChildReport produces text in that same form. The words String returns and the words
 * ParseReport compares must stay the same, or a status would come back as unknown.
 */
#include "internal/tcc/tcc.h"

#include <chrono>

#include "base/exec/exec.h"
#include "base/text/strings.h"
#include "internal/executil/executil.h"

namespace internal::tcc {

std::string_view String(Status s) {
  switch (s) {
    case Status::kGranted:
      return "granted";
    case Status::kDenied:
      return "denied";
    case Status::kNotDetermined:
      return "not_determined";
    default:
      return "unknown";
  }
}

std::map<std::string, Status> ParseReport(std::string_view report) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::map<std::string, Status> out;
  while (!report.empty()) {
    const size_t nl = report.find('\n');
    std::string_view line = report.substr(0, nl);
    // Without a newline the rest of the text is the last line, so a report need not end in one.
    report = nl == std::string_view::npos ? std::string_view() : report.substr(nl + 1);
    // A longer line ends the report, as a line reader with that limit would.
    if (line.size() > kMaxLine) break;
    line = base::TrimSpace(line);
    const size_t sp = line.find(' ');
    // Trimming came first, so " granted" has become "granted" with no space left and is skipped
    // here.
    if (sp == std::string_view::npos || sp == 0) continue;
    // Everything after the first space is the status: "files  granted" with two spaces leaves "
    // granted", which counts as unknown.
    const std::string_view status = line.substr(sp + 1);
    Status st = Status::kUnknown;
    if (status == "granted") {
      st = Status::kGranted;
    } else if (status == "denied") {
      st = Status::kDenied;
    } else if (status == "not_determined") {
      st = Status::kNotDetermined;
    }
    out[std::string(line.substr(0, sp))] = st;
  }
  return out;
}

base::Result<std::map<std::string, Status>> PreflightInChild(const base::Context& ctx, const std::string& exe,
                                                             const std::vector<Service>& services) {
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  std::vector<std::string> args = {"__internal", "tcc-preflight"};
  args.insert(args.end(), services.begin(), services.end());
  base::Cmd cmd = base::Command(exe, std::move(args));
  executil::Captured c = executil::Output(tctx, cmd);
  // The child's run is over by now, so this only releases the timeout.
  cancel();
  if (c.err) return base::Unexpected(base::Errorf("tcc: running {}: {}", "tcc-preflight", c.err));
  return ParseReport(c.out);
}

base::Error WriteChildReport(base::Writer& w,
                             const std::vector<Service>& services) {
  for (const Service& s : services) {
    std::string line = s;
    line += ' ';
    line += String(Status::kUnknown);
    line += '\n';
    if (base::Error err = w.Write(line).err) return err;
  }
  return {};
}

}  // namespace internal::tcc
