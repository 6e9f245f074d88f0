// The C interface (quorbi/helper_client.h) over the C++ client: each call
// runs the C++ one and turns what it throws into a status and a message.
// Nothing may throw across this boundary, so every entry point catches all.
#include "quorbi/helper_client.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quorbi/HelperClient.h"

struct quorbi_helper_client {
  quorbi::HelperClient client;
};

namespace {

// A malloc'd copy, for the caller to free with quorbi_helper_free.
char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

int statusOf(quorbi::HelperClientError::Kind kind) noexcept {
  using Kind = quorbi::HelperClientError::Kind;
  switch (kind) {
    case Kind::connection: return QUORBI_HELPER_ERROR_CONNECTION;
    case Kind::refused: return QUORBI_HELPER_ERROR_REFUSED;
    case Kind::protocol: return QUORBI_HELPER_ERROR_PROTOCOL;
    case Kind::remote: return QUORBI_HELPER_ERROR_REMOTE;
    case Kind::closed: return QUORBI_HELPER_ERROR_CLOSED;
  }
  return QUORBI_HELPER_ERROR_PROTOCOL;
}

// Stores the message where the caller asked for it; when even that copy
// cannot be made, the status says so instead.
int fail(int status, const std::string& message, char** errorMessage) noexcept {
  if (errorMessage == nullptr) return status;
  try {
    *errorMessage = copyText(message);
  } catch (...) {
    *errorMessage = nullptr;
    return QUORBI_HELPER_ERROR_NO_MEMORY;
  }
  return status;
}

// Runs body, which sets the outputs only once it can no longer fail, and
// turns whatever it throws into a status.
template <class Body>
int guarded(char** errorMessage, Body&& body) noexcept {
  try {
    body();
    if (errorMessage != nullptr) *errorMessage = nullptr;
    return QUORBI_HELPER_OK;
  } catch (const quorbi::HelperClientError& error) {
    return fail(statusOf(error.kind()), error.what(), errorMessage);
  } catch (const std::bad_alloc&) {
    if (errorMessage != nullptr) *errorMessage = nullptr;
    return QUORBI_HELPER_ERROR_NO_MEMORY;
  } catch (const std::exception& error) {
    return fail(QUORBI_HELPER_ERROR_PROTOCOL, error.what(), errorMessage);
  } catch (...) {
    return fail(QUORBI_HELPER_ERROR_PROTOCOL, "unexpected failure in the client library", errorMessage);
  }
}

int missing(const char* name, char** errorMessage) noexcept {
  return fail(QUORBI_HELPER_ERROR_INVALID_ARGUMENT, std::string(name) + " is NULL", errorMessage);
}

}  // namespace

extern "C" {

const char* quorbi_helper_default_socket_path(void) { return quorbi::defaultSocketPath(); }

int quorbi_helper_connect(const char* socket_path, quorbi_helper_client** client, char** error_message) {
  if (client == nullptr) return missing("client", error_message);
  return guarded(error_message, [&] {
    *client = new quorbi_helper_client{
        quorbi::HelperClient(socket_path != nullptr ? socket_path : quorbi::defaultSocketPath())};
  });
}

void quorbi_helper_disconnect(quorbi_helper_client* client) { delete client; }

int quorbi_helper_get_version(quorbi_helper_client* client, char** version, char** error_message) {
  if (client == nullptr) return missing("client", error_message);
  if (version == nullptr) return missing("version", error_message);
  return guarded(error_message, [&] { *version = copyText(client->client.getVersion()); });
}

int quorbi_helper_launch_sidecar(quorbi_helper_client* client, const char* sidecar_id, const char* const* arguments,
                                 size_t argument_count, int* file_descriptor, int32_t* pid, char** error_text,
                                 char** error_message) {
  if (client == nullptr) return missing("client", error_message);
  if (sidecar_id == nullptr) return missing("sidecar_id", error_message);
  if (arguments == nullptr && argument_count > 0) return missing("arguments", error_message);
  if (file_descriptor == nullptr) return missing("file_descriptor", error_message);
  if (pid == nullptr) return missing("pid", error_message);
  if (error_text == nullptr) return missing("error_text", error_message);
  for (size_t i = 0; i < argument_count; ++i) {
    if (arguments[i] == nullptr) return missing("an element of arguments", error_message);
  }
  return guarded(error_message, [&] {
    const std::vector<std::string> vector(arguments, arguments + argument_count);
    quorbi::LaunchResult result = client->client.launchSidecar(sidecar_id, vector);
    char* text = result.errorText ? copyText(*result.errorText) : nullptr;
    // Nothing below can fail: the outputs are set together.
    *error_text = text;
    *pid = result.pid;
    *file_descriptor = result.fileHandle ? result.fileHandle->release() : -1;
  });
}

void quorbi_helper_free(void* text) { std::free(text); }

}  // extern "C"
