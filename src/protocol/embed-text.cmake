# Turns a text file into a C++ source defining one function that returns it,
# so the interface description the helper serves is the file in the tree.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DFUNCTION=... -P embed-text.cmake
file(READ "${INPUT}" text HEX)
string(LENGTH "${text}" hexLength)
set(bytes "")
if(hexLength GREATER 0)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${text}")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${FILE_NAME} at build time; do not edit.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
constexpr char kText[] = {${bytes} '\\0'};
}  // namespace

std::string_view ${FUNCTION}() noexcept { return std::string_view(kText, sizeof kText - 1); }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
