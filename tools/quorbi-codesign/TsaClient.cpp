/*
 * Performs one HTTP POST through libcurl's easy interface and hands back the body. The handle and
 * the header list are held by unique_ptr, so each return path frees them, and the body gathers in
 * a Sink that collect fills up to a size limit. The caller's reply is assigned after the transfer
 * and the HTTP status have both passed, so a failure leaves it unchanged.
 */
#include "TsaClient.h"

#include <memory>

#include <curl/curl.h>

#include "security/Timestamping.h"

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTotalTimeoutSeconds = 120;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Sink {
  std::vector<unsigned char> bytes;
  bool overflow = false;
};

// libcurl calls this for each piece of the body, with size * count bytes; returning a different
// number aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  // The subtraction cannot wrap, because bytes never grows past the limit. With a limit of 100 and
  // 90 bytes held, a piece of 10 is taken and one of 11 refused.
  if (length > security::kMaxTimestampReplySize - sink->bytes.size()) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->bytes.insert(sink->bytes.end(), data, data + length);
  return length;
}

}  // namespace

std::optional<std::string> fetchTimestampReply(const std::string& url, std::span<const unsigned char> request,
                                               std::vector<unsigned char>& reply) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::string("cannot start the HTTP client");
  std::unique_ptr<curl_slist, ListDeleter> headerList;
  for (const char* header : {"Content-Type: application/timestamp-query", "Accept: application/timestamp-reply"}) {
    // On failure the list is left as it was, still owned here.
    curl_slist* extended = curl_slist_append(headerList.get(), header);
    if (extended == nullptr) return std::string("out of memory");
    (void)headerList.release();
    // The old head must be released before this reset, which would otherwise free the nodes that
    // extended still begins with.
    headerList.reset(extended);
  }

  Sink sink;
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  // libcurl does not copy the POST body, so request has to stay alive until the transfer ends. Its
  // size is set explicitly because DER is binary and may contain zero bytes.
  const bool configured =
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTotalTimeoutSeconds) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_USERAGENT, "quorbi-codesign") == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size())) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.data()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (!configured) return std::string("cannot set up the HTTP request");

  const CURLcode result = curl_easy_perform(handle);
  // Tested ahead of result, since a refused piece also makes the transfer fail with a write error,
  // whose text would hide the cause.
  if (sink.overflow) return "the answer of " + url + " is larger than any timestamp reply";
  if (result != CURLE_OK) {
    return "cannot fetch a timestamp from " + url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(result));
  }
  // To libcurl an HTTP error answer is a completed transfer, so the status needs its own test. An
  // unfollowed redirect such as 302 ends here too.
  long httpStatus = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpStatus);
  if (httpStatus != 200) return url + " answered with HTTP status " + std::to_string(httpStatus);
  reply = std::move(sink.bytes);
  return std::nullopt;
}
