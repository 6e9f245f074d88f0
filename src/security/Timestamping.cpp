/*
 * Builds a timestamp request from a signature block, and puts the token from a reply into that
 * block or into a signed file. The request and the attach step both start by parsing the block,
 * because the signer's signature value is what the request hashes and what a returned token must
 * match. The file path reads the stored block, runs the same attach step on it, copies the bytes
 * before the block to a temporary file and commits that file with the new block. Results are built
 * in locals and moved to the caller's outputs at the end, so a failure leaves those outputs as
 * they were.
 */
#include "security/Timestamping.h"

#include <algorithm>
#include <climits>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include "core/Io.h"
#include "security/CodeDirectory.h"
#include "security/SignatureBlock.h"
#include "security/StaticCode.h"
#include "security/Timestamp.h"
#include "security/internal/SignerSupport.h"

namespace security {

namespace {

using TsReqPtr = std::unique_ptr<TS_REQ, OpenSslDeleter<TS_REQ, TS_REQ_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, OpenSslDeleter<TS_RESP, TS_RESP_free>>;
using TsMsgImprintPtr = std::unique_ptr<TS_MSG_IMPRINT, OpenSslDeleter<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>>;
using X509AlgorPtr = std::unique_ptr<X509_ALGOR, OpenSslDeleter<X509_ALGOR, X509_ALGOR_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpenSslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;

// 1 MiB, the most that timestampFile() holds of the original bytes at once, however large the file
// is.
constexpr std::size_t kCopyChunkSize = 1024 * 1024;

using internal::openSslFailure;
using internal::systemFailure;

std::string statusText(Status status) { return std::string(statusMeaning(code(status))); }

Result buildFailure(std::string text) { return openSslFailure(Status::signingFailed, std::move(text)); }

// Used on blocks given by callers and on the block that attachTimestampReply() has just encoded.
// The parser's own status is kept, so a caller can still tell the kinds of failure apart.
Result parseBlock(std::span<const unsigned char> block, ParsedSignature& out) {
  if (Status status = parseSignatureBlock(block, out); status != Status::ok) {
    return {status, "the signature cannot be read: " + statusText(status)};
  }
  return {};
}

// The reply's failure, in the authority's own words where it gave some.
Result rejection(TS_STATUS_INFO* info, long status) {
  std::string text = "the timestamp authority refused the request (PKIStatus " + std::to_string(status) + ")";
  const STACK_OF(ASN1_UTF8STRING)* words = TS_STATUS_INFO_get0_text(info);
  for (int i = 0; words != nullptr && i < sk_ASN1_UTF8STRING_num(words); ++i) {
    const ASN1_UTF8STRING* word = sk_ASN1_UTF8STRING_value(words, i);
    // Texts "a" and "b" are appended as ": a; b".
    text += i == 0 ? ": " : "; ";
    // The length is passed explicitly because an ASN1_STRING may hold zero bytes inside its data.
    text.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(word)),
                static_cast<std::size_t>(ASN1_STRING_length(word)));
  }
  return {Status::timestampRefused, std::move(text)};
}

// The signature block of code, opened from path, as stored, once it has been
// found to parse, and where it starts (which is also the length of the
// original bytes).
Result storedBlock(const std::string& path, const StaticCode& code, std::vector<unsigned char>& block,
                   std::uint64_t& offset) {
  std::vector<unsigned char> bytes;
  std::uint64_t start = 0;
  ParsedSignature signature;
  // The block is parsed only if it could be read, and the parsed form is dropped: callers get the
  // raw bytes and parse them again when they need the signer.
  Status status = readSignatureBlock(code, bytes, start);
  if (status == Status::ok) status = parseSignatureBlock(bytes, signature);
  if (status != Status::ok) return {status, path + ": " + statusText(status)};
  block = std::move(bytes);
  offset = start;
  return {};
}

}  // namespace

Result makeTimestampRequest(std::span<const unsigned char> block, std::vector<unsigned char>& request) {
  // OpenSSL's error queue belongs to the thread, so entries left by earlier calls are dropped
  // before this one starts.
  ERR_clear_error();
  ParsedSignature signature;
  if (Result parsed = parseBlock(block, signature); !parsed.ok()) return parsed;
  std::vector<unsigned char> imprint;
  if (!signatureImprint(signature.signer, imprint)) return buildFailure("cannot hash the signature");

  TsReqPtr query(TS_REQ_new());
  TsMsgImprintPtr messageImprint(TS_MSG_IMPRINT_new());
  X509AlgorPtr algorithm(X509_ALGOR_new());
  if (!query || !messageImprint || !algorithm) return {Status::signingFailed, "out of memory"};
  // The TS setters store copies of the algorithm, the imprint and, further down, the nonce, so
  // each smart pointer here still owns and frees its object.
  if (X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(messageImprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(messageImprint.get(), imprint.data(), static_cast<int>(imprint.size())) != 1 ||
      TS_REQ_set_version(query.get(), 1) != 1 || TS_REQ_set_msg_imprint(query.get(), messageImprint.get()) != 1 ||
      TS_REQ_set_cert_req(query.get(), 1) != 1) {
    return buildFailure("cannot build the timestamp request");
  }
  // A nonce, so that a reply fetched for this request cannot be an old one
  // replayed; 63 random bits keep it a positive INTEGER of 8 bytes at most.
  unsigned char nonceBytes[8];
  if (RAND_bytes(nonceBytes, sizeof nonceBytes) != 1) return buildFailure("cannot make a nonce");
  // BN_bin2bn() reads the first byte as the most significant, so clearing its top bit bounds the
  // number: a first byte of 0xff becomes 0x7f. With that bit set, DER would need a leading zero
  // byte, making nine.
  nonceBytes[0] &= 0x7f;
  BignumPtr nonceNumber(BN_bin2bn(nonceBytes, sizeof nonceBytes, nullptr));
  Asn1IntegerPtr nonce(nonceNumber ? BN_to_ASN1_INTEGER(nonceNumber.get(), nullptr) : nullptr);
  if (!nonce || TS_REQ_set_nonce(query.get(), nonce.get()) != 1) return buildFailure("cannot set the nonce");

  // The first i2d call only measures, the second writes. The second moves its pointer past what it
  // wrote, hence a separate cursor.
  const int length = i2d_TS_REQ(query.get(), nullptr);
  if (length <= 0) return buildFailure("cannot encode the timestamp request");
  std::vector<unsigned char> encoded(static_cast<std::size_t>(length));
  unsigned char* cursor = encoded.data();
  if (i2d_TS_REQ(query.get(), &cursor) != length) return buildFailure("cannot encode the timestamp request");
  request = std::move(encoded);
  return {};
}

// Checks run from the outside in: size, DER form, status, token form, nonce, then imprint. The
// caller's block is only parsed until all of them pass, and is replaced in the last step.
Result attachTimestampReply(std::span<const unsigned char> reply, std::span<const unsigned char> request,
                            std::vector<unsigned char>& block) {
  ERR_clear_error();
  if (reply.empty() || reply.size() > kMaxTimestampReplySize) {
    return {Status::timestampReplyMalformed, "the timestamp reply is empty or too large"};
  }
  const unsigned char* cursor = reply.data();
  TsRespPtr response(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(reply.size())));
  // The decoder stops after one object, so the cursor must have reached the end; otherwise bytes
  // follow the response and the reply is refused.
  if (!response || cursor != reply.data() + reply.size()) {
    return openSslFailure(Status::timestampReplyMalformed, "the timestamp reply is not a DER TimeStampResp");
  }
  TS_STATUS_INFO* statusInfo = TS_RESP_get_status_info(response.get());
  const long pkiStatus = statusInfo == nullptr ? -1 : ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(statusInfo));
  // 0 granted, 1 granted with modifications; anything else carries no token.
  if (pkiStatus != 0 && pkiStatus != 1) return rejection(statusInfo, pkiStatus);
  PKCS7* tokenObject = TS_RESP_get_token(response.get());
  if (tokenObject == nullptr) return {Status::timestampReplyMalformed, "the timestamp reply carries no token"};
  // The token is encoded again from the parsed response, and these same bytes are both checked
  // below and attached.
  const int tokenLength = i2d_PKCS7(tokenObject, nullptr);
  if (tokenLength <= 0) return buildFailure("cannot encode the timestamp token");
  std::vector<unsigned char> token(static_cast<std::size_t>(tokenLength));
  unsigned char* tokenCursor = token.data();
  if (i2d_PKCS7(tokenObject, &tokenCursor) != tokenLength) return buildFailure("cannot encode the timestamp token");

  // The same checks of form a verifier makes, so that a token the helper
  // would refuse out of hand is refused here, while it can still be fixed.
  TimestampToken parsedToken;
  if (Status status = parseTimestampToken(token, parsedToken); status != Status::ok) {
    return {status, "the timestamp token cannot be used: " + statusText(status)};
  }
  // Without a request there is no nonce to compare, and only the imprint check below ties the
  // reply to the block.
  if (!request.empty()) {
    const unsigned char* requestCursor = request.data();
    TsReqPtr query(d2i_TS_REQ(nullptr, &requestCursor, static_cast<long>(request.size())));
    if (!query || requestCursor != request.data() + request.size()) {
      return buildFailure("the timestamp request cannot be read");
    }
    const ASN1_INTEGER* sent = TS_REQ_get_nonce(query.get());
    const ASN1_INTEGER* received = TS_TST_INFO_get_nonce(parsedToken.info.get());
    // A request without a nonce accepts any reply here; one with a nonce refuses a token whose
    // nonce is absent or different.
    if (sent != nullptr && (received == nullptr || ASN1_INTEGER_cmp(sent, received) != 0)) {
      return {Status::timestampReplyMismatch, "the timestamp reply does not answer this request (its nonce differs)"};
    }
  }

  ParsedSignature signature;
  if (Result parsed = parseBlock(block, signature); !parsed.ok()) return parsed;
  if (!imprintMatches(parsedToken, signature.signer)) {
    return {Status::timestampImprintMismatch, "the timestamp reply is for another signature"};
  }

  // One token at most: an earlier one goes.
  for (int index; (index = CMS_unsigned_get_attr_by_NID(signature.signer, NID_id_smime_aa_timeStampToken, -1)) >= 0;) {
    // Deleting hands the attribute to the caller, who must free it. The search restarts from the
    // beginning each time because a deletion shifts the later indexes.
    X509_ATTRIBUTE_free(CMS_unsigned_delete_attr(signature.signer, index));
  }
  // With V_ASN1_SEQUENCE the data is the complete DER encoding, tag and length included, which is
  // what token holds. The call copies it.
  if (CMS_unsigned_add1_attr_by_NID(signature.signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                    tokenLength) != 1) {
    return buildFailure("cannot attach the timestamp token");
  }
  std::vector<unsigned char> timestamped;
  if (Result encoded = internal::encodeSignatureBlock(signature.cms.get(), timestamped); !encoded.ok()) return encoded;
  // The new block is read back as a verifier would read it, before it may replace the caller's.
  ParsedSignature check;
  if (Result parsed = parseBlock(timestamped, check); !parsed.ok()) return parsed;
  if (!check.timestamp) return {Status::signingFailed, "the timestamp token did not survive encoding"};
  block = std::move(timestamped);
  return {};
}

Result storedSignatureBlock(const std::string& path, std::vector<unsigned char>& block) {
  StaticCode code;
  if (Status status = StaticCode::createWithPath(path, code); status != Status::ok) {
    return {status, path + ": " + statusText(status)};
  }
  std::uint64_t offset = 0;
  // The offset matters only when the file is rewritten, so it is dropped here.
  return storedBlock(path, code, block, offset);
}

Result timestampFile(const std::string& path, std::span<const unsigned char> reply) {
  internal::FileReplacement replacement;
  if (Result opened = replacement.open(path); !opened.ok()) return opened;

  // The code is opened from the replacement's own descriptor, not from path again, so the block
  // and the bytes copied later come from the same open file.
  StaticCode code;
  if (Status status = StaticCode::createWithOpenFile(replacement.source(), code); status != Status::ok) {
    return {status, path + ": " + statusText(status)};
  }
  std::vector<unsigned char> block;
  std::uint64_t length = 0;
  if (Result stored = storedBlock(path, code, block, length); !stored.ok()) return stored;
  // The request is empty, so no nonce is compared. Attaching comes before the temporary file is
  // created, so a refused reply never gets that far.
  if (Result attached = attachTimestampReply(reply, {}, block); !attached.ok()) {
    return std::move(attached).within(path + ": ");
  }

  if (Result created = replacement.createTemporary(); !created.ok()) return created;
  // The original bytes go over unchanged: the directory's page hashes and
  // the signature over them stay as they were.
  std::vector<unsigned char> buffer(kCopyChunkSize);
  for (std::uint64_t done = 0; done < length;) {
    // The minimum is taken in 64 bits before narrowing, so a large remainder is not cut off. A
    // length of 2,621,440 is copied as 1,048,576, 1,048,576 and 524,288 bytes; a length of 0 skips
    // the loop.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    if (!readFully(replacement.source(), done, buffer.data(), chunk)) {
      return systemFailure(Status::fileNotReplaced, "cannot read " + path);
    }
    if (!core::writeAll(replacement.target(), buffer.data(), chunk)) {
      return systemFailure(Status::fileNotReplaced, "cannot write " + replacement.temporary());
    }
    done += chunk;
  }
  // Reached only once all bytes before the old block are copied; the old block itself is not,
  // since the new one takes its place.
  return replacement.commit(block);
}

}  // namespace security
