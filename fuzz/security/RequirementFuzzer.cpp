// The requirement compiler over any text, and the evaluator over whatever
// compiles: neither may crash, recurse without bound or accept and then
// misbehave.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "security/Requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  security::Requirement requirement;
  if (security::Requirement::compile(text, requirement) != security::Status::ok) return 0;
  const security::SignatureFacts facts[] = {
      {true, "io.quorbi.desktop", "QUORBIDEV1"},
      {false, "", ""},
      {true, "a\"b\\c", "T"},
  };
  for (const auto& fact : facts) (void)requirement.isSatisfiedBy(fact);
  return 0;
}
