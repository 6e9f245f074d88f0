// Timestamp tokens in the validity check: every row is a file signed at test
// time, with a token made here by a test authority (or none, or a damaged
// one), and the one status the check must give. Certificates have validity
// windows in the past, so an expired team certificate needs no clock tricks.
#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <unistd.h>
#include <openssl/objects.h>

#include "TestPki.h"
#include "security/SignatureBlock.h"
#include "security/Signer.h"
#include "security/StaticCode.h"
#include "security/Status.h"
#include "security/Timestamp.h"
#include "security/Timestamping.h"
#include "security/TrustStore.h"
#include "security/Validity.h"

namespace {

using security::Status;
using TestPki::CertificateProfile;
using TestPki::Identity;
using TestPki::TokenProfile;
using Bytes = std::vector<unsigned char>;

// Certificate windows and token times share this unit, so a token at -50 can be read straight
// against a certificate that ran from -100 to -10. The largest product here, 3650 * day =
// 315,360,000, still fits a 32-bit long.
constexpr long day = 24 * 3600;
// teamWindow() puts this in the organizational unit of a leaf. Certificates made by window() alone
// have none, which is how the signing test gets a leaf without a team.
constexpr const char* team = "TEAMAAAAA1";

// Read once when the program starts, so token times and the times the tests expect come from one
// base and can be compared to the second. Certificate windows count from the moment each is made,
// a little later; the gaps of a day or more between windows and token times absorb that. The token
// "from the future" is one hour ahead of this value, so its row needs the run to get there within
// the hour.
const std::time_t now = std::time(nullptr);

// Offsets are in days from now, negative for the past: -200 becomes a notBeforeSeconds of
// -17,280,000. Key type and isCa keep their defaults.
CertificateProfile window(const char* name, long fromDays, long untilDays, TestPki::Usage usage) {
  CertificateProfile profile;
  profile.commonName = name;
  profile.notBeforeSeconds = fromDays * day;
  profile.notAfterSeconds = untilDays * day;
  profile.usage = usage;
  return profile;
}

// The signer refuses a leaf without an organizational unit (leafTeamMissing), so every certificate
// that is to sign code successfully comes from here.
CertificateProfile teamWindow(long fromDays, long untilDays) {
  CertificateProfile profile = window("Team", fromDays, untilDays, TestPki::Usage::codeSigning);
  profile.organizationalUnit = team;
  return profile;
}

// Members are initialized in the order they are declared, so each root must stand above the
// certificates it issues. Each authority variant departs from tsa in one respect besides its name
// (usage, start date or issuer), so a row that swaps one in can fail for that reason alone.
struct Pki {
  // Roots valid long before any token's time, as real roots are.
  Identity root = TestPki::makeRoot(window("Code Signing Root", -400, 3650, TestPki::Usage::none));
  // This root goes into timestampAnchors and not into anchors, the reverse of root, so the tests
  // can tell trust for time from trust for code.
  Identity tsaRoot = TestPki::makeRoot(window("TSA Root", -400, 3650, TestPki::Usage::none));
  // In neither trust store: a token from an authority it issued must be refused, however sound the
  // rest of it is.
  Identity otherTsaRoot = TestPki::makeRoot(window("Other TSA Root", -400, 3650, TestPki::Usage::none));
  // The team's certificate ran from 100 days ago until 10 days ago.
  Identity expiredLeaf = TestPki::issue(root, teamWindow(-100, -10));
  // Reaches 30 days ahead, so a token one hour in the future still lies inside this certificate's
  // validity and only the rule against future times can refuse it.
  Identity validLeaf = TestPki::issue(root, teamWindow(-100, 30));
  // Empty until the constructor body issues it.
  Identity otherRootLeaf;
  // Starts 200 days ago so that it also covers the token at -150 days. That row then fails on the
  // team certificate's window (-100 to -10) and not on the authority's.
  Identity tsa = TestPki::issue(tsaRoot, window("TSA", -200, 200, TestPki::Usage::timeStamping));
  Identity tsaNoUsage = TestPki::issue(tsaRoot, window("TSA without usage", -200, 200, TestPki::Usage::none));
  Identity tsaNotCritical =
      TestPki::issue(tsaRoot, window("TSA, usage not critical", -200, 200, TestPki::Usage::timeStampingNotCritical));
  Identity tsaAndPrivate = TestPki::issue(
      tsaRoot, window("TSA with a private usage beside", -200, 200, TestPki::Usage::timeStampingAndPrivate));
  Identity tsaCodeSigning =
      TestPki::issue(tsaRoot, window("TSA with code-signing usage", -200, 200, TestPki::Usage::codeSigning));
  // Valid today but not 50 days ago, when the rows' tokens are dated: the authority has to be
  // valid at the token's time, not at the time of the check. It also serves as the wrong
  // certificate for a token to name.
  Identity tsaRecent = TestPki::issue(tsaRoot, window("TSA from 20 days ago", -20, 200, TestPki::Usage::timeStamping));
  Identity tsaOtherRoot = TestPki::issue(otherTsaRoot, window("Foreign TSA", -200, 200, TestPki::Usage::timeStamping));
  // An authority under the code-signing root: that root vouches for code, not for time.
  Identity tsaUnderCodeRoot = TestPki::issue(root, window("TSA under the code root", -200, 200,
                                                          TestPki::Usage::timeStamping));
  // Enough distinct certificates to carry a token past the size cap.
  std::vector<Identity> fillers;
  // Kept apart on purpose: anchors holds only the code-signing root, timestampAnchors only the TSA
  // root. Put into one store, they would let the authority under the code root pass.
  security::TrustStore anchors, timestampAnchors;

  Pki() {
    // Each filler is a separate certificate, and one token carries all 24 to exceed the size cap.
    // If the cap is raised, this count may have to grow with it.
    for (int i = 0; i < 24; ++i) {
      fillers.push_back(TestPki::issue(tsaRoot, window("Filler", -200, 200, TestPki::Usage::none)));
    }
    // A team certificate in every respect but its issuer, whose root is trusted for time only. The
    // code chain must therefore end as untrustedChain even with a sound token.
    otherRootLeaf = TestPki::issue(tsaRoot, teamWindow(-100, 30));
    // Throws if either store fails to load, since a missing anchor would otherwise show up as
    // wrong statuses in many unrelated rows.
    if (security::TrustStore::fromPem(TestPki::toPem(root.certificate.get()), anchors) != Status::ok ||
        security::TrustStore::fromPem(TestPki::toPem(tsaRoot.certificate.get()), timestampAnchors,
                                      security::AnchorUse::timestamping) != Status::ok) {
      throw std::runtime_error("trust stores");
    }
  }
};

// Built on first use and shared by all tests, so the keys and certificates are made once. It lives
// until the program ends, which lets token profiles and row lambdas keep pointers and references
// into it. If the constructor throws, the next call tries again.
Pki& pki() {
  static Pki instance;
  return instance;
}

// bytes written to the file name in dir; its path.
std::string placed(const TestPki::TempDir& dir, const char* name, const Bytes& bytes) {
  const std::string path = dir.file(name);
  TestPki::writeFile(path, bytes);
  return path;
}

// Signs a copy in a temporary directory and returns the bytes of the signed file. The default code
// is the same on every call, but an ECDSA signature normally is not: signing the same code twice
// with one leaf gives two different signature values, which the "another signature" cases depend
// on.
Bytes signedBy(const Identity& leaf, const Bytes& original = TestPki::sampleCode(100000)) {
  TestPki::TempDir dir;
  const std::string path = dir.file("code");
  TestPki::writeFile(path, original);
  security::SigningOptions options;
  options.identifier = "io.quorbi.desktop";
  // Throws because the gtest ASSERT macros work only in functions that return void; the exception
  // fails the test that asked for the file.
  if (const security::Result signedCode = security::signFile(path, TestPki::signingIdentity(leaf), options);
      !signedCode.ok()) {
    throw std::runtime_error(signedCode.text());
  }
  // The result is read before dir is destroyed, which removes the file.
  return TestPki::readFile(path);
}

// A token by the usual authority over this file's signature, at a time so
// many days from now; adjust() changes whatever a row needs changed.
Bytes token(const Bytes& file, double daysFromNow, const std::function<void(TokenProfile&)>& adjust = {}) {
  TokenProfile profile;
  profile.authority = &pki().tsa;
  profile.imprint = TestPki::signatureImprintOf(file);
  // A fraction of a day works too: 1.0 / 24 gives about 3600 seconds. The cast drops any part of a
  // second.
  profile.time = now + static_cast<std::time_t>(daysFromNow * day);
  // Runs after the defaults are set, so a row can override any of them. An empty function is
  // skipped, as calling one throws std::bad_function_call.
  if (adjust) adjust(profile);
  return TestPki::makeTimestampToken(profile);
}

// The token goes in as an unsigned attribute, which the team's signature does not cover. The
// signature value stays the same, so an imprint taken before attaching still matches afterwards.
Bytes stamped(const Bytes& file, double daysFromNow, const std::function<void(TokenProfile&)>& adjust = {}) {
  return TestPki::withTimestampTokens(file, {token(file, daysFromNow, adjust)});
}

// Works on its own copy. Flipping one bit always changes the byte, and at() throws for an offset
// past the end. In a signed file the original code comes first, so offset 5 hits the code and not
// the block.
Bytes withByteChanged(Bytes bytes, std::size_t offset) {
  bytes.at(offset) ^= 0x01;
  return bytes;
}

// Passing null means that no timestamp anchors are available, which has a status of its own and
// differs from an authority that the anchors do not include.
Status checkFile(const Bytes& file, const security::TrustStore* timestampAnchors = &pki().timestampAnchors) {
  TestPki::TempDir dir;
  const std::string path = dir.file("code");
  TestPki::writeFile(path, file);
  security::StaticCode code;
  // A failure to open or parse the file is returned as it is, so a row may expect a status from
  // this step or from the validity check.
  if (Status status = security::StaticCode::createWithPath(path, code); status != Status::ok) return status;
  return security::checkValidity(code, nullptr, pki().anchors, timestampAnchors);
}

// makeFile runs only when the loop reaches the row, inside its trace, so a failure while making
// the file is reported under the row's name.
struct Row {
  const char* name;
  std::function<Bytes()> makeFile;
  Status expected;
};

// The lambdas outlive this function. Capturing by reference works because p refers to the static
// Pki; a local variable of rows() captured the same way would dangle.
std::vector<Row> rows() {
  Pki& p = pki();
  return {
      {"expired team certificate, no token: refused as without timestamps",
       [&] { return signedBy(p.expiredLeaf); }, Status::certificateExpired},
      {"expired team certificate, token from inside its validity", [&] { return stamped(signedBy(p.expiredLeaf), -50); },
       Status::ok},
      {"valid team certificate, token from an hour ago", [&] { return stamped(signedBy(p.validLeaf), -1.0 / 24); },
       Status::ok},
      {"valid team certificate, no token", [&] { return signedBy(p.validLeaf); }, Status::ok},
      {"token from after the certificate expired", [&] { return stamped(signedBy(p.expiredLeaf), -5); },
       Status::timestampOutsideValidity},
      {"token from before the certificate was valid", [&] { return stamped(signedBy(p.expiredLeaf), -150); },
       Status::timestampOutsideValidity},
      {"token from the future", [&] { return stamped(signedBy(p.validLeaf), 1.0 / 24); }, Status::timestampInFuture},
      {"token from an authority outside the anchors",
       [&] { return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) { t.authority = &p.tsaOtherRoot; }); },
       Status::timestampUntrusted},
      {"token from an authority under the code-signing root",
       [&] {
         // This authority has the right usage and dates, and its chain ends at a root that is
         // trusted for code. Only the separate timestamp store makes it untrusted.
         return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) { t.authority = &p.tsaUnderCodeRoot; });
       },
       Status::timestampUntrusted},
      {"authority without the timeStamping usage",
       [&] { return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) { t.authority = &p.tsaNoUsage; }); },
       Status::notForTimestamping},
      {"authority whose timeStamping usage is not critical",
       [&] { return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) { t.authority = &p.tsaNotCritical; }); },
       Status::notForTimestamping},
      {"authority with another usage beside timeStamping",
       [&] { return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) { t.authority = &p.tsaAndPrivate; }); },
       Status::notForTimestamping},
      {"authority with the code-signing usage instead",
       [&] { return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) { t.authority = &p.tsaCodeSigning; }); },
       Status::notForTimestamping},
      {"token from before the authority's certificate was valid",
       [&] { return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) { t.authority = &p.tsaRecent; }); },
       Status::timestampAuthorityNotValid},
      {"imprint of other bytes",
       [&] {
         // 32 bytes, the length of a SHA-256 hash, so the comparison of the hash itself must
         // refuse it and not a length check.
         return stamped(signedBy(p.expiredLeaf), -50, [](TokenProfile& t) { t.imprint = Bytes(32, 0x5a); });
       },
       Status::timestampImprintMismatch},
      {"right hash, but named as SHA-384",
       [&] { return stamped(signedBy(p.expiredLeaf), -50, [](TokenProfile& t) { t.imprintDigest = NID_sha384; }); },
       Status::timestampImprintMismatch},
      {"token of another signature of the same code",
       [&] {
         const Bytes code = TestPki::sampleCode(100000);
         const Bytes other = signedBy(p.expiredLeaf, code);
         return TestPki::withTimestampTokens(signedBy(p.expiredLeaf, code), {token(other, -50)});
       },
       Status::timestampImprintMismatch},
      {"one byte of the team's signature changed under a sound token",
       [&] {
         // The token is made for the intact signature and the signature is changed afterwards. The
         // expected status shows that the broken link between token and signature is what gets
         // reported.
         const Bytes file = stamped(signedBy(p.expiredLeaf), -50);
         Bytes original, block;
         TestPki::split(file, original, block);
         // The value OpenSSL returns points into the structure that parsed owns, so the bytes are
         // copied out before parsed goes away at the end of the lambda.
         const Bytes signature = [&] {
           security::ParsedSignature parsed;
           if (security::parseSignatureBlock(block, parsed) != Status::ok) throw std::runtime_error("parse");
           const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(parsed.signer);
           return Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
         }();
         auto at = std::search(block.begin(), block.end(), signature.begin(), signature.end());
         // A P-256 signature is a DER sequence of two integers, the first starting at about offset
         // 4 and some 32 bytes long. Byte 10 falls inside that number, so the encoding stays well
         // formed and only the value changes.
         at[10] ^= 0x01;
         return TestPki::assemble(original, block);
       },
       Status::timestampImprintMismatch},
      {"one byte of the token's signature changed",
       [&] {
         const Bytes file = signedBy(p.expiredLeaf);
         Bytes good = token(file, -50);
         // With no nested token there are no unsigned attributes after the signature, so the
         // token's last byte belongs to its signature value.
         return TestPki::withTimestampTokens(file, {withByteChanged(good, good.size() - 1)});
       },
       Status::timestampSignatureInvalid},
      {"token without the attribute naming its certificate",
       [&] {
         return stamped(signedBy(p.expiredLeaf), -50, [](TokenProfile& t) { t.nameSigningCertificate = false; });
       },
       Status::timestampCertificateMismatch},
      {"token naming another certificate than its signer's",
       [&] {
         // The token is still signed by tsa. The named certificate comes from the same trusted
         // root, so a check of the chain alone would not notice the difference.
         return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) { t.namedCertificate = &p.tsaRecent; });
       },
       Status::timestampCertificateMismatch},
      {"token without the authority's certificate",
       [&] {
         return stamped(signedBy(p.expiredLeaf), -50, [](TokenProfile& t) { t.carryAuthorityCertificate = false; });
       },
       Status::timestampMalformed},
      {"two timestamp attributes",
       [&] {
         // Both times lie inside the leaf's validity and each token would be accepted alone, so
         // their number is the only reason to refuse.
         const Bytes file = signedBy(p.expiredLeaf);
         return TestPki::withTimestampTokens(file, {token(file, -50), token(file, -40)});
       },
       Status::timestampCount},
      {"one timestamp attribute with two tokens",
       [&] {
         const Bytes file = signedBy(p.expiredLeaf);
         // The same two tokens as values of a single attribute: counting attributes would find
         // one, so values have to be counted too.
         return TestPki::withTimestampTokens(file, {token(file, -50), token(file, -40)},
                                             TestPki::TokenGrouping::oneAttribute);
       },
       Status::timestampCount},
      {"token nested in the token",
       [&] {
         const Bytes file = signedBy(p.expiredLeaf);
         // The inner token is sound for this very file, so the refusal is for the nesting and not
         // for anything wrong inside it.
         const Bytes inner = token(file, -50);
         return stamped(file, -50, [&](TokenProfile& t) { t.nestedToken = inner; });
       },
       Status::timestampNested},
      {"token larger than the cap",
       [&] {
         return stamped(signedBy(p.expiredLeaf), -50, [&](TokenProfile& t) {
           for (const Identity& filler : p.fillers) t.extraCertificates.push_back(&filler);
         });
       },
       Status::timestampTooLarge},
      {"attribute value that is no token",
       [&] { return TestPki::withTimestampTokens(signedBy(p.expiredLeaf), {Bytes{0x30, 0x03, 0x02, 0x01, 0x05}}); },
       Status::timestampMalformed},
      {"a code signature block in place of a token",
       [&] {
         // The block is itself a well-formed CMS signature, so the check must look at what the
         // structure contains and not only at whether it parses.
         const Bytes file = signedBy(p.validLeaf);
         Bytes original, block;
         TestPki::split(file, original, block);
         return TestPki::withTimestampTokens(file, {block});
       },
       Status::timestampMalformed},
      {"sound token, but the team's chain ends at no anchor",
       [&] { return stamped(signedBy(p.otherRootLeaf), -50); }, Status::untrustedChain},
      {"sound token, but the code was modified",
       [&] { return withByteChanged(stamped(signedBy(p.expiredLeaf), -50), 5); }, Status::contentModified},
  };
}

TEST(TimestampTest, EachFileGetsItsStatus) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Status actual = checkFile(row.makeFile());
    // Compares names so that a failure prints readable statuses, and uses EXPECT so that one wrong
    // row does not stop the rest.
    EXPECT_EQ(security::statusName(security::code(actual)), security::statusName(security::code(row.expected)));
  }
}

// Without timestamp anchors a token is never just ignored: even a file whose certificate is valid
// today, and which passes without a token, is refused once it carries one.
TEST(TimestampTest, WithoutTimestampAnchorsOnlyTokensFail) {
  const Bytes plain = signedBy(pki().validLeaf);
  EXPECT_EQ(checkFile(plain, nullptr), Status::ok);
  EXPECT_EQ(checkFile(stamped(plain, -1), nullptr), Status::timestampAnchorsUnavailable);
  EXPECT_EQ(checkFile(stamped(signedBy(pki().expiredLeaf), -50), nullptr), Status::timestampAnchorsUnavailable);
}

TEST(TimestampTest, SignerAttachesAReplyAndKeepsTheSignature) {
  // The one-step path (a reply fetched while signing) and the offline one
  // (a reply attached to a signed file) give the same accepted file, and
  // attaching leaves the code and the team's signature as they were.
  Pki& p = pki();
  TestPki::TempDir dir;
  const Bytes code = TestPki::sampleCode(150000);
  const std::string path = placed(dir, "code", code);
  security::SigningOptions options;
  options.identifier = "io.quorbi.desktop";
  // Called by signFile with the finished block, which it must change in place. A failed Result
  // returned from here is meant to fail the signing.
  options.timestamp = [&](Bytes& block) -> security::Result {
    Bytes request;
    if (security::Result made = security::makeTimestampRequest(block, request); !made.ok()) return made;
    // signatureImprintOf() takes a whole signed file, so one is put together from the code and the
    // block as it stands before any token.
    const Bytes unstamped = TestPki::assemble(code, block);
    TokenProfile profile;
    profile.authority = &p.tsa;
    profile.imprint = TestPki::signatureImprintOf(unstamped);
    profile.time = now - 50 * day;
    // The request carries a nonce, which this reply does not echo.
    if (security::attachTimestampReply(TestPki::timestampReply(TestPki::makeTimestampToken(profile)), request, block)
            .status() != Status::timestampReplyMismatch) {
      return {Status::signingFailed, "a reply without the request's nonce was accepted"};
    }
    // An empty request leaves no nonce to compare, so the same kind of reply that was just refused
    // is now accepted.
    return security::attachTimestampReply(TestPki::timestampReply(TestPki::makeTimestampToken(profile)), {}, block);
  };
  // Signing succeeds although the leaf has expired; the dates matter only when the file is
  // checked, and there the token at -50 days makes them good.
  const security::Result stampedAtOnce = security::signFile(path, TestPki::signingIdentity(p.expiredLeaf), options);
  ASSERT_TRUE(stampedAtOnce.ok()) << stampedAtOnce.text();
  const Bytes oneStep = TestPki::readFile(path);
  EXPECT_EQ(checkFile(oneStep), Status::ok);

  // Offline: sign, then attach a reply for that signature in place.
  TestPki::writeFile(path, code);
  // Clears the callback so that this signing adds no token. The certificateExpired below confirms
  // it.
  options.timestamp = nullptr;
  const security::Result signedCode = security::signFile(path, TestPki::signingIdentity(p.expiredLeaf), options);
  ASSERT_TRUE(signedCode.ok()) << signedCode.text();
  const Bytes signedOnly = TestPki::readFile(path);
  EXPECT_EQ(checkFile(signedOnly), Status::certificateExpired);
  const Bytes reply = TestPki::timestampReply(token(signedOnly, -50));
  const security::Result attachedOffline = security::timestampFile(path, reply);
  ASSERT_TRUE(attachedOffline.ok()) << attachedOffline.text();
  const Bytes attached = TestPki::readFile(path);
  EXPECT_EQ(checkFile(attached), Status::ok);
  // The imprint is a hash of the signature value, so equal imprints mean that attaching the reply
  // did not change the team's signature.
  EXPECT_EQ(TestPki::signatureImprintOf(attached), TestPki::signatureImprintOf(signedOnly));
  Bytes original, block;
  ASSERT_TRUE(TestPki::split(attached, original, block));
  EXPECT_EQ(original, code);

  // A second reply replaces the first: there is still exactly one token.
  const security::Result replaced = security::timestampFile(path, TestPki::timestampReply(token(signedOnly, -40)));
  ASSERT_TRUE(replaced.ok()) << replaced.text();
  EXPECT_EQ(checkFile(TestPki::readFile(path)), Status::ok);
  security::ParsedSignature parsed;
  ASSERT_TRUE(TestPki::split(TestPki::readFile(path), original, block));
  ASSERT_EQ(security::parseSignatureBlock(block, parsed), Status::ok);
  ASSERT_TRUE(parsed.timestamp.has_value());
  // The time tells which token was kept: -40 days is the second reply, -50 would be the first. Had
  // both stayed, the check above would have given timestampCount.
  EXPECT_EQ(parsed.timestamp->time, now - 40 * day);

  // A reply for another signature is refused, and the file stays as it was.
  const Bytes before = TestPki::readFile(path);
  // oneStep holds the same code signed by the same leaf, but with a different signature value, so
  // a token for it must not fit this file.
  const security::Result problem = security::timestampFile(path, TestPki::timestampReply(token(oneStep, -50)));
  ASSERT_FALSE(problem.ok());
  EXPECT_EQ(problem.status(), Status::timestampImprintMismatch);
  EXPECT_NE(problem.text().find("another signature"), std::string::npos) << problem.text();
  EXPECT_EQ(TestPki::readFile(path), before);
}

// Every refusal of the signing side names its cause twice: a status of the
// table, for code, and a sentence, for a person; the file is left as it was.
TEST(TimestampTest, SigningFailuresCarryAStatusAndATextAndChangeNothing) {
  Pki& p = pki();
  TestPki::TempDir dir;
  const Bytes code = TestPki::sampleCode(20000);
  const std::string unsignedPath = placed(dir, "unsigned", code);
  const std::string linkPath = dir.file("link");
  // The link points to a file that could be signed, so the refusal is about the link itself and
  // not about its target.
  ASSERT_EQ(::symlink(unsignedPath.c_str(), linkPath.c_str()), 0);
  const std::string absent = dir.file("absent");

  auto options = [](std::string identifier, std::uint8_t pageSizeLog2 = security::kDefaultPageSizeLog2) {
    security::SigningOptions made;
    made.identifier = std::move(identifier);
    made.pageSizeLog2 = pageSizeLog2;
    return made;
  };
  auto sign = [&](const std::string& path, const Identity& leaf, const security::SigningOptions& chosen) {
    return security::signFile(path, TestPki::signingIdentity(leaf), chosen);
  };
  // These outputs are shared by all rows and not reset in between. A refused call must leave them
  // empty; one that wrote to them would fail its own row and the rows after it.
  security::SigningIdentity loaded;
  Bytes block, request;
  const Bytes garbage(64, 0x30);
  struct Refusal {
    const char* name;
    std::function<security::Result()> call;
    Status expected;
  };
  // The lambdas use the outputs, paths and helpers above by reference and run later in the loop,
  // so those must stay alive until it ends.
  const std::vector<Refusal> rows = {
      {"empty identifier", [&] { return sign(unsignedPath, p.validLeaf, options("")); },
       Status::signingOptionsInvalid},
      {"page size", [&] { return sign(unsignedPath, p.validLeaf, options("a", 1)); },
       Status::signingOptionsInvalid},
      {"leaf without a team", [&] { return sign(unsignedPath, p.tsa, options("a")); },
       Status::leafTeamMissing},
      {"symbolic link", [&] { return sign(linkPath, p.validLeaf, options("a")); },
       Status::notRegularFile},
      {"no file", [&] { return sign(absent, p.validLeaf, options("a")); },
       Status::fileNotReplaced},
      {"no key", [&] { return security::loadSigningIdentity(absent, absent, "", loaded); },
       Status::signingIdentityUnusable},
      {"empty reply", [&] { return security::attachTimestampReply({}, {}, block); }, Status::timestampReplyMalformed},
      {"reply of no form", [&] { return security::attachTimestampReply(garbage, {}, block); },
       Status::timestampReplyMalformed},
      {"unsigned file's block", [&] { return security::storedSignatureBlock(unsignedPath, block); },
       Status::unsignedCode},
      {"unsigned file's request", [&] { return security::makeTimestampRequest(code, request); }, Status::cmsMalformed},
      {"timestamp of an unsigned file", [&] { return security::timestampFile(unsignedPath, garbage); },
       Status::unsignedCode},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    const security::Result result = row.call();
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(security::statusName(security::code(result.status())),
              security::statusName(security::code(row.expected)));
    EXPECT_FALSE(result.text().empty());
    // Checked after every row, not once at the end, so the trace names the call that changed the
    // file.
    EXPECT_EQ(TestPki::readFile(unsignedPath), code);
    EXPECT_TRUE(block.empty());
    EXPECT_TRUE(request.empty());
    EXPECT_FALSE(loaded.key);
  }
  // The missing file was given as a target to sign and as a key to load; neither attempt may have
  // created it.
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST(TimestampTest, DescriptionShowsTimeAndAuthority) {
  const Bytes file = stamped(signedBy(pki().expiredLeaf), -50);
  Bytes original, block;
  ASSERT_TRUE(TestPki::split(file, original, block));
  security::ParsedSignature parsed;
  ASSERT_EQ(security::parseSignatureBlock(block, parsed), Status::ok);
  const security::SignatureDescription description = security::describeSignature(parsed);
  // The formatted time takes 20 characters and a terminating null. strftime returns 0 when the
  // buffer is too small, hence the check that its result is above 0.
  char expected[32];
  const std::time_t time = now - 50 * day;
  struct tm broken {};
  // UTC, to match the Z in the format; local time would make the test depend on the machine's time
  // zone.
  ASSERT_NE(::gmtime_r(&time, &broken), nullptr);
  ASSERT_GT(std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &broken), 0u);
  EXPECT_EQ(description.timestampTime, expected);
  EXPECT_EQ(description.timestampAuthority, "CN=TSA,O=Quorbi Tests");

  security::ParsedSignature plain;
  ASSERT_TRUE(TestPki::split(signedBy(pki().validLeaf), original, block));
  ASSERT_EQ(security::parseSignatureBlock(block, plain), Status::ok);
  // A signature without a token must give an empty string here, not a formatted zero time.
  EXPECT_TRUE(security::describeSignature(plain).timestampTime.empty());
}

}  // namespace
