// The validity check over real signed files: every row is a file made at
// test time (signed with chains generated here, or damaged on purpose) and
// the one status the check must give for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include "TestPki.h"
#include "core/FileHandle.h"
#include "security/CodeDirectory.h"
#include "security/CodeSigning.h"
#include "security/Requirement.h"
#include "security/Signer.h"
#include "security/StaticCode.h"
#include "security/Status.h"
#include "security/TrustStore.h"
#include "security/Validity.h"
#include "security/VerificationContext.h"

namespace {

using security::Status;
using TestPki::CertificateProfile;
using TestPki::Identity;
using Bytes = std::vector<unsigned char>;

// The two teams serve as leaf subject OUs and as directory teams. Both sit under the same trusted
// root in the rows, so a refusal between them comes from the requirement or the team comparison
// and not from the chain.
constexpr const char* team1 = "TEAMAAAAA1";
constexpr const char* team2 = "TEAMBBBBB2";
constexpr const char* clientIdentifier = "io.quorbi.desktop";

// Sets the common name and OU alone and leaves usage, validity and key type at the profile's
// defaults. Rows signed with such a leaf expect ok, so those defaults have to stay acceptable to
// the check; the constructor below changes one property at a time from here.
CertificateProfile leafProfile(const char* ou) {
  CertificateProfile profile;
  profile.commonName = std::string("Leaf ") + ou;
  profile.organizationalUnit = ou;
  return profile;
}

// Holds one certificate per reason a chain can be accepted or refused. The two roots are made by
// their member initialisers, before the constructor body runs, so the body can issue from them at
// once.
struct Pki {
  Identity root = TestPki::makeRoot("Trusted Root");
  Identity otherRoot = TestPki::makeRoot("Other Root");
  Identity intermediate;
  Identity leaf1, leaf2, leafViaIntermediate, leafOtherRoot, leafExpired, leafNotYetValid, leafEmail, leafNoUsage,
      leafNoOU, notACa, leafUnderNotACa;
  security::TrustStore anchors;

  // Order matters inside the body: an issuer must exist before anything is issued from it, so
  // intermediate comes before leafViaIntermediate and notACa before leafUnderNotACa.
  Pki() {
    CertificateProfile intermediateProfile;
    intermediateProfile.commonName = "Intermediate";
    intermediateProfile.isCa = true;
    intermediate = TestPki::issue(root, intermediateProfile);
    leaf1 = TestPki::issue(root, leafProfile(team1));
    leaf2 = TestPki::issue(root, leafProfile(team2));
    leafViaIntermediate = TestPki::issue(intermediate, leafProfile(team1));
    leafOtherRoot = TestPki::issue(otherRoot, leafProfile(team1));
    CertificateProfile expired = leafProfile(team1);
    // Validity is given in seconds relative to now: this one runs from -172800 to -86400, so it
    // ended a day ago. The whole window lies in the past, which makes expiry the only thing wrong
    // with the leaf.
    expired.notBeforeSeconds = -2 * 24 * 3600;
    expired.notAfterSeconds = -24 * 3600;
    leafExpired = TestPki::issue(root, expired);
    CertificateProfile future = leafProfile(team1);
    // The mirror case: the window opens 86400 seconds from now and closes at 172800, so a test run
    // would have to last a day before this leaf became valid.
    future.notBeforeSeconds = 24 * 3600;
    future.notAfterSeconds = 48 * 3600;
    leafNotYetValid = TestPki::issue(root, future);
    CertificateProfile email = leafProfile(team1);
    email.usage = TestPki::Usage::emailProtection;
    leafEmail = TestPki::issue(root, email);
    CertificateProfile noUsage = leafProfile(team1);
    noUsage.usage = TestPki::Usage::none;
    leafNoUsage = TestPki::issue(root, noUsage);
    CertificateProfile noOU;
    // No OU is set here, which is why this profile is built from scratch and not from
    // leafProfile().
    noOU.commonName = "No OU";
    leafNoOU = TestPki::issue(root, noOU);
    // An ordinary leaf by its profile, with isCa left alone, that is then used as an issuer on the
    // next line. The signature on the lower certificate is genuine, so only the missing CA status
    // can break that chain.
    notACa = TestPki::issue(root, leafProfile(team1));
    leafUnderNotACa = TestPki::issue(notACa, leafProfile(team1));
    // Only root goes into the anchors. otherRoot is left out on purpose, since leafOtherRoot must
    // end in a chain that verifies by signature but reaches no anchor. A failure throws, because
    // no row would mean anything without the store.
    if (security::TrustStore::fromPem(TestPki::toPem(root.certificate.get()), anchors) != Status::ok) {
      throw std::runtime_error("trust store");
    }
  }
};

Pki& pki() {
  // Built on the first call and kept until the program ends, so the tests in this process share
  // the same keys and anchors. Initialisation of a local static runs once even if several threads
  // arrive together.
  static Pki instance;
  return instance;
}

// A CMS SignedData over the given content, built with OpenSSL directly so
// that rows can produce shapes our signer never would.
struct CmsShape {
  // Applies to the first signer only; cmsBlock() gives a second signer SHA-256 whatever is set
  // here.
  const EVP_MD* digest = EVP_sha256();
  // These bits are added to the flags of all the CMS calls in cmsBlock(), so CMS_DETACHED or
  // CMS_NOCERTS takes effect at whichever step looks at it.
  unsigned int extraFlags = 0;
  // Borrowed, not owned: the identity has to outlive the call to cmsBlock(). Null means a single
  // signer.
  const Identity* secondSigner = nullptr;
  int contentType = NID_pkcs7_data;
};

// Starts an empty partial message, adds the content type and signers, then lets CMS_final() digest
// the content and sign. It returns the bare DER block; TestPki::assemble() is what joins it to the
// code and a trailer.
Bytes cmsBlock(const Identity& signer, const Bytes& content, const CmsShape& shape = {}) {
  // CMS_PARTIAL keeps CMS_sign() from finishing the message, which leaves room to change the
  // content type and add signers. CMS_BINARY stops the text canonicalisation that would turn line
  // ends in the binary directory into CRLF and so change the signed bytes.
  const unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | shape.extraFlags;
  security::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  // Must happen before CMS_final(), because the content type is also a signed attribute. Plain
  // data is what CMS_sign() sets by itself, so the default shape skips the call.
  if (shape.contentType != NID_pkcs7_data) CMS_set1_eContentType(cms.get(), OBJ_nid2obj(shape.contentType));
  CMS_add1_signer(cms.get(), signer.certificate.get(), signer.key.get(), shape.digest, flags);
  if (shape.secondSigner != nullptr) {
    CMS_add1_signer(cms.get(), shape.secondSigner->certificate.get(), shape.secondSigner->key.get(), EVP_sha256(),
                    flags);
  }
  // A read-only view of the caller's vector, not a copy, so content must stay unchanged until
  // CMS_final() has read it.
  security::BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (CMS_final(cms.get(), data.get(), nullptr, flags) != 1) throw std::runtime_error("CMS_final");
  // The first i2d call has no output buffer and only returns the encoded length; the second one
  // writes. It advances the pointer it is given past the last byte, hence the separate cursor.
  const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
  Bytes block(static_cast<std::size_t>(length));
  unsigned char* cursor = block.data();
  i2d_CMS_ContentInfo(cms.get(), &cursor);
  return block;
}

// Hashes original and encodes the result with the team and identifier the caller names. Nothing
// ties these to the certificate that later signs the directory, which is how rows get a directory
// and a leaf that disagree.
Bytes encodedDirectory(const Bytes& original, const char* team = team1, const char* identifier = clientIdentifier) {
  return security::encodeDirectory(TestPki::directoryFor(original, identifier, team));
}

// A file signed by our own signer: the normal way a file gets signed.
Bytes signedBy(const Identity& leaf, std::vector<const Identity*> chain = {}, const char* identifier = clientIdentifier,
               const Bytes& original = TestPki::sampleCode()) {
  // signFile() works on a path and changes the file in place, so the code is written out, signed
  // there and read back. The result is code, block and trailer in one vector.
  TestPki::TempDir dir;
  const std::string path = dir.file("code");
  TestPki::writeFile(path, original);
  security::SigningOptions options;
  options.identifier = identifier;
  // A signing failure throws instead of returning an unsigned file, which some rows would
  // otherwise take for a legitimate result of the check.
  if (const security::Result signedCode = security::signFile(path, TestPki::signingIdentity(leaf, chain), options);
      !signedCode.ok()) {
    throw std::runtime_error(signedCode.text());
  }
  return TestPki::readFile(path);
}

// Takes the file by value, so the caller's copy stays intact. XOR with 1 flips one bit and can
// never leave the byte as it was; at() throws if a row computes an offset past the end.
Bytes withByteChanged(Bytes file, std::size_t offset) {
  file.at(offset) ^= 0x01;
  return file;
}

// Overwrites the last trailer-sized bytes and leaves everything before them alone. The file must
// already be at least as long as a trailer, otherwise the start of the copy would lie before its
// first byte.
Bytes withTrailerLength(Bytes file, std::uint64_t length) {
  const auto trailer = security::encodeTrailer(length);
  std::copy(trailer.begin(), trailer.end(), file.end() - static_cast<std::ptrdiff_t>(trailer.size()));
  return file;
}

// The anchor clause is met in these tests by a chain to the generated root passed in as anchors,
// as the row that expects ok shows. What this text really tells apart is the leaf's OU.
const std::string teamRequirement = std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + team1 + "\"";
// Adds the identifier to the team condition. A file signed by leaf1 as io.quorbi.other still meets
// teamRequirement but fails this one.
const std::string clientRequirement = std::string("anchor apple generic and identifier \"") + clientIdentifier +
                                      "\" and certificate leaf[subject.OU] = \"" + team1 + "\"";

// The file is a function and not bytes, so it is made only when a test reaches the row, and an
// exception during signing surfaces inside that test.
struct Row {
  const char* name;
  std::function<Bytes()> makeFile;
  std::string requirement;  // empty: check the signature alone
  Status expected;
};

// The lambdas outlive this call. That works because p refers to the static Pki and code is a
// static local; a plain local captured by reference here would dangle by the time makeFile runs.
std::vector<Row> rows() {
  Pki& p = pki();
  static const Bytes code = TestPki::sampleCode();
  return {
      {"valid, leaf issued by the root", [&] { return signedBy(p.leaf1); }, "", Status::ok},
      {"valid, through an intermediate", [&] { return signedBy(p.leafViaIntermediate, {&p.intermediate}); }, "",
       Status::ok},
      {"valid, the chain file also holds the root (left out by the signer)",
       [&] { return signedBy(p.leafViaIntermediate, {&p.intermediate, &p.root}); }, "", Status::ok},
      {"valid, empty code", [&] { return signedBy(p.leaf1, {}, clientIdentifier, {}); }, "", Status::ok},
      {"valid, code of exactly one page", [&] { return signedBy(p.leaf1, {}, clientIdentifier, TestPki::sampleCode(65536)); },
       "", Status::ok},
      {"team requirement met", [&] { return signedBy(p.leaf1); }, teamRequirement, Status::ok},
      {"authorised-client requirement met", [&] { return signedBy(p.leaf1); }, clientRequirement, Status::ok},
      {"authorised-client requirement, other identifier",
       [&] { return signedBy(p.leaf1, {}, "io.quorbi.other"); }, clientRequirement, Status::requirementNotMet},
      {"other team under the same root", [&] { return signedBy(p.leaf2); }, teamRequirement,
       Status::requirementNotMet},
      {"requirement refusal comes before hashing",
       [&] { return withByteChanged(signedBy(p.leaf2), 10); }, teamRequirement, Status::requirementNotMet},
      {"unsigned", [&] { return code; }, "", Status::unsignedCode},
      {"unsigned, empty file", [&] { return Bytes{}; }, "", Status::unsignedCode},
      {"bytes appended after the trailer",
       [&] {
         // The trailer is looked for at the very end of the file, so a single extra byte hides it.
         // The file then counts as unsigned, not as damaged.
         Bytes file = signedBy(p.leaf1);
         file.push_back(0);
         return file;
       },
       "", Status::unsignedCode},
      {"one byte of the first page changed", [&] { return withByteChanged(signedBy(p.leaf1), 0); }, "",
       Status::contentModified},
      {"one byte of the last page changed", [&] { return withByteChanged(signedBy(p.leaf1), code.size() - 1); }, "",
       Status::contentModified},
      {"one byte of the CMS signature changed",
       [&] {
         Bytes file = signedBy(p.leaf1);
         // This is the last byte of the block, just in front of the trailer. The signer's
         // signature value ends the DER message, so the flip leaves the structure readable and the
         // signature wrong.
         return withByteChanged(file, file.size() - security::kTrailerSize - 1);
       },
       "", Status::signatureInvalid},
      {"one byte of the signed directory changed",
       [&] {
         const Bytes original = code;
         Bytes block = cmsBlock(p.leaf1, encodedDirectory(original));
         const Bytes directory = encodedDirectory(original);
         // The identifier sits at a fixed place in the directory; find it in the block.
         auto at = std::search(block.begin(), block.end(), directory.begin(), directory.end());
         // One bit changes just past the directory header and no length changes with it. The
         // message still parses, and the refusal has to come from the signature over the content.
         at[security::kDirectoryHeaderSize] ^= 0x01;
         return TestPki::assemble(original, block);
       },
       "", Status::signatureInvalid},
      {"block truncated",
       [&] {
         Bytes original, block;
         TestPki::split(signedBy(p.leaf1), original, block);
         // assemble() writes a trailer for the shortened block, so the trailer and the file agree.
         // What fails is the outer DER length, which promises 20 bytes more than there are.
         block.resize(block.size() - 20);
         return TestPki::assemble(original, block);
       },
       "", Status::cmsMalformed},
      {"garbage after the DER message",
       [&] {
         Bytes block = cmsBlock(p.leaf1, encodedDirectory(code));
         // The trailer counts this byte as part of the block, so the block is in range and the DER
         // message ends one byte before it does. Parsing must use up the whole block to notice.
         block.push_back(0);
         return TestPki::assemble(code, block);
       },
       "", Status::cmsMalformed},
      {"block that is not DER", [&] { return TestPki::assemble(code, Bytes(64, 0xff)); }, "", Status::cmsMalformed},
      {"trailer length points before the file start",
       [&] {
         Bytes file = signedBy(p.leaf1);
         // Only the bytes in front of the trailer can hold a block. A length equal to the whole
         // file is therefore too long by exactly the size of the trailer.
         return withTrailerLength(file, file.size());
       },
       "", Status::blockOutOfRange},
      {"trailer length near 2^64", [&] { return withTrailerLength(signedBy(p.leaf1), ~std::uint64_t{0}); }, "",
       Status::blockOutOfRange},
      {"trailer length zero", [&] { return withTrailerLength(signedBy(p.leaf1), 0); }, "", Status::blockOutOfRange},
      {"only a trailer", [&] { return TestPki::assemble({}, {}); }, "", Status::blockOutOfRange},
      {"block larger than the cap",
       [&] {
         // The 100 spare bytes matter: a claimed length of kMaxBlockSize + 1 fits in front of the
         // trailer, so the range check passes and only the cap can refuse it.
         Bytes file(security::kMaxBlockSize + 100, 0);
         return withTrailerLength(TestPki::assemble(file, {}), security::kMaxBlockSize + 1);
       },
       "", Status::blockTooLarge},
      {"trailer shifted: length one too long",
       [&] {
         Bytes original, block;
         Bytes file = signedBy(p.leaf1);
         TestPki::split(file, original, block);
         // The block now begins one byte early, at the last byte of the code, so the parser does
         // not find the start of the DER message where it expects it.
         return withTrailerLength(file, block.size() + 1);
       },
       "", Status::cmsMalformed},
      {"CMS that is not SignedData",
       [&] {
         const Bytes directory = encodedDirectory(code);
         security::BioPtr data(BIO_new_mem_buf(directory.data(), static_cast<int>(directory.size())));
         // Produces well-formed CMS whose outer type is plain data and which has no signers at
         // all. Parsing succeeds, which separates this status from cmsMalformed.
         security::CmsPtr cms(CMS_data_create(data.get(), CMS_BINARY));
         const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
         Bytes block(static_cast<std::size_t>(length));
         unsigned char* cursor = block.data();
         i2d_CMS_ContentInfo(cms.get(), &cursor);
         return TestPki::assemble(code, block);
       },
       "", Status::cmsNotSignedData},
      {"encapsulated content of another type",
       [&] {
         CmsShape shape;
         // The message is still SignedData with a valid signature over a valid directory; only the
         // type given for the content inside differs.
         shape.contentType = NID_id_smime_ct_TSTInfo;
         return TestPki::assemble(code, cmsBlock(p.leaf1, encodedDirectory(code), shape));
       },
       "", Status::cmsWrongContentType},
      {"detached content",
       [&] {
         CmsShape shape;
         // The signature is computed over the directory, but the directory itself is not stored in
         // the message, so there is nothing to read the page hashes from.
         shape.extraFlags = CMS_DETACHED;
         return TestPki::assemble(code, cmsBlock(p.leaf1, encodedDirectory(code), shape));
       },
       "", Status::cmsDetached},
      {"two signers",
       [&] {
         CmsShape shape;
         // Both leaves are issued by the trusted root and both signatures are good, so the number
         // of signers is the only ground for refusal.
         shape.secondSigner = &p.leaf2;
         return TestPki::assemble(code, cmsBlock(p.leaf1, encodedDirectory(code), shape));
       },
       "", Status::cmsSignerCount},
      {"SHA-384 digest",
       [&] {
         CmsShape shape;
         // SHA-384 with a good key and chain: the digest is refused for not being the expected
         // one, not because the signature fails.
         shape.digest = EVP_sha384();
         return TestPki::assemble(code, cmsBlock(p.leaf1, encodedDirectory(code), shape));
       },
       "", Status::cmsDigestAlgorithm},
      {"signer certificate left out",
       [&] {
         CmsShape shape;
         // The signer is still named in the message, but its certificate is not there to be found.
         shape.extraFlags = CMS_NOCERTS;
         return TestPki::assemble(code, cmsBlock(p.leaf1, encodedDirectory(code), shape));
       },
       "", Status::signerCertificateMissing},
      {"chain to another root", [&] { return signedBy(p.leafOtherRoot); }, "", Status::untrustedChain},
      {"intermediate missing from the message", [&] { return signedBy(p.leafViaIntermediate); }, "",
       Status::untrustedChain},
      {"issuer is not a CA", [&] { return signedBy(p.leafUnderNotACa, {&p.notACa}); }, "", Status::untrustedChain},
      {"expired leaf", [&] { return signedBy(p.leafExpired); }, "", Status::certificateExpired},
      {"leaf not yet valid", [&] { return signedBy(p.leafNotYetValid); }, "", Status::certificateNotYetValid},
      {"leaf for e-mail protection only", [&] { return signedBy(p.leafEmail); }, "", Status::notForCodeSigning},
      {"leaf without extended key usage", [&] { return signedBy(p.leafNoUsage); }, "", Status::notForCodeSigning},
      {"leaf without subject OU",
       [&] { return TestPki::assemble(code, cmsBlock(p.leafNoOU, encodedDirectory(code))); }, "",
       Status::leafTeamMissing},
      {"directory team differs from the leaf's OU",
       [&] { return TestPki::assemble(code, cmsBlock(p.leaf1, encodedDirectory(code, team2))); }, "",
       Status::teamMismatch},
      {"directory covers fewer bytes than precede the block",
       [&] {
         // The directory is signed and consistent in itself but describes code.size() - 1 bytes,
         // while code.size() bytes stand before the block. Without the length comparison the last
         // byte would be covered by no hash.
         Bytes shorter(code.begin(), code.end() - 1);
         return TestPki::assemble(code, cmsBlock(p.leaf1, encodedDirectory(shorter)));
       },
       "", Status::codeLengthMismatch},
      {"unknown directory version",
       [&] {
         security::CodeDirectory directory = TestPki::directoryFor(code, clientIdentifier, team1);
         // This row and the three after it change the directory before it is encoded and signed.
         // The signature therefore holds, and the status must come from reading the directory's
         // own fields.
         directory.version = 2;
         return TestPki::assemble(code, cmsBlock(p.leaf1, security::encodeDirectory(directory)));
       },
       "", Status::kDirectoryVersion},
      {"unknown hash type",
       [&] {
         security::CodeDirectory directory = TestPki::directoryFor(code, clientIdentifier, team1);
         directory.hashType = 2;
         return TestPki::assemble(code, cmsBlock(p.leaf1, security::encodeDirectory(directory)));
       },
       "", Status::directoryHashType},
      {"unknown option flag",
       [&] {
         security::CodeDirectory directory = TestPki::directoryFor(code, clientIdentifier, team1);
         directory.flags = 0x80;
         return TestPki::assemble(code, cmsBlock(p.leaf1, security::encodeDirectory(directory)));
       },
       "", Status::directoryMalformed},
      {"a page hash missing",
       [&] {
         security::CodeDirectory directory = TestPki::directoryFor(code, clientIdentifier, team1);
         // The recorded code length stays the same, so the directory now has one hash fewer than
         // that length and the page size call for.
         directory.pageHashes.pop_back();
         return TestPki::assemble(code, cmsBlock(p.leaf1, security::encodeDirectory(directory)));
       },
       "", Status::directoryMalformed},
  };
}

// Gives the bytes a path in a fresh directory and runs the check by path. Callers that pass no
// anchors get the shared root.
Status checkFile(const Bytes& file, const std::string& requirementText,
                 const security::TrustStore& anchors = pki().anchors) {
  TestPki::TempDir dir;
  const std::string path = dir.file("code");
  TestPki::writeFile(path, file);
  std::optional<std::string_view> requirement;
  // Empty text means no requirement at all, not an empty one to be parsed. The view points into
  // requirementText, which lives until the check has returned.
  if (!requirementText.empty()) requirement = requirementText;
  return CodeSigning::check(path, requirement, &anchors).status;
}

TEST(ValidityTest, EachFileGetsItsStatus) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Status actual = checkFile(row.makeFile(), row.requirement);
    // Compares names instead of enum values so that a failure prints readable statuses.
    EXPECT_EQ(security::statusName(security::code(actual)), security::statusName(security::code(row.expected)));
  }
}

TEST(ValidityTest, ChecksOnMoreThreadsThanPlacesEachGetTheirStatus) {
  // Every row at once on more threads than there are check places, so that
  // checks wait for places, take places others used, and run side by side
  // in different contexts: a place that kept anything of a check, or a
  // store shared the wrong way, would give some row another row's status.
  struct Made {
    std::string name;
    std::string path;
    std::string requirement;
    Status expected;
  };
  TestPki::TempDir dir;
  std::vector<Made> made;
  for (const Row& row : rows()) {
    // made.size() is read before the push, so the files are code0, code1 and so on. All of them
    // are written before the first thread starts, and the threads only read them.
    Made file{row.name, dir.file("code" + std::to_string(made.size())), row.requirement, row.expected};
    TestPki::writeFile(file.path, row.makeFile());
    made.push_back(std::move(file));
  }
  // With 4 places this gives 9 threads. Twice the count plus one exceeds the count for any number
  // of places.
  const std::size_t threads = security::checkPlaceCount() * 2 + 1;
  // One list per thread, all created up front, so each thread writes to its own element without a
  // lock and the outer vector never moves while threads hold a reference to it.
  std::vector<std::vector<std::string>> wrong(threads);
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while earlier threads run.
    running.emplace_back([&made, &wrong, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < made.size(); ++i) {
          // With 5 files, thread 2 goes 2, 3, 4, 0, 1. Different kinds of file are thereby checked
          // next to each other and follow one another in a place.
          const Made& file = made[(i + t) % made.size()];  // each thread in another order
          std::optional<std::string_view> requirement;
          if (!file.requirement.empty()) requirement = file.requirement;
          const Status actual = CodeSigning::check(file.path, requirement, &pki().anchors).status;
          if (actual != file.expected) wrong[t].push_back(file.name + ": " + std::string(security::statusName(security::code(actual))));
        }
      }
    });
  }
  // All threads must have ended before their lists are read. Failures are reported from the main
  // thread after that, each with the row's name and the status it got.
  for (std::thread& thread : running) thread.join();
  for (const auto& failures : wrong) {
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
  }
}

TEST(ValidityTest, EveryPlaceHasItsOwnCopyOfAStore) {
  // A store made by fromPem() serves checks in every place, each from a copy
  // made in that place's context that holds the same anchors.
  const std::size_t count = security::checkPlaceCount();
  std::vector<std::unique_ptr<security::CheckPlaceLease>> leases;
  // All leases are held together, so no two of them can have been given the same place. They last
  // until the end of the test, and a check started in between would find no free place.
  for (std::size_t i = 0; i < count; ++i) leases.push_back(std::make_unique<security::CheckPlaceLease>());
  std::vector<X509_STORE*> stores;
  std::vector<OSSL_LIB_CTX*> contexts;
  for (const auto& lease : leases) {
    const security::CheckPlace& place = lease->place();
    EXPECT_LT(place.index, security::kMaxCheckPlaces);
    EXPECT_EQ(place.narrowed, security::usingNarrowedContext());
    // The pointer is borrowed from the anchors and is not freed here.
    X509_STORE* store = pki().anchors.store(place);
    ASSERT_NE(store, nullptr) << "place " << place.index;
    EXPECT_EQ(pki().anchors.store(place), store) << "made once per place";
    // One object, because the shared anchors were loaded from the PEM of the single trusted root.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1) << "place " << place.index;
    stores.push_back(store);
    contexts.push_back(place.context);
  }
  // Starting j at i + 1 visits each pair once: for 3 places, 0-1, 0-2 and 1-2.
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = i + 1; j < count; ++j) {
      EXPECT_NE(stores[i], stores[j]) << "places " << i << " and " << j << " share a store";
      // Separate contexts are demanded only when narrowed ones are in use; separate stores are
      // demanded either way.
      if (security::usingNarrowedContext()) {
        EXPECT_NE(contexts[i], contexts[j]) << "places " << i << " and " << j << " share a context";
      }
    }
  }
  EXPECT_EQ(security::TrustStore().store(leases.front()->place()), nullptr) << "an empty store has none";
}

TEST(ValidityTest, RsaAndEcKeysVerifyInEveryPosition) {
  // Checks run in a context whose key decoders are narrowed to certificate
  // keys; both key types a team may be issued must still verify, as root and
  // as leaf, for files read through the small and the large read buffer.
  ASSERT_TRUE(security::usingNarrowedContext());
  using TestPki::KeyType;
  // Three pairs are enough to put RSA and P-256 each in the root and in the leaf position.
  const struct {
    const char* name;
    KeyType root, leaf;
  } pairs[] = {
      {"RSA root, RSA leaf", KeyType::rsa2048, KeyType::rsa2048},
      {"EC root, RSA leaf", KeyType::p256, KeyType::rsa2048},
      {"RSA root, EC leaf", KeyType::rsa2048, KeyType::p256},
  };
  for (const auto& pair : pairs) {
    const Identity root = TestPki::makeRoot("Root", pair.root);
    CertificateProfile profile = leafProfile(team1);
    profile.keyType = pair.leaf;
    const Identity leaf = TestPki::issue(root, profile);
    // A store of its own for each pair, holding only that pair's root.
    security::TrustStore anchors;
    ASSERT_EQ(security::TrustStore::fromPem(TestPki::toPem(root.certificate.get()), anchors), Status::ok);
    // With the 65536-byte page that the one-page row uses, these lengths make 1, 2 and 5 pages.
    for (const std::size_t length : {std::size_t{20000}, std::size_t{70000}, std::size_t{300000}}) {
      SCOPED_TRACE(std::string(pair.name) + ", " + std::to_string(length) + " bytes");
      const Bytes file = signedBy(leaf, {}, clientIdentifier, TestPki::sampleCode(length));
      EXPECT_EQ(checkFile(file, clientRequirement, anchors), Status::ok);
      // length - 1 is the last byte of the code, so the change lands in the last page and leaves
      // block and trailer untouched.
      EXPECT_EQ(checkFile(withByteChanged(file, length - 1), clientRequirement, anchors), Status::contentModified);
      // The same bytes that passed two lines up must fail under the shared anchors, which shows
      // that the result depends on the store handed in.
      EXPECT_EQ(checkFile(file, clientRequirement), Status::untrustedChain) << "under the other tests' root";
    }
  }
}

TEST(ValidityTest, SameFileIsReadAgainOnEveryCheck) {
  TestPki::TempDir dir;
  const std::string path = dir.file("code");
  Bytes file = signedBy(pki().leaf1);
  TestPki::writeFile(path, file);
  // Opens the path anew for each check. The null argument stands for no requirement.
  auto check = [&] {
    security::StaticCode code;
    EXPECT_EQ(security::StaticCode::createWithPath(path, code), Status::ok);
    return security::checkValidity(code, nullptr, pki().anchors);
  };
  EXPECT_EQ(check(), Status::ok);
  // Path and file size stay the same and one code byte differs, so a result remembered by either
  // of those would show up here as a wrong ok.
  TestPki::writeFile(path, withByteChanged(file, 1234));
  EXPECT_EQ(check(), Status::contentModified);
  // Putting the first contents back must give ok again: a refusal is not remembered either.
  TestPki::writeFile(path, file);
  EXPECT_EQ(check(), Status::ok);
}

TEST(ValidityTest, FileTruncatedAfterOpeningFailsCleanly) {
  // The daemon never maps files, so a file that shrinks under it is a failed
  // read, not a SIGBUS.
  TestPki::TempDir dir;
  const std::string path = dir.file("code");
  TestPki::writeFile(path, signedBy(pki().leaf1));
  security::StaticCode code;
  ASSERT_EQ(security::StaticCode::createWithPath(path, code), Status::ok);
  // The cut comes between opening and checking. A fresh look at the 1000 bytes left would find no
  // trailer and say unsigned; the expected status is a failed read of the block instead.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  EXPECT_EQ(security::checkValidity(code, nullptr, pki().anchors), Status::blockReadFailed);
}

TEST(ValidityTest, OpeningTable) {
  TestPki::TempDir dir;
  const std::string fifo = dir.file("fifo");
  // A plain read-only open of a FIFO waits until someone opens it for writing, and nobody does
  // here. If opening ever blocked, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TestPki::writeFile(dir.file("plain"), {1, 2, 3});
  // Only opening is tested, so three unsigned bytes are good enough for ok. In the NUL row the
  // part before the NUL names that same existing file: a path cut off at the NUL would open it and
  // give ok instead of invalidPath.
  struct OpenRow {
    std::string name;
    std::string path;
    Status expected;
  } openRows[] = {
      {"missing file", dir.file("missing"), Status::codeNotFound},
      {"empty path", "", Status::codeNotFound},
      {"component is a file", dir.file("plain") + "/x", Status::codeNotFound},
      {"directory", dir.path().string(), Status::notRegularFile},
      {"FIFO (must not block)", fifo, Status::notRegularFile},
      {"character device", "/dev/null", Status::notRegularFile},
      {"path with a NUL byte", dir.file("plain") + std::string(1, '\0') + "x", Status::invalidPath},
      {"short regular file", dir.file("plain"), Status::ok},
  };
  for (const OpenRow& row : openRows) {
    SCOPED_TRACE(row.name);
    security::StaticCode code;
    EXPECT_EQ(security::statusName(security::code(security::StaticCode::createWithPath(row.path, code))),
              security::statusName(security::code(row.expected)));
  }
}

TEST(ValidityTest, OpenFileKeepsItsOffset) {
  TestPki::TempDir dir;
  const std::string path = dir.file("code");
  TestPki::writeFile(path, signedBy(pki().leaf1));
  core::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // An odd, non-zero offset, so that both a rewind to the start and a read that moves the position
  // would be seen at the end.
  ASSERT_EQ(::lseek(fd.get(), 17, SEEK_SET), 17);
  security::StaticCode code;
  ASSERT_EQ(security::StaticCode::createWithOpenFile(fd.get(), code), Status::ok);
  EXPECT_EQ(security::checkValidity(code, nullptr, pki().anchors), Status::ok);
  // A duplicated descriptor shares its file offset with the first one, so ordinary reads through a
  // duplicate would show here as well.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17);
}

TEST(ValidityTest, OpenFileIsCheckedThroughItsOwnDuplicate) {
  // The caller's descriptor may be closed, or its number given to another
  // file, once the StaticCode is made: the check reads the file it examined,
  // through a close-on-exec duplicate that goes with the StaticCode.
  TestPki::TempDir dir;
  const std::string path = dir.file("code");
  TestPki::writeFile(path, signedBy(pki().leaf1));
  TestPki::writeFile(dir.file("unsigned"), TestPki::sampleCode(5000));
  core::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Kept outside the block so that the descriptor number can still be probed after the StaticCode
  // is gone.
  int held = -1;
  {
    security::StaticCode code;
    ASSERT_EQ(security::StaticCode::createWithOpenFile(fd.get(), code), Status::ok);
    held = code.fd();
    EXPECT_NE(held, fd.get());
    EXPECT_EQ(::fcntl(held, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const core::FileHandle other(::open(dir.file("unsigned").c_str(), O_RDONLY | O_CLOEXEC));
    // dup3() closes what fd referred to and puts the unsigned file under the same number. A check
    // that went back to the caller's number would now report unsignedCode.
    ASSERT_EQ(::dup3(other.get(), fd.get(), O_CLOEXEC), fd.get());
    EXPECT_EQ(security::checkValidity(code, nullptr, pki().anchors), Status::ok);
  }
  // Nothing may open a file between the end of the block and this call, since the freed number
  // could be handed out again and the probe would then succeed.
  EXPECT_EQ(::fcntl(held, F_GETFD), -1) << "the duplicate outlived its StaticCode";
  EXPECT_EQ(errno, EBADF);
  security::StaticCode unsignedCode;
  // Confirms that the swap really happened: the caller's number now leads to the unsigned file, so
  // the ok inside the block came from the duplicate.
  ASSERT_EQ(security::StaticCode::createWithOpenFile(fd.get(), unsignedCode), Status::ok);
  EXPECT_EQ(security::checkValidity(unsignedCode, nullptr, pki().anchors), Status::unsignedCode);
}

TEST(ValidityTest, EveryPageSizeSignsAndVerifies) {
  // Pages smaller than a read, and pages larger than one (so that one page is
  // hashed over several reads), with a short last page or none. The signer's
  // hashes and hashes computed here independently must both verify, and a
  // change in any page must be found.
  const std::size_t lengths[] = {1, 4096, 3 * 1024 * 1024 + 4097};
  for (const std::uint8_t log2 : {std::uint8_t{12}, std::uint8_t{16}, std::uint8_t{21}, std::uint8_t{24}}) {
    for (const std::size_t length : lengths) {
      SCOPED_TRACE("pages of 2^" + std::to_string(log2) + ", " + std::to_string(length) + " bytes");
      const Bytes original = TestPki::sampleCode(length);
      TestPki::TempDir dir;
      const std::string path = dir.file("code");
      TestPki::writeFile(path, original);
      security::SigningOptions options;
      options.identifier = clientIdentifier;
      options.pageSizeLog2 = log2;
      const security::Result signedCode = security::signFile(path, TestPki::signingIdentity(pki().leaf1), options);
      ASSERT_TRUE(signedCode.ok()) << signedCode.text();
      const Bytes signedFile = TestPki::readFile(path);
      EXPECT_EQ(checkFile(signedFile, ""), Status::ok);

      // This directory must be given the same log2 as the signing options, and its hashes come
      // from the test helper. Passing both files rules out that signer and check merely share the
      // same mistake.
      const security::CodeDirectory directory = TestPki::directoryFor(original, clientIdentifier, team1, log2);
      const Bytes independent = TestPki::assemble(original, cmsBlock(pki().leaf1, security::encodeDirectory(directory)));
      EXPECT_EQ(checkFile(independent, ""), Status::ok);
      // The first, middle and last byte. For a length of 1 all three are byte 0, which repeats the
      // same test harmlessly.
      for (const std::size_t changed : {std::size_t{0}, length / 2, length - 1}) {
        EXPECT_EQ(checkFile(withByteChanged(signedFile, changed), ""), Status::contentModified) << "byte " << changed;
      }
    }
  }
}

TEST(ValidityTest, StoreWithoutAnyCertificateIsRefused) {
  security::TrustStore store;
  EXPECT_EQ(security::TrustStore::fromPem("", store), Status::trustStoreUnavailable);
  // The armour is complete and the base64 decodes, but to three zero bytes, which are no
  // certificate.
  EXPECT_EQ(security::TrustStore::fromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", store),
            Status::trustStoreUnavailable);
  const std::string good = TestPki::toPem(pki().root.certificate.get());
  // The same store object is used again after two failures and must load normally.
  EXPECT_EQ(security::TrustStore::fromPem(good, store), Status::ok);
  // A good certificate at the front does not save the text: trailing data that cannot be read as a
  // certificate makes the whole load fail, so a damaged file is not taken for a shorter list of
  // anchors.
  EXPECT_EQ(security::TrustStore::fromPem(good + "garbage\n-----BEGIN CERTIFICATE-----\nAA\n", store),
            Status::trustStoreUnavailable);
}

}  // namespace
