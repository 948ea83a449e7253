// The reports of jov server install and uninstall: the result records as
// JSON, and as sentences for a person. The systemd forms are for this
// build's units; the Run value and Windows service forms are for records
// that other hosts report.
//
//   if (auto err = install::renderServerInstall(stdout_w, stderr_w, user, result)) return err;
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/install/install.h"

namespace internal::install {

// The record as one JSON object indented by two spaces, and a newline.
base::Error writeServerInstallJSON(base::Writer& out, const Result& value);
base::Error writeServerInstallJSON(base::Writer& out, const RemoveResult& value);

// The install report for the record's manager. A lingering refusal is
// warned about on errOut, naming userName, before the report.
base::Error renderServerInstall(base::Writer& out, base::Writer& errOut, std::string_view userName, const Result& r);
base::Error renderServerUninstall(base::Writer& out, const RemoveResult& r);

// The report's text, for the forms above; each ends in one newline.
std::string serverInstallText(const Result& r);
std::string serverInstallRunKeyText(const Result& r);
std::string serverInstallServiceText(const Result& r);
std::string serverUninstallText(const RemoveResult& r);
std::string serverUninstallRunKeyText(const RemoveResult& r);
std::string serverUninstallServiceText(const RemoveResult& r);

}  // namespace internal::install
