#include "security/SignatureBlock.h"

#include <climits>
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "security/VerificationContext.h"

namespace security {

Status parseSignatureBlock(std::span<const unsigned char> block, ParsedSignature& out) {
  if (block.size() > kMaxBlockSize) return Status::blockTooLarge;
  if (block.empty()) return Status::cmsMalformed;
  ParsedSignature parsed;
  const unsigned char* cursor = block.data();
  // Parsed into an object made in the verification context, so that the
  // certificates inside (and the keys they carry) belong to it too. A failed
  // parse frees the object and clears the pointer.
  CMS_ContentInfo* holder = CMS_ContentInfo_new_ex(verificationContext(), nullptr);
  if (holder == nullptr) return Status::internalError;
  parsed.cms.reset(d2i_CMS_ContentInfo(&holder, &cursor, static_cast<long>(block.size())));
  // Exactly one ContentInfo and nothing after it: trailing bytes would be
  // unsigned data riding along inside the signed file.
  if (!parsed.cms || cursor != block.data() + block.size()) return Status::cmsMalformed;
  if (OBJ_obj2nid(CMS_get0_type(parsed.cms.get())) != NID_pkcs7_signed) return Status::cmsNotSignedData;
  if (OBJ_obj2nid(CMS_get0_eContentType(parsed.cms.get())) != NID_pkcs7_data) return Status::cmsWrongContentType;
  ASN1_OCTET_STRING** content = CMS_get0_content(parsed.cms.get());
  if (CMS_is_detached(parsed.cms.get()) != 0 || content == nullptr || *content == nullptr) return Status::cmsDetached;

  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(parsed.cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return Status::cmsSignerCount;
  parsed.signer = sk_CMS_SignerInfo_value(signers, 0);
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(parsed.signer, nullptr, nullptr, &digest, nullptr);
  if (digest == nullptr || OBJ_obj2nid(digest->algorithm) != NID_sha256) return Status::cmsDigestAlgorithm;

  parsed.certificates.reset(CMS_get1_certs(parsed.cms.get()));
  if (parsed.certificates) {
    for (int i = 0; i < sk_X509_num(parsed.certificates.get()); ++i) {
      X509* certificate = sk_X509_value(parsed.certificates.get(), i);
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
  if (Status status = readTimestampToken(parsed.signer, parsed.timestamp); status != Status::ok) return status;
  out = std::move(parsed);
  return Status::ok;
}

Status readSignature(const StaticCode& code, ParsedSignature& out, std::uint64_t& blockOffset) {
  std::uint64_t offset = 0;
  std::uint64_t blockLength = 0;
  if (Status status = code.signatureBlockBounds(offset, blockLength); status != Status::ok) return status;
  if (blockLength > kMaxBlockSize) return Status::blockTooLarge;
  std::vector<unsigned char> block(static_cast<std::size_t>(blockLength));
  if (!readFully(code.fd(), offset, block.data(), block.size())) return Status::blockReadFailed;
  if (Status status = parseSignatureBlock(block, out); status != Status::ok) return status;
  blockOffset = offset;
  return Status::ok;
}

bool singleSubjectOU(X509* certificate, std::string& out) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return false;
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) return false;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return false;
  struct OpenSslFree {
    void operator()(unsigned char* bytes) const noexcept { OPENSSL_free(bytes); }
  };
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
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

namespace {

std::string signingTimeText(CMS_SignerInfo* signer) {
  const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
  if (index < 0) return {};
  X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value == nullptr || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) return {};
  struct tm time {};
  if (ASN1_TIME_to_tm(value->value.asn1_string, &time) != 1) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &time) == 0) return {};
  return text;
}

}  // namespace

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
    if (certificate != signature.signerCertificate) description.chainSubjects.push_back(subjectText(certificate));
  }
  if (signature.timestamp) {
    description.timestampTime = timestampTimeText(*signature.timestamp);
    description.timestampAuthority = timestampAuthorityText(*signature.timestamp);
  }
  return description;
}

}  // namespace security
