// One function per revision of the log, each in its own file.
#pragma once

#include "sdk/apihistory/apihistory.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace sdk::apihistory {

// A change that only records that the meaning of some messages changed.
compat::ChangePtr Note(compat::Revision at, std::string doc, std::vector<std::string> names);

// Revisions() calls these functions in the order they are declared here. A new revision needs a
// declaration, a definition and a place at the end of that function's array; without the last it
// still compiles, but the log lacks it.
Revision r0000_first();
Revision r0001_split_anchor();
Revision r0002_status_revisions();
Revision r0003_terminal_modes();
Revision r0004_server_stop();
Revision r0005_privacy_status();
Revision r0006_format_paging();
Revision r0007_onboarding_block();
Revision r0008_bootstrap_data_tickets();
Revision r0009_layer_state();
Revision r0010_tailscale_control_url();
Revision r0011_terminal_upload();
Revision r0012_status_listeners();
Revision r0013_terminal_download();
Revision r0014_tunnel_block();
Revision r0015_terminal_ports();
Revision r0016_terminal_ports_changed();
Revision r0017_client_prompt();
Revision r0018_event_dropped();
Revision r0019_focus_history();
Revision r0020_undo_close();
Revision r0021_tiled_zoom();
Revision r0022_transfer_window();
Revision r0023_fs_block();
Revision r0024_terminal_program_resume_records();
Revision r0025_program_resume_built_command();
Revision r0026_idempotency_keys();
Revision r0027_program_resume_detected();
Revision r0028_tunnel_unix_sockets();
Revision r0029_tunnel_ssh_agent();
Revision r0030_pairing();
Revision r0031_program_resume_env();
Revision r0032_status_saving();
Revision r0033_config_state();
Revision r0034_resolve_attach();
// Builds on the attach member of revision 34 but is hidden on its own: a connection at revision 34
// keeps attach and attached and loses then, while one at 33 loses all of them.
Revision r0035_resolve_then();
Revision r0036_status_saving_details();

}  // namespace sdk::apihistory
