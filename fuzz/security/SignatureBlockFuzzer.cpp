// The signature block parser: any bytes as a block, as a hostile file's
// trailer would hand them over. It must return a status, never crash, and a
// block it accepts must be describable.
#include <cstddef>
#include <cstdint>
#include <span>

#include "security/SignatureBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  security::ParsedSignature signature;
  if (security::parseSignatureBlock(std::span<const unsigned char>(data, size), signature) == security::Status::ok) {
    (void)security::describeSignature(signature);
  }
  return 0;
}
