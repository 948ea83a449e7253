// The argument and result records of the file-system block's methods.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/data/ref.h"
#include "sdk/apitypes/data/secret.h"

namespace blocks::filesystem {

struct UploadBeginReq {
  // Chosen by the client, so it knows the stream's name before the reply arrives.
  sdk::apitypes::data::Ref Ref{};
  // Stays empty when the request leaves path out, which is the same as asking for the working
  // directory.
  std::string Path{};
  // Counts top-level entries, while Entries counts those and what lies below them, so Entries is
  // at least Roots in a consistent request. One directory holding two files gives Roots 1 and
  // Entries 3.
  int Roots{};
  int Entries{};
  // Sums file content, so tar headers and padding are left out: two files of 4 and 5 bytes give 9.
  // With 64 bits it can go past the 2 GiB that a 32-bit int can count.
  int64_t Size{};

  // A field marked omitempty is left out of the schema's required list. Path carries the mark, so
  // ref, roots, entries and size are required; adding or dropping a mark changes what callers must
  // send.
  JOV_JSON_FIELDS(
      field(&UploadBeginReq::Ref, "ref",
            "The ref for the upload's data stream: upload: followed by a UUID the client chooses, in canonical form."),
      field(&UploadBeginReq::Path, "path", omitempty,
            "Where the files go. If it is an existing directory, each top-level entry of the tar goes inside it. "
            "Otherwise the directory that would hold it must exist, the tar must have exactly one top-level entry, "
            "and that entry takes this name, replacing a file already there. A trailing separator says it must be a "
            "directory. Absolute, or starting with ~ for the home directory, or relative to the block's working "
            "directory. Empty means the working directory. On Windows, a path that starts with a single slash or "
            "backslash is read the way Windows reads it. /C:/x means C:\\x, so the path from a file:///C:/x URL can "
            "be sent unchanged, and \\x means x at the top of the working directory's drive. Percent escapes such "
            "as %20 are not decoded."),
      field(&UploadBeginReq::Roots, "roots", "How many top-level entries the tar will hold. At least 1."),
      field(&UploadBeginReq::Entries, "entries",
            "How many files, directories and symbolic links the tar will hold in all, top-level entries included."),
      field(&UploadBeginReq::Size, "size",
            "How many bytes of file content the tar will hold. The upload is refused if the destination's "
            "filesystem has too little room for them."))
};

struct UploadBeginResp {
  sdk::apitypes::data::Secret Ticket{};
  // A span rather than a point in time, so the clocks of client and server need not agree. The
  // reply's travel time already counts against it.
  uint32_t ExpiresInMillis{};
  std::string Path{};

  JOV_JSON_FIELDS(
      field(&UploadBeginResp::Ticket, "ticket", "The single-use ticket for the upload's data stream."),
      field(&UploadBeginResp::ExpiresInMillis, "expires_in_ms",
            "How long the ticket stays valid after the server issues it, in milliseconds. An upload whose stream "
            "has not arrived by then is given up."),
      field(&UploadBeginResp::Path, "path", "The absolute path of the destination, for showing to people."))
};

struct DownloadBeginReq {
  sdk::apitypes::data::Ref Ref{};
  // Unlike the upload's path this has no omitempty, so paths is required and the working directory
  // has to be asked for by name.
  std::vector<std::string> Paths{};
  // False when the request leaves it out, so sending a directory takes an explicit request.
  bool Recursive{};

  JOV_JSON_FIELDS(
      field(&DownloadBeginReq::Ref, "ref",
            "The ref for the download's data stream: download: followed by a UUID the client chooses, in canonical "
            "form."),
      field(&DownloadBeginReq::Paths, "paths",
            "The files and directories to send: each absolute, starting with ~ for the home directory, or relative "
            "to the block's working directory, and each may be a pattern with *, ? and [...]. On Windows, paths "
            "that start with a single slash or backslash are read as for path in upload_begin. Percent escapes are "
            "not decoded. A path or pattern that matches nothing fails the request. Each match becomes one "
            "top-level entry of the tar, named after the last part of its path."),
      field(&DownloadBeginReq::Recursive, "recursive", omitempty,
            "Send directories, with everything in them. Without it a directory among the matches fails the "
            "request."))
};

// Carries the same counts an upload request states, but here the server reports them. Roots can
// exceed the number of paths asked for, as one pattern may match several. A file and a directory
// holding three files give Roots 2 and Entries 5.
struct DownloadBeginResp {
  sdk::apitypes::data::Secret Ticket{};
  uint32_t ExpiresInMillis{};
  int Roots{};
  int Entries{};
  int64_t Size{};

  JOV_JSON_FIELDS(
      field(&DownloadBeginResp::Ticket, "ticket", "The single-use ticket for the download's data stream."),
      field(&DownloadBeginResp::ExpiresInMillis, "expires_in_ms",
            "How long the ticket stays valid after the server issues it, in milliseconds. A download whose stream "
            "has not arrived by then is given up."),
      field(&DownloadBeginResp::Roots, "roots", "How many top-level entries the tar will hold."),
      field(&DownloadBeginResp::Entries, "entries",
            "How many files, directories and symbolic links the tar will hold in all."),
      field(&DownloadBeginResp::Size, "size", "How many bytes of file content the tar will hold."))
};

// Lets a client turn a stream's end code into a readable cause; the ref is the one it chose at the
// begin call.
struct TransferErrorReq {
  sdk::apitypes::data::Ref Ref{};
  JOV_JSON_FIELDS(field(&TransferErrorReq::Ref, "ref",
                        "The ref of a transfer this client began, whose stream ended with a code other than ok."))
};

struct TransferErrorResp {
  std::string Message{};
  JOV_JSON_FIELDS(field(&TransferErrorResp::Message, "message",
                        "Why the transfer failed: the entry it was at and the cause, as the server's log has them."))
};

}  // namespace blocks::filesystem
