/*
 * Reads the signature block of a file and takes it apart into a ParsedSignature, without verifying
 * any signature. readSignature() fetches the bytes through readSignatureBlock() and hands them to
 * parseSignatureBlock(), which has boundSignatureBlock() walk the DER headers before OpenSSL
 * builds any object. These readers gather results in locals and pass them out after the last
 * check, so a failure leaves the caller's variables untouched. describeSignature() turns a
 * finished parse into display text and relies on the signer and signer certificate that a
 * successful parse has set.
 */
#include "security/SignatureBlock.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "security/VerificationContext.h"

namespace security {

namespace {

// One DER element: its tag byte, where its contents start and how long they
// are. Only what a CMS message uses is taken: low tag numbers and definite
// lengths of up to four length bytes.
struct Element {
  unsigned char tag = 0;
  // A view into the buffer being read, not a copy, so it is good only as long as that buffer.
  std::span<const unsigned char> contents;
  std::size_t size = 0;  // header and contents
};

// Takes one element off the front of input and moves input past it, so repeated calls step through
// siblings, while a call on contents goes one level down. On failure neither input nor out has
// changed.
bool readElement(std::span<const unsigned char>& input, Element& out) noexcept {
  if (input.size() < 2) return false;
  const unsigned char tag = input[0];
  if ((tag & 0x1f) == 0x1f) return false;  // high tag number form
  std::size_t header = 2;
  std::size_t length = input[1];
  if ((length & 0x80) != 0) {
    const std::size_t count = length & 0x7f;
    // 0x80 is the indefinite length of BER, which DER does not allow.
    if (count == 0 || count > 4 || input.size() < 2 + count) return false;
    length = 0;
    // Length bytes are big-endian. For 30 82 01 0a, count is 2, length becomes 0x010a = 266,
    // header is 4 and the element's size is 270.
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[2 + i];
    header += count;
  }
  // Compared by subtraction because header is already known to fit in input; adding header to an
  // untrusted length could wrap where size_t is 32 bits.
  if (length > input.size() - header) return false;
  out.tag = tag;
  out.contents = input.subspan(header, length);
  out.size = header + length;
  input = input.subspan(out.size);
  return true;
}

// These are whole tag bytes, not bare tag numbers: 0x30 is number 0x10 with the constructed bit
// 0x20, and 0xa0 is number 0 with the context-specific bit 0x80 and the constructed bit.
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kExplicitZero = 0xa0;     // ContentInfo content; SignedData certificates
constexpr unsigned char kImplicitOne = 0xa1;      // SignedData crls
// 1.2.840.113549.1.7.2, id-signedData, as its DER contents.
constexpr unsigned char kSignedDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};

// Counts the members of a SET, refusing as soon as one is too large or
// there are too many.
bool withinBounds(std::span<const unsigned char> set, int maxMembers, bool& malformed) noexcept {
  int members = 0;
  while (!set.empty()) {
    Element member;
    if (!readElement(set, member)) {
      malformed = true;
      return false;
    }
    // With a limit of 8, the ninth member is refused as soon as its header is read. malformed
    // stays as it was here, which is how the caller tells a broken limit from broken framing.
    if (++members > maxMembers || member.size > kMaxCertificateSize) return false;
  }
  return true;
}

}  // namespace

// Goes down ContentInfo, the [0] wrapper and SignedData by header alone. Bytes left over after the
// outer element are not judged here; parseSignatureBlock() does that with its cursor.
Status boundSignatureBlock(std::span<const unsigned char> block) noexcept {
  // ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY }
  Element contentInfo;
  std::span<const unsigned char> rest = block;
  if (!readElement(rest, contentInfo) || contentInfo.tag != kSequence) return Status::cmsMalformed;
  std::span<const unsigned char> fields = contentInfo.contents;
  Element type;
  Element content;
  if (!readElement(fields, type) || type.tag != kObjectIdentifier) return Status::cmsMalformed;
  // The form with both end iterators also compares lengths, so a longer identifier that merely
  // begins with these bytes does not match.
  if (!std::equal(type.contents.begin(), type.contents.end(), std::begin(kSignedDataOid), std::end(kSignedDataOid))) {
    return Status::cmsNotSignedData;
  }
  if (!readElement(fields, content) || content.tag != kExplicitZero) return Status::cmsMalformed;
  std::span<const unsigned char> explicitContent = content.contents;
  Element signedData;
  if (!readElement(explicitContent, signedData) || signedData.tag != kSequence) return Status::cmsMalformed;

  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo,
  //   certificates [0] IMPLICIT SET OPTIONAL, crls [1] IMPLICIT SET OPTIONAL,
  //   signerInfos SET }: the three fixed fields first, then the optional
  //   sets, then the signers.
  std::span<const unsigned char> members = signedData.contents;
  // Skipped by position, because digestAlgorithms is itself a SET with tag 0x31 and the loop below
  // would count its entries as signers.
  for (int fixed = 0; fixed < 3; ++fixed) {
    Element skipped;
    if (!readElement(members, skipped)) return Status::cmsMalformed;
  }
  bool malformed = false;
  while (!members.empty()) {
    Element member;
    if (!readElement(members, member)) return Status::cmsMalformed;
    // Certificates and revocation entries are counted separately, so each set may hold up to
    // kMaxCertificates members.
    if (member.tag == kExplicitZero || member.tag == kImplicitOne) {
      if (!withinBounds(member.contents, kMaxCertificates, malformed)) {
        return malformed ? Status::cmsMalformed : Status::certificateLimit;
      }
    } else if (member.tag == kSet) {
      // The signers' own sizes are bounded by the block; one is all a
      // signature may have, so the count is checked here already.
      std::span<const unsigned char> signers = member.contents;
      // The first signer is read at count 0 and passes; a second is read at count 1 and refused.
      // An empty set passes here and is caught by the exact count in parseSignatureBlock().
      for (int count = 0; !signers.empty(); ++count) {
        Element signer;
        if (!readElement(signers, signer)) return Status::cmsMalformed;
        if (count == 1) return Status::cmsSignerCount;
      }
    }
  }
  return Status::ok;
}

Status parseSignatureBlock(std::span<const unsigned char> block, ParsedSignature& out) {
  return parseSignatureBlock(block, out, sharedPlace());
}

// The cheap checks on size and headers come first, then the parse, then the message's shape, and
// last the directory and the timestamp token. Later steps dereference what earlier ones have shown
// to be there, so the order matters.
Status parseSignatureBlock(std::span<const unsigned char> block, ParsedSignature& out, const CheckPlace& place) {
  if (block.size() > kMaxBlockSize) return Status::blockTooLarge;
  if (block.empty()) return Status::cmsMalformed;
  if (Status status = boundSignatureBlock(block); status != Status::ok) return status;
  ParsedSignature parsed;
  const unsigned char* cursor = block.data();
  // Parsed into an object made in the place's context, so that the
  // certificates inside (and the keys they carry) belong to it too. A failed
  // parse frees the object and clears the pointer.
  CMS_ContentInfo* holder = CMS_ContentInfo_new_ex(place.context, nullptr);
  if (holder == nullptr) return Status::internalError;
  // On success d2i fills and returns the object holder points to, so parsed.cms becomes its one
  // owner. It also moves cursor past the last byte consumed, which the next check depends on.
  parsed.cms.reset(d2i_CMS_ContentInfo(&holder, &cursor, static_cast<long>(block.size())));
  // Exactly one ContentInfo and nothing after it: trailing bytes would be
  // unsigned data riding along inside the signed file.
  if (!parsed.cms || cursor != block.data() + block.size()) return Status::cmsMalformed;
  if (OBJ_obj2nid(CMS_get0_type(parsed.cms.get())) != NID_pkcs7_signed) return Status::cmsNotSignedData;
  if (OBJ_obj2nid(CMS_get0_eContentType(parsed.cms.get())) != NID_pkcs7_data) return Status::cmsWrongContentType;
  ASN1_OCTET_STRING** content = CMS_get0_content(parsed.cms.get());
  // Must stay ahead of the read of *content further down, which has no null check of its own.
  if (CMS_is_detached(parsed.cms.get()) != 0 || content == nullptr || *content == nullptr) return Status::cmsDetached;

  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(parsed.cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return Status::cmsSignerCount;
  parsed.signer = sk_CMS_SignerInfo_value(signers, 0);
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(parsed.signer, nullptr, nullptr, &digest, nullptr);
  if (digest == nullptr || OBJ_obj2nid(digest->algorithm) != NID_sha256) return Status::cmsDigestAlgorithm;

  // CMS_get1_certs gives a new stack with its own references, or null when the message carries no
  // certificates; null ends in signerCertificateMissing.
  parsed.certificates.reset(CMS_get1_certs(parsed.cms.get()));
  if (parsed.certificates) {
    for (int i = 0; i < sk_X509_num(parsed.certificates.get()); ++i) {
      X509* certificate = sk_X509_value(parsed.certificates.get(), i);
      // Zero means the certificate matches the signer identifier in the message. That is a
      // comparison of names and numbers or of a key identifier; it does not show that the key made
      // the signature.
      if (CMS_SignerInfo_cert_cmp(parsed.signer, certificate) == 0) {
        parsed.signerCertificate = certificate;
        break;
      }
    }
  }
  if (parsed.signerCertificate == nullptr) return Status::signerCertificateMissing;

  const ASN1_OCTET_STRING* directoryBytes = *content;
  const int directoryLength = ASN1_STRING_length(directoryBytes);
  if (directoryLength < 0) return Status::directoryMalformed;
  const std::span<const unsigned char> directorySpan(ASN1_STRING_get0_data(directoryBytes),
                                                     static_cast<std::size_t>(directoryLength));
  if (Status status = decodeDirectory(directorySpan, parsed.directory); status != Status::ok) return status;
  if (Status status = readTimestampToken(parsed.signer, parsed.timestamp, place); status != Status::ok) return status;
  // The move hands over the owning pointers without relocating the objects behind them, so signer
  // and signerCertificate still point at live objects in out.
  out = std::move(parsed);
  return Status::ok;
}

Status readSignatureBlock(const StaticCode& code, std::vector<unsigned char>& out, std::uint64_t& blockOffset) {
  std::uint64_t offset = 0;
  std::uint64_t blockLength = 0;
  if (Status status = code.signatureBlockBounds(offset, blockLength); status != Status::ok) return status;
  // Checked before the vector is made, so a length taken from the file cannot ask for an
  // allocation above the limit.
  if (blockLength > kMaxBlockSize) return Status::blockTooLarge;
  std::vector<unsigned char> block(static_cast<std::size_t>(blockLength));
  if (!readFully(code.fd(), offset, block.data(), block.size())) return Status::blockReadFailed;
  out = std::move(block);
  blockOffset = offset;
  return Status::ok;
}

Status readSignature(const StaticCode& code, ParsedSignature& out, std::uint64_t& blockOffset) {
  std::vector<unsigned char> block;
  std::uint64_t offset = 0;
  if (Status status = readSignatureBlock(code, block, offset); status != Status::ok) return status;
  if (Status status = parseSignatureBlock(block, out); status != Status::ok) return status;
  blockOffset = offset;
  return Status::ok;
}

bool singleSubjectOU(X509* certificate, std::string& out) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return false;
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  // The second search resumes after index. With OUs at entries 1 and 3, the first call gives 1 and
  // the second 3, so the certificate is refused; with one OU the second call gives a negative
  // value.
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) return false;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return false;
  struct OpenSslFree {
    void operator()(unsigned char* bytes) const noexcept { OPENSSL_free(bytes); }
  };
  // Owned before the assignment, because assign() can throw and the buffer OpenSSL allocated would
  // then leak.
  std::unique_ptr<unsigned char, OpenSslFree> owned(utf8);
  out.assign(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(length));
  return true;
}

std::string subjectText(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // data points into memory the BIO owns, so the text is copied out before bio is destroyed on
  // return.
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

namespace {

// A broken-down UTC time as ISO 8601, or empty.
std::string isoTimeText(const struct tm& time) {
  // A four-digit year gives 20 characters and a terminator, well within 32 bytes; strftime returns
  // 0 if the text does not fit.
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &time) == 0) return {};
  return text;
}

std::string signingTimeText(CMS_SignerInfo* signer) {
  const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
  if (index < 0) return {};
  X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  // ASN1_TYPE holds a union, so the type has to be known to be one of the two time forms before
  // asn1_string is read as a time.
  if (value == nullptr || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) return {};
  struct tm time {};
  if (ASN1_TIME_to_tm(value->value.asn1_string, &time) != 1) return {};
  return isoTimeText(time);
}

// The token's time, to the second.
std::string timestampTimeText(const TimestampToken& token) {
  struct tm broken {};
  if (::gmtime_r(&token.time, &broken) == nullptr) return {};
  return isoTimeText(broken);
}

}  // namespace

// ParsedSignature does not keep the size of the block, so blockLength stays 0 here.
SignatureDescription describeSignature(const ParsedSignature& signature) {
  SignatureDescription description;
  description.identifier = signature.directory.identifier;
  description.teamIdentifier = signature.directory.teamIdentifier;
  description.flags = signature.directory.flags;
  description.codeLength = signature.directory.codeLength;
  description.pageSize = signature.directory.pageSize();
  description.pageCount = signature.directory.pageHashes.size();
  description.signingTime = signingTimeText(signature.signer);
  description.chainSubjects.push_back(subjectText(signature.signerCertificate));
  for (int i = 0; i < sk_X509_num(signature.certificates.get()); ++i) {
    X509* certificate = sk_X509_value(signature.certificates.get(), i);
    // Comparing pointers is enough, because signerCertificate was taken from this same stack; it
    // keeps the signer, already listed first, from appearing twice.
    if (certificate != signature.signerCertificate) description.chainSubjects.push_back(subjectText(certificate));
  }
  if (signature.timestamp) {
    description.timestampTime = timestampTimeText(*signature.timestamp);
    description.timestampAuthority = subjectText(signature.timestamp->signerCertificate);
  }
  return description;
}

}  // namespace security
