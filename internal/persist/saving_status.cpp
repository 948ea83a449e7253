#include "internal/persist/persist.h"

namespace internal::persist {

sdk::apitypes::ServerSavingStatus SavingStatus(const Saver& saver) {
  const Status st = saver.Status();
  sdk::apitypes::ServerSavingStatus out{.State = st.State, .Error = "", .Message = "", .UncleanShutdown = false};
  out.UncleanShutdown = saver.uncleanShutdown();
  if (st.State == "ok") return out;
  if (st.Err) out.Error = st.Err.message();
  // A saver that falls behind retries by itself: nothing for a person to do
  // but know that the latest changes may not survive a restart.
  out.Message = st.State == "disabled" ? saver.offMessage()
                                       : "saving failed; keeping what was saved before and trying again";
  return out;
}

}  // namespace internal::persist
