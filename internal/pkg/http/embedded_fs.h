// EmbeddedFS: a read-only file tree built into the program (see lumora_embed_tree), looked up
// by path. The program never reads these files from disk. Directories are not stored: a
// directory is any path prefix of a file. Paths are relative and "/"-separated, with no empty,
// "." or ".." segment ("css/style.css"); "" names the tree's root. Callers that take paths from
// outside clean them first (see CleanTreePath).
//
// Thread-safety: immutable; any number of threads may read one EmbeddedFS.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error.h"

namespace lumora::http {

struct EmbeddedFile {
  std::string_view path;  // from the root of the whole embedded tree ("public/css/style.css")
  std::string_view data;
  std::string_view sha256;  // lower-case hex digest of data
};

class EmbeddedFS {
 public:
  struct Entry {
    std::string name;  // one segment
    bool is_dir = false;
  };

  EmbeddedFS() = default;
  // files must be sorted by path (byte order) and outlive the EmbeddedFS.
  explicit EmbeddedFS(std::span<const EmbeddedFile> files);

  // The file at path, or nullptr when path names no file (a directory included).
  const EmbeddedFile* Find(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // The entries right under the directory path, sorted by name; nullopt when it is no directory.
  std::optional<std::vector<Entry>> ReadDir(std::string_view path) const;
  // The sub-tree under the directory dir, whose paths are relative to dir; an error when dir
  // names no directory of this tree.
  Result<EmbeddedFS> Sub(std::string_view dir) const;

  // Every file's path relative to this tree, sorted.
  std::vector<std::string_view> Paths() const;
  size_t size() const { return files_.size(); }

 private:
  EmbeddedFS(std::span<const EmbeddedFile> files, std::string prefix)
      : files_(files), prefix_(std::move(prefix)) {}
  // The files whose path (relative to this tree) begins with rel_prefix.
  std::span<const EmbeddedFile> Range(std::string_view rel_prefix) const;

  std::span<const EmbeddedFile> files_;
  std::string prefix_;  // "" or "dir/" of the tree this one was cut from
};

// Cleans a "/"-separated path taken from a request into a tree path: empty and "." segments go,
// ".." drops the segment before it. nullopt when ".." would climb above the root.
// "/css//./a/../style.css" gives "css/style.css"; "/" and "" give "".
std::optional<std::string> CleanTreePath(std::string_view path);

}  // namespace lumora::http
