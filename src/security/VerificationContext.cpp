#include "security/VerificationContext.h"

#include <string_view>
#include <vector>

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace security {

namespace {

// The narrowing provider. It owns a private context holding OpenSSL's
// default provider, hands the default provider's own context to the core as
// its own (so every algorithm it lists runs exactly as in the default
// provider), and lists every operation of the default provider unchanged but
// one: of the decoders, only those that take DER SubjectPublicKeyInfo.
//
// One instance exists per process; its tables are written once, in init,
// before the core can call anything else, and only read afterwards.
struct Narrowing {
  OSSL_LIB_CTX* inner = nullptr;
  OSSL_PROVIDER* defaultProvider = nullptr;
  std::vector<OSSL_ALGORITHM> decoders;
};

Narrowing narrowing;

constexpr const char* kProviderName = "quorbi-verification";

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

const OSSL_ALGORITHM* query(void*, int operation, int* noCache) {
  if (operation == OSSL_OP_DECODER) {
    *noCache = 0;
    return narrowing.decoders.data();
  }
  return OSSL_PROVIDER_query_operation(narrowing.defaultProvider, operation, noCache);
}

void unquery(void*, int operation, const OSSL_ALGORITHM* algorithms) {
  if (operation == OSSL_OP_DECODER) return;  // our own table
  OSSL_PROVIDER_unquery_operation(narrowing.defaultProvider, operation, algorithms);
}

const OSSL_PARAM* gettableParams(void*) { return OSSL_PROVIDER_gettable_params(narrowing.defaultProvider); }

int getParams(void*, OSSL_PARAM params[]) { return OSSL_PROVIDER_get_params(narrowing.defaultProvider, params); }

void teardown(void*) {
  OSSL_PROVIDER_unload(narrowing.defaultProvider);
  OSSL_LIB_CTX_free(narrowing.inner);
  narrowing = Narrowing{};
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
  Narrowing made;
  made.inner = OSSL_LIB_CTX_new();
  if (made.inner == nullptr) return 0;
  made.defaultProvider = OSSL_PROVIDER_load(made.inner, "default");
  int noCache = 0;
  const OSSL_ALGORITHM* all =
      made.defaultProvider == nullptr ? nullptr
                                      : OSSL_PROVIDER_query_operation(made.defaultProvider, OSSL_OP_DECODER, &noCache);
  void* defaultContext = made.defaultProvider == nullptr ? nullptr : OSSL_PROVIDER_get0_provider_ctx(made.defaultProvider);
  bool built = all != nullptr && defaultContext != nullptr;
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
  narrowing = std::move(made);
  *providerContext = defaultContext;
  *out = dispatchTable;
  return 1;
}

struct Built {
  OSSL_LIB_CTX* context = nullptr;
  bool narrowed = false;
};

const Built& built() noexcept {
  static const Built instance = [] {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) return Built{};
    if (OSSL_PROVIDER_add_builtin(context, kProviderName, initialise) != 1 ||
        OSSL_PROVIDER_load(context, kProviderName) == nullptr) {
      OSSL_LIB_CTX_free(context);
      return Built{};
    }
    return Built{context, true};
  }();
  return instance;
}

// Fetched once and never freed: an algorithm is immutable once fetched.
struct Algorithms {
  EVP_MD* sha256 = nullptr;
  EVP_SIGNATURE* rsa = nullptr;
  EVP_SIGNATURE* ecdsa = nullptr;
  EVP_KEYMGMT* rsaKeys = nullptr;
  EVP_KEYMGMT* ecKeys = nullptr;
};

const Algorithms& algorithms() noexcept {
  static const Algorithms instance = [] {
    OSSL_LIB_CTX* context = verificationContext();
    Algorithms fetched;
    fetched.sha256 = EVP_MD_fetch(context, "SHA256", nullptr);
    fetched.rsa = EVP_SIGNATURE_fetch(context, "RSA", nullptr);
    fetched.ecdsa = EVP_SIGNATURE_fetch(context, "ECDSA", nullptr);
    fetched.rsaKeys = EVP_KEYMGMT_fetch(context, "RSA", nullptr);
    fetched.ecKeys = EVP_KEYMGMT_fetch(context, "EC", nullptr);
    ERR_clear_error();  // a missing one only means that key type fetches on use
    return fetched;
  }();
  return instance;
}

}  // namespace

OSSL_LIB_CTX* verificationContext() noexcept { return built().context; }

const EVP_MD* verificationSha256() noexcept { return algorithms().sha256; }

bool usingNarrowedContext() noexcept { return built().narrowed; }

}  // namespace security
