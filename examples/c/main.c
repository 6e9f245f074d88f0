/* Asks the helper for its version, launches the pcap sidecar and says hello
 * through the socket it returns, through the C interface.
 *
 *   quorbi-example-c [SOCKET] */
#include <quorbi/helper_client.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  quorbi_helper_client* helper = NULL;
  char* message = NULL;
  int status = quorbi_helper_connect(argc > 1 ? argv[1] : NULL, &helper, &message);
  if (status != QUORBI_HELPER_OK) {
    fprintf(stderr, "quorbi-example-c: %s (status %d)\n", message ? message : "out of memory", status);
    quorbi_helper_free(message);
    return 1;
  }

  char* version = NULL;
  status = quorbi_helper_get_version(helper, &version, &message);
  if (status != QUORBI_HELPER_OK) {
    fprintf(stderr, "quorbi-example-c: %s (status %d)\n", message ? message : "out of memory", status);
    quorbi_helper_free(message);
    quorbi_helper_disconnect(helper);
    return 1;
  }
  printf("version %s\n", version);
  quorbi_helper_free(version);

  /* The pcap sidecar takes the pid of the process it works for. */
  char pid_text[16];
  snprintf(pid_text, sizeof pid_text, "%d", (int)getpid());
  const char* arguments[] = {pid_text};
  int sidecar = -1;
  int32_t pid = -1;
  char* error_text = NULL;
  status = quorbi_helper_launch_sidecar(helper, "pcap", arguments, 1, &sidecar, &pid, &error_text, &message);
  quorbi_helper_disconnect(helper);
  if (status != QUORBI_HELPER_OK) {
    fprintf(stderr, "quorbi-example-c: %s (status %d)\n", message ? message : "out of memory", status);
    quorbi_helper_free(message);
    return 1;
  }
  if (error_text != NULL) {
    fprintf(stderr, "quorbi-example-c: %s\n", error_text);
    quorbi_helper_free(error_text);
    return 1;
  }
  printf("pcap pid %d\n", (int)pid);

  /* The sidecar's standard input and output are the other end of this socket. */
  const char hello[] = "hello\n";
  if (write(sidecar, hello, strlen(hello)) != (ssize_t)strlen(hello)) return 1;
  shutdown(sidecar, SHUT_WR);
  char answer[256];
  size_t length = 0;
  ssize_t n;
  while (length < sizeof answer - 1 && (n = read(sidecar, answer + length, sizeof answer - 1 - length)) > 0) {
    length += (size_t)n;
  }
  answer[length] = '\0';
  close(sidecar);
  printf("pcap answered %s", answer);
  return 0;
}
