#include "TestPki.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "security/CodeDirectory.h"

namespace TestPki {

namespace {

void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("test PKI: ") + what);
}

security::EvpPkeyPtr makeKey(KeyType type) {
  security::EvpPkeyPtr key(type == KeyType::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "X509V3_EXT_conf_nid");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  require(added == 1, "X509_add_ext");
}

security::X509Ptr makeCertificate(EVP_PKEY* subjectKey, const CertificateProfile& profile, X509* issuerCertificate,
                                  EVP_PKEY* issuerKey) {
  security::X509Ptr certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  X509_set_version(certificate.get(), X509_VERSION_3);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  require(number != nullptr, "BN_bin2bn");
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quorbi Tests"), -1, -1, 0);
  if (profile.organizationalUnit) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.organizationalUnit->c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
  X509* issuer = issuerCertificate != nullptr ? issuerCertificate : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer));
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), profile.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), profile.notAfterSeconds);
  X509_set_pubkey(certificate.get(), subjectKey);
  addExtension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
  if (issuerCertificate != nullptr) addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (profile.isCa) {
    addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
    if (profile.usage == Usage::codeSigning) addExtension(certificate.get(), issuer, NID_ext_key_usage, "codeSigning");
    if (profile.usage == Usage::emailProtection) {
      addExtension(certificate.get(), issuer, NID_ext_key_usage, "emailProtection");
    }
  }
  require(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

}  // namespace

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
  return std::string(data, static_cast<std::size_t>(length));
}

security::SigningIdentity signingIdentity(const Identity& leaf, const std::vector<const Identity*>& intermediates) {
  security::SigningIdentity identity;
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
  text << stream.rdbuf();
  const std::string bytes = std::move(text).str();
  return {bytes.begin(), bytes.end()};
}

std::vector<unsigned char> sampleCode(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  std::uint32_t state = 0x9e3779b9u;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

std::vector<unsigned char> assemble(const std::vector<unsigned char>& original, const std::vector<unsigned char>& block) {
  std::vector<unsigned char> file(original);
  file.insert(file.end(), block.begin(), block.end());
  const auto trailer = security::encodeTrailer(block.size());
  file.insert(file.end(), trailer.begin(), trailer.end());
  return file;
}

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
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize, original.size() - offset));
    unsigned int hashLength = 0;
    require(EVP_Digest(original.data() + offset, length, hash.data(), &hashLength, EVP_sha256(), nullptr) == 1,
            "EVP_Digest");
    directory.pageHashes.push_back(hash);
  }
  return directory;
}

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
  const std::size_t blockStart = file.size() - security::kTrailerSize - static_cast<std::size_t>(blockLength);
  original.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(blockStart));
  block.assign(file.begin() + static_cast<std::ptrdiff_t>(blockStart),
               file.end() - static_cast<std::ptrdiff_t>(security::kTrailerSize));
  return true;
}

}  // namespace TestPki
