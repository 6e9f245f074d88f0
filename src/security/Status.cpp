/*
 * Looks up the name and meaning of a status number. The table in Status.h is expanded at compile
 * time into an array of rows, which both lookups search from the start. The views they return
 * point at string literals and stay valid for the whole run.
 */
#include "security/Status.h"

#include <cstddef>
#include <iterator>

namespace security {

namespace {

struct StatusRow {
  int32_t value;
  std::string_view name;
  std::string_view meaning;
};

// The entry for ok becomes {(0), "ok", "valid"}.
constexpr StatusRow statusRows[] = {
#define QUORBI_SECURITY_STATUS_ROW(name, value, meaning) {(value), #name, meaning},
    QUORBI_SECURITY_STATUS_TABLE(QUORBI_SECURITY_STATUS_ROW)
#undef QUORBI_SECURITY_STATUS_ROW
};

// Each cause must keep a value of its own.
constexpr bool valuesAreDistinct() {
  for (std::size_t i = 0; i < std::size(statusRows); ++i) {
    for (std::size_t j = i + 1; j < std::size(statusRows); ++j) {
      if (statusRows[i].value == statusRows[j].value) return false;
    }
  }
  return true;
}
// Makes a duplicate value in the table a build error.
static_assert(valuesAreDistinct(), "two statuses share a value");

const StatusRow* findRow(int32_t status) noexcept {
  for (const auto& row : statusRows) {
    if (row.value == status) return &row;
  }
  return nullptr;
}

}  // namespace

std::string_view statusMeaning(int32_t status) noexcept {
  const StatusRow* row = findRow(status);
  return row ? row->meaning : "unknown status";
}

std::string_view statusName(int32_t status) noexcept {
  const StatusRow* row = findRow(status);
  return row ? row->name : "unknown";
}

}  // namespace security
