/*
 * Assembles the API's revision log by calling one function per revision, in order, and keeps the
 * result for the life of the process. It also holds the helper that makes a change which carries
 * only text and message names.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

// Sets just the revision, text and names of a Rewrite; its other members keep their defaults.
compat::ChangePtr Note(compat::Revision at, std::string doc, std::vector<std::string> names) {
  auto rw = std::make_shared<compat::Rewrite>();
  rw->Revision = at;
  rw->Doc = std::move(doc);
  rw->Names = std::move(names);
  return rw;
}

// The first call builds the log, and concurrent first callers wait for it. An entry function must
// not call this, since re-entering the initializer is undefined behaviour.
const std::vector<Revision>& Revisions() {
  // Moved in one by one: a braced list would copy every entry, strings and
  // changes included, and then destroy the originals.
  static const std::vector<Revision>* log = [] {
    Revision (*const entries[])() = {
        r0000_first,
        r0001_split_anchor,
        r0002_status_revisions,
        r0003_terminal_modes,
        r0004_server_stop,
        r0005_privacy_status,
        r0006_format_paging,
        r0007_onboarding_block,
        r0008_bootstrap_data_tickets,
        r0009_layer_state,
        r0010_tailscale_control_url,
        r0011_terminal_upload,
        r0012_status_listeners,
        r0013_terminal_download,
        r0014_tunnel_block,
        r0015_terminal_ports,
        r0016_terminal_ports_changed,
        r0017_client_prompt,
        r0018_event_dropped,
        r0019_focus_history,
        r0020_undo_close,
        r0021_tiled_zoom,
        r0022_transfer_window,
        r0023_fs_block,
        r0024_terminal_program_resume_records,
        r0025_program_resume_built_command,
        r0026_idempotency_keys,
        r0027_program_resume_detected,
        r0028_tunnel_unix_sockets,
        r0029_tunnel_ssh_agent,
        r0030_pairing,
        r0031_program_resume_env,
        r0032_status_saving,
        r0033_config_state,
        r0034_resolve_attach,
        r0035_resolve_then,
        r0036_status_saving_details,
    };
    // Never deleted, so the returned reference stays valid even while other statics are destroyed
    // at exit.
    auto* v = new std::vector<Revision>;
    v->reserve(std::size(entries));
    for (auto* entry : entries) v->push_back(entry());
    return v;
  }();
  return *log;
}

}  // namespace sdk::apihistory
