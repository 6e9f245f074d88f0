#include "security/Validity.h"

#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "security/PageHashing.h"
#include "security/SignatureBlock.h"
#include "security/VerificationContext.h"

namespace security {

namespace {

// chainTime: the verified time of a timestamp token, at which the chain is
// judged instead of now; every certificate, the leaf included, must have
// been valid then.
Status verifyChain(const ParsedSignature& signature, const TrustStore& anchors, std::optional<std::time_t> chainTime,
                   const CheckPlace& place) {
  X509StoreCtxPtr context(X509_STORE_CTX_new_ex(place.context, nullptr));
  if (!context) return Status::internalError;
  X509_STORE* store = anchors.store(place);
  if (store == nullptr && !anchors.empty()) return Status::internalError;
  // The message's certificates are only candidates for intermediates; trust
  // comes from the store, which holds nothing but the anchors.
  if (X509_STORE_CTX_init(context.get(), store, signature.signerCertificate,
                          signature.certificates.get()) != 1) {
    return Status::internalError;
  }
  if (chainTime) X509_STORE_CTX_set_time(context.get(), 0, *chainTime);
  if (X509_verify_cert(context.get()) == 1) return Status::ok;
  switch (X509_STORE_CTX_get_error(context.get())) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return chainTime ? Status::timestampOutsideValidity : Status::certificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return chainTime ? Status::timestampOutsideValidity : Status::certificateNotYetValid;
    case X509_V_ERR_INVALID_PURPOSE:
      return X509_STORE_CTX_get_error_depth(context.get()) == 0 ? Status::notForCodeSigning
                                                                 : Status::untrustedChain;
    default:
      return Status::untrustedChain;
  }
}

// The signer's own checks, on the certificate verifyChain() has just
// accepted: the signature over the signed attributes (their required set
// included) and the encapsulated directory against its messageDigest
// attribute. This is what binds the directory to the signer's key. The
// signer's chain is not built a second time, as CMS_verify would.
Status verifySigner(const ParsedSignature& signature, const CheckPlace& place) {
  CMS_SignerInfo* signer = signature.signer;
  // The key that checks the signature is the verified leaf's and no other.
  CMS_SignerInfo_set1_signer_cert(signer, signature.signerCertificate);
  // Without signed attributes the signature covers the content digest
  // directly, and CMS_SignerInfo_verify_content checks it below.
  if (CMS_signed_get_attr_count(signer) >= 0 && CMS_SignerInfo_verify(signer) != 1) return Status::signatureInvalid;

  ASN1_OCTET_STRING** content = CMS_get0_content(signature.cms.get());
  if (content == nullptr || *content == nullptr) return Status::signatureInvalid;
  const int length = ASN1_STRING_length(*content);
  if (length < 0) return Status::signatureInvalid;
  // The directory runs through a SHA-256 digest BIO, the form in which
  // CMS_SignerInfo_verify_content takes the content's digest. The BIOs are
  // made in the place's context, whose ex_data table is the place's own.
  BioPtr digest(BIO_new_ex(place.context, BIO_f_md()));
  BIO* sink = BIO_new_ex(place.context, BIO_s_null());
  if (!digest || sink == nullptr || place.sha256 == nullptr || BIO_set_md(digest.get(), place.sha256) != 1) {
    BIO_free(sink);
    return Status::internalError;
  }
  BIO_push(digest.get(), sink);  // digest now owns sink
  if (length > 0 && BIO_write(digest.get(), ASN1_STRING_get0_data(*content), length) != length) {
    return Status::internalError;
  }
  if (CMS_SignerInfo_verify_content(signer, digest.get()) != 1) return Status::signatureInvalid;
  return Status::ok;
}

Status comparePageHashes(int fd, const CodeDirectory& directory) {
  PageWalk walk;
  walk.fd = fd;
  walk.length = directory.codeLength;
  walk.pageSizeLog2 = directory.pageSizeLog2;
  walk.digest = verificationSha256();
  walk.onPage = [&directory](std::size_t page, const PageHash& hash) {
    return page < directory.pageHashes.size() && hash == directory.pageHashes[page];
  };
  switch (walkPages(walk)) {
    case PageWalkResult::ok:
      return Status::ok;
    case PageWalkResult::readFailed:
      return Status::signedBytesReadFailed;
    case PageWalkResult::pageRefused:
      return Status::contentModified;
    case PageWalkResult::hashFailed:
    case PageWalkResult::bytesRefused:
      break;
  }
  return Status::internalError;
}

// Everything between reading the block and hashing the pages, in the place
// the check holds for it. directory is set when the signature is sound and
// satisfies the requirement.
Status checkSignature(std::span<const unsigned char> block, std::uint64_t blockOffset,
                      const Requirement* requirement, const TrustStore& anchors,
                      const TrustStore* timestampAnchors, const CheckPlace& place, CodeDirectory& directory) {
  ParsedSignature signature;
  if (Status status = parseSignatureBlock(block, signature, place); status != Status::ok) return status;
  // A token that is there must verify: one that does not is a refusal, never
  // a reason to fall back to the current time.
  std::optional<std::time_t> chainTime;
  if (signature.timestamp) {
    if (timestampAnchors == nullptr) return Status::timestampAnchorsUnavailable;
    if (Status status =
            verifyTimestamp(*signature.timestamp, signature.signer, *timestampAnchors, std::time(nullptr), place);
        status != Status::ok) {
      return status;
    }
    chainTime = signature.timestamp->time;
  }
  if (Status status = verifyChain(signature, anchors, chainTime, place); status != Status::ok) return status;
  if (Status status = verifySigner(signature, place); status != Status::ok) return status;

  std::string leafTeam;
  if (!singleSubjectOU(signature.signerCertificate, leafTeam)) return Status::leafTeamMissing;
  if (leafTeam != signature.directory.teamIdentifier) return Status::teamMismatch;
  // The directory must cover the whole file up to the block, so no unsigned
  // bytes can sit between the signed code and its signature.
  if (signature.directory.codeLength != blockOffset) return Status::codeLengthMismatch;

  if (requirement != nullptr) {
    const SignatureFacts facts{true, signature.directory.identifier, leafTeam};
    if (!requirement->isSatisfiedBy(facts)) return Status::requirementNotMet;
  }
  directory = std::move(signature.directory);
  return Status::ok;
}

Status check(const StaticCode& code, const Requirement* requirement, const TrustStore& anchors,
             const TrustStore* timestampAnchors) {
  std::vector<unsigned char> block;
  std::uint64_t blockOffset = 0;
  if (Status status = readSignatureBlock(code, block, blockOffset); status != Status::ok) return status;
  CodeDirectory directory;
  {
    // The place is held while the check computes in OpenSSL, and given back
    // before the pages are read: a read that never returns holds no place.
    const CheckPlaceLease lease;
    if (Status status = checkSignature(block, blockOffset, requirement, anchors, timestampAnchors, lease.place(),
                                       directory);
        status != Status::ok) {
      return status;
    }
  }
  return comparePageHashes(code.fd(), directory);
}

}  // namespace

Status checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& anchors) noexcept {
  return checkValidity(code, requirement, anchors, TrustStore::compiledInTimestamping());
}

Status checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& anchors,
                     const TrustStore* timestampAnchors) noexcept {
  ERR_clear_error();
  Status status = Status::internalError;
  try {
    status = check(code, requirement, anchors, timestampAnchors);
  } catch (const std::exception&) {  // allocation failures only; the checks themselves never throw
    status = Status::internalError;
  }
  ERR_clear_error();
  return status;
}

}  // namespace security
