// A private temporary directory for one test, removed with everything in it.
// It is made mode 0755, so that processes of other uids a test starts can
// reach inside, unless the test asks for another mode (0700: root's alone).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorbi::testing {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Beneath another directory than the temporary one: /run, say, where
  // only root may write, unlike /tmp.
  explicit TempDir(const std::filesystem::path& parent) : TempDir(parent, 0755) {}
  TempDir(const std::filesystem::path& parent, mode_t mode) {
    std::string pattern = (parent / "quorbi-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (::chmod(path_.c_str(), mode) != 0) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
      throw std::runtime_error("chmod of a temporary directory failed");
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quorbi::testing
