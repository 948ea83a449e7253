// ListedSession: one session as session.list reports it, and as the
// session_created event carries it.
#pragma once

#include "base/json/json.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"

namespace sdk::apitypes {

// ListedSession is one session as session.list reports it.
struct ListedSession {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::Label Label;

  bool operator==(const ListedSession&) const = default;

  JOV_JSON_FIELDS(field(&ListedSession::SessionID, "session_id", "The session's ID."),
                  field(&ListedSession::Label, "label", "The session's label."))
};

}  // namespace sdk::apitypes
