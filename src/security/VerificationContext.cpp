#include "security/VerificationContext.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "core/Threads.h"

namespace security {

namespace {

// The narrowing provider. Each instance owns a private context holding
// OpenSSL's default provider, hands the default provider's own context to the
// core as its own (so every algorithm it lists runs exactly as in the default
// provider), and lists every operation of the default provider unchanged but
// one: of the decoders, only those that take DER SubjectPublicKeyInfo.
//
// There is one instance per place. Its tables are written in init, before
// the core can call anything else, and only read afterwards.
struct Narrowing {
  OSSL_LIB_CTX* inner = nullptr;
  OSSL_PROVIDER* defaultProvider = nullptr;
  void* defaultContext = nullptr;  // the default provider's, which the core passes back to us
  std::vector<OSSL_ALGORITHM> decoders;
};

// The instances, found again by the provider context the core hands back.
// Each is published once its tables are written and never changes after.
std::array<std::atomic<Narrowing*>, kMaxCheckPlaces> instances{};

// The instance that initialise() fills: set by the thread that loads the
// provider into a new place's context, around that one call.
thread_local Narrowing* instanceBeingLoaded = nullptr;

constexpr const char* kProviderName = "quorbi-verification";

Narrowing& instanceOf(void* providerContext) noexcept {
  for (const std::atomic<Narrowing*>& slot : instances) {
    Narrowing* instance = slot.load(std::memory_order_acquire);
    if (instance != nullptr && instance->defaultContext == providerContext) return *instance;
  }
  // The core only ever passes back a context that initialise() returned,
  // which was published before it returned.
  std::abort();
}

// Whether a property definition ("provider=default,fips=yes,input=der,...")
// holds this exact property among its comma-separated entries.
bool hasProperty(std::string_view definition, std::string_view property) {
  while (!definition.empty()) {
    const std::size_t comma = definition.find(',');
    if (definition.substr(0, comma) == property) return true;
    if (comma == std::string_view::npos) break;
    definition.remove_prefix(comma + 1);
  }
  return false;
}

bool decodesCertificateKeys(const OSSL_ALGORITHM& decoder) {
  if (decoder.property_definition == nullptr) return false;
  const std::string_view definition = decoder.property_definition;
  return hasProperty(definition, "input=der") && hasProperty(definition, "structure=SubjectPublicKeyInfo");
}

const OSSL_ALGORITHM* query(void* providerContext, int operation, int* noCache) {
  Narrowing& instance = instanceOf(providerContext);
  if (operation == OSSL_OP_DECODER) {
    *noCache = 0;
    return instance.decoders.data();
  }
  return OSSL_PROVIDER_query_operation(instance.defaultProvider, operation, noCache);
}

void unquery(void* providerContext, int operation, const OSSL_ALGORITHM* algorithms) {
  if (operation == OSSL_OP_DECODER) return;  // our own table
  OSSL_PROVIDER_unquery_operation(instanceOf(providerContext).defaultProvider, operation, algorithms);
}

const OSSL_PARAM* gettableParams(void* providerContext) {
  return OSSL_PROVIDER_gettable_params(instanceOf(providerContext).defaultProvider);
}

int getParams(void* providerContext, OSSL_PARAM params[]) {
  return OSSL_PROVIDER_get_params(instanceOf(providerContext).defaultProvider, params);
}

// Places are never freed, so this runs only if OpenSSL itself tears a
// context down; the instance stays published with nothing loaded.
void teardown(void* providerContext) {
  Narrowing& instance = instanceOf(providerContext);
  OSSL_PROVIDER_unload(instance.defaultProvider);
  OSSL_LIB_CTX_free(instance.inner);
  instance.defaultProvider = nullptr;
  instance.inner = nullptr;
}

template <typename Function>
void (*entry(Function* function))() {
  return reinterpret_cast<void (*)()>(function);
}

const OSSL_DISPATCH dispatchTable[] = {
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, entry(gettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, entry(getParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, entry(query)},
    {OSSL_FUNC_PROVIDER_UNQUERY_OPERATION, entry(unquery)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, entry(teardown)},
    {0, nullptr},
};

int initialise(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** providerContext) {
  Narrowing* instance = instanceBeingLoaded;
  if (instance == nullptr || instance->inner != nullptr) return 0;  // loaded only by makePlace(), once
  Narrowing made;
  made.inner = OSSL_LIB_CTX_new();
  if (made.inner == nullptr) return 0;
  made.defaultProvider = OSSL_PROVIDER_load(made.inner, "default");
  int noCache = 0;
  const OSSL_ALGORITHM* all =
      made.defaultProvider == nullptr ? nullptr
                                      : OSSL_PROVIDER_query_operation(made.defaultProvider, OSSL_OP_DECODER, &noCache);
  made.defaultContext = made.defaultProvider == nullptr ? nullptr : OSSL_PROVIDER_get0_provider_ctx(made.defaultProvider);
  bool built = all != nullptr && made.defaultContext != nullptr;
  if (built) {
    try {
      for (; all->algorithm_names != nullptr; ++all) {
        if (decodesCertificateKeys(*all)) made.decoders.push_back(*all);
      }
      made.decoders.push_back(OSSL_ALGORITHM{nullptr, nullptr, nullptr, nullptr});
    } catch (...) {
      built = false;
    }
  }
  // Without the decoders a certificate's key could not be read at all.
  if (!built || made.decoders.size() < 2) {
    OSSL_PROVIDER_unload(made.defaultProvider);
    OSSL_LIB_CTX_free(made.inner);
    return 0;
  }
  *instance = std::move(made);
  *providerContext = instance->defaultContext;
  *out = dispatchTable;
  return 1;
}

// A narrowed context for place index, or nullptr.
OSSL_LIB_CTX* narrowedContext(std::size_t index) {
  auto instance = std::make_unique<Narrowing>();
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  if (context == nullptr) return nullptr;
  // Published before the load, so that the core can find it as soon as
  // initialise() has returned; unused (inner still nullptr) if the load fails.
  instances[index].store(instance.get(), std::memory_order_release);
  instanceBeingLoaded = instance.get();
  const bool loaded = OSSL_PROVIDER_add_builtin(context, kProviderName, initialise) == 1 &&
                      OSSL_PROVIDER_load(context, kProviderName) != nullptr;
  instanceBeingLoaded = nullptr;
  if (!loaded) {
    OSSL_LIB_CTX_free(context);
    return nullptr;
  }
  (void)instance.release();  // lives as long as the context, which is never freed
  return context;
}

// Builds place index with its algorithms. Never freed: a fetched algorithm
// and a context are immutable once made, and a place lives as long as the
// process.
CheckPlace* makePlace(std::size_t index) noexcept {
  try {
    auto place = std::make_unique<CheckPlace>();
    place->index = index;
    place->context = narrowedContext(index);
    place->narrowed = place->context != nullptr;
    place->sha256 = EVP_MD_fetch(place->context, "SHA256", nullptr);
    place->sha384 = EVP_MD_fetch(place->context, "SHA384", nullptr);
    place->sha512 = EVP_MD_fetch(place->context, "SHA512", nullptr);
    // The signature and key-management algorithms of the keys a team may be
    // issued (RSA, EC): fetched once here, so that a check finds them in
    // the context's store, and held with the context.
    (void)EVP_SIGNATURE_fetch(place->context, "RSA", nullptr);
    (void)EVP_SIGNATURE_fetch(place->context, "ECDSA", nullptr);
    (void)EVP_KEYMGMT_fetch(place->context, "RSA", nullptr);
    (void)EVP_KEYMGMT_fetch(place->context, "EC", nullptr);
    ERR_clear_error();  // a missing one only means that algorithm fetches on use
    return place.release();
  } catch (const std::exception&) {  // allocation failure
    return nullptr;
  }
}

// The places and their hand-out. The mutex guards only the list of free
// places and how many exist; it is held for a push or a pop, never while a
// place is built or used.
class Places {
 public:
  static Places& instance() noexcept {
    static Places places;
    return places;
  }

  [[nodiscard]] const CheckPlace& shared() const noexcept { return *first_; }

  const CheckPlace* take() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (freeCount_ > 0) return places_[free_[--freeCount_]];
      if (made_ < limit_) {
        const std::size_t index = made_++;
        lock.unlock();
        CheckPlace* place = makePlace(index);
        lock.lock();
        if (place != nullptr) {
          places_[index] = place;
          return place;
        }
        // Could not be built (no memory): make do with the places there
        // are, of which there is always the first.
        --made_;
        limit_ = made_;
      }
      freed_.wait(lock, [this] { return freeCount_ > 0 || made_ < limit_; });
    }
  }

  void giveBack(const CheckPlace* place) noexcept {
    {
      const std::lock_guard lock(mutex_);
      free_[freeCount_++] = place->index;
    }
    freed_.notify_one();
  }

 private:
  Places() noexcept : limit_(checkPlaceCount()) {
    first_ = makePlace(0);
    if (first_ == nullptr) std::abort();  // out of memory at start-up
    places_[0] = first_;
    made_ = 1;
    free_[freeCount_++] = 0;
  }

  std::size_t limit_;  // how many may be made
  const CheckPlace* first_ = nullptr;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::array<const CheckPlace*, kMaxCheckPlaces> places_{};
  std::array<std::size_t, kMaxCheckPlaces> free_{};
  std::size_t freeCount_ = 0;
  std::size_t made_ = 0;
};

}  // namespace

CheckPlaceLease::CheckPlaceLease() noexcept : place_(Places::instance().take()) {}

CheckPlaceLease::~CheckPlaceLease() { Places::instance().giveBack(place_); }

std::size_t checkPlaceCount() noexcept {
  static const std::size_t count = std::clamp<std::size_t>(core::usableCpus(), 1, kMaxCheckPlaces);
  return count;
}

const CheckPlace& sharedPlace() noexcept { return Places::instance().shared(); }

OSSL_LIB_CTX* verificationContext() noexcept { return sharedPlace().context; }

const EVP_MD* verificationSha256() noexcept { return sharedPlace().sha256; }

bool usingNarrowedContext() noexcept { return sharedPlace().narrowed; }

}  // namespace security
