/*
 * Finds a row by scanning the constant table; the first match wins.
 */
#include "policy/SidecarAllowlist.h"

namespace SidecarAllowlist {

std::optional<Entry> entry(std::string_view identifier) {
  for (const Entry& row : entries) {
    if (row.id == identifier) return row;
  }
  return std::nullopt;
}

}  // namespace SidecarAllowlist
