// The compiled-in list of the only executables the helper will ever start.
//
// A launch request names a sidecar by a short identifier; entry() maps it to
// an Entry (an exact, case-sensitive, whole-text match, nothing trimmed or
// folded) or to nothing. The entry says which file to run, how its control
// channel is wired, and which validator its argument vector must pass. The
// table is constant: nothing adds, removes or changes a row at run time.
//
// The validators decide whether a client's argument vector may be handed to
// the sidecar unchanged. They return no Problem when it may, or a Problem
// whose one-line text names the first fault found. They never throw, log or
// rewrite the vector.
// The only file-system work is the examination of the tun pipe directory,
// done with the caller's own file-system identity on the calling thread
// (policy/internal/CallerView.h), so it answers only what the caller could
// find out itself.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SidecarAllowlist {

enum class ControlChannel {
  // The helper makes a stream socket pair: one end is the child's stdin and
  // stdout, the other goes back to the client.
  socketpairStdio,
  // No channel from the helper; the sidecar's arguments name its own pipe.
  externalSideChannel,
};

// Who asks: the peer's effective uid and gid and its supplementary groups,
// as the kernel reported them for the connection (SO_PEERCRED,
// SO_PEERGROUPS). Never anything the client sent.
struct CallerIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// What is wrong with an argument vector, as one line of text: the message of
// the launch's invalidArguments error. A type of its own, so that a
// validator's answer reads as "a problem or none" and cannot be taken for a
// text whose absence means failure.
struct Problem {
  std::string text;

  friend bool operator==(const Problem&, const Problem&) = default;
};

using Validator = std::optional<Problem> (*)(const std::vector<std::string>& arguments, const CallerIdentity& caller);

struct Entry {
  std::string_view id;
  std::string_view executableName;
  ControlChannel controlChannel;
  Validator validate;
};

// "pcap": exactly one argument, the parent pid.
std::optional<Problem> validatePcapArguments(const std::vector<std::string>& arguments, const CallerIdentity& caller);

// "tun": exactly seven arguments; the last names a directory that must be
// owned by the caller and not writable by others, reached on a path that
// nobody but the caller and root can redirect.
std::optional<Problem> validateTunArguments(const std::vector<std::string>& arguments, const CallerIdentity& caller);

inline constexpr std::array<Entry, 2> entries = {{
    {"pcap", "quorbinetcap", ControlChannel::socketpairStdio, &validatePcapArguments},
    {"tun", "quorbitun", ControlChannel::externalSideChannel, &validateTunArguments},
}};

// A copy of the row whose id equals the identifier exactly, or nothing.
[[nodiscard]] std::optional<Entry> entry(std::string_view identifier);

// The predicates the validators share, exposed for their tests.
namespace internal {

// 1 to 12 ASCII decimal digits with a value of at least 1 (leading zeros allowed).
[[nodiscard]] bool isPositiveInteger(std::string_view text);

// 1 to 256 characters, every one of [A-Za-z0-9._:-].
[[nodiscard]] bool isSafeToken(std::string_view text);

// The first problem with the directory at path, as the caller sees it, or
// nothing. The path is resolved one component at a time with the caller's
// file-system identity, following no symbolic link (nor /proc's magic links)
// anywhere, and then judged:
//  - "does not exist": a component is missing, is not a directory where one
//    must be, cannot be reached by the caller (a directory it may not search
//    looks exactly like a missing one), the path is too long or holds a NUL,
//    or the caller's identity could not be taken on;
//  - "is not a directory": the object is not a directory, or any component
//    on the way (the last included, with or without a trailing slash) is a
//    symbolic link;
//  - "is not owned by the calling user": the directory's owner is not the
//    caller;
//  - "is writable by other users": the directory is writable by others
//    (S_IWOTH; group write is allowed), or an ancestor would let someone
//    other than the caller and root rename or replace what lies beneath it:
//    it belongs to another user, or it is writable by group or others and
//    not sticky.
// The problems are tested in this order; the ancestors only once the
// directory itself has passed.
[[nodiscard]] std::optional<Problem> directoryOwnershipProblem(const std::string& path,
                                                              const CallerIdentity& caller);

// Extended grapheme clusters in text, counting stops once limit is exceeded
// (so the result is at most limit + 1). Invalid UTF-8 counts a byte each.
[[nodiscard]] size_t graphemeCount(std::string_view text, size_t limit);

// The first extended grapheme cluster of text (empty for empty text).
[[nodiscard]] std::string_view firstGrapheme(std::string_view text);

}  // namespace internal

}  // namespace SidecarAllowlist
