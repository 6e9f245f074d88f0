/* The C client of quorbi-helper, for programs in C and for languages that
 * call C through their foreign-function interface (Rust, Go, Python,
 * JavaScript, ...).
 *
 * It is a thin wrapper around the C++ client (quorbi/HelperClient.h) and
 * behaves exactly like it; see that header for the connection, threading and
 * refusal rules. The differences are only of form: errors are values, never
 * exceptions. Every function that can fail returns an int status,
 * QUORBI_HELPER_OK (0) or one of the QUORBI_HELPER_ERROR_* values, and, when
 * the caller passes a place for it, a message saying what went wrong. On
 * failure no other output is touched.
 *
 * Every text this library returns is allocated for the caller and freed with
 * quorbi_helper_free(); a descriptor it returns belongs to the caller, who
 * closes it with close(2).
 *
 * The helper serves only a program signed under its team, signed again after
 * every link and never stripped afterwards, and installed owned by root,
 * group quorbi-client, mode 2711, so that the kernel starts it securely (see
 * quorbi/HelperClient.h). A program run by an interpreter (python3, node) is
 * judged as that interpreter: connect from a signed native executable. */
#ifndef QUORBI_HELPER_CLIENT_H
#define QUORBI_HELPER_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifndef QUORBI_HELPER_CLIENT_API
#define QUORBI_HELPER_CLIENT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The statuses. The values are part of the interface and never change. */
enum {
  QUORBI_HELPER_OK = 0,
  /* Connecting, sending or receiving failed. */
  QUORBI_HELPER_ERROR_CONNECTION = 1,
  /* The helper closed the connection before its first reply without reading
   * the request (also on its one retry): it did not accept this program, or
   * closed the connection as idle because the first request came too late. The message names the likely causes and the check. */
  QUORBI_HELPER_ERROR_REFUSED = 2,
  /* The helper's answer is not a valid reply, or the request could not be
   * sent as one (a text that is not UTF-8, a request over the size limit). */
  QUORBI_HELPER_ERROR_PROTOCOL = 3,
  /* The helper answered with a Varlink error, named in the message. */
  QUORBI_HELPER_ERROR_REMOTE = 4,
  /* A required pointer argument was NULL. */
  QUORBI_HELPER_ERROR_INVALID_ARGUMENT = 5,
  /* Memory ran out; no message is returned. */
  QUORBI_HELPER_ERROR_NO_MEMORY = 6,
  /* The helper closed the connection after it had read the request and
   * before its reply (a first request or a later one): it was stopped or
   * restarted. Asking for
   * the version again on a new connection is safe; a launch may already
   * have started its sidecar. (A request the helper closed the connection on
   * without taking it is sent once more on a new connection by the library
   * itself.) */
  QUORBI_HELPER_ERROR_CLOSED = 7
};

/* One connection to the helper. Not for use by two threads at once. */
typedef struct quorbi_helper_client quorbi_helper_client;

/* The socket the helper listens on, as this library was built; a static
 * text, not to be freed. */
QUORBI_HELPER_CLIENT_API const char* quorbi_helper_default_socket_path(void);

/* Connects to the helper's socket at socket_path, or at the default one
 * when socket_path is NULL, and stores the new connection in *client.
 * error_message, when not NULL, receives a text to free on failure and NULL
 * on success; every function below treats it the same way. */
QUORBI_HELPER_CLIENT_API int quorbi_helper_connect(const char* socket_path, quorbi_helper_client** client,
                                                   char** error_message);

/* Closes the connection and frees client; NULL is accepted. */
QUORBI_HELPER_CLIENT_API void quorbi_helper_disconnect(quorbi_helper_client* client);

/* Stores the helper's version ("1") in *version, a text to free. */
QUORBI_HELPER_CLIENT_API int quorbi_helper_get_version(quorbi_helper_client* client, char** version,
                                                       char** error_message);

/* Asks the helper to start the sidecar sidecar_id ("pcap", "tun") with the
 * argument_count texts of arguments (which may be NULL when the count is 0).
 *
 * A launch the helper refuses or fails is not an error: the status is
 * QUORBI_HELPER_OK and *error_text holds the helper's error text (to free),
 * with *file_descriptor -1 and *pid -1. On success *error_text is NULL,
 * *pid is the sidecar's process id and *file_descriptor is, for a sidecar
 * with a socket (pcap), the caller's end of the socket pair whose other end
 * is the sidecar's standard input and output (close-on-exec), else -1. */
QUORBI_HELPER_CLIENT_API int quorbi_helper_launch_sidecar(quorbi_helper_client* client, const char* sidecar_id,
                                                          const char* const* arguments, size_t argument_count,
                                                          int* file_descriptor, int32_t* pid, char** error_text,
                                                          char** error_message);

/* Frees a text this library returned; NULL is accepted. */
QUORBI_HELPER_CLIENT_API void quorbi_helper_free(void* text);

#ifdef __cplusplus
}
#endif

#endif /* QUORBI_HELPER_CLIENT_H */
