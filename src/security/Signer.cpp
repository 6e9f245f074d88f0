/*
 * Signs a file by appending a CMS signature over a directory of page hashes. signFile() checks its
 * options, finds where the original bytes end, then hashes them and copies them to a temporary
 * file in one walk. makeSignatureBlock() signs the completed directory, an optional callback
 * timestamps the block, and only then is the replacement committed. loadSigningIdentity() supplies
 * the key, leaf and chain that this needs. Each step returns a Result, and the first failure ends
 * the work.
 */
#include "security/Signer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/Io.h"
#include "security/PageHashing.h"
#include "security/SignatureBlock.h"
#include "security/StaticCode.h"
#include "security/internal/SignerSupport.h"

namespace security {

namespace {

using internal::openSslFailure;
using internal::systemFailure;

Result identityFailure(std::string text) { return openSslFailure(Status::signingIdentityUnusable, std::move(text)); }
Result buildFailure(std::string text) { return openSslFailure(Status::signingFailed, std::move(text)); }

BioPtr openBio(const std::string& path) { return BioPtr(BIO_new_file(path.c_str(), "rb")); }

// Asks whether the certificate could have issued itself, going by its names, key identifiers and
// key usage; the signature on it is not checked.
bool isSelfSigned(X509* certificate) { return X509_check_issued(certificate, certificate) == X509_V_OK; }

}  // namespace

Result loadSigningIdentity(const std::string& keyPath, const std::string& certPath, const std::string& chainPath,
                           SigningIdentity& out) {
  // Starts from an empty error queue, so errors left on this thread by earlier calls are not mixed
  // with those raised here.
  ERR_clear_error();
  SigningIdentity identity;
  BioPtr keyBio = openBio(keyPath);
  if (!keyBio) return identityFailure("cannot open key " + keyPath);
  // With no callback and no passphrase given, OpenSSL's default routine asks on the terminal when
  // the key is encrypted.
  identity.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!identity.key) return identityFailure("cannot read private key " + keyPath);
  BioPtr certBio = openBio(certPath);
  if (!certBio) return identityFailure("cannot open certificate " + certPath);
  // Only the first certificate in this file is read; intermediates have to come through chainPath.
  identity.leaf.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!identity.leaf) return identityFailure("cannot read certificate " + certPath);
  if (X509_check_private_key(identity.leaf.get(), identity.key.get()) != 1) {
    return identityFailure("the key " + keyPath + " does not belong to the certificate " + certPath);
  }
  if (!chainPath.empty()) {
    BioPtr chainBio = openBio(chainPath);
    if (!chainBio) return identityFailure("cannot open chain " + chainPath);
    for (;;) {
      X509Ptr certificate(PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr));
      // A null result means either the end of the file or a damaged entry; the error reason
      // examined after the loop tells them apart.
      if (!certificate) break;
      identity.chain.push_back(std::move(certificate));
    }
    const unsigned long error = ERR_peek_last_error();
    // Two good certificates followed by the end of the file leave PEM_R_NO_START_LINE and are
    // accepted. A damaged third entry leaves another reason and fails the whole load, and so does
    // a file without certificates.
    if (identity.chain.empty() || (error != 0 && ERR_GET_REASON(error) != PEM_R_NO_START_LINE)) {
      return identityFailure("cannot read certificates from " + chainPath);
    }
    ERR_clear_error();
  }
  out = std::move(identity);
  return {};
}

Result makeSignatureBlock(const SigningIdentity& identity, const CodeDirectory& directory,
                          std::vector<unsigned char>& out) {
  ERR_clear_error();
  const std::vector<unsigned char> encoded = encodeDirectory(directory);
  // The BIO reads encoded in place without copying, so encoded must outlive it; being declared
  // first, it is destroyed last.
  BioPtr content(BIO_new_mem_buf(encoded.data(), static_cast<int>(encoded.size())));
  if (!content) return buildFailure("out of memory");
  // CMS_BINARY: the directory is bytes, never text to canonicalise.
  // CMS_NOSMIMECAP: S/MIME capabilities mean nothing here.
  constexpr unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  // CMS_PARTIAL leaves the message open so that the signer and chain can still be added; nothing
  // is signed until CMS_final(). Without CMS_DETACHED the directory is embedded, as
  // parseSignatureBlock() requires.
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) return buildFailure("cannot create the CMS message");
  // CMS_add1_signer adds the signing time and the leaf certificate.
  if (CMS_add1_signer(cms.get(), identity.leaf.get(), identity.key.get(), EVP_sha256(), flags) == nullptr) {
    return buildFailure("cannot add the signer");
  }
  for (const X509Ptr& certificate : identity.chain) {
    // The root is what the verifier must already hold; shipping it would
    // only invite trusting what the file brings along.
    if (isSelfSigned(certificate.get())) continue;
    if (CMS_add1_cert(cms.get(), certificate.get()) != 1) return buildFailure("cannot add a chain certificate");
  }
  if (CMS_final(cms.get(), content.get(), nullptr, flags) != 1) return buildFailure("cannot sign");
  return internal::encodeSignatureBlock(cms.get(), out);
}

// Makes signing repeatable: a file with 5000 original bytes gives 5000 whether it is unsigned or
// already carries a block at offset 5000, so an old signature is replaced rather than signed over.
Result originalLength(int fd, std::uint64_t& out) {
  StaticCode file;
  if (Status status = StaticCode::createWithOpenFile(fd, file); status != Status::ok) return {status, {}};
  std::uint64_t blockOffset = 0;
  std::uint64_t blockLength = 0;
  switch (const Status status = file.signatureBlockBounds(blockOffset, blockLength)) {
    case Status::ok:
      out = blockOffset;
      return {};
    case Status::unsignedCode:
      out = file.fileSize();
      return {};
    default:
      return {status,
              "the file ends in a signature trailer that does not fit it; refusing to guess its original length"};
  }
}

// Options and the certificate's team are checked before the file is opened, so a bad request fails
// without touching path.
Result signFile(const std::string& path, const SigningIdentity& identity, const SigningOptions& options) {
  if (!isValidDirectoryName(options.identifier)) {
    return {Status::signingOptionsInvalid, "the identifier must be 1 to 255 printable ASCII characters"};
  }
  if ((options.flags & ~kKnownCodeFlags) != 0) return {Status::signingOptionsInvalid, "unknown option flags"};
  if (options.pageSizeLog2 < kMinPageSizeLog2 || options.pageSizeLog2 > kMaxPageSizeLog2) {
    return {Status::signingOptionsInvalid, "unsupported page size"};
  }
  std::string team;
  // The team comes from the leaf certificate, not from the options, so the directory cannot name a
  // team other than the one in the certificate.
  if (!singleSubjectOU(identity.leaf.get(), team) || !isValidDirectoryName(team)) {
    return {Status::leafTeamMissing,
            "the certificate must carry exactly one subject OU (the team identifier) of printable ASCII"};
  }

  internal::FileReplacement replacement;
  if (Result opened = replacement.open(path); !opened.ok()) return opened;

  std::uint64_t length = 0;
  if (Result measured = originalLength(replacement.source(), length); !measured.ok()) {
    return std::move(measured).within(path + ": ");
  }

  CodeDirectory directory;
  directory.identifier = options.identifier;
  directory.teamIdentifier = team;
  directory.flags = options.flags;
  directory.pageSizeLog2 = options.pageSizeLog2;
  directory.codeLength = length;
  // Sized up front because onPage stores by index. A length of 10000 with pageSizeLog2 12 has
  // pages starting at 0, 4096 and 8192, so three entries; a length of 0 has none.
  directory.pageHashes.resize(static_cast<std::size_t>(pageCountFor(length, options.pageSizeLog2)));

  // Hash and copy in one pass: the temporary file gets exactly the bytes hashed.
  if (Result created = replacement.createTemporary(); !created.ok()) return created;

  // Setting onBytes keeps the walk on the calling thread and in file order, which the plain
  // sequential writes to the temporary file depend on.
  PageWalk walk;
  walk.fd = replacement.source();
  walk.length = length;
  walk.pageSizeLog2 = options.pageSizeLog2;
  walk.digest = EVP_sha256();
  walk.onPage = [&directory](std::size_t page, const PageHash& hash) {
    directory.pageHashes[page] = hash;
    return true;
  };
  // A refused write leaves its errno, which the walk keeps for the text of
  // the failure below.
  walk.onBytes = [&replacement](std::span<const unsigned char> bytes) {
    return core::writeAll(replacement.target(), bytes.data(), bytes.size()).ok();
  };
  switch (walkPages(walk)) {
    case PageWalkResult::ok:
      break;
    // errno is still meaningful here and in the next case because the walk did not spread over
    // threads.
    case PageWalkResult::readFailed:
      return systemFailure(Status::fileNotReplaced, "cannot read " + path);
    case PageWalkResult::bytesRefused:
      return systemFailure(Status::fileNotReplaced, "cannot write " + replacement.temporary());
    case PageWalkResult::hashFailed:
    // onPage above always returns true, so this case is here to complete the switch.
    case PageWalkResult::pageRefused:
      return buildFailure("cannot hash");
  }

  std::vector<unsigned char> block;
  // Has to follow the walk, since the signature covers the page hashes the walk filled in.
  if (Result made = makeSignatureBlock(identity, directory, block); !made.ok()) return made;
  // An unset callback skips this step; a failing one ends signing before commit() is reached.
  if (options.timestamp) {
    if (Result stamped = options.timestamp(block); !stamped.ok()) return stamped;
  }
  return replacement.commit(block);
}

}  // namespace security
