// The code directory's byte form: round trips, and refusal of every
// malformed header, length and count.
#include <gtest/gtest.h>

#include "security/CodeDirectory.h"

namespace {

using security::CodeDirectory;
using security::Status;
using Bytes = std::vector<unsigned char>;

// The default length is 196613 bytes, three full 64 KiB pages and five bytes more, so four hashes.
// Each hash is filled with its page's index, so a codec that dropped or swapped pages would not
// pass the comparison in RoundTrip.
CodeDirectory sample(std::uint64_t codeLength = 3 * 65536 + 5) {
  CodeDirectory directory;
  directory.identifier = "io.quorbi.desktop";
  directory.teamIdentifier = "TEAMAAAAA1";
  directory.flags = static_cast<std::uint32_t>(security::CodeFlag::runtime);
  directory.codeLength = codeLength;
  directory.pageHashes.resize(security::pageCountFor(codeLength, directory.pageSizeLog2));
  for (std::size_t i = 0; i < directory.pageHashes.size(); ++i) directory.pageHashes[i].fill(static_cast<unsigned char>(i));
  return directory;
}

TEST(CodeDirectoryTest, RoundTrip) {
  // The lengths sit on the page edges: 0 gives no hash, 1 and 65536 give one, 65537 gives two, and
  // 196613 gives four.
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65536}, std::uint64_t{65537},
                               std::uint64_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(length);
    const CodeDirectory directory = sample(length);
    CodeDirectory decoded;
    ASSERT_EQ(security::decodeDirectory(security::encodeDirectory(directory), decoded), Status::ok);
    EXPECT_EQ(decoded.identifier, directory.identifier);
    EXPECT_EQ(decoded.teamIdentifier, directory.teamIdentifier);
    EXPECT_EQ(decoded.flags, directory.flags);
    EXPECT_EQ(decoded.codeLength, directory.codeLength);
    EXPECT_EQ(decoded.pageSize(), 65536u);
    EXPECT_EQ(decoded.pageHashes, directory.pageHashes);
  }
}

TEST(CodeDirectoryTest, LayoutIsFixed) {
  // The first bytes of a directory as docs/code-signature.md lays them out.
  CodeDirectory directory = sample(1);
  const Bytes bytes = security::encodeDirectory(directory);
  // Integers are stored most significant byte first: magic, version (4 bytes), flags (4), hash
  // type, hash size 32, page size as a power of two (16), a reserved zero, code length (8), then
  // the two string lengths, 17 and 10 (2 each).
  const Bytes header = {'Q', 'C', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 1, 32, 16, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 17, 0, 10};
  ASSERT_GE(bytes.size(), header.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
  // The strings follow the header without terminators, then one 32-byte hash, as a code length of
  // 1 needs a single page.
  EXPECT_EQ(bytes.size(), security::kDirectoryHeaderSize + 17 + 10 + 32);
}

TEST(CodeDirectoryTest, MalformedTable) {
  const Bytes good = security::encodeDirectory(sample());
  // Returns a copy with one byte changed, so the rows stay independent of each other; at() throws
  // if an offset lies outside the directory.
  auto with = [&](std::size_t offset, unsigned char value) {
    Bytes bytes = good;
    bytes.at(offset) = value;
    return bytes;
  };
  // The offsets follow the layout checked in LayoutIsFixed. The code length 196613 is 0x30005, so
  // byte 21 holds the 3: setting it to 4 asks for five pages and setting it to 0 for one, while
  // four hashes are present. Byte 28 is the identifier's first character.
  const struct {
    const char* name;
    Bytes bytes;
    Status expected;
  } rows[] = {
      {"empty", {}, Status::directoryMalformed},
      {"header cut short", Bytes(good.begin(), good.begin() + 27), Status::directoryMalformed},
      {"wrong magic", with(0, 'X'), Status::directoryMalformed},
      {"version 0", with(7, 0), Status::kDirectoryVersion},
      {"version 2", with(7, 2), Status::kDirectoryVersion},
      {"unknown flag", with(11, 3), Status::directoryMalformed},
      {"hash type 0", with(12, 0), Status::directoryHashType},
      {"hash size 20", with(13, 20), Status::directoryHashType},
      {"page size 2^11", with(14, 11), Status::directoryHashType},
      {"page size 2^25", with(14, 25), Status::directoryHashType},
      {"reserved byte set", with(15, 1), Status::directoryMalformed},
      {"code length needs more pages", with(21, 4), Status::directoryMalformed},
      {"code length needs fewer pages", with(21, 0), Status::directoryMalformed},
      {"identifier longer than the rest", with(24, 0xff), Status::directoryMalformed},
      {"team longer than the rest", with(26, 0xff), Status::directoryMalformed},
      {"empty identifier", with(25, 0), Status::directoryMalformed},
      {"control character in identifier", with(28, '\n'), Status::directoryMalformed},
      {"one hash byte missing", Bytes(good.begin(), good.end() - 1), Status::directoryMalformed},
      {"one byte too many", [&] { Bytes b = good; b.push_back(0); return b; }(), Status::directoryMalformed},
      {"one hash too many", [&] { Bytes b = good; b.insert(b.end(), 32, 0); return b; }(), Status::directoryMalformed},
      {"huge code length", [&] { Bytes b = good; for (int i = 16; i < 24; ++i) b[static_cast<std::size_t>(i)] = 0xff; return b; }(),
       Status::directoryMalformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CodeDirectory decoded;
    // A preset value shows that a refused directory leaves the caller's object as it was.
    decoded.identifier = "untouched";
    // Comparing the names instead of the numbers makes a failing row print readable text.
    EXPECT_EQ(security::statusName(security::code(security::decodeDirectory(row.bytes, decoded))),
              security::statusName(security::code(row.expected)));
    EXPECT_EQ(decoded.identifier, "untouched");
  }
}

TEST(CodeDirectoryTest, PageCount) {
  const struct {
    std::uint64_t length;
    std::uint8_t log2;
    std::uint64_t pages;
  } rows[] = {{0, 16, 0}, {1, 16, 1}, {65535, 16, 1}, {65536, 16, 1}, {65537, 16, 2}, {~std::uint64_t{0}, 12, std::uint64_t{1} << 52}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    EXPECT_EQ(security::pageCountFor(row.length, row.log2), row.pages);
  }
}

TEST(CodeDirectoryTest, Trailer) {
  // Eight different bytes show the order: the most significant, 1, comes first and the least
  // significant, 8, is at index 7.
  const auto trailer = security::encodeTrailer(0x0102030405060708u);
  std::uint64_t length = 0;
  ASSERT_TRUE(security::decodeTrailer(trailer, length));
  EXPECT_EQ(length, 0x0102030405060708u);
  EXPECT_EQ(trailer[0], 1);
  EXPECT_EQ(trailer[7], 8);
  auto damaged = trailer;
  damaged.back() ^= 1;
  EXPECT_FALSE(security::decodeTrailer(damaged, length));
}

}  // namespace
