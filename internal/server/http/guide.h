// The API guide: one Markdown document, generated on every request from the
// live catalogue, served as /llms.txt, and the same text as an HTML page at
// /llms.html. The routes call renderLLMSTxt and renderLLMSHTML; everything
// else here is exposed for their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/apitypes/help.h"
#include "sdk/compat/revision.h"

namespace internal::server::http {

// The guide's five paths: /api/help, /api/control, /api/data, /llms.txt and
// /llms.html.
sdk::apitypes::HelpHTTP llmsHTTPPaths();

// The numbers and names the guide quotes; they must equal what the rest of
// the server applies (a test compares them with the constants).
struct llmsLimits {
  std::string ControlProtocol;
  int64_t MaxMessageBytes = 0;
  std::string MessageBytes;
  std::string MinMessageBytes;
  int64_t CompressionThreshold = 0;
  std::string KeepaliveInterval;
  std::string KeepaliveTimeout;
  int KeepaliveMisses = 0;
  std::string ReconnectGrace;
  std::string TicketLifetime;
  std::string DataHandshakeTimeout;
  std::string DataChunkBytes;
  std::string TerminalSubprotocol;
  int BlockClosedStatus = 0;
  std::string BlockClosedReason;
};

// The field lists of the five control messages.
struct llmsEnvelopes {
  std::string Hello, Welcome, Request, Response, Event;
};

struct llmsEventView {
  std::string Name;
  bool SessionScoped = false;
  std::string Description;
  std::string Fields;
};

struct llmsStaticParts {
  llmsLimits limits;
  llmsEnvelopes envelopes;
  std::vector<llmsEventView> events;
};

struct llmsMethodView {
  std::string Name;
  std::string Description;
  bool Ordered = false;
  std::string Arguments;
  std::string Result;
  std::string RequestExample;
  std::string ResponseExample;
  std::vector<std::string> ValidationNotes;
};

struct llmsBlockActionView {
  std::string Name;  // creator "." short name
  std::string Title;
  std::string Description;
  std::string Args;  // compact JSON, or empty
};

struct llmsBlockMethodView {
  std::string Method;  // creator "." method
  std::string Description;
  std::string Arguments;
  std::string Result;
  std::vector<std::string> ValidationNotes;
  std::vector<llmsBlockActionView> Actions;
};

struct llmsBlockTypeView {
  std::string Creator;
  std::vector<std::string> Flavors;
  std::vector<llmsBlockMethodView> Methods;
};

struct llmsTemplateData {
  sdk::apitypes::HelpHTTP HTTP;
  sdk::compat::Revision Revision;
  sdk::compat::Revision MinRevision;
  llmsLimits Limits;
  llmsEnvelopes Envelopes;
  std::vector<llmsMethodView> Methods;
  std::vector<std::string> OrderedMethods;
  std::vector<llmsBlockTypeView> BlockTypes;
  std::vector<llmsEventView> Events;
};

// Whether a method runs in order on its connection; may be empty.
using llmsOrderedTest = std::function<bool(std::string_view method)>;

// The limits, the control messages' and the events' field lists.
base::Result<llmsStaticParts> llmsStatic();

base::Result<llmsTemplateData> llmsTemplateDoc(sdk::compat::Revision minRevision, sdk::compat::Revision revision,
                                               const llmsOrderedTest& ordered, const sdk::apitypes::HelpHTTP& paths,
                                               const std::vector<sdk::apitypes::HelpMethod>& methods,
                                               const std::vector<sdk::apitypes::HelpBlockType>& blockTypes);

// The document for the data, without its final line break.
std::string llmsDocument(const llmsTemplateData& data);

// The Markdown of GET /llms.txt.
base::Result<std::string> renderLLMSTxt(sdk::compat::Revision minRevision, sdk::compat::Revision revision,
                                        const llmsOrderedTest& ordered, const sdk::apitypes::HelpHTTP& paths,
                                        const std::vector<sdk::apitypes::HelpMethod>& methods,
                                        const std::vector<sdk::apitypes::HelpBlockType>& blockTypes);

// The page of GET /llms.html for the Markdown.
base::Result<std::string> renderLLMSHTML(std::string_view markdown);

// The text of the first level-one heading, or "Jov".
std::string extractLLMSTitle(std::string_view markdown);

}  // namespace internal::server::http
