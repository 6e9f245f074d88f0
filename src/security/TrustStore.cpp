#include "security/TrustStore.h"

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "security/VerificationContext.h"
#include "security/internal/CompiledAnchors.h"

namespace security {

namespace {

// Above OpenSSL's own purpose ids, so it can never collide with one of them.
constexpr int kPurposeId = 0x51430;

char purposeName[] = "Quorbi code signing";
char purposeShortName[] = "quorbi-codesign";

int checkCodeSigning(const X509_PURPOSE*, const X509* certificate, int asCa) {
  // OpenSSL asks this of every issuer with asCa set; those need only be CAs
  // (basic constraints are checked by the chain builder as well).
  auto* cert = const_cast<X509*>(certificate);  // X509_check_ca and X509_get_extended_key_usage are not const in 3.0
  if (asCa != 0) return X509_check_ca(cert) != 0 ? 1 : 0;
  // The leaf: an extended key usage extension that names codeSigning. A leaf
  // without the extension is refused, unlike OpenSSL's permissive default.
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return 0;
  if ((X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) return 0;
  if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
    return 0;
  }
  return 1;
}

std::once_flag purposeOnce;
int registeredPurpose = -1;

}  // namespace

int codeSigningPurpose() noexcept {
  std::call_once(purposeOnce, [] {
    // X509_PURPOSE_add edits a process-wide table; it runs exactly once,
    // before any store that names the purpose exists.
    if (X509_PURPOSE_add(kPurposeId, X509_TRUST_OBJECT_SIGN, 0, checkCodeSigning, purposeName, purposeShortName,
                         nullptr) == 1) {
      registeredPurpose = kPurposeId;
    }
  });
  return registeredPurpose;
}

namespace {

// An X509_STORE of the certificates in pem, made in context and set up for
// purpose and trust.
Status buildStore(std::string_view pem, OSSL_LIB_CTX* context, int purpose, int trust, X509StorePtr& out) {
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return Status::trustStoreUnavailable;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509StorePtr store(X509_STORE_new());
  if (!bio || !store) return Status::trustStoreUnavailable;
  int count = 0;
  for (;;) {
    // Made in the place's context, where its chains are built: an anchor's
    // key then needs no conversion to check a certificate there.
    // A failed read has either left the object alone or freed and cleared it.
    X509* holder = X509_new_ex(context, nullptr);
    if (holder == nullptr) return Status::trustStoreUnavailable;
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), &holder, nullptr, nullptr));
    if (!certificate) {
      X509_free(holder);
      break;
    }
    if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) return Status::trustStoreUnavailable;
    ++count;
  }
  // The loop ends at the first thing that is not a certificate; anything but
  // the clean end of the text means the anchor file is damaged.
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (count == 0 || (error != 0 && ERR_GET_REASON(error) != PEM_R_NO_START_LINE)) {
    return Status::trustStoreUnavailable;
  }
  if (X509_STORE_set_purpose(store.get(), purpose) != 1 || X509_STORE_set_trust(store.get(), trust) != 1) {
    return Status::trustStoreUnavailable;
  }
  out = std::move(store);
  return Status::ok;
}

}  // namespace

// The text, and a store per place: the shared place's made by fromPem(), the
// others on first use. A slot, once set, never changes until the stores go.
struct TrustStore::Stores {
  std::string pem;
  int purpose = 0;
  int trust = 0;
  mutable std::array<std::atomic<X509_STORE*>, kMaxCheckPlaces> byPlace{};

  Stores() = default;
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;
  ~Stores() {
    for (std::atomic<X509_STORE*>& slot : byPlace) X509_STORE_free(slot.load(std::memory_order_acquire));
  }
};

Status TrustStore::fromPem(std::string_view pem, TrustStore& out, AnchorUse use) {
  ERR_clear_error();
  const int purpose = use == AnchorUse::codeSigning ? codeSigningPurpose() : X509_PURPOSE_TIMESTAMP_SIGN;
  const int trust = use == AnchorUse::codeSigning ? X509_TRUST_OBJECT_SIGN : X509_TRUST_TSA;
  if (purpose < 0) return Status::trustStoreUnavailable;
  const CheckPlace& shared = sharedPlace();
  X509StorePtr first;
  if (Status status = buildStore(pem, shared.context, purpose, trust, first); status != Status::ok) return status;
  try {
    auto stores = std::make_shared<Stores>();
    stores->pem.assign(pem);
    stores->purpose = purpose;
    stores->trust = trust;
    stores->byPlace[shared.index].store(first.release(), std::memory_order_release);
    out.stores_ = std::move(stores);
  } catch (const std::exception&) {  // allocation failure
    return Status::trustStoreUnavailable;
  }
  return Status::ok;
}

X509_STORE* TrustStore::store(const CheckPlace& place) const noexcept {
  if (!stores_ || place.index >= kMaxCheckPlaces) return nullptr;
  std::atomic<X509_STORE*>& slot = stores_->byPlace[place.index];
  X509_STORE* existing = slot.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  // Two threads may build the same slot at once (the shared place is used
  // outside leases too): the first to publish its store wins, the other's
  // goes.
  X509StorePtr made;
  try {
    if (buildStore(stores_->pem, place.context, stores_->purpose, stores_->trust, made) != Status::ok) {
      ERR_clear_error();
      return nullptr;
    }
  } catch (const std::exception&) {
    return nullptr;
  }
  if (slot.compare_exchange_strong(existing, made.get(), std::memory_order_acq_rel)) return made.release();
  return existing;
}

const TrustStore* TrustStore::compiledIn() noexcept {
  // Built once; a function-local static is initialised exactly once even
  // under concurrent first use.
  static const std::optional<TrustStore> compiled = []() -> std::optional<TrustStore> {
    TrustStore store;
    if (fromPem(internal::compiledAnchorPem, store) != Status::ok) return std::nullopt;
    return store;
  }();
  return compiled ? &*compiled : nullptr;
}

const TrustStore* TrustStore::compiledInTimestamping() noexcept {
  static const std::optional<TrustStore> compiled = []() -> std::optional<TrustStore> {
    TrustStore store;
    if (fromPem(internal::compiledTimestampAnchorPem, store, AnchorUse::timestamping) != Status::ok) {
      return std::nullopt;
    }
    return store;
  }();
  return compiled ? &*compiled : nullptr;
}

}  // namespace security
