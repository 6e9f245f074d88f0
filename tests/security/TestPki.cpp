/*
 * Makes what the signing tests need: keys and certificates with chosen properties, timestamp
 * tokens, and signed files taken apart and put together again. Certificates start from a
 * self-signed root, and issue() signs further ones with the key of the identity it is given. For
 * timestamps, a test takes the hash of a file's signature, has a token made over it, and puts the
 * token back into the file as an unsigned attribute, which leaves the signature valid. The file
 * layout is the original bytes, the signature block and a trailer with the block's length;
 * assemble() writes it and split() reads it. Set-up steps checked with require() end in an
 * exception that names the step.
 */
#include "TestPki.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>
#include <stdexcept>

#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/ess.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include "security/CodeDirectory.h"

namespace TestPki {

namespace {

// An ordinary function and not a macro, so calls with side effects may stand inside the condition:
// they run in each build type.
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Every key type other than rsa2048 gets a P-256 key.
security::EvpPkeyPtr makeKey(KeyType type) {
  security::EvpPkeyPtr key(type == KeyType::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies the certificates
// that values such as "hash" and "keyid:always" are computed from, so the subject's public key has
// to be set before this is called.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy and -1 appends it. The local extension is freed before the result
  // is checked, so a throw does not leak it.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  require(added == 1, "X509_add_ext");
}

// Builds and signs one X.509 v3 certificate. A null issuerCertificate means self-signed, and
// issuerKey must then be the subject's own key. The order matters: names and public key come
// before the extensions derived from them, and the signature comes last because it covers all the
// rest.
security::X509Ptr makeCertificate(EVP_PKEY* subjectKey, const CertificateProfile& profile, X509* issuerCertificate,
                                  EVP_PKEY* issuerKey) {
  security::X509Ptr certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  X509_set_version(certificate.get(), X509_VERSION_3);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clearing the top bit keeps the DER integer within 16 bytes; with the bit set, DER would need a
  // zero byte in front to keep the number positive. The random value keeps serials apart among
  // certificates of one issuer.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  require(number != nullptr, "BN_bin2bn");
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // This pointer belongs to the certificate, so the entries added below change its subject in
  // place.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quorbi Tests"), -1, -1, 0);
  if (profile.organizationalUnit) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.organizationalUnit->c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
  // A root names itself as issuer. Its subject has to be complete by now, because
  // X509_set_issuer_name copies the name as it stands.
  X509* issuer = issuerCertificate != nullptr ? issuerCertificate : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer));
  // Both ends are offsets in seconds from the current time, and a negative one lies in the past. A
  // profile can thus ask for an expired certificate or one that is not valid yet.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), profile.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), profile.notAfterSeconds);
  X509_set_pubkey(certificate.get(), subjectKey);
  addExtension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
  // "keyid:always" fails unless the issuer has a subject key identifier. Certificates made here
  // get one from the line above; an issuer loaded from a file has to bring its own. A root has no
  // issuer to point to and goes without.
  if (issuerCertificate != nullptr) addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (profile.isCa) {
    addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
    // At most one of these cases applies, and a usage that matches none leaves the certificate
    // without an extended key usage. RFC 3161 wants timeStamping to be critical and to stand
    // alone, so the last two cases each break one half of that rule for tests that need such an
    // authority.
    if (profile.usage == Usage::codeSigning) addExtension(certificate.get(), issuer, NID_ext_key_usage, "codeSigning");
    if (profile.usage == Usage::emailProtection) {
      addExtension(certificate.get(), issuer, NID_ext_key_usage, "emailProtection");
    }
    if (profile.usage == Usage::timeStamping) {
      addExtension(certificate.get(), issuer, NID_ext_key_usage, "critical,timeStamping");
    }
    if (profile.usage == Usage::timeStampingNotCritical) {
      addExtension(certificate.get(), issuer, NID_ext_key_usage, "timeStamping");
    }
    if (profile.usage == Usage::timeStampingAndPrivate) {
      addExtension(certificate.get(), issuer, NID_ext_key_usage, "critical,timeStamping,1.3.6.1.4.1.99999.1");
    }
  }
  // X509_sign returns the length of the signature and not 1, hence the comparison with 0.
  require(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

}  // namespace

// A file that cannot be opened and one that does not parse both leave a null pointer and end in
// the same exception. The key and the certificate are not compared, so the caller has to name two
// that belong together.
Identity loadIdentity(const std::string& keyPath, const std::string& certificatePath) {
  Identity identity;
  security::BioPtr keyBio(BIO_new_file(keyPath.c_str(), "r"));
  security::BioPtr certBio(BIO_new_file(certificatePath.c_str(), "r"));
  if (keyBio) identity.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (certBio) identity.certificate.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!identity.key || !identity.certificate) throw std::runtime_error("cannot load " + keyPath + " and " + certificatePath);
  return identity;
}

// A root with default properties except for its name and an end of validity 365 days from now.
Identity makeRoot(const std::string& commonName, KeyType keyType) {
  Identity root;
  root.key = makeKey(keyType);
  CertificateProfile profile;
  profile.commonName = commonName;
  profile.isCa = true;
  profile.notAfterSeconds = 365L * 24 * 3600;
  root.certificate = makeCertificate(root.key.get(), profile, nullptr, root.key.get());
  return root;
}

// For roots with unusual properties, such as a validity that has run out. The profile is taken by
// value, so forcing isCa does not touch the caller's copy; everything else in it is kept.
Identity makeRoot(CertificateProfile profile) {
  Identity root;
  root.key = makeKey(profile.keyType);
  profile.isCa = true;
  root.certificate = makeCertificate(root.key.get(), profile, nullptr, root.key.get());
  return root;
}

// Each call makes a new key, so two identities from the same profile still differ. The issuer is
// used as it is given, without asking whether it is a CA.
Identity issue(const Identity& issuer, const CertificateProfile& profile) {
  Identity identity;
  identity.key = makeKey(profile.keyType);
  identity.certificate = makeCertificate(identity.key.get(), profile, issuer.certificate.get(), issuer.key.get());
  return identity;
}

std::string toPem(X509* certificate) {
  security::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The data pointer leads into the BIO's own buffer, so the text is copied into the string before
  // the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(length));
}

security::SigningIdentity signingIdentity(const Identity& leaf, const std::vector<const Identity*>& intermediates) {
  security::SigningIdentity identity;
  // The result owns its pointers. Taking a reference first lets the leaf and the intermediates
  // stay usable and be freed on their own, in whatever order; without it the same object would be
  // freed twice.
  EVP_PKEY_up_ref(leaf.key.get());
  identity.key.reset(leaf.key.get());
  X509_up_ref(leaf.certificate.get());
  identity.leaf.reset(leaf.certificate.get());
  for (const Identity* intermediate : intermediates) {
    X509_up_ref(intermediate->certificate.get());
    identity.chain.emplace_back(intermediate->certificate.get());
  }
  return identity;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  require(stream.good(), "write");
}

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  require(stream.good(), "read");
  std::ostringstream text;
  // Streaming an empty file sets the fail bit on `text`, not on `stream`, and the result is then
  // simply an empty vector.
  text << stream.rdbuf();
  const std::string bytes = std::move(text).str();
  return {bytes.begin(), bytes.end()};
}

std::vector<unsigned char> sampleCode(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  // The fixed seed makes the bytes the same on every run, and a shorter sample is a prefix of a
  // longer one. Tests can therefore build the same contents again from the length alone.
  std::uint32_t state = 0x9e3779b9u;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after very few steps;
    // the lowest one merely alternates.
    byte = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

// The counterpart of split(). The trailer is made from the size of the block passed in, so a block
// that has grown needs a new call and cannot be patched into an old file.
std::vector<unsigned char> assemble(const std::vector<unsigned char>& original, const std::vector<unsigned char>& block) {
  std::vector<unsigned char> file(original);
  file.insert(file.end(), block.begin(), block.end());
  const auto trailer = security::encodeTrailer(block.size());
  file.insert(file.end(), trailer.begin(), trailer.end());
  return file;
}

// Computes the expected directory directly from memory, one page after the other, so that tests
// can compare it with what the product code hashes from a file. With 20000 bytes and pages of 2^12
// there are five hashes: four full pages and a last one of 3616 bytes. An empty original has none.
security::CodeDirectory directoryFor(const std::vector<unsigned char>& original, const std::string& identifier,
                                     const std::string& team, std::uint8_t pageSizeLog2) {
  security::CodeDirectory directory;
  directory.identifier = identifier;
  directory.teamIdentifier = team;
  directory.pageSizeLog2 = pageSizeLog2;
  directory.codeLength = original.size();
  const std::uint64_t pageSize = directory.pageSize();
  for (std::uint64_t offset = 0; offset < original.size(); offset += pageSize) {
    security::PageHash hash{};
    // The last page is hashed at its real length, without padding.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize, original.size() - offset));
    unsigned int hashLength = 0;
    require(EVP_Digest(original.data() + offset, length, hash.data(), &hashLength, EVP_sha256(), nullptr) == 1,
            "EVP_Digest");
    directory.pageHashes.push_back(hash);
  }
  return directory;
}

namespace {

// Frees the object when it goes out of scope, also when a require() further down throws.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, security::OpenSslDeleter<T, Free>>;

template <typename T, typename Encode>
std::vector<unsigned char> encode(const T* object, Encode i2d) {
  // The i2d functions work in two passes: with a null output they only return the length, then
  // they write. A zero or negative length means the object could not be encoded.
  const int length = i2d(object, nullptr);
  require(length > 0, "DER encoding");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
  // i2d moves the pointer it is given past the bytes it wrote, so it gets a separate cursor.
  unsigned char* cursor = bytes.data();
  require(i2d(object, &cursor) == length, "DER encoding");
  return bytes;
}

security::CmsPtr decodeCms(const std::vector<unsigned char>& bytes) {
  const unsigned char* cursor = bytes.data();
  security::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  require(cms != nullptr, "d2i_CMS_ContentInfo");
  return cms;
}

// The signer belongs to `cms` and must not be used after it is freed. A block with no signer or
// with several ends in an exception.
CMS_SignerInfo* onlySigner(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  require(signers != nullptr && sk_CMS_SignerInfo_num(signers) == 1, "one signer");
  return sk_CMS_SignerInfo_value(signers, 0);
}

}  // namespace

// Builds an RFC 3161 token: a TSTInfo as the content of a CMS message signed by the authority. The
// profile can make it depart from a proper token, for example by leaving out the authority's
// certificate or naming another one. The TS setters copy what they are given, so the locals here
// stay owned by this function.
std::vector<unsigned char> makeTimestampToken(const TokenProfile& profile) {
  require(profile.authority != nullptr, "token authority");
  // Counts across calls, so tokens made in one process have different serial numbers.
  static long serialNumber = 1;
  Owned<TS_TST_INFO, TS_TST_INFO_free> info(TS_TST_INFO_new());
  require(info != nullptr, "TS_TST_INFO_new");
  TS_TST_INFO_set_version(info.get(), 1);
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj("1.3.6.1.4.1.4146.2.3", 1));
  require(policy != nullptr && TS_TST_INFO_set_policy_id(info.get(), policy.get()) == 1, "policy");
  Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> imprint(TS_MSG_IMPRINT_new());
  Owned<X509_ALGOR, X509_ALGOR_free> algorithm(X509_ALGOR_new());
  // A copy, because TS_MSG_IMPRINT_set_msg takes a pointer to non-const bytes.
  std::vector<unsigned char> hashed = profile.imprint;
  // An imprintDigest of 0 stands for SHA-256. The length of the imprint is not compared with the
  // algorithm, so a profile may combine a digest with a hash that does not fit it.
  require(imprint && algorithm &&
              X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(profile.imprintDigest != 0 ? profile.imprintDigest : NID_sha256),
                              V_ASN1_NULL, nullptr) == 1 &&
              TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) == 1 &&
              TS_MSG_IMPRINT_set_msg(imprint.get(), hashed.data(), static_cast<int>(hashed.size())) == 1 &&
              TS_TST_INFO_set_msg_imprint(info.get(), imprint.get()) == 1,
          "message imprint");
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
  require(serial && ASN1_INTEGER_set(serial.get(), serialNumber++) == 1 &&
              TS_TST_INFO_set_serial(info.get(), serial.get()) == 1,
          "serial");
  Owned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> time(ASN1_GENERALIZEDTIME_set(nullptr, profile.time));
  require(time && TS_TST_INFO_set_time(info.get(), time.get()) == 1, "genTime");
  std::vector<unsigned char> content = encode(info.get(), i2d_TS_TST_INFO);

  // CMS_PARTIAL holds back the signature until CMS_final, which leaves room to set the content
  // type and add attributes and certificates. CMS_BINARY keeps the DER content from being
  // converted as text, which would change its bytes. With CMS_NOCERTS the signer's certificate is
  // not put into the token.
  unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  if (!profile.carryAuthorityCertificate) flags |= CMS_NOCERTS;
  security::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  // The content type is set before the signer is added, because the signed attributes have to
  // state it.
  require(cms && CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1, "CMS_sign");
  CMS_SignerInfo* signer = CMS_add1_signer(cms.get(), profile.authority->certificate.get(),
                                           profile.authority->key.get(), EVP_sha256(), flags);
  require(signer != nullptr, "CMS_add1_signer");
  // This attribute ties the token to one certificate by its hash. It is a signed attribute and so
  // has to be in place before CMS_final. With namedCertificate set, it names that certificate
  // while the authority still signs.
  if (profile.nameSigningCertificate) {
    const Identity* named = profile.namedCertificate != nullptr ? profile.namedCertificate : profile.authority;
    Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> essCertificate(
        OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), named->certificate.get(), nullptr, 0));
    require(essCertificate != nullptr, "OSSL_ESS_signing_cert_v2_new_init");
    const std::vector<unsigned char> ess = encode(essCertificate.get(), i2d_ESS_SIGNING_CERT_V2);
    require(CMS_signed_add1_attr_by_NID(signer, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, ess.data(),
                                        static_cast<int>(ess.size())) == 1,
            "signingCertificateV2");
  }
  for (const Identity* extra : profile.extraCertificates) {
    require(CMS_add1_cert(cms.get(), extra->certificate.get()) == 1, "CMS_add1_cert");
  }
  security::BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Digests the content and makes the signature; nothing that is signed may change after this.
  require(CMS_final(cms.get(), data.get(), nullptr, flags) == 1, "CMS_final");
  // An unsigned attribute lies outside the signature, so it can be added to the finished message.
  if (!profile.nestedToken.empty()) {
    require(CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                          profile.nestedToken.data(), static_cast<int>(profile.nestedToken.size())) == 1,
            "nested token");
  }
  return encode(cms.get(), i2d_CMS_ContentInfo);
}

// Wraps a token in a response with status "granted", as a timestamp server would send it.
// OpenSSL's TS functions work on PKCS7, so the token is parsed again in that form, and it must
// have a TSTInfo as its content.
std::vector<unsigned char> timestampReply(const std::vector<unsigned char>& token) {
  Owned<TS_RESP, TS_RESP_free> response(TS_RESP_new());
  Owned<TS_STATUS_INFO, TS_STATUS_INFO_free> status(TS_STATUS_INFO_new());
  require(response && status && TS_STATUS_INFO_set_status(status.get(), TS_STATUS_GRANTED) == 1 &&
              TS_RESP_set_status_info(response.get(), status.get()) == 1,
          "TimeStampResp status");
  const unsigned char* cursor = token.data();
  PKCS7* pkcs7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(token.size()));
  require(pkcs7 != nullptr, "d2i_PKCS7");
  TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(pkcs7);
  require(info != nullptr, "PKCS7_to_TS_TST_INFO");
  TS_RESP_set_tst_info(response.get(), pkcs7, info);  // takes both
  return encode(response.get(), i2d_TS_RESP);
}

// Returns the SHA-256 of the signer's signature value, which is what a timestamp on that signature
// has to cover. Use it as the imprint of a token profile, then hand the token to
// withTimestampTokens(). The value stays the same after tokens are added, since they do not alter
// the signature.
std::vector<unsigned char> signatureImprintOf(const std::vector<unsigned char>& signedFile) {
  std::vector<unsigned char> original, block;
  require(split(signedFile, original, block), "signed file");
  security::CmsPtr cms = decodeCms(block);
  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(onlySigner(cms.get()));
  std::vector<unsigned char> hash(32);
  unsigned int length = 0;
  require(EVP_Digest(ASN1_STRING_get0_data(signature), static_cast<std::size_t>(ASN1_STRING_length(signature)),
                     hash.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32,
          "EVP_Digest");
  return hash;
}

// Returns a copy of the signed file with the tokens in its signer's unsigned attributes. They go
// in as the bytes given and are not parsed, so a damaged token can be embedded as well.
std::vector<unsigned char> withTimestampTokens(const std::vector<unsigned char>& signedFile,
                                               const std::vector<std::vector<unsigned char>>& tokens,
                                               TokenGrouping grouping) {
  std::vector<unsigned char> original, block;
  require(split(signedFile, original, block), "signed file");
  security::CmsPtr cms = decodeCms(block);
  CMS_SignerInfo* signer = onlySigner(cms.get());
  if (grouping == TokenGrouping::attributeEach) {
    for (const auto& token : tokens) {
      require(CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                            static_cast<int>(token.size())) == 1,
              "timestamp attribute");
    }
  } else {
    // The other grouping: one attribute whose value set holds all the tokens. Each
    // X509_ATTRIBUTE_set1_data call adds another value and does not replace the one before.
    Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free> attribute(X509_ATTRIBUTE_new());
    require(attribute && X509_ATTRIBUTE_set1_object(attribute.get(), OBJ_nid2obj(NID_id_smime_aa_timeStampToken)) == 1,
            "timestamp attribute");
    for (const auto& token : tokens) {
      require(X509_ATTRIBUTE_set1_data(attribute.get(), V_ASN1_SEQUENCE, token.data(), static_cast<int>(token.size())) ==
                  1,
              "timestamp attribute value");
    }
    require(CMS_unsigned_add1_attr(signer, attribute.get()) == 1, "CMS_unsigned_add1_attr");
  }
  // The original bytes are unchanged, so their page hashes still match; only the block is longer,
  // and assemble() writes a trailer with its new length.
  return assemble(original, encode(cms.get(), i2d_CMS_ContentInfo));
}

// Returns false for a file shorter than a trailer or with a trailer that does not decode, and
// leaves both outputs as they were.
bool split(const std::vector<unsigned char>& file, std::vector<unsigned char>& original,
           std::vector<unsigned char>& block) {
  if (file.size() < security::kTrailerSize) return false;
  std::uint64_t blockLength = 0;
  if (!security::decodeTrailer(
          std::span<const unsigned char, security::kTrailerSize>(file.data() + file.size() - security::kTrailerSize,
                                                                security::kTrailerSize),
          blockLength)) {
    return false;
  }
  // The block is found by counting back from the end. With 20000 original bytes and a block of
  // 3000, taking off the trailer and then 3000 gives 20000, where the original ends and the block
  // begins.
  const std::size_t blockStart = file.size() - security::kTrailerSize - static_cast<std::size_t>(blockLength);
  original.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(blockStart));
  block.assign(file.begin() + static_cast<std::ptrdiff_t>(blockStart),
               file.end() - static_cast<std::ptrdiff_t>(security::kTrailerSize));
  return true;
}

}  // namespace TestPki
