// The walk that bounds a signature block before OpenSSL parses it: hand-made
// DER for the shapes the walk must tell apart, and real signed files at and
// just over the certificate bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestPki.h"
#include "security/CodeSigning.h"
#include "security/SignatureBlock.h"
#include "security/Signer.h"
#include "security/Status.h"
#include "security/TrustStore.h"

namespace {

using security::Status;
using Bytes = std::vector<unsigned char>;

// A DER element with a definite length in the shortest form.
Bytes element(unsigned char tag, const Bytes& contents) {
  // With brace initialisation this is a vector holding the tag alone; the length bytes and then
  // the contents are appended behind it.
  Bytes out{tag};
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    // The length is built from its low byte upwards, each new byte going in front, so it ends up
    // big-endian without leading zeros. For 1500 contents bytes (0x05dc), dc goes in first, then
    // 05 before it, and the header reads tag, 82, 05, dc.
    Bytes length;
    for (std::size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Both constants hold only the contents of the object identifier; element(0x06, ...) adds tag and
// length. kDataOid is the inner content type of each block contentInfo builds, and also the wrong
// outer type in the "not SignedData" row.
const Bytes kSignedDataOid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const Bytes kDataOid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

// A stand-in certificate: a SEQUENCE of about `size` bytes in all.
Bytes certificate(std::size_t size) { return element(0x30, Bytes(size > 4 ? size - 4 : 0, 0x5a)); }

// The set that holds the certificates, under tag [0]. From 260 to 65539 a member is exactly `size`
// bytes, since its header then takes four: 1500 gives 1496 contents bytes behind 30 82 05 d8.
// Smaller members come out a little short, so 100 gives 98 bytes in all, which does not matter to
// the rows that only count members.
Bytes certificates(int count, std::size_t size) {
  std::vector<Bytes> members;
  for (int i = 0; i < count; ++i) members.push_back(certificate(size));
  return element(0xa0, concat(members));
}

// Each signer is a SEQUENCE with nothing but the INTEGER 1 in it. That is enough for a walk that
// counts signers, but OpenSSL could not parse it as a SignerInfo.
Bytes signers(int count) {
  std::vector<Bytes> members;
  for (int i = 0; i < count; ++i) members.push_back(element(0x30, {0x02, 0x01, 0x01}));
  return element(0x31, concat(members));
}

// ContentInfo { oid, [0] SignedData { version, digests, encap, sets... } }
Bytes contentInfo(const Bytes& oid, const std::vector<Bytes>& optionalSets) {
  // The three fields in front are fixed: version 1, an empty digest set, and an encapsulated
  // content that names its type but carries no data. The optional sets follow in the order given,
  // so a caller has to list certificates or revocation entries before the signers.
  std::vector<Bytes> fields = {element(0x02, {0x01}), element(0x31, {}), element(0x30, element(0x06, kDataOid))};
  fields.insert(fields.end(), optionalSets.begin(), optionalSets.end());
  return element(0x30, concat({element(0x06, oid), element(0xa0, element(0x30, concat(fields)))}));
}

TEST(SignatureBlockBound, ShapesAndTheirStatus) {
  const struct {
    const char* name;
    Bytes block;
    Status expected;
  } rows[] = {
      {"no certificates, one signer", contentInfo(kSignedDataOid, {signers(1)}), Status::ok},
      {"the most certificates", contentInfo(kSignedDataOid, {certificates(security::kMaxCertificates, 1500), signers(1)}),
       Status::ok},
      {"one certificate too many",
       contentInfo(kSignedDataOid, {certificates(security::kMaxCertificates + 1, 100), signers(1)}),
       Status::certificateLimit},
      {"thousands of certificates", contentInfo(kSignedDataOid, {certificates(3000, 300), signers(1)}),
       Status::certificateLimit},
      {"a certificate at the size bound",
       contentInfo(kSignedDataOid, {certificates(1, security::kMaxCertificateSize), signers(1)}), Status::ok},
      {"a certificate over the size bound",
       contentInfo(kSignedDataOid, {certificates(1, security::kMaxCertificateSize + 1), signers(1)}),
       Status::certificateLimit},
      {"too many revocation entries",
       contentInfo(kSignedDataOid,
                   {element(0xa1, concat(std::vector<Bytes>(security::kMaxCertificates + 1, certificate(50)))),
                    signers(1)}),
       Status::certificateLimit},
      {"two signers", contentInfo(kSignedDataOid, {signers(2)}), Status::cmsSignerCount},
      {"not SignedData", contentInfo(kDataOid, {signers(1)}), Status::cmsNotSignedData},
      {"a certificate running past its set",
       [] {
         // The member announces 16 contents bytes (0x10) while its set has one left. The set and
         // everything around it get correct lengths from element, so the inner length is the only
         // thing wrong with this block.
         Bytes block = contentInfo(kSignedDataOid, {element(0xa0, {0x30, 0x10, 0x00}), signers(1)});
         return block;
       }(),
       Status::cmsMalformed},
      {"indefinite length", {0x30, 0x80, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02, 0x00, 0x00},
       Status::cmsMalformed},
      {"length past the block", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x06}, Status::cmsMalformed},
      {"empty", {}, Status::cmsMalformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Statuses are compared by name so that a failing row prints two readable names.
    EXPECT_EQ(security::statusName(security::code(security::boundSignatureBlock(row.block))),
              security::statusName(security::code(row.expected)));
  }
}

// Real blocks from the signer: a chain of exactly the bound still verifies;
// one more certificate is refused with the bound's own status, before the
// chain or the signature is looked at.
TEST(SignatureBlockBound, SignedFilesAtAndOverTheBound) {
  const TestPki::Identity root = TestPki::makeRoot("Bound Root");
  std::vector<TestPki::Identity> chain;
  chain.reserve(security::kMaxCertificates);  // issuer points into it
  const TestPki::Identity* issuer = &root;
  // Each intermediate is issued by the one before it and the first by the root, so chain[i] has i
  // + 1 certificates from the root's first child down to itself.
  for (int i = 0; i < security::kMaxCertificates; ++i) {
    TestPki::CertificateProfile profile;
    profile.commonName = "Intermediate " + std::to_string(i);
    profile.isCa = true;
    chain.push_back(TestPki::issue(*issuer, profile));
    issuer = &chain.back();
  }
  TestPki::CertificateProfile leafProfile;
  leafProfile.commonName = "Leaf";
  leafProfile.organizationalUnit = "TEAMAAAAA1";

  security::TrustStore anchors;
  ASSERT_EQ(security::TrustStore::fromPem(TestPki::toPem(root.certificate.get()), anchors), Status::ok);
  // The leaf travels in the block too, and the root is only in the anchors. One intermediate fewer
  // than kMaxCertificates therefore fills the bound exactly, and kMaxCertificates of them go over
  // it by one.
  for (const int intermediates : {security::kMaxCertificates - 1, security::kMaxCertificates}) {
    SCOPED_TRACE(std::to_string(intermediates) + " intermediates");
    // The leaf is issued by the last intermediate this round uses, so the path has no gap and the
    // number of certificates is all that differs between the rounds.
    const TestPki::Identity leaf = TestPki::issue(chain[static_cast<std::size_t>(intermediates - 1)], leafProfile);
    std::vector<const TestPki::Identity*> carried;
    // Carried from the leaf's issuer up to the certificate below the root: with 3 intermediates
    // the order is chain[2], chain[1], chain[0].
    for (int i = intermediates - 1; i >= 0; --i) carried.push_back(&chain[static_cast<std::size_t>(i)]);
    TestPki::TempDir dir;
    const std::string path = dir.file("code");
    TestPki::writeFile(path, TestPki::sampleCode(20000));
    security::SigningOptions options;
    options.identifier = "io.quorbi.desktop";
    ASSERT_TRUE(security::signFile(path, TestPki::signingIdentity(leaf, carried), options).ok());
    const Status status = CodeSigning::check(path, std::nullopt, &anchors).status;
    const Status expected = intermediates < security::kMaxCertificates ? Status::ok : Status::certificateLimit;
    EXPECT_EQ(security::statusName(security::code(status)), security::statusName(security::code(expected)));
  }
}

}  // namespace
