// The result of a server's final save, handed to the command that stopped
// the server.
//
// A final save fails mostly because the disk is full, so its result cannot
// go through a file, and the stopping command's connection has closed by
// the time the save runs. The stopping command therefore listens, from
// before it stops the server until the server has ended, on an abstract
// Unix socket named after the server's instance, which takes no disk; a
// server whose final save failed connects to it as its close ends and says
// how. Each side checks that the other runs as the same user, and the
// command that the peer is the server it stopped.
//
//   auto report = FinalSaveListener::Listen(instanceID);   // before the stop
//   ... stop the server, wait for its process to end ...
//   if (base::Error failed = report.Take(pid)) return failed;   // a FinalSaveError
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/time.h"

namespace internal::server::lifecycle {

// "the final save failed: <cause>; changes since HH:MM:SS were not saved",
// with the local time of the last write that succeeded.
class FinalSaveError final : public base::ErrorNode {
 public:
  FinalSaveError(std::string cause, base::Time lastSaved) : cause_(std::move(cause)), lastSaved_(lastSaved) {}
  std::string message() const override;
  const std::string& Cause() const { return cause_; }
  base::Time LastSaved() const { return lastSaved_; }

 private:
  std::string cause_;
  base::Time lastSaved_;
};

class FinalSaveListener {
 public:
  // Listens for the report of the server with this instance ID. A listener
  // that could not be made (another stop of the same server listens) takes
  // no report.
  static FinalSaveListener Listen(std::string_view instanceID);
  // Once the server's process has ended: the FinalSaveError it reported,
  // or none.
  base::Error Take(int serverPid);

 private:
  base::Fd fd_;
};

// Sent by the server as its close ends, when its final save failed; does
// nothing when no command listens.
void ReportFinalSave(std::string_view instanceID, const base::Error& err, base::Time lastSaved);

// The socket's abstract name, without its leading NUL.
std::string finalSaveName(std::string_view instanceID);
// The report on the wire, and back.
std::string encodeFinalSave(const base::Error& err, base::Time lastSaved);
base::Error decodeFinalSave(std::string_view payload);

}  // namespace internal::server::lifecycle
