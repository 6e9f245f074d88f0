/*
 * Builds signature blocks by hand for tests and appends them to copies of a program. Certificates
 * made with OpenSSL are concatenated as DER, then wrapped by a small DER writer into one
 * SignedData without a signer. One block holds distinct, heavily padded certificates, the other a
 * single small certificate repeated many times. No state is kept between calls, but certificates
 * get fresh keys, so a block's bytes differ from call to call.
 */
#include "support/HostileBlocks.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quorbi::testing {

namespace {

using Bytes = std::string;

// Lengths below 128 take one byte. Longer ones take a byte holding 0x80 plus the count of length
// bytes, then the length itself: 300 bytes of contents give 82 01 2c after the tag.
Bytes der(unsigned char tag, const Bytes& contents) {
  Bytes out(1, static_cast<char>(tag));
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    Bytes length;
    // Inserting at the front puts the most significant byte first and leaves no leading zero, as
    // DER requires.
    for (std::size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + contents;
}

// A self-signed P-256 certificate of a throwaway authority, padded to about
// padding bytes by an extension of a private OID, DER.
Bytes throwawayCertificate(std::size_t padding, int serial) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  if (!key || !certificate) throw std::runtime_error("cannot make a throwaway certificate");
  X509* c = certificate.get();
  // The version field counts from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Throwaway"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, key.get());
  if (padding > 0) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.99999.16", 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    const Bytes filler(padding, 'x');
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(filler.data()), static_cast<int>(filler.size()));
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
    // The certificate takes a copy of the extension, so all three objects made here are still
    // freed here.
    X509_add_ext(c, extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(oid);
  }
  // The signature covers the fields set above, so signing comes last.
  X509_sign(c, key.get(), EVP_sha256());
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(c, &bytes);
  if (length <= 0) throw std::runtime_error("cannot encode a throwaway certificate");
  Bytes out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return out;
}

// SignedData over "code" carrying certificates and no signer.
Bytes signedDataWith(const Bytes& certificates) {
  const Bytes dataOid = der(0x06, Bytes("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 9));
  const Bytes signedDataOid = der(0x06, Bytes("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 9));
  const Bytes encapsulated = der(0x30, dataOid + der(0xa0, der(0x04, "code")));
  // The tag 0xa0 stands in for the tag of the certificate set, so certificates must already be
  // whole DER certificates laid end to end. The empty 0x31 sets are the digest algorithms and the
  // signers.
  const Bytes signedData =
      der(0x30, der(0x02, Bytes(1, '\x01')) + der(0x31, "") + encapsulated + der(0xa0, certificates) + der(0x31, ""));
  return der(0x30, signedDataOid + der(0xa0, signedData));
}

}  // namespace

std::string boundedHostileBlock() {
  // The first certificate's size at a guess, then the padding that brings
  // each to just under the bound.
  constexpr std::size_t bound = 16 * 1024;
  // What is left after taking off the padding is the size of everything else. The 16 bytes held
  // back below absorb small changes, since ECDSA signatures vary in encoded length. With an
  // overhead of 400, the padding would be 16384 - 400 - 16 = 15968.
  const std::size_t overhead = throwawayCertificate(1000, 1).size() - 1000;
  Bytes certificates;
  for (int i = 0; i < 8; ++i) {
    const Bytes certificate = throwawayCertificate(bound - overhead - 16, i + 1);
    if (certificate.size() > bound) throw std::runtime_error("a padded certificate is over the bound");
    certificates += certificate;
  }
  return signedDataWith(certificates);
}

std::string certificateFloodBlock() {
  const Bytes certificate = throwawayCertificate(0, 1);
  // The total stays below 1,000,000 bytes: a certificate of 400 bytes would be repeated 2499
  // times, for 999,600 bytes.
  Bytes certificates;
  while (certificates.size() + certificate.size() < 1000 * 1000) certificates += certificate;
  return signedDataWith(certificates);
}

void copyWithBlock(const fs::path& program, const fs::path& copy, const std::string& block) {
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  std::ofstream out(copy, std::ios::binary | std::ios::app);
  out << block;
  char length[8];
  // Most significant byte first: a block of 300 bytes ends its length field in 01 2c.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((block.size() >> (8 * (7 - i))) & 0xff);
  out.write(length, 8);
  out << "~quorbi code signature~\n";
  out.close();
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace quorbi::testing
