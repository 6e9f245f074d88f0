// A throw-away directory tree for the locator tests, described as data.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace locator_test {

enum class Kind {
  directory,
  file,     // a small regular file
  probe,    // a fresh copy of the probe program, put in place by rename
  symlink,  // a symbolic link to `target`
  remove,   // unlink whatever is there
};

struct Entry {
  Kind kind;
  std::string path;    // relative to the tree's root
  std::string target;  // symlink only; "{root}" stands for the root
};

inline Entry dir(std::string path) { return {Kind::directory, std::move(path), {}}; }
inline Entry file(std::string path) { return {Kind::file, std::move(path), {}}; }
inline Entry probe(std::string path) { return {Kind::probe, std::move(path), {}}; }
inline Entry link(std::string path, std::string target) { return {Kind::symlink, std::move(path), std::move(target)}; }
inline Entry removed(std::string path) { return {Kind::remove, std::move(path), {}}; }

// "{root}" in `text` replaced by `root`.
inline std::string expand(std::string text, const std::string& root) {
  const std::string token = "{root}";
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + root.size())) {
    text.replace(at, token.size(), root);
  }
  return text;
}

class TempTree {
 public:
  // The bundle path the locator reports is link-free, so the root is too.
  TempTree() : directory_(std::filesystem::temp_directory_path(), 0700),
               root_(std::filesystem::canonical(directory_.path()).string()) {}

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  void apply(const std::vector<Entry>& entries) const {
    for (const Entry& entry : entries) apply(entry);
  }

  void apply(const Entry& entry) const {
    namespace fs = std::filesystem;
    const fs::path path = at(entry.path);
    if (entry.kind != Kind::remove) fs::create_directories(path.parent_path());
    switch (entry.kind) {
      case Kind::directory:
        fs::create_directories(path);
        break;
      case Kind::file: {
        const fs::path staged = path.string() + ".staged";
        std::FILE* stream = std::fopen(staged.c_str(), "we");
        ASSERT_NE(stream, nullptr) << staged;
        std::fputs("sidecar\n", stream);
        std::fclose(stream);
        fs::rename(staged, path);
        break;
      }
      case Kind::probe: {
        // Renamed over an existing file, so a running copy keeps its inode
        // while the name points at a new one.
        const fs::path staged = path.string() + ".staged";
        fs::copy_file(QUORBI_LOCATOR_PROBE, staged, fs::copy_options::overwrite_existing);
        fs::permissions(staged, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        fs::rename(staged, path);
        break;
      }
      case Kind::symlink:
        fs::create_symlink(expand(entry.target, root_), path);
        break;
      case Kind::remove:
        fs::remove(path);
        break;
    }
  }

 private:
  quorbi::testing::TempDir directory_;
  std::string root_;
};

}  // namespace locator_test
