// An application whose own names are those the client library uses inside:
// a FileHandle in namespace core, a namespace protocol. It must compile with the
// library's header and link with either library, and the library must keep
// calling its own code, not this program's.
//
// Exits 0 when all holds; prints what went wrong otherwise.
#include <cstdio>
#include <string>

namespace core {
class FileHandle {
 public:
  void reset(int fd);
};
}  // namespace core

namespace protocol {
class MessageBuffer {};
int getVersionCall() { return 0; }
}  // namespace protocol

#include <quorbi/HelperClient.h>
#include <quorbi/helper_client.h>

namespace {
int ownResets = 0;
}  // namespace

void core::FileHandle::reset(int) { ++ownResets; }

int main() {
  // A failed connect closes the library's socket through its own owner.
  try {
    quorbi::HelperClient helper("/nonexistent/quorbi-helper.sock");
    std::puts("connected to a socket that does not exist");
    return 1;
  } catch (const quorbi::HelperClientError& error) {
    if (error.kind() != quorbi::HelperClientError::Kind::connection) {
      std::printf("wrong kind: %s\n", error.what());
      return 1;
    }
  }
  if (ownResets != 0) {
    std::puts("the library called the program's FileHandle::reset");
    return 1;
  }
  core::FileHandle own;
  own.reset(3);
  if (ownResets != 1 || protocol::getVersionCall() != 0) return 1;
  if (std::string(quorbi_helper_default_socket_path()) != quorbi::defaultSocketPath()) return 1;
  std::puts("ok");
  return 0;
}
