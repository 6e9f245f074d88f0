#include "security/Timestamp.h"

#include <cstring>
#include <ctime>

#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "security/VerificationContext.h"

namespace security {

namespace {

using EssSigningCertPtr = std::unique_ptr<ESS_SIGNING_CERT, OpenSslDeleter<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free>>;
using EssSigningCertV2Ptr =
    std::unique_ptr<ESS_SIGNING_CERT_V2, OpenSslDeleter<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>>;
using ExtendedKeyUsagePtr =
    std::unique_ptr<EXTENDED_KEY_USAGE, OpenSslDeleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;

// The digests a token's signer may use, as fetched in the place.
const EVP_MD* digestFor(int nid, const CheckPlace& place) noexcept {
  switch (nid) {
    case NID_sha256:
      return place.sha256;
    case NID_sha384:
      return place.sha384;
    case NID_sha512:
      return place.sha512;
    default:
      return nullptr;
  }
}

bool signatureImprintIn(CMS_SignerInfo* signer, std::vector<unsigned char>& out, const CheckPlace& place) {
  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
  const EVP_MD* md = digestFor(NID_sha256, place);
  if (signature == nullptr || md == nullptr) return false;
  const int length = ASN1_STRING_length(signature);
  if (length <= 0) return false;
  std::vector<unsigned char> hash(EVP_MAX_MD_SIZE);
  unsigned int hashLength = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(signature), static_cast<std::size_t>(length), hash.data(), &hashLength, md,
                 nullptr) != 1) {
    return false;
  }
  hash.resize(hashLength);
  out = std::move(hash);
  return true;
}

bool imprintMatchesIn(const TimestampToken& token, CMS_SignerInfo* signer, const CheckPlace& place) {
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(token.info.get());
  const X509_ALGOR* algorithm = imprint == nullptr ? nullptr : TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OCTET_STRING* value = imprint == nullptr ? nullptr : TS_MSG_IMPRINT_get_msg(imprint);
  std::vector<unsigned char> expected;
  if (algorithm == nullptr || value == nullptr || OBJ_obj2nid(algorithm->algorithm) != NID_sha256 ||
      !signatureImprintIn(signer, expected, place)) {
    return false;
  }
  return static_cast<std::size_t>(ASN1_STRING_length(value)) == expected.size() &&
         std::memcmp(ASN1_STRING_get0_data(value), expected.data(), expected.size()) == 0;
}

// How many attributes of this type the signer's signed attributes hold.
int signedAttributeCount(CMS_SignerInfo* signer, int nid) {
  int count = 0;
  for (int index = CMS_signed_get_attr_by_NID(signer, nid, -1); index >= 0;
       index = CMS_signed_get_attr_by_NID(signer, nid, index)) {
    ++count;
  }
  return count;
}

// The one value of a signed attribute, when it has exactly one of the given
// type; nullptr otherwise (absent, repeated or of another type).
const ASN1_STRING* singleSignedSequence(CMS_SignerInfo* signer, int nid) {
  if (signedAttributeCount(signer, nid) != 1) return nullptr;
  return static_cast<const ASN1_STRING*>(
      CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(nid), -3, V_ASN1_SEQUENCE));
}

bool toPosixTime(const ASN1_GENERALIZEDTIME* time, std::time_t& out) {
  if (time == nullptr || ASN1_GENERALIZEDTIME_check(time) != 1) return false;
  struct tm broken {};
  if (ASN1_TIME_to_tm(time, &broken) != 1) return false;
  const std::time_t seconds = ::timegm(&broken);
  if (seconds == static_cast<std::time_t>(-1)) return false;
  out = seconds;
  return true;
}

// Decodes an ESS attribute's value; it must be exactly one DER value.
template <typename Ptr, typename Decode>
bool decodeWhole(const ASN1_STRING* value, Decode decode, Ptr& out) {
  const unsigned char* cursor = ASN1_STRING_get0_data(value);
  const int length = ASN1_STRING_length(value);
  if (length <= 0) return false;
  out.reset(decode(nullptr, &cursor, length));
  return out && cursor == ASN1_STRING_get0_data(value) + length;
}

// OpenSSL's time-stamping purpose wants timeStamping in a critical extension
// and refuses the other purposes it knows beside it, but passes over purposes
// it does not know: a certificate that also serves some private purpose would
// count as an authority's. RFC 3161 gives the authority timeStamping alone.
bool timestampingAlone(X509* certificate) {
  int critical = 0;
  // NULL when the extension is absent, repeated or does not decode.
  ExtendedKeyUsagePtr usages(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr)));
  return usages && critical == 1 && sk_ASN1_OBJECT_num(usages.get()) == 1 &&
         OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), 0)) == NID_time_stamp;
}

// RFC 3161 (with RFC 5816): the token's signed attributes must name the
// authority's certificate, so that another certificate for the same key
// cannot stand in for it. chain starts with that certificate.
Status checkSigningCertificate(CMS_SignerInfo* signer, STACK_OF(X509) * chain) {
  const int v1Count = signedAttributeCount(signer, NID_id_smime_aa_signingCertificate);
  const int v2Count = signedAttributeCount(signer, NID_id_smime_aa_signingCertificateV2);
  if (v1Count > 1 || v2Count > 1 || v1Count + v2Count == 0) return Status::timestampCertificateMismatch;
  EssSigningCertPtr v1;
  EssSigningCertV2Ptr v2;
  if (v1Count == 1) {
    const ASN1_STRING* value = singleSignedSequence(signer, NID_id_smime_aa_signingCertificate);
    if (value == nullptr || !decodeWhole(value, d2i_ESS_SIGNING_CERT, v1)) return Status::timestampCertificateMismatch;
  }
  if (v2Count == 1) {
    const ASN1_STRING* value = singleSignedSequence(signer, NID_id_smime_aa_signingCertificateV2);
    if (value == nullptr || !decodeWhole(value, d2i_ESS_SIGNING_CERT_V2, v2)) {
      return Status::timestampCertificateMismatch;
    }
  }
  if (OSSL_ESS_check_signing_certs(v1.get(), v2.get(), chain, 1) != 1) return Status::timestampCertificateMismatch;
  return Status::ok;
}

// The token's signature over its signed attributes, and the TSTInfo against
// their message digest, with the key of the certificate just verified.
Status checkTokenSignature(TimestampToken& token, const CheckPlace& place) {
  CMS_SignerInfo* signer = token.signer;
  CMS_SignerInfo_set1_signer_cert(signer, token.signerCertificate);
  if (CMS_SignerInfo_verify(signer) != 1) return Status::timestampSignatureInvalid;

  X509_ALGOR* digestAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, nullptr);
  const EVP_MD* md =
      digestAlgorithm == nullptr ? nullptr : digestFor(OBJ_obj2nid(digestAlgorithm->algorithm), place);
  ASN1_OCTET_STRING** content = CMS_get0_content(token.cms.get());
  if (md == nullptr || content == nullptr || *content == nullptr) return Status::timestampSignatureInvalid;
  const int length = ASN1_STRING_length(*content);
  // Made in the place's context, whose ex_data table is the place's own.
  BioPtr digest(BIO_new_ex(place.context, BIO_f_md()));
  BIO* sink = BIO_new_ex(place.context, BIO_s_null());
  if (!digest || sink == nullptr || BIO_set_md(digest.get(), md) != 1) {
    BIO_free(sink);
    return Status::internalError;
  }
  BIO_push(digest.get(), sink);  // digest now owns sink
  if (length <= 0 || BIO_write(digest.get(), ASN1_STRING_get0_data(*content), length) != length) {
    return Status::timestampSignatureInvalid;
  }
  if (CMS_SignerInfo_verify_content(signer, digest.get()) != 1) return Status::timestampSignatureInvalid;
  return Status::ok;
}

}  // namespace

Status parseTimestampToken(std::span<const unsigned char> bytes, TimestampToken& out) {
  return parseTimestampToken(bytes, out, sharedPlace());
}

Status parseTimestampToken(std::span<const unsigned char> bytes, TimestampToken& out, const CheckPlace& place) {
  if (bytes.size() > kMaxTimestampTokenSize) return Status::timestampTooLarge;
  if (bytes.empty()) return Status::timestampMalformed;
  TimestampToken token;
  const unsigned char* cursor = bytes.data();
  // Made in the place's context, like the signature block, so that the
  // authority's certificates belong to it. A failed parse frees the object.
  CMS_ContentInfo* holder = CMS_ContentInfo_new_ex(place.context, nullptr);
  if (holder == nullptr) return Status::internalError;
  token.cms.reset(d2i_CMS_ContentInfo(&holder, &cursor, static_cast<long>(bytes.size())));
  if (!token.cms || cursor != bytes.data() + bytes.size()) return Status::timestampMalformed;
  if (OBJ_obj2nid(CMS_get0_type(token.cms.get())) != NID_pkcs7_signed) return Status::timestampMalformed;
  if (OBJ_obj2nid(CMS_get0_eContentType(token.cms.get())) != NID_id_smime_ct_TSTInfo) {
    return Status::timestampMalformed;
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(token.cms.get());
  if (CMS_is_detached(token.cms.get()) != 0 || content == nullptr || *content == nullptr) {
    return Status::timestampMalformed;
  }

  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(token.cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return Status::timestampMalformed;
  token.signer = sk_CMS_SignerInfo_value(signers, 0);
  // A token's own timestamp would be one more token to trust and bound.
  if (CMS_unsigned_get_attr_by_NID(token.signer, NID_id_smime_aa_timeStampToken, -1) >= 0) {
    return Status::timestampNested;
  }
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(token.signer, nullptr, nullptr, &digest, nullptr);
  if (digest == nullptr || digestFor(OBJ_obj2nid(digest->algorithm), place) == nullptr) {
    return Status::timestampMalformed;
  }
  // The signed content type must be the TSTInfo the token encapsulates.
  if (signedAttributeCount(token.signer, NID_pkcs9_contentType) != 1) return Status::timestampMalformed;
  const auto* contentType = static_cast<const ASN1_OBJECT*>(
      CMS_signed_get0_data_by_OBJ(token.signer, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
  if (contentType == nullptr || OBJ_obj2nid(contentType) != NID_id_smime_ct_TSTInfo) return Status::timestampMalformed;

  token.certificates.reset(CMS_get1_certs(token.cms.get()));
  if (token.certificates) {
    for (int i = 0; i < sk_X509_num(token.certificates.get()); ++i) {
      X509* certificate = sk_X509_value(token.certificates.get(), i);
      if (CMS_SignerInfo_cert_cmp(token.signer, certificate) == 0) {
        token.signerCertificate = certificate;
        break;
      }
    }
  }
  // Only roots are compiled in, so the token must bring the authority's own
  // certificate (requests ask for it).
  if (token.signerCertificate == nullptr) return Status::timestampMalformed;

  const int infoLength = ASN1_STRING_length(*content);
  if (infoLength <= 0) return Status::timestampMalformed;
  const unsigned char* infoCursor = ASN1_STRING_get0_data(*content);
  token.info.reset(d2i_TS_TST_INFO(nullptr, &infoCursor, infoLength));
  if (!token.info || infoCursor != ASN1_STRING_get0_data(*content) + infoLength) return Status::timestampMalformed;
  if (TS_TST_INFO_get_version(token.info.get()) != 1) return Status::timestampMalformed;
  if (!toPosixTime(TS_TST_INFO_get_time(token.info.get()), token.time)) return Status::timestampMalformed;
  out = std::move(token);
  return Status::ok;
}

Status readTimestampToken(CMS_SignerInfo* signer, std::optional<TimestampToken>& out) {
  return readTimestampToken(signer, out, sharedPlace());
}

Status readTimestampToken(CMS_SignerInfo* signer, std::optional<TimestampToken>& out, const CheckPlace& place) {
  const int index = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
  if (index < 0) {
    out.reset();
    return Status::ok;
  }
  // One token, in one attribute: a second could only be a second opinion
  // on the time, and there is no sound rule for choosing between them.
  if (CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, index) >= 0) return Status::timestampCount;
  X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, index);
  const int values = attribute == nullptr ? 0 : X509_ATTRIBUTE_count(attribute);
  if (values > 1) return Status::timestampCount;
  if (values != 1) return Status::timestampMalformed;
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr) {
    return Status::timestampMalformed;
  }
  const ASN1_STRING* encoded = value->value.sequence;
  const int length = ASN1_STRING_length(encoded);
  if (length <= 0) return Status::timestampMalformed;
  TimestampToken token;
  if (Status status = parseTimestampToken(
          std::span<const unsigned char>(ASN1_STRING_get0_data(encoded), static_cast<std::size_t>(length)), token,
          place);
      status != Status::ok) {
    return status;
  }
  out = std::move(token);
  return Status::ok;
}

bool signatureImprint(CMS_SignerInfo* signer, std::vector<unsigned char>& out) {
  return signatureImprintIn(signer, out, sharedPlace());
}

bool imprintMatches(const TimestampToken& token, CMS_SignerInfo* signer) {
  return imprintMatchesIn(token, signer, sharedPlace());
}

Status verifyTimestamp(TimestampToken& token, CMS_SignerInfo* signer, const TrustStore& anchors, std::time_t now,
                       const CheckPlace& place) {
  // Cheap checks first. The imprint ties the token to this very signature:
  // a token over another signature says nothing about this one.
  if (!imprintMatchesIn(token, signer, place)) return Status::timestampImprintMismatch;
  // A time that has not come yet would let a certificate that is not valid
  // now be judged at a moment of its validity.
  if (token.time > now) return Status::timestampInFuture;

  // The authority's chain, at the token's time: its certificate vouches for
  // the tokens it made while it was valid.
  X509StoreCtxPtr context(X509_STORE_CTX_new_ex(place.context, nullptr));
  if (!context) return Status::internalError;
  X509_STORE* store = anchors.store(place);
  if (store == nullptr && !anchors.empty()) return Status::internalError;
  if (X509_STORE_CTX_init(context.get(), store, token.signerCertificate, token.certificates.get()) != 1) {
    return Status::internalError;
  }
  X509_STORE_CTX_set_time(context.get(), 0, token.time);
  if (X509_verify_cert(context.get()) != 1) {
    switch (X509_STORE_CTX_get_error(context.get())) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return Status::timestampAuthorityNotValid;
      case X509_V_ERR_INVALID_PURPOSE:
        return X509_STORE_CTX_get_error_depth(context.get()) == 0 ? Status::notForTimestamping
                                                                   : Status::timestampUntrusted;
      default:
        return Status::timestampUntrusted;
    }
  }
  if (!timestampingAlone(token.signerCertificate)) return Status::notForTimestamping;
  if (Status status = checkSigningCertificate(token.signer, X509_STORE_CTX_get0_chain(context.get()));
      status != Status::ok) {
    return status;
  }
  return checkTokenSignature(token, place);
}

}  // namespace security
