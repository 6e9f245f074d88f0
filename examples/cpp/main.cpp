// Asks the helper for its version, launches the pcap sidecar and says hello
// through the socket it returns.
//
//   quorbi-example [SOCKET]
#include <quorbi/HelperClient.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  try {
    quorbi::HelperClient helper = argc > 1 ? quorbi::HelperClient(argv[1]) : quorbi::HelperClient();
    std::printf("version %s\n", helper.getVersion().c_str());

    // The pcap sidecar takes the pid of the process it works for.
    quorbi::LaunchResult launched = helper.launchSidecar("pcap", {std::to_string(getpid())});
    if (launched.errorText) {
      std::fprintf(stderr, "quorbi-example: %s\n", launched.errorText->c_str());
      return 1;
    }
    std::printf("pcap pid %d\n", static_cast<int>(launched.pid));

    // The sidecar's standard input and output are the other end of this socket.
    const int sidecar = launched.fileHandle->get();
    const std::string hello = "hello\n";
    if (::write(sidecar, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 1;
    ::shutdown(sidecar, SHUT_WR);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(sidecar, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    std::printf("pcap answered %s", answer.c_str());
    return 0;
  } catch (const quorbi::HelperClientError& error) {
    std::fprintf(stderr, "quorbi-example: %s\n", error.what());
    return 1;
  }
}
