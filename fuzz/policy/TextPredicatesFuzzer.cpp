// The text predicates the validators share, on any bytes (valid UTF-8 or
// not): each must give the same answer twice and agree with the plain
// reading of its rule, and the grapheme counter must stay within its limit
// and never count more characters than there are bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/SidecarAllowlist.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool onlyBytesOf(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace SidecarAllowlist::internal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool positive = isPositiveInteger(text);
  require(positive == isPositiveInteger(text));
  require(positive == (!text.empty() && text.size() <= 12 && onlyBytesOf(text, "0123456789") &&
                       text.find_first_not_of('0') != std::string_view::npos));

  const bool token = isSafeToken(text);
  require(token == isSafeToken(text));
  require(token == (!text.empty() && text.size() <= 256 &&
                    onlyBytesOf(text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-")));

  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{1024}}) {
    const std::size_t count = graphemeCount(text, limit);
    require(count == graphemeCount(text, limit));
    require(count <= limit + 1);
    require(count <= text.size());
    require((count == 0) == text.empty());
  }
  // The full count, below the limit, is the number of clusters firstGrapheme peels off.
  std::size_t clusters = 0;
  for (std::string_view rest = text; !rest.empty(); ++clusters) {
    const std::string_view first = firstGrapheme(rest);
    require(!first.empty() && first.size() <= rest.size());
    require(first.data() == rest.data());
    rest.remove_prefix(first.size());
  }
  require(firstGrapheme(text).empty() == text.empty());
  require(graphemeCount(text, text.size()) == clusters);
  return 0;
}
