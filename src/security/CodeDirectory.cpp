/*
 * Turns a code directory into bytes and back, and does the same for the trailer that gives the
 * length of the block before it. Integers are big-endian in both directions. A directory is a
 * 28-byte header followed by the identifier, the team identifier and the page hashes, with no
 * separators, so the lengths in the header are what tells the parts apart. The encoder and decoder
 * spell out that layout separately and must change together. The functions share no state.
 */
#include "security/CodeDirectory.h"

#include <algorithm>
#include <cstring>

namespace security {

namespace {

void putU64(unsigned char* out, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

// Reads the whole span as one number, first byte most significant: 01 02 gives 0x0102, or 258. The
// span may hold at most 8 bytes, since earlier ones would be shifted out.
std::uint64_t getBigEndian(std::span<const unsigned char> bytes) noexcept {
  std::uint64_t value = 0;
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

bool isValidDirectoryName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
  // unsigned they fail the upper one.
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::vector<unsigned char> encodeDirectory(const CodeDirectory& directory) {
  // The fixed header goes through a stack array, the variable parts are
  // appended with one copy each: GCC 12's overflow analysis misreads a chain
  // of small vector inserts at -O3.
  std::array<unsigned char, kDirectoryHeaderSize> header{};
  std::size_t position = 0;
  // Writes the low bytes of value and moves position on, so the order of the calls below is the
  // layout. With the 4 magic bytes their widths add up to 28, exactly the size of header; a new
  // field needs a larger kDirectoryHeaderSize.
  auto putBigEndian = [&header, &position](std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) header[position++] = static_cast<unsigned char>(value >> (8 * i));
  };
  for (unsigned char byte : directoryMagic) header[position++] = byte;
  putBigEndian(directory.version, 4);
  putBigEndian(directory.flags, 4);
  putBigEndian(directory.hashType, 1);
  putBigEndian(kSha256Size, 1);
  putBigEndian(directory.pageSizeLog2, 1);
  putBigEndian(0, 1);
  putBigEndian(directory.codeLength, 8);
  putBigEndian(directory.identifier.size(), 2);
  putBigEndian(directory.teamIdentifier.size(), 2);

  std::string body = directory.identifier + directory.teamIdentifier;
  body.reserve(body.size() + directory.pageHashes.size() * kSha256Size);
  for (const PageHash& hash : directory.pageHashes) body.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  std::vector<unsigned char> out(header.begin(), header.end());
  out.resize(header.size() + body.size());
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

Status decodeDirectory(std::span<const unsigned char> bytes, CodeDirectory& out) {
  if (bytes.size() < kDirectoryHeaderSize) return Status::directoryMalformed;
  if (!std::equal(directoryMagic.begin(), directoryMagic.end(), bytes.begin())) return Status::directoryMalformed;
  // The version decides how the rest reads, so it is checked before anything else.
  const auto version = static_cast<std::uint32_t>(getBigEndian(bytes.subspan(4, 4)));
  if (version != kDirectoryVersion) return Status::kDirectoryVersion;

  CodeDirectory directory;
  directory.version = version;
  directory.flags = static_cast<std::uint32_t>(getBigEndian(bytes.subspan(8, 4)));
  directory.hashType = bytes[12];
  const std::uint8_t hashSize = bytes[13];
  directory.pageSizeLog2 = bytes[14];
  const std::uint8_t reserved = bytes[15];
  directory.codeLength = getBigEndian(bytes.subspan(16, 8));
  const std::size_t identifierLength = getBigEndian(bytes.subspan(24, 2));
  const std::size_t teamLength = getBigEndian(bytes.subspan(26, 2));

  if ((directory.flags & ~kKnownCodeFlags) != 0 || reserved != 0) return Status::directoryMalformed;
  if (directory.hashType != kHashTypeSha256 || hashSize != kSha256Size) return Status::directoryHashType;
  // This range also keeps the shifts in pageCountFor well below 64 bits, so it has to come before
  // that call.
  if (directory.pageSizeLog2 < kMinPageSizeLog2 || directory.pageSizeLog2 > kMaxPageSizeLog2) {
    return Status::directoryHashType;
  }

  std::span<const unsigned char> rest = bytes.subspan(kDirectoryHeaderSize);
  // Each length is compared with what is left, not with the whole input, because subspan requires
  // a count within the span.
  if (identifierLength > rest.size()) return Status::directoryMalformed;
  directory.identifier.assign(reinterpret_cast<const char*>(rest.data()), identifierLength);
  rest = rest.subspan(identifierLength);
  if (teamLength > rest.size()) return Status::directoryMalformed;
  directory.teamIdentifier.assign(reinterpret_cast<const char*>(rest.data()), teamLength);
  rest = rest.subspan(teamLength);
  if (!isValidDirectoryName(directory.identifier) || !isValidDirectoryName(directory.teamIdentifier)) {
    return Status::directoryMalformed;
  }

  // The page count follows from the code length; the hashes must fill the
  // rest exactly. Compared by division so no product can overflow.
  const std::uint64_t pageCount = pageCountFor(directory.codeLength, directory.pageSizeLog2);
  // For example, a codeLength of 100000 with 64 KiB pages is one full page and a partial one, so
  // exactly 64 bytes of hashes must remain. A length of 0 needs none. Passing this check also
  // bounds the resize below by the input's own size.
  if (rest.size() % kSha256Size != 0 || rest.size() / kSha256Size != pageCount) return Status::directoryMalformed;
  directory.pageHashes.resize(static_cast<std::size_t>(pageCount));
  for (std::size_t i = 0; i < directory.pageHashes.size(); ++i) {
    std::memcpy(directory.pageHashes[i].data(), rest.data() + i * kSha256Size, kSha256Size);
  }
  // The result is built in a local and moved out only here, which is why a refusal leaves out as
  // it was.
  out = std::move(directory);
  return Status::ok;
}

std::array<unsigned char, kTrailerSize> encodeTrailer(std::uint64_t blockLength) noexcept {
  std::array<unsigned char, kTrailerSize> trailer{};
  putU64(trailer.data(), blockLength);
  std::memcpy(trailer.data() + 8, kTrailerMagic.data(), kTrailerMagic.size());
  return trailer;
}

// The magic is compared first, so blockLength keeps its old value on failure. The length is handed
// back as read, without a range check.
bool decodeTrailer(std::span<const unsigned char, kTrailerSize> trailer, std::uint64_t& blockLength) noexcept {
  if (std::memcmp(trailer.data() + 8, kTrailerMagic.data(), kTrailerMagic.size()) != 0) return false;
  blockLength = getBigEndian(trailer.first(8));
  return true;
}

}  // namespace security
