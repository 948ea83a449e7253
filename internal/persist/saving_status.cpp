#include "internal/persist/persist.h"

#include "base/fs/path.h"
#include "base/text/format.h"

namespace internal::persist {

sdk::apitypes::ServerSavingStatus SavingStatus(const Saver& saver) {
  const Status st = saver.Status();
  sdk::apitypes::ServerSavingStatus out{.State = st.State, .Error = "", .Message = "", .UncleanShutdown = false};
  out.UncleanShutdown = saver.uncleanShutdown();
  // Whatever the state of saving, a person should know that some restored
  // blocks are kept but not running.
  for (const auto& s : saver.liveSessions()) {
    for (const auto& b : s->Blocks()) {
      base::Error err = b->StartError();
      if (!err) continue;
      if (out.NotRunning++ == 0) out.NotRunningError = err.message();
    }
  }
  if (st.State == "ok") return out;
  if (st.Err) out.Error = st.Err.message();
  // A saver that falls behind retries by itself: nothing for a person to do
  // but know that the latest changes may not survive a restart.
  out.Message = st.State == "disabled" ? saver.offMessage()
                                       : "saving failed; keeping what was saved before and trying again";
  return out;
}

std::string damagedMessage(const std::string& dir) {
  return fmt::format(
      "not saving sessions: the saved sessions in {} are damaged. The sessions that could still be read are back, "
      "and nothing is written to the file, so that what is left in it can be recovered: to keep a copy, copy {} "
      "somewhere else. Run 'jov server stop --discard' to delete them and start saving again",
      base::JoinPath(dir, std::string(snapshot::kDatabaseName)), dir);
}

std::string damagedWhileRunningMessage(const std::string& dir) {
  return fmt::format(
      "not saving sessions: {} was damaged while the server ran, so nothing more is written to it and changes from "
      "now on are not saved. The next start brings back what can still be read of it: to keep a copy, copy {} "
      "somewhere else. Run 'jov server stop --discard' to delete them and start saving again",
      base::JoinPath(dir, std::string(snapshot::kDatabaseName)), dir);
}

}  // namespace internal::persist
