// The code directory: what a signature says was signed, and its byte form.
//
// A signed file is [original bytes][signature block][trailer]. The block is a
// DER CMS SignedData whose encapsulated content is the code directory encoded
// here; docs/code-signature.md gives the byte layout, which stays readable by
// every later helper. decode() is strict: every length is checked against
// the input before use, unknown flags and reserved bytes are refused, and the
// number of page hashes must follow exactly from the code length and page
// size, so a hostile directory can neither read out of bounds nor make us
// allocate more than its own size. It returns a Status instead of throwing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/Status.h"

namespace security {

// The trailer that ends every signed file.
inline constexpr std::string_view kTrailerMagic = "~quorbi code signature~\n";
inline constexpr std::size_t kTrailerSize = 8 + kTrailerMagic.size();

// The largest signature block we read. It bounds what a hostile trailer can
// make us allocate: the peer check reads the block of a file the connecting
// user chose, before anything in it is trusted. A real block is a few KiB of
// certificates plus 32 bytes a page, so 1 MiB still covers a 2 GiB file with
// the signer's 64 KiB pages (128 MiB with the smallest, 4 KiB pages).
inline constexpr std::uint64_t kMaxBlockSize = 1024u * 1024;

inline constexpr std::array<unsigned char, 4> directoryMagic = {'Q', 'C', 'D', 'R'};
inline constexpr std::uint32_t kDirectoryVersion = 1;
inline constexpr std::uint8_t kHashTypeSha256 = 1;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::uint8_t kMinPageSizeLog2 = 12;
inline constexpr std::uint8_t kMaxPageSizeLog2 = 24;
// 64 KiB pages keep the per-page cost of hashing negligible.
inline constexpr std::uint8_t kDefaultPageSizeLog2 = 16;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kDirectoryHeaderSize = 28;

// Option flags recorded in the directory.
enum class CodeFlag : std::uint32_t {
  runtime = 0x1,  // signed with the hardened runtime (`--options runtime`)
};
inline constexpr std::uint32_t kKnownCodeFlags = static_cast<std::uint32_t>(CodeFlag::runtime);

using PageHash = std::array<unsigned char, kSha256Size>;

struct CodeDirectory {
  std::uint32_t version = kDirectoryVersion;
  std::string identifier;      // signing identifier, e.g. io.quorbi.desktop.helper
  std::string teamIdentifier;  // the leaf certificate's subject OU
  std::uint32_t flags = 0;
  std::uint8_t hashType = kHashTypeSha256;
  std::uint8_t pageSizeLog2 = kDefaultPageSizeLog2;
  std::uint64_t codeLength = 0;  // length of the original bytes
  std::vector<PageHash> pageHashes;

  [[nodiscard]] std::uint64_t pageSize() const noexcept { return std::uint64_t{1} << pageSizeLog2; }
  [[nodiscard]] bool hasFlag(CodeFlag flag) const noexcept {
    return (flags & static_cast<std::uint32_t>(flag)) != 0;
  }
};

// The number of pages that cover codeLength bytes.
[[nodiscard]] constexpr std::uint64_t pageCountFor(std::uint64_t codeLength, std::uint8_t pageSizeLog2) noexcept {
  return (codeLength >> pageSizeLog2) + ((codeLength & ((std::uint64_t{1} << pageSizeLog2) - 1)) != 0 ? 1 : 0);
}

// True when the text may be an identifier or team: 1 to 255 printable ASCII characters.
[[nodiscard]] bool isValidDirectoryName(std::string_view name) noexcept;

[[nodiscard]] std::vector<unsigned char> encodeDirectory(const CodeDirectory& directory);

// Status::ok and out filled, or directoryMalformed / kDirectoryVersion /
// directoryHashType with out untouched.
[[nodiscard]] Status decodeDirectory(std::span<const unsigned char> bytes, CodeDirectory& out);

// The trailer for a block of the given length.
[[nodiscard]] std::array<unsigned char, kTrailerSize> encodeTrailer(std::uint64_t blockLength) noexcept;

// Reads a trailer: true and the block length when the magic is there.
[[nodiscard]] bool decodeTrailer(std::span<const unsigned char, kTrailerSize> trailer, std::uint64_t& blockLength) noexcept;

}  // namespace security
