// What macOS privacy protection lets the server reach: the results of
// server.apple.grant_file_access and server.apple.privacy_status. Their lists
// are always written, as [] when empty (services is empty when the server
// can't read privacy decisions at all).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {

struct FileAccessResult {
  std::string Path;
  FileAccess Access;
  std::string Message;

  bool operator==(const FileAccessResult&) const = default;

  JOV_JSON_FIELDS(field(&FileAccessResult::Path, "path", "The requested path, unchanged."),
                  field(&FileAccessResult::Access, "access",
                        "'readable' if the server could already open the file, 'granted' if it can now because it "
                        "used the token, or 'denied' if it still can't. Treat a value you don't know as 'denied'."),
                  field(&FileAccessResult::Message, "message", omitempty,
                        "Why access was denied, written for a log. The wording can change, so check access "
                        "instead."))
};

// FileAccessRequest asks for one file or directory, with a sandbox token
// where the app has one.
struct FileAccessRequest {
  std::string Path;
  std::string Token;

  bool operator==(const FileAccessRequest&) const = default;

  JOV_JSON_FIELDS(field(&FileAccessRequest::Path, "path",
                        "An absolute path. A directory covers everything inside it."),
                  field(&FileAccessRequest::Token, "token", omitempty,
                        "The sandbox extension token the app was given for the path, if any."))
};

struct ServerAppleGrantFileAccessInput {
  std::vector<FileAccessRequest> Files;

  bool operator==(const ServerAppleGrantFileAccessInput&) const = default;

  JOV_JSON_FIELDS(field(&ServerAppleGrantFileAccessInput::Files, "files", "The files to grant, at most 256."))
};

struct ServerAppleGrantFileAccessOutput {
  std::vector<FileAccessResult> Files;

  bool operator==(const ServerAppleGrantFileAccessOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerAppleGrantFileAccessOutput::Files, "files",
                        "One result for each requested file, in the same order as the request."))
};

struct PrivacyServiceStatus {
  PrivacyService Service;
  PrivacyStatus Status;

  bool operator==(const PrivacyServiceStatus&) const = default;

  JOV_JSON_FIELDS(field(&PrivacyServiceStatus::Service, "service",
                        "The protected resource. Later versions of Jov may add services, so skip one you don't "
                        "know."),
                  field(&PrivacyServiceStatus::Status, "status",
                        "'granted' if the server may use the resource, 'denied' if the person turned it off or has "
                        "not turned it on, 'not_determined' if the person has not been asked yet, or 'unknown' if "
                        "the server could not tell. Treat a value you don't know as 'unknown'."))
};

struct ServerApplePrivacyStatusInput {
  JOV_JSON_FIELDS()
};

struct ServerApplePrivacyStatusOutput {
  std::vector<PrivacyServiceStatus> Services;
  std::string ResponsiblePath;

  bool operator==(const ServerApplePrivacyStatusOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerApplePrivacyStatusOutput::Services, "services",
                        "One entry for each privacy service the server knows. Empty when the server can't read "
                        "privacy decisions, for example when it doesn't run on macOS."),
                  field(&ServerApplePrivacyStatusOutput::ResponsiblePath, "responsible_path", omitempty,
                        "The executable macOS holds responsible for the server. Privacy decisions belong to the app "
                        "that contains it. Left out when the server can't tell."))
};

}  // namespace sdk::apitypes
