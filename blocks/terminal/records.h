// The records of the terminal block's API: method arguments and results and
// event payloads. Member names, order, omission and descriptions are what
// clients see in the served schemas, so they change only with the API.
//
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/data/ref.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/ids.h"

namespace blocks::terminal {


// "text" (or empty), "html" or "vt"; matched exactly.
using FormatKind = std::string;
// "primary" or "alternate".
using Screen = std::string;
// Anything but the exact word counts as primary, the empty string and unknown values included,
// which is how clients are told to read the screen field.
inline bool IsAlternate(std::string_view screen) { return screen == "alternate"; }

// The full description of a process, used for the child, the foreground, its ancestors and the
// holders of ports. ProcessRef is the short form for records that only need to say who did
// something.
struct ProcessInfo {
  int64_t Pid{};
  // Sent even when it is 0, because 0 is a real answer on Unix: the process runs as root.
  int64_t UserId{};
  std::string User{};
  // Has no omitempty, unlike the script and argv0 that come before it when a label is chosen, so
  // that choice has a last resort.
  std::string Name{};
  std::string Path{};
  std::string InvokedPath{};
  std::string Argv0{};
  std::string Script{};
  std::string Cwd{};

  // The defaulted comparison covers every member, so a member added later takes part without a
  // change here. The same holds for the other records that declare it.
  bool operator==(const ProcessInfo&) const = default;
  // The quoted name is the one on the wire, and fields are written in the order listed. omitempty
  // drops a field that holds its empty value, such as an empty string, 0 or false, so a reader
  // must take a missing field as that value.
  JOV_JSON_FIELDS(
      field(&ProcessInfo::Pid, "pid",
            "The process ID."),
      field(&ProcessInfo::UserId, "user_id",
            "The user ID the process runs as on Unix, which shows when a command runs as another user, such as with sudo. Zero on Windows."),
      field(&ProcessInfo::User, "user", omitempty,
            "The name of the account the process runs as. Left out if it can't be looked up."),
      field(&ProcessInfo::Name, "name",
            "The file name of the executable, such as zsh. When path is left out, the system's own name for the process, which Linux limits to 15 bytes. To label a process, use the first of script, argv0, and name that is present."),
      field(&ProcessInfo::Path, "path", omitempty,
            "The absolute path of the executable, with symlinks resolved. Left out if it can't be read, as for another user's process on Linux."),
      field(&ProcessInfo::InvokedPath, "invoked_path", omitempty,
            "The absolute path the executable was started through, before symlinks were resolved, such as a link in a bin directory. Present only when Jov can confirm it leads to the same file as path."),
      field(&ProcessInfo::Argv0, "argv0", omitempty,
            "The first argument as the process shows it now, such as -zsh for a login shell, cut to 256 bytes. Jov never returns the other arguments, because they can hold secrets."),
      field(&ProcessInfo::Script, "script", omitempty,
            "For an interpreter such as node or python, the absolute path of the script it is running, as the user named it. Left out for other programs."),
      field(&ProcessInfo::Cwd, "cwd", omitempty,
            "The process's working directory, as an absolute path. Left out if it can't be read, as for another user's process."))
};

struct WriteReq {
  std::string Data{};

  bool operator==(const WriteReq&) const = default;
  JOV_JSON_FIELDS(
      field(&WriteReq::Data, "data",
            "The text to type. It can hold escape sequences for keys that aren't text, such as \\u001b[A for the up arrow."))
};

struct WriteResp {
  // Counts bytes, so it can exceed the number of characters: "é" typed once counts as 2.
  int64_t BytesWritten{};

  bool operator==(const WriteResp&) const = default;
  JOV_JSON_FIELDS(
      field(&WriteResp::BytesWritten, "bytes_written",
            "The number of bytes queued, which is the length of data in UTF-8 bytes, not characters."))
};

// One request covers three formats. Trim and Unwrap shape the lines, while the Extra flags add
// terminal state to the vt format and have no effect on the other two. A default request asks for
// plain text, whole and in one reply.
struct FormatReq {
  FormatKind Format{};
  bool Trim{};
  bool Unwrap{};
  bool ExtraCharsets{};
  bool ExtraCursor{};
  bool ExtraHyperlink{};
  bool ExtraKeyboard{};
  bool ExtraKittyKeyboard{};
  bool ExtraModes{};
  bool ExtraPalette{};
  bool ExtraProtection{};
  bool ExtraPwd{};
  bool ExtraScrollingRegion{};
  bool ExtraStyle{};
  bool ExtraTabstops{};
  // Signed, so a negative value arrives as it was sent and can be refused instead of turning into
  // a huge limit. The limit applies to the encoded form: a line feed becomes \n and costs 2 bytes,
  // so 100 lines of 9 characters and a line feed take 1100 bytes, not 1000.
  int64_t MaxBytes{};

  bool operator==(const FormatReq&) const = default;
  // For the rules that the member types can't express, such as a MaxBytes below zero.
  base::Error Validate() const;
  JOV_JSON_FIELDS(
      field(&FormatReq::Format, "format", omitempty,
            "The format to return: 'text' for plain text, 'html' for HTML with inline styles, or 'vt' for escape sequences that redraw the screen with its colors and styles. Defaults to 'text'."),
      field(&FormatReq::Trim, "trim", omitempty,
            "Remove spaces from the end of each line."),
      field(&FormatReq::Unwrap, "unwrap", omitempty,
            "Join lines that the terminal wrapped because they were too long, so each line of output is one line the program wrote."),
      field(&FormatReq::ExtraCharsets, "extra_charsets", omitempty,
            "Include the selected character sets. Only used with the vt format."),
      field(&FormatReq::ExtraCursor, "extra_cursor", omitempty,
            "Include the cursor position. Only used with the vt format."),
      field(&FormatReq::ExtraHyperlink, "extra_hyperlink", omitempty,
            "Include the hyperlink in effect at the cursor. Only used with the vt format."),
      field(&FormatReq::ExtraKeyboard, "extra_keyboard", omitempty,
            "Include keyboard modes such as modifyOtherKeys. Only used with the vt format."),
      field(&FormatReq::ExtraKittyKeyboard, "extra_kitty_keyboard", omitempty,
            "Include the state of the Kitty keyboard protocol. Only used with the vt format."),
      field(&FormatReq::ExtraModes, "extra_modes", omitempty,
            "Include terminal modes that differ from their defaults. Only used with the vt format."),
      field(&FormatReq::ExtraPalette, "extra_palette", omitempty,
            "Include the color palette. Only used with the vt format."),
      field(&FormatReq::ExtraProtection, "extra_protection", omitempty,
            "Include the character protection mode. Only used with the vt format."),
      field(&FormatReq::ExtraPwd, "extra_pwd", omitempty,
            "Include the reported working directory. Only used with the vt format."),
      field(&FormatReq::ExtraScrollingRegion, "extra_scrolling_region", omitempty,
            "Include the scrolling region. Only used with the vt format."),
      field(&FormatReq::ExtraStyle, "extra_style", omitempty,
            "Include the text style in effect at the cursor. Only used with the vt format."),
      field(&FormatReq::ExtraTabstops, "extra_tabstops", omitempty,
            "Include the tab stops. Only used with the vt format."),
      field(&FormatReq::MaxBytes, "max_bytes", omitempty,
            "The most bytes of content to return, measured once it is encoded as a JSON string. If more output remains, the reply has an id, and you read the rest with blob_read. Values above 983040 (960 KiB) are lowered to that. Zero or left out returns the whole output in one reply, and the call fails with too_large if the output doesn't fit. Must not be negative."))
};

// Either the whole output or its first part with a handle to the rest. If content holds 600 of
// 1000 bytes, the client goes on with blob_read, passing this id and offset 600, and adds the
// length of each part until eof.
struct FormatResp {
  std::string Content{};
  // 0 stands for no stored output and is left out. It must not be sent on to blob_read, where 0
  // means the newest result, which may be another one.
  uint64_t Id{};
  int64_t Total{};
  // False is left out, so a missing eof has two meanings: more output remains, or the request set
  // no max_bytes. The id tells them apart.
  bool Eof{};

  bool operator==(const FormatResp&) const = default;
  JOV_JSON_FIELDS(
      field(&FormatResp::Content, "content",
            "The screen and scrollback in the requested format. If id is set, this is only the first part."),
      field(&FormatResp::Id, "id", omitempty,
            "Set only when more output remains. To read the rest, call blob_read with this id and with offset set to the length of content in bytes. A reply without id holds the whole output."),
      field(&FormatResp::Total, "total", omitempty,
            "The length of the whole output in bytes. Sent only when the request set max_bytes, and left out when it is 0."),
      field(&FormatResp::Eof, "eof", omitempty,
            "True if content is the whole output. Sent only when the request set max_bytes. Older servers never send it, so check id instead to tell whether more output remains."))
};

// Names the process behind a title, a directory, a status or a resume record. Equality takes in
// both members, so a reused process ID under another name compares as different.
// Block::foregroundChanged looks at the ID alone.
struct ProcessRef {
  int64_t Pid{};
  std::string Name{};

  bool operator==(const ProcessRef&) const = default;
  JOV_JSON_FIELDS(
      field(&ProcessRef::Pid, "pid",
            "The process ID."),
      field(&ProcessRef::Name, "name",
            "The process's name, found the same way as name in the result of process. Compare it as well as pid, because the system reuses process IDs."))
};

struct TitleResp {
  std::string Title{};
  // An empty optional says that the process is unknown, so readers need not treat a process ID of
  // 0 as a special case.
  std::optional<ProcessRef> Owner{};

  bool operator==(const TitleResp&) const = default;
  JOV_JSON_FIELDS(
      field(&TitleResp::Title, "title",
            "The terminal's title, as a program last set it. Empty if no title is set."),
      field(&TitleResp::Owner, "owner", omitempty,
            "The process that set the title, as title_changed reported it. Left out if no title is set, a reset cleared it, or the server couldn't tell."))
};

struct PwdResp {
  // Left out when empty here, while PwdChanged sends the field even then, because an event has to
  // state the new value.
  std::string Pwd{};
  std::optional<ProcessRef> Owner{};

  bool operator==(const PwdResp&) const = default;
  JOV_JSON_FIELDS(
      field(&PwdResp::Pwd, "pwd", omitempty,
            "The reported directory: a file:// URL when the program used OSC 7, or a plain path otherwise. Left out if no directory has been reported or a reset cleared it."),
      field(&PwdResp::Owner, "owner", omitempty,
            "The process that reported the directory. Left out if pwd is left out or the server couldn't tell."))
};

// None of the three has omitempty, so a mode that is off is sent as false and can't be mistaken
// for one the server failed to report.
struct InputModeResp {
  bool Echo{};
  bool Canonical{};
  bool Signals{};

  bool operator==(const InputModeResp&) const = default;
  JOV_JSON_FIELDS(
      field(&InputModeResp::Echo, "echo",
            "True if typed characters appear on the screen. A program usually turns this off while it reads a password."),
      field(&InputModeResp::Canonical, "canonical",
            "True if input reaches the program a line at a time, with backspace and similar keys handled before the program sees it."),
      field(&InputModeResp::Signals, "signals",
            "True if keys such as Ctrl+C and Ctrl+Z send signals to the foreground process instead of reaching it as input."))
};

// Number and Ansi together identify a mode. ESC [ 4 h turns on insert mode, while ESC [ ? 4 h
// selects smooth scrolling, so a lookup by number alone can find the wrong entry.
struct Mode {
  std::string Name{};
  uint16_t Number{};
  bool Ansi{};
  // Sent in both states, while default is sent only when true. A client that wants to know what a
  // program changed must read a missing default as false before comparing the two.
  bool Set{};
  bool Default{};

  bool operator==(const Mode&) const = default;
  JOV_JSON_FIELDS(
      field(&Mode::Name, "name",
            "The mode's name, as Ghostty names it, such as 'bracketed_paste' or 'alt_screen_save_cursor_clear_enter'."),
      field(&Mode::Number, "number",
            "The number a program sends to set or reset the mode, such as 2004 for bracketed paste."),
      field(&Mode::Ansi, "ansi", omitempty,
            "True for an ANSI mode, which a program sets with ESC [ number h. Left out for a DEC private mode, which a program sets with ESC [ ? number h. The two kinds are numbered separately, so the same number can name one mode of each kind."),
      field(&Mode::Set, "set",
            "True if the mode is on."),
      field(&Mode::Default, "default", omitempty,
            "True if the mode is on in a new terminal and after a reset. Left out if it is off. A mode whose set differs from its default was changed by a program."))
};

struct ModesResp {
  // The type needs its namespace, because the member of the same name hides it inside this struct.
  terminal::Screen Screen{};
  std::vector<Mode> Modes{};

  bool operator==(const ModesResp&) const = default;
  JOV_JSON_FIELDS(
      field(&ModesResp::Screen, "screen",
            "Which screen the terminal shows: 'primary', or 'alternate' while a full-screen program such as an editor has switched to it with mode 47, 1047, or 1049. Treat any other value as 'primary'."),
      field(&ModesResp::Modes, "modes",
            "Every mode the terminal tracks, ANSI modes first, each group by number. Newer servers can add modes, so look modes up by name or number and skip any you don't know."))
};

// Serves both as an event payload and as last_exit in the result of process, so a client that
// connects after the exit gets the same facts as one that saw it happen.
struct ChildExited {
  // Sent even when it is 0, so success is stated and not implied. Code that fills the record has
  // to set -1 itself for a program without an exit code, since the default is 0.
  int64_t ExitCode{};
  std::string Error{};

  bool operator==(const ChildExited&) const = default;
  JOV_JSON_FIELDS(
      field(&ChildExited::ExitCode, "exit_code",
            "The program's exit code, or -1 if it has none, as when a signal ended it."),
      field(&ChildExited::Error, "error", omitempty,
            "Why the program failed, such as 'exit status 1'. Left out when it exited successfully."))
};

// Each process is optional on its own, because any of them can exit or become unreadable while the
// others remain.
struct ProcessResp {
  // Without omitempty an empty optional is sent as null, so a program that is still running is
  // told apart from one that exited with code 0.
  std::optional<ChildExited> LastExit{};
  std::optional<ProcessInfo> Child{};
  std::optional<ProcessInfo> Foreground{};
  // The optional tells an unknown chain from an empty one. If shell 100 runs make 200, which runs
  // compiler 300, then foreground is 300 and the list holds 200 and then 100.
  std::optional<std::vector<ProcessInfo>> Ancestors{};
  std::string Home{};

  bool operator==(const ProcessResp&) const = default;
  JOV_JSON_FIELDS(
      field(&ProcessResp::LastExit, "last_exit",
            "How the terminal's program exited. Null while it is still running, and for a terminal that didn't start a program of its own."),
      field(&ProcessResp::Child, "child", omitempty,
            "The process the terminal started, usually a shell. On macOS a login shell runs under login, and this describes login. Left out if there is no such process or it can't be read."),
      field(&ProcessResp::Foreground, "foreground", omitempty,
            "The process in the foreground, such as the shell at its prompt or the command it is running. For a wrapper such as sudo, git, or cargo, it is the command the wrapper runs. Left out if it can't be found or read."),
      field(&ProcessResp::Ancestors, "ancestors", omitempty,
            "The processes between foreground and child, nearest first: the parent of foreground, then its parent, and so on, ending with child. Left out when foreground is child, when there are more than 16, or when one of them has exited."),
      field(&ProcessResp::Home, "home", omitempty,
            "The home directory that the terminal's program inherited, for showing and expanding ~ in paths."))
};

struct ResizeReq {
  // Wider than the 65535 it may hold, so a request for 70000 columns arrives intact and can be
  // refused. In 16 bits it would have wrapped to 4464.
  uint32_t Columns{};
  uint32_t Rows{};
  // Optional, so that leaving it out, which keeps the current cell size, differs from sending 0,
  // which is out of range. The height below goes with it: one without the other is not a valid
  // request.
  std::optional<uint32_t> CellWidthPx{};
  std::optional<uint32_t> CellHeightPx{};

  bool operator==(const ResizeReq&) const = default;
  // Covers the ranges and the rule that the two cell sizes come as a pair, which the types alone
  // would let through.
  base::Error Validate() const;
  JOV_JSON_FIELDS(
      field(&ResizeReq::Columns, "columns",
            "The width in columns, that is, characters per line, from 1 to 65535."),
      field(&ResizeReq::Rows, "rows",
            "The height in rows, from 1 to 65535."),
      field(&ResizeReq::CellWidthPx, "cell_width_px", omitempty,
            "The width of one character cell in pixels, from 1 to 65535. Send it together with cell_height_px, or leave both out to keep the current cell size."),
      field(&ResizeReq::CellHeightPx, "cell_height_px", omitempty,
            "The height of one character cell in pixels, from 1 to 65535. Send it together with cell_width_px, or leave both out to keep the current cell size."))
};

// What one client asked for, whether or not the terminal has that size now. It has no cell size,
// so the pixel size can't be recovered from this list.
struct StoredSize {
  sdk::apitypes::ClientID ClientId{};
  uint32_t Columns{};
  uint32_t Rows{};
  base::Time UpdatedAt{};

  bool operator==(const StoredSize&) const = default;
  JOV_JSON_FIELDS(
      field(&StoredSize::ClientId, "client_id",
            "The client that requested this size."),
      field(&StoredSize::Columns, "columns",
            "The requested width in columns."),
      field(&StoredSize::Rows, "rows",
            "The requested height in rows."),
      field(&StoredSize::UpdatedAt, "updated_at",
            "When the server received the request, as an RFC 3339 timestamp."))
};

// The size in effect together with the requests behind it. Columns and Rows describe the terminal
// as it is, while Desired also keeps the wishes of clients that don't own the block.
struct SizeResp {
  uint32_t Columns{};
  uint32_t Rows{};
  uint32_t CellWidthPx{};
  uint32_t CellHeightPx{};
  // Has no omitempty, so a block without an owner shows it as null and the field is still there to
  // read.
  sdk::apitypes::ClientID Owner{};
  std::vector<StoredSize> Desired{};

  bool operator==(const SizeResp&) const = default;
  JOV_JSON_FIELDS(
      field(&SizeResp::Columns, "columns",
            "The terminal's width in columns."),
      field(&SizeResp::Rows, "rows",
            "The terminal's height in rows."),
      field(&SizeResp::CellWidthPx, "cell_width_px",
            "The width of one character cell in pixels."),
      field(&SizeResp::CellHeightPx, "cell_height_px",
            "The height of one character cell in pixels."),
      field(&SizeResp::Owner, "owner",
            "The client that owns the block, whose size the terminal uses. Null if the block has no owner."),
      field(&SizeResp::Desired, "desired",
            "The last size each client requested, the owner's included, newest first."))
};

// Carries the first five fields of SizeResp under the same names, so a client can copy them over
// what it fetched. It has no list of desired sizes: a client that shows them has to ask again.
struct SizeChanged {
  uint32_t Columns{};
  uint32_t Rows{};
  uint32_t CellWidthPx{};
  uint32_t CellHeightPx{};
  sdk::apitypes::ClientID Owner{};
  // Uses omitzero and not omitempty because it is a record of its own and not a string, number or
  // list.
  sdk::apitypes::Principal Principal{};

  bool operator==(const SizeChanged&) const = default;
  JOV_JSON_FIELDS(
      field(&SizeChanged::Columns, "columns",
            "The new width in columns."),
      field(&SizeChanged::Rows, "rows",
            "The new height in rows."),
      field(&SizeChanged::CellWidthPx, "cell_width_px",
            "The width of one character cell in pixels."),
      field(&SizeChanged::CellHeightPx, "cell_height_px",
            "The height of one character cell in pixels."),
      field(&SizeChanged::Owner, "owner",
            "The client whose size was applied. This is usually the client that called resize, which isn't always the block's owner. Null if the server itself made the change."),
      field(&SizeChanged::Principal, "principal", omitzero,
            "Who called resize, as the server identified them. Left out when no call caused the change, as when a new owner's size is applied."))
};

// Has three forms. Text alone or with a size is the normal one, an id without text points to a
// stored copy, and a size alone means that the text is lost. A client should look at them in that
// order.
struct SelectionCopied {
  std::string Text{};
  uint64_t Id{};
  // Stays meaningful without the text, so a client can say how much was selected before it decides
  // to fetch it.
  int64_t Bytes{};

  bool operator==(const SelectionCopied&) const = default;
  JOV_JSON_FIELDS(
      field(&SelectionCopied::Text, "text", omitempty,
            "The selected text. Left out when it is too large for the event. Then, if id is set, read the text with blob_read. If id is also left out, the server could not keep the text, and bytes gives its size."),
      field(&SelectionCopied::Id, "id", omitempty,
            "The ID of the stored selection, to pass to blob_read. Set only when text is left out. Left out by older servers, which always include text."),
      field(&SelectionCopied::Bytes, "bytes", omitempty,
            "The length of the selected text in bytes, whether or not text is included. Left out by older servers, which always include text."))
};

struct URLClicked {
  std::string Url{};

  bool operator==(const URLClicked&) const = default;
  JOV_JSON_FIELDS(
      field(&URLClicked::Url, "url",
            "The link's URL, exactly as the program wrote it."))
};

// Has the fields of TitleResp under the same names, so an event can replace a fetched title whole.
// A missing owner replaces the old one too: keeping it would credit the new title to the wrong
// process.
struct TitleChanged {
  std::string Title{};
  std::optional<ProcessRef> Owner{};

  bool operator==(const TitleChanged&) const = default;
  JOV_JSON_FIELDS(
      field(&TitleChanged::Title, "title",
            "The new title."),
      field(&TitleChanged::Owner, "owner", omitempty,
            "The process that set the title. Left out if the server couldn't tell."))
};

// Sends pwd even when it is empty, unlike PwdResp. As with a title, the owner belongs to this one
// report and must not be carried over from an earlier one.
struct PwdChanged {
  std::string Pwd{};
  std::optional<ProcessRef> Owner{};

  bool operator==(const PwdChanged&) const = default;
  JOV_JSON_FIELDS(
      field(&PwdChanged::Pwd, "pwd",
            "The reported directory: a file:// URL when the program used OSC 7, or a plain path when it used OSC 9 or OSC 1337."),
      field(&PwdChanged::Owner, "owner", omitempty,
            "The process that reported the directory. Left out if the server couldn't tell."))
};

struct ProcessChanged {
  // Starts at 1 with the first event, so the default 0 never names a real one.
  uint64_t Generation{};
  // Has no omitempty, so a lost foreground arrives as null and tells the client to drop the
  // process it was showing.
  std::optional<ProcessInfo> Foreground{};
  std::optional<std::vector<ProcessInfo>> Ancestors{};

  bool operator==(const ProcessChanged&) const = default;
  JOV_JSON_FIELDS(
      field(&ProcessChanged::Generation, "generation",
            "Counts this terminal's process_changed events, starting at 1. Clients don't need it to order events, because a block sends its events in order."),
      field(&ProcessChanged::Foreground, "foreground",
            "The foreground process, as described in the result of process. Null when there is none or it can't be read, as after the program exits."),
      field(&ProcessChanged::Ancestors, "ancestors", omitempty,
            "The processes between foreground and the terminal's program, as in the result of process. Left out when foreground is null or is the program itself."))
};

// Text and Bytes have to be read together. Both missing means an empty copy, while missing text
// with 5000 bytes means a copy too large for the event, to be read with Id through clipboard_read.
struct ClipboardWritten {
  std::string Text{};
  // Belongs to clipboard_read. The ids of selections, formatted output and port lists go to
  // blob_read, and the two must not be mixed up.
  uint64_t Id{};
  int64_t Bytes{};

  bool operator==(const ClipboardWritten&) const = default;
  JOV_JSON_FIELDS(
      field(&ClipboardWritten::Text, "text", omitempty,
            "The copied text. Left out when the text is empty or too large for the event. If text is left out and bytes isn't zero, read the text with clipboard_read."),
      field(&ClipboardWritten::Id, "id", omitempty,
            "The ID of this copy, to pass to clipboard_read. Left out by older servers, which don't keep copies."),
      field(&ClipboardWritten::Bytes, "bytes", omitempty,
            "The length of the copied text in bytes, whether or not text is included. Left out when the text is empty, and by older servers, which don't keep copies."))
};

// A request with nothing set lists the directories in the foreground process's working directory,
// up to the default limit.
struct ListDirReq {
  std::string Path{};
  std::string Prefix{};
  // Zero and negative values both select the default, so there is no way to ask for an unlimited
  // listing. A client that needs more entries narrows the listing with Prefix.
  int64_t Limit{};
  bool Files{};

  bool operator==(const ListDirReq&) const = default;
  JOV_JSON_FIELDS(
      field(&ListDirReq::Path, "path", omitempty,
            "The directory to list: an absolute path, ~ or a path under ~/ for the home directory, or a path relative to the working directory of the terminal's foreground process. Empty lists that working directory. On Windows, /C:/x names C:\\x, so the path of a file:///C:/x URL can be sent as it is, and any other path that starts with a single slash or backslash, such as \\x, is on the drive of the working directory. Percent escapes are not decoded."),
      field(&ListDirReq::Prefix, "prefix", omitempty,
            "Keep only entries whose names start with this text, ignoring case. Use it to narrow a listing that came back truncated."),
      field(&ListDirReq::Limit, "limit", omitempty,
            "The most entries to return. Zero, negative, or left out means 2000."),
      field(&ListDirReq::Files, "files", omitempty,
            "Include entries that aren't directories, such as files, and mark each with file set to true."))
};

struct Entry {
  std::string Name{};
  bool Symlink{};
  // Missing when the request didn't ask for files, and then the listing holds directories only, so
  // reading a missing flag as "a directory" is right in both cases.
  bool File{};

  bool operator==(const Entry&) const = default;
  JOV_JSON_FIELDS(
      field(&Entry::Name, "name",
            "The entry's name within the directory."),
      field(&Entry::Symlink, "symlink", omitempty,
            "True if the entry is a symbolic link. A link that leads nowhere is left out of the listing."),
      field(&Entry::File, "file", omitempty,
            "True if the entry isn't a directory, or is a link to something that isn't. Only set when the request sets files."))
};

// None of the fields has omitempty, so a failed listing has the same shape as a good one and a
// client can read it without checking for missing fields.
struct ListDirResp {
  std::string Path{};
  std::string Home{};
  // Has to be checked before Entries, because an empty directory and an unreadable one both come
  // with an empty list.
  std::string Status{};
  std::vector<Entry> Entries{};
  // Can be true with fewer entries than Limit, since the size of the reply also ends a listing.
  // Comparing the count with the limit is therefore no test for completeness.
  bool Truncated{};

  bool operator==(const ListDirResp&) const = default;
  JOV_JSON_FIELDS(
      field(&ListDirResp::Path, "path",
            "The directory that was listed, as an absolute path. It is set even when the directory couldn't be read."),
      field(&ListDirResp::Home, "home",
            "The home directory of the terminal's program. Empty if the server can't tell."),
      field(&ListDirResp::Status, "status",
            "Whether the directory could be read: 'ok', 'missing' (it doesn't exist), 'not_dir' (it, or a directory on its path, isn't a directory), or 'denied' (the server isn't allowed to read it)."),
      field(&ListDirResp::Entries, "entries",
            "The matching entries, hidden ones included, in the order the filesystem returns them. Sorting and hiding are up to the client. Empty unless status is 'ok'."),
      field(&ListDirResp::Truncated, "truncated",
            "True if some matching entries were left out because the listing reached limit or grew too large for one reply. To see the rest, list again with a prefix."))
};

// Reads a copy piece by piece. For a text of 100 bytes where the first reply brings 60, the next
// request has the same id and offset 60, and it brings the last 40 with eof true.
struct ClipboardReadReq {
  uint64_t Id{};
  // Advances by the length of the data after decoding, not by MaxBytes. The limit is measured on
  // the encoded form, so adding it would skip text wherever a character needed an escape.
  int64_t Offset{};
  int64_t MaxBytes{};

  bool operator==(const ClipboardReadReq&) const = default;
  // For the offset and the limit, which are signed and must not be negative.
  base::Error Validate() const;
  JOV_JSON_FIELDS(
      field(&ClipboardReadReq::Id, "id", omitempty,
            "The copy to read, from a clipboard_written event or an earlier reply. Zero or left out reads the newest copy. If the server no longer has the copy, the call fails with not_found."),
      field(&ClipboardReadReq::Offset, "offset", omitempty,
            "Where to start reading, in bytes from the start of the text. To read the next part, add the length in bytes of the data you received. Must not be negative."),
      field(&ClipboardReadReq::MaxBytes, "max_bytes", omitempty,
            "The most bytes of data to return, measured once it is encoded as a JSON string. Zero or left out means 49152 (48 KiB), and values above 983040 (960 KiB) are lowered to that. Must not be negative."))
};

struct ClipboardReadResp {
  // Set even when the request left the id out. A client that went on without it would ask for the
  // newest copy each time, and a copy made between two reads would join parts of two texts.
  uint64_t Id{};
  std::string Data{};
  int64_t Total{};
  // Sent when false too, unlike eof in FormatResp, so the loop that reads the parts can rely on
  // this field alone.
  bool Eof{};

  bool operator==(const ClipboardReadResp&) const = default;
  JOV_JSON_FIELDS(
      field(&ClipboardReadResp::Id, "id",
            "The copy that was read. Send it in later requests so that every part comes from the same copy."),
      field(&ClipboardReadResp::Data, "data",
            "The text read, starting at offset. It never ends partway through a character. It can be shorter than max_bytes even when more text remains."),
      field(&ClipboardReadResp::Total, "total",
            "The length of the whole copied text, in bytes."),
      field(&ClipboardReadResp::Eof, "eof",
            "True if data reaches the end of the text."))
};

// Works like ClipboardReadReq but on stored results: formatted output, selections and port lists.
// They share one space of ids, so leaving the id out can return a result of another kind than the
// client expects.
struct BlobReadReq {
  uint64_t Id{};
  int64_t Offset{};
  // Zero means 48 KiB here (48 * 1024 = 49152), whereas zero in FormatReq means the whole output.
  // One limit can't be passed from one request to the other without minding this.
  int64_t MaxBytes{};

  bool operator==(const BlobReadReq&) const = default;
  base::Error Validate() const;
  JOV_JSON_FIELDS(
      field(&BlobReadReq::Id, "id", omitempty,
            "The result to read, from the reply or event that named it, such as the id in a format reply or a selection_copied event. Zero or left out reads the newest result, whatever produced it. If the server no longer has the result, the call fails with not_found."),
      field(&BlobReadReq::Offset, "offset", omitempty,
            "Where to start reading, in bytes from the start of the result. To read the next part, add the length in bytes of the data you received. Must not be negative."),
      field(&BlobReadReq::MaxBytes, "max_bytes", omitempty,
            "The most bytes of data to return, measured once it is encoded as a JSON string. Zero or left out means 49152 (48 KiB), and values above 983040 (960 KiB) are lowered to that. Must not be negative."))
};

struct BlobReadResp {
  uint64_t Id{};
  std::string Data{};
  // Refers to the whole result and not to what is left, so progress is offset plus the length of
  // data, compared with this.
  int64_t Total{};
  bool Eof{};

  bool operator==(const BlobReadResp&) const = default;
  JOV_JSON_FIELDS(
      field(&BlobReadResp::Id, "id",
            "The result that was read. Send it in later requests so that every part comes from the same result."),
      field(&BlobReadResp::Data, "data",
            "The text read, starting at offset. It never ends partway through a character. It can be shorter than max_bytes even when more text remains."),
      field(&BlobReadResp::Total, "total",
            "The length of the whole result, in bytes."),
      field(&BlobReadResp::Eof, "eof",
            "True if data reaches the end of the result."))
};

// Announces one file. The batch fields let files that arrive on separate streams be typed as one
// group: with three files, each request has the same batch and count 3, and the indexes are 0, 1
// and 2.
struct UploadBeginReq {
  sdk::apitypes::data::Ref Ref{};
  std::string Name{};
  int64_t Size{};
  std::string Batch{};
  // Index 0 is left out by omitempty, so the first file of a batch is sent without one. A missing
  // index together with a batch therefore means first, not unknown.
  int64_t Index{};
  int64_t Count{};


  JOV_JSON_FIELDS(
      field(&UploadBeginReq::Ref, "ref",
            "The data reference for the file's stream: upload: followed by a new UUID in lower-case canonical form, which the client chooses."),
      field(&UploadBeginReq::Name, "name",
            "The file's name. Only its last path component is used, without control characters."),
      field(&UploadBeginReq::Size, "size",
            "The file's exact size in bytes."),
      field(&UploadBeginReq::Batch, "batch", omitempty,
            "An ID the client chooses for a group of files whose paths are typed together. Left out, the file is uploaded on its own."),
      field(&UploadBeginReq::Index, "index", omitempty,
            "The file's position in its batch, from 0. Paths are typed in this order."),
      field(&UploadBeginReq::Count, "count", omitempty,
            "How many files the batch has. Required with batch."))
};

// Together with its result this forms a cache check: the client sends back the version it was
// given last time for the path, and the answer is either a ticket for new contents or the news
// that its copy is still good.
struct DownloadBeginReq {
  sdk::apitypes::data::Ref Ref{};
  std::string Path{};
  std::string IfNoneMatch{};


  JOV_JSON_FIELDS(
      field(&DownloadBeginReq::Ref, "ref",
            "The data reference for the file's stream: download: followed by a new UUID in lower-case canonical form, which the client chooses."),
      field(&DownloadBeginReq::Path, "path",
            "The file to download. A relative path is relative to the working directory of the terminal's foreground process, and a leading ~ is the home directory. On Windows, /C:/x names C:\\x, so the path of a file:///C:/x URL can be sent as it is, and any other path that starts with a single slash or backslash, such as \\x, is on the drive of the working directory. Percent escapes are not decoded."),
      field(&DownloadBeginReq::IfNoneMatch, "if_none_match", omitempty,
            "The version of the copy the client already has, from an earlier result for the same path. If the file still has it, the result has not_modified and no ticket."))
};

// Comes in two forms. With not_modified there is no ticket and no lifetime, otherwise both are
// set. A client has to look at NotModified first, or it will try to open a data connection without
// a ticket.
struct DownloadBeginResp {
  // Needs omitzero because a Secret is a type of its own. Without it the not_modified form would
  // still carry a ticket field.
  sdk::apitypes::data::Secret Ticket{};
  uint32_t ExpiresInMs{};
  bool NotModified{};
  std::string Path{};
  std::string Name{};
  // Taken when the file was opened, so it must not decide when the download is complete. A file
  // that grows from 100 to 120 bytes meanwhile can deliver more than was announced.
  int64_t Size{};
  base::Time ModifiedAt{};
  // Goes back as if_none_match. When it is empty there is nothing to compare next time, so the
  // contents can't be kept for reuse.
  std::string Version{};


  JOV_JSON_FIELDS(
      field(&DownloadBeginResp::Ticket, "ticket", omitzero,
            "A single-use ticket to send in the HELLO message that opens the data connection. Only a data connection from the same user can use it. Left out with not_modified."),
      field(&DownloadBeginResp::ExpiresInMs, "expires_in_ms", omitempty,
            "How long the ticket stays valid after the server issues it, in milliseconds. Left out with not_modified."),
      field(&DownloadBeginResp::NotModified, "not_modified", omitempty,
            "The file still has the version named in if_none_match, so the client's copy is current. There is no ticket and nothing to download."),
      field(&DownloadBeginResp::Path, "path",
            "The absolute path of the file, with symlinks left as they are."),
      field(&DownloadBeginResp::Name, "name",
            "The file's name: the last element of path."),
      field(&DownloadBeginResp::Size, "size",
            "The file's size in bytes when it was opened, for showing progress only. The stream may carry more or fewer bytes if the file changes."),
      field(&DownloadBeginResp::ModifiedAt, "modified_at",
            "The file's modification time when it was opened, as an RFC 3339 timestamp. Programs can set it to anything, so use version to tell whether the file changed."),
      field(&DownloadBeginResp::Version, "version", omitempty,
            "An opaque string that changes whenever the file's contents may have, for caching. The same path with the same version has the same contents. Left out when the file changed within the last second, or when the server can't tell, and then the download must not be cached."))
};

// The records without fields from here to Bell still have a type each, so a method can gain an
// argument or a result without changing the others. Any two values of one such type compare equal.
struct TitleReq {
  bool operator==(const TitleReq&) const = default;
  JOV_JSON_FIELDS()
};

struct PwdReq {
  bool operator==(const PwdReq&) const = default;
  JOV_JSON_FIELDS()
};

struct SizeReq {
  bool operator==(const SizeReq&) const = default;
  JOV_JSON_FIELDS()
};

// Says nothing about the size that came into effect. A client learns that from the size_changed
// event or by asking for the size.
struct ResizeResp {
  bool operator==(const ResizeResp&) const = default;
  JOV_JSON_FIELDS()
};

struct SetThemeResp {
  bool operator==(const SetThemeResp&) const = default;
  JOV_JSON_FIELDS()
};

struct ResetReq {
  bool operator==(const ResetReq&) const = default;
  JOV_JSON_FIELDS()
};

struct ResetResp {
  bool operator==(const ResetResp&) const = default;
  JOV_JSON_FIELDS()
};

struct ClearReq {
  bool operator==(const ClearReq&) const = default;
  JOV_JSON_FIELDS()
};

struct ClearResp {
  bool operator==(const ClearResp&) const = default;
  JOV_JSON_FIELDS()
};

struct ProcessReq {
  bool operator==(const ProcessReq&) const = default;
  JOV_JSON_FIELDS()
};

struct InputModeReq {
  bool operator==(const InputModeReq&) const = default;
  JOV_JSON_FIELDS()
};

struct ModesReq {
  bool operator==(const ModesReq&) const = default;
  JOV_JSON_FIELDS()
};

struct PortsReq {
  bool operator==(const PortsReq&) const = default;
  JOV_JSON_FIELDS()
};

// Has no filter: Block::programStatusAPI ignores the argument and returns all records.
struct ProgramStatusReq {
  bool operator==(const ProgramStatusReq&) const = default;
  JOV_JSON_FIELDS()
};

struct ProgramResumeRecordsReq {
  bool operator==(const ProgramResumeRecordsReq&) const = default;
  JOV_JSON_FIELDS()
};

// The event itself is the message, so its payload is empty.
struct Bell {
  bool operator==(const Bell&) const = default;
  JOV_JSON_FIELDS()
};

// The payload of desktop_notification: term's notification in its JSON form.
struct DesktopNotification {
  // Sent even when it is empty, so a client has to be ready to show a notification that has a body
  // and no title.
  std::string Title{};
  std::string Body{};

  bool operator==(const DesktopNotification&) const = default;
  JOV_JSON_FIELDS(
      field(&DesktopNotification::Title, "title",
            "The notification's title. Empty for OSC 9, which sends only a body."),
      field(&DesktopNotification::Body, "body",
            "The notification's text."))
};

// "set", "indeterminate", "pause", "error" or "remove".
using ProgressState = std::string;

// The payload of progress_report.
struct ProgressReport {
  ProgressState State{};
  // Optional because 0 is a real percentage: a program that has just started at 0 differs from one
  // that gave no number.
  std::optional<uint8_t> Progress{};

  bool operator==(const ProgressReport&) const = default;
  JOV_JSON_FIELDS(
      field(&ProgressReport::State, "state",
            "The kind of report: 'set' (progress is known), 'indeterminate' (busy, but the progress is unknown), 'pause' (the work is paused), 'error' (something went wrong), or 'remove' (stop showing progress)."),
      field(&ProgressReport::Progress, "progress", omitempty,
            "How far along the program is, as a percentage from 0 to 100. Left out if the program didn't say."))
};

// One report as programStatusStore keeps it and clients see it. applyLocked builds each record
// from scratch, so a report without a title removes the title that the previous report under the
// same ID had set.
struct ProgramStatusRecord {
  std::string Id{};
  // Holds one of the names from StateName. A clear has no name there, because it removes records
  // and never becomes one.
  std::string State{};
  std::string Kind{};
  // applyLocked copies any value that isn't negative and looks at neither the state nor the upper
  // end, so the limits that clients are promised rest on whoever calls it.
  std::optional<uint8_t> Progress{};
  std::string App{};
  // Empty while the record is in the store and filled in on the copy that goes out. When a
  // parent's app changes, no event follows for the children, so their last event can hold an older
  // name than a fresh list does.
  std::string EffectiveApp{};
  std::string Title{};
  std::string Message{};
  base::Time UpdatedAt{};
  // Block::foregroundChanged uses it to decide whether the record is still live: once this process
  // is gone, a working or blocked record is removed at the next foreground change. Without an
  // owner the record stays until the shell itself is in front.
  std::optional<ProcessRef> Owner{};

  bool operator==(const ProgramStatusRecord&) const = default;
  JOV_JSON_FIELDS(
      field(&ProgramStatusRecord::Id, "id", omitempty,
            "The record's ID. A slash separates a parent from a child, as in build/test. Left out for the root record, which holds the reports that give no ID."),
      field(&ProgramStatusRecord::State, "state",
            "What the program says it is doing: 'idle', 'working', 'done', 'blocked' (waiting for the user), or 'error'. Treat a value you don't know as 'idle'."),
      field(&ProgramStatusRecord::Kind, "kind", omitempty,
            "What a blocked program is waiting for: 'permission', 'question', or 'auth' (a password or other credential). Left out if the program didn't say. Treat a value you don't know as if it were left out."),
      field(&ProgramStatusRecord::Progress, "progress", omitempty,
            "How far along the program is, as a percentage from 0 to 100. Only working and blocked records have one, and only if the program reported it."),
      field(&ProgramStatusRecord::App, "app", omitempty,
            "The program's name, such as cargo or terraform, exactly as it reported it."),
      field(&ProgramStatusRecord::EffectiveApp, "effective_app", omitempty,
            "The name of the program the record belongs to: app if it is set, or else the app of the nearest parent record that has one. Left out if no record in the chain has an app."),
      field(&ProgramStatusRecord::Title, "title", omitempty,
            "A short label for the record, such as the name of a task. It comes from the program, so show it as plain text."),
      field(&ProgramStatusRecord::Message, "msg", omitempty,
            "One line of text describing the status. Show it as plain text. A client may shorten it but shouldn't try to interpret it."),
      field(&ProgramStatusRecord::UpdatedAt, "updated_at",
            "When the report arrived, by the server's clock, as an RFC 3339 timestamp."),
      field(&ProgramStatusRecord::Owner, "owner", omitempty,
            "The terminal's foreground process when the report arrived. Left out if the server couldn't tell."))
};

// The order is the byte order of the store's map. The empty root ID sorts first and "build" before
// "build/test", but "build-x" falls between those two, because '-' sorts before '/'. Children need
// not directly follow their parent.
struct ProgramStatusResp {
  std::vector<ProgramStatusRecord> Records{};

  bool operator==(const ProgramStatusResp&) const = default;
  JOV_JSON_FIELDS(
      field(&ProgramStatusResp::Records, "records",
            "Every record, sorted by id. The root record comes first, and each parent comes before its children. Empty if no program has reported a status."))
};

// Repeats the ID outside the record because the record leaves an empty one out, and a client would
// otherwise have to treat the root as a special case.
struct ProgramStatusChanged {
  std::string Id{};
  ProgramStatusRecord Record{};
  // "report" also marks the records that emitProgramStatusRecords replays, so a client can receive
  // a record it already has and must simply store it again.
  std::string Reason{};

  bool operator==(const ProgramStatusChanged&) const = default;
  JOV_JSON_FIELDS(
      field(&ProgramStatusChanged::Id, "id",
            "The record's ID. Unlike record.id, it is always present, as an empty string for the root record."),
      field(&ProgramStatusChanged::Record, "record",
            "The new record. It replaces the old one completely, so a field that the latest report didn't set is left out."),
      field(&ProgramStatusChanged::Reason, "reason",
            "Why the record changed. Today it is always 'report'. Apply the new record whatever the reason, including one you don't know."))
};

struct ProgramStatusRemoved {
  // The senders check for an empty list first, so a clear or a prompt that matches nothing
  // produces no event.
  std::vector<std::string> Ids{};
  // The reason also tells how much went. "reset" takes all records, "clear" an ID with those below
  // it, and "evicted" a single one, while "prompt", "foreground" and "child_exited" leave idle,
  // done and error records in place.
  std::string Reason{};

  bool operator==(const ProgramStatusRemoved&) const = default;
  JOV_JSON_FIELDS(
      field(&ProgramStatusRemoved::Ids, "ids",
            "The IDs of the removed records, never empty. The root record is listed as an empty string."),
      field(&ProgramStatusRemoved::Reason, "reason",
            "Why the records were removed: 'clear' (the program cleared them), 'child_exited' (the terminal's program exited), 'reset' (the terminal was reset), 'prompt' (the shell showed a new prompt), 'foreground' (the program that reported them is no longer in the foreground, for example after Ctrl+C), or 'evicted' (the terminal already held 64 records and needed room for another). Remove them whatever the reason, including one you don't know."))
};

struct ListeningPort {
  uint16_t Port{};
  std::string Address{};
  std::string Protocol{};
  // Belongs to the process as well as to the port, so a restarted server gets a new time even if
  // the port number stays the same.
  base::Time FirstSeenAt{};
  // 0 stands for an unknown holder and is left out. Such an entry has no partner in the list of
  // processes.
  int64_t Pid{};

  bool operator==(const ListeningPort&) const = default;
  JOV_JSON_FIELDS(
      field(&ListeningPort::Port, "port",
            "The port number."),
      field(&ListeningPort::Address, "address",
            "The address the socket is bound to, as an IP literal with no brackets, such as 127.0.0.1, ::1, 0.0.0.0, or ::. An IPv4 address mapped into IPv6 is given as plain IPv4. An IPv6 link-local address keeps its zone, an interface index, as in fe80::1%1."),
      field(&ListeningPort::Protocol, "protocol",
            "The transport protocol, 'tcp' today. Skip an entry whose protocol you don't know."),
      field(&ListeningPort::FirstSeenAt, "first_seen_at",
            "When the server first saw this address and port held by this process in this terminal, as an RFC 3339 timestamp. The server looks in the background, every second while there is output or input in any terminal and every 5 minutes at most while nothing happens, and also when asked, so this can be minutes after the port opened. It changes if the port closes and opens again or another process holds it."),
      field(&ListeningPort::Pid, "pid", omitempty,
            "The ID of the process that holds the socket, or the first started of several that share it. The process is described by the entry in processes with the same pid. Left out when the server can't tell which process holds the socket, such as a server started with sudo, and the reply is then partial."))
};

// "ok", "partial" or "unsupported".
using PortsStatus = std::string;

// Ports and processes are joined by pid. One server on ports 3000 and 3001 gives two ports and one
// process, which saves describing it twice.
struct PortsResp {
  // Has to be read along with the list: an empty list means that nothing listens only when the
  // status is "ok".
  PortsStatus Status{};
  std::vector<ListeningPort> Ports{};
  std::vector<ProcessInfo> Processes{};
  // Can be true while Id is missing, when the copy couldn't be stored. The entries left out are
  // then out of reach, and a client can only say that the list is incomplete.
  bool Truncated{};
  uint64_t Id{};

  bool operator==(const PortsResp&) const = default;
  JOV_JSON_FIELDS(
      field(&PortsResp::Status, "status",
            "How complete ports is: 'ok' if every process in the terminal was looked at, 'partial' if some could not be, so ports may be missing some, or 'unsupported' if this server cannot list ports for this terminal. Treat any other value as 'partial'."),
      field(&PortsResp::Ports, "ports",
            "The ports that programs in the terminal listen on, sorted by port and then by address, with one entry for each protocol, address and port. An empty array when nothing is listening."),
      field(&PortsResp::Processes, "processes",
            "The processes that hold the ports, sorted by pid, with one entry for each, described as the process method describes them. A pid in ports with no entry here is a process the server couldn't describe. Each is described when its first port is found, so fields such as cwd show their value from then."),
      field(&PortsResp::Truncated, "truncated", omitempty,
            "True if entries were left out from the end of ports so that the reply fits in one message. processes then describes only the processes that the remaining entries name. Left out when false."),
      field(&PortsResp::Id, "id", omitempty,
            "Set only when truncated is true. Names a stored copy of the whole reply, from the same scan. Read it with blob_read from offset 0 until eof, and decode the text as a ports reply. The server keeps it for a few minutes. Left out if the server couldn't store the copy."))
};

// The part of a resume record that events may carry. It names the program but not its arguments,
// which can hold secrets and are found only in ProgramResumeRecord.
struct ProgramResumeSummary {
  ProcessRef Owner{};
  // Shortened for display: a command that starts with /usr/bin/vim gives "vim". Two different
  // executables can share this name, so it doesn't identify the command.
  std::string Program{};
  std::string Cwd{};
  base::Time ReportedAt{};
  std::string Source{};
  // Set on one record at most, and left out on the rest.
  bool Chosen{};
  bool Trusted{};
  // Goes with Trusted being true, while UntrustedReason below goes with it being false, so a
  // record has one or the other to explain its standing.
  std::string Rule{};
  std::string UntrustedReason{};

  bool operator==(const ProgramResumeSummary&) const = default;
  JOV_JSON_FIELDS(
      field(&ProgramResumeSummary::Owner, "owner",
            "The process that the record belongs to. Its name is empty when the process exited before the server read its name."),
      field(&ProgramResumeSummary::Program, "program",
            "The last path element of the first element of the command a restart would run."),
      field(&ProgramResumeSummary::Cwd, "cwd", omitempty,
            "The directory to start in. Left out when it isn't known, and the program then starts where a new shell would."),
      field(&ProgramResumeSummary::ReportedAt, "reported_at",
            "When the report arrived, or for a detected record when it was detected, as an RFC 3339 timestamp."),
      field(&ProgramResumeSummary::Source, "source", omitempty,
            "'detected' for a record built from the foreground program's own command line. Left out for a reported record. Treat another value as a record that no report set."),
      field(&ProgramResumeSummary::Chosen, "chosen", omitempty,
            "True for the one record a restart would use."),
      field(&ProgramResumeSummary::Trusted, "trusted", omitempty,
            "True if a trust rule names the start of the command, so a restart runs it without asking."),
      field(&ProgramResumeSummary::Rule, "rule", omitempty,
            "The name of the rule that trusts the record. Left out unless trusted is true."),
      field(&ProgramResumeSummary::UntrustedReason, "untrusted_reason", omitempty,
            "Why the record is not trusted, such as 'no_rule' or 'program_differs'. Treat a value you don't know as not trusted."))
};

// embed gives the summary no key of its own, so its fields appear beside command in one object. A
// field added here must not reuse a name from the summary.
struct ProgramResumeRecord {
  ProgramResumeSummary Summary{};
  // One element for each argument, program first, so an argument with spaces stays whole and needs
  // no quoting.
  std::vector<std::string> Command{};
  // Empty when the restart command is the reported one, so a missing field means "the same" and
  // not "unknown".
  std::vector<std::string> ReportedCommand{};
  std::vector<std::string> Env{};

  bool operator==(const ProgramResumeRecord&) const = default;
  JOV_JSON_FIELDS(
      embed(&ProgramResumeRecord::Summary),
      field(&ProgramResumeRecord::Command, "command",
            "The command that starts the program again, program first. It can hold secrets."),
      field(&ProgramResumeRecord::ReportedCommand, "reported_command", omitempty,
            "The command the program reported, when it differs from command."),
      field(&ProgramResumeRecord::Env, "env", omitempty,
            "The NAME=value entries a restart would set, sorted by name. Only for a trusted record."))
};

struct ProgramResumeRecordsResp {
  std::vector<ProgramResumeRecord> Records{};

  bool operator==(const ProgramResumeRecordsResp&) const = default;
  JOV_JSON_FIELDS(
      field(&ProgramResumeRecordsResp::Records, "records",
            "The terminal's records, newest report first. An empty array when it has none, including when the terminal doesn't support Program Resume."))
};

// Carries the full list after each change and not the difference, so a client that missed an event
// is right again after the next one. It uses summaries, which keeps commands and variables out of
// the event.
struct ProgramResumeChanged {
  // Has no omitempty, so when the last record goes, the event carries an empty array, which tells
  // the client to empty its own list.
  std::vector<ProgramResumeSummary> Records{};
  std::string Reason{};

  bool operator==(const ProgramResumeChanged&) const = default;
  JOV_JSON_FIELDS(
      field(&ProgramResumeChanged::Records, "records",
            "The terminal's records, newest report first, as program_resume_records lists them but without command. Replace the list you have with this one."),
      field(&ProgramResumeChanged::Reason, "reason",
            "Why the list changed. 'report': a program reported, which set or replaced its record, and removed the oldest record if the terminal already had 8. 'clear': a program removed its record. 'rejected': a report broke a rule, or named a process that doesn't run in the terminal, and the record of the process it named was removed. 'owner_exited': records were removed about 2 seconds after their processes exited. 'rules_changed': a reload of init.lua changed whether a record is trusted, or the command a restart would run or the variables it would set, or removed a detected record that no rule names any more. 'detected': a detected record was set or replaced because the foreground program changed, or was removed because its program changed into one that no rule names. Replace your list whatever the reason, including one you don't know."))
};
}  // namespace blocks::terminal
