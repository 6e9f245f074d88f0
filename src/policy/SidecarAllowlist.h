// The compiled-in list of the only executables the helper will ever start.
//
// A launch request names a sidecar by a short identifier; entry() maps it to
// an Entry (an exact, case-sensitive, whole-text match, nothing trimmed or
// folded) or to nothing. The entry says which file to run, how its control
// channel is wired, and which validator its argument vector must pass. The
// table is constant: nothing adds, removes or changes a row at run time.
//
// The validators decide whether a client's argument vector may be handed to
// the sidecar unchanged. They return nothing when it may, or a one-line text
// naming the first fault found. They never throw, log or rewrite the vector;
// the only system call they make is lstat(2) on the tun pipe directory.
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

using Validator = std::optional<std::string> (*)(const std::vector<std::string>& arguments, uid_t callerUid);

struct Entry {
  std::string_view id;
  std::string_view executableName;
  ControlChannel controlChannel;
  Validator validate;
};

// "pcap": exactly one argument, the parent pid.
std::optional<std::string> validatePcapArguments(const std::vector<std::string>& arguments, uid_t callerUid);

// "tun": exactly seven arguments; the last names a directory that must be
// owned by the caller and not writable by others.
std::optional<std::string> validateTunArguments(const std::vector<std::string>& arguments, uid_t callerUid);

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

// The first problem with the object at path (not following a final symbolic
// link): "does not exist", "is not a directory", "is not owned by the calling
// user", "is writable by other users"; or nothing.
[[nodiscard]] std::optional<std::string> directoryOwnershipProblem(const std::string& path, uid_t expectedOwner);

// Extended grapheme clusters in text, counting stops once limit is exceeded
// (so the result is at most limit + 1). Invalid UTF-8 counts a byte each.
[[nodiscard]] size_t graphemeCount(std::string_view text, size_t limit);

// The first extended grapheme cluster of text (empty for empty text).
[[nodiscard]] std::string_view firstGrapheme(std::string_view text);

}  // namespace internal

}  // namespace SidecarAllowlist
