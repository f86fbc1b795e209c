/*
 * Looks up files in a span sorted by path, by binary search on path prefixes. Range finds the
 * contiguous run of files under a prefix, and Find, IsDir, ReadDir and Sub are all built on it. A
 * sub-tree shares the same files; its prefix_ is prepended to every lookup and stripped from the
 * names it returns. CleanTreePath turns a request path into a tree path before any of these
 * lookups.
 */
#include "internal/pkg/http/embedded_fs.h"

#include <algorithm>

#include "internal/pkg/file_path.h"

namespace lumora::http {

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

std::span<const EmbeddedFile> EmbeddedFS::Range(std::string_view rel_prefix) const {
  // Example: prefix_ "public/" and rel_prefix "a/" give "public/a/".
  const std::string full = prefix_ + std::string(rel_prefix);
  // Every path that begins with full sorts at or after full and next to the others, so lower_bound
  // plus a forward scan while starts_with holds gives the whole run. This only holds if the files
  // are sorted in byte order.
  auto first = std::lower_bound(
      files_.begin(), files_.end(), full,
      [](const EmbeddedFile& f, const std::string& p) { return f.path < std::string_view(p); });
  auto last = first;
  while (last != files_.end() && last->path.starts_with(full)) ++last;
  return {first, last};
}

const EmbeddedFile* EmbeddedFS::Find(std::string_view path) const {
  if (path.empty()) return nullptr;
  const auto range = Range(path);
  // The front of the range is the shortest match. For "public/a" it is "public/a.txt", whose
  // length differs, so a directory or a longer sibling name never counts as a file.
  if (range.empty() || range.front().path.size() != prefix_.size() + path.size()) return nullptr;
  return &range.front();
}

bool EmbeddedFS::IsDir(std::string_view path) const {
  // The empty path is the root, which counts as a directory even when the tree holds no files.
  if (path.empty()) return true;
  // Appending "/" keeps "publ" from matching "public/..." and keeps a file such as "public/a.txt"
  // from counting as a directory.
  return !Range(std::string(path) + "/").empty();
}

std::optional<std::vector<EmbeddedFS::Entry>> EmbeddedFS::ReadDir(std::string_view path) const {
  if (!IsDir(path)) return std::nullopt;
  const std::string dir = path.empty() ? std::string() : std::string(path) + "/";
  std::vector<Entry> entries;
  for (const EmbeddedFile& f : Range(dir)) {
    // For dir "public/" and file "public/a/y/z.js", rest is "a/y/z.js", giving the name "a" with
    // is_dir true.
    std::string_view rest = f.path.substr(prefix_.size() + dir.size());
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    // Files are sorted, so the files of one sub-directory follow each other.
    if (!entries.empty() && entries.back().name == name) continue;
    entries.push_back({std::string(name), slash != std::string_view::npos});
  }
  // "a/x" sorts before "a.txt" by full path but "a" before "a.txt" by name.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

Result<EmbeddedFS> EmbeddedFS::Sub(std::string_view dir) const {
  // An empty dir returns a copy of this tree.
  if (dir.empty()) return *this;
  if (!IsDir(dir)) return Error("embedded tree has no directory \"" + std::string(dir) + "\"");
  const std::string rel = std::string(dir) + "/";
  // The new tree keeps only the matching range and a longer prefix; Sub("a/y") on a tree with
  // prefix "public/" gives the prefix "public/a/y/".
  return EmbeddedFS(Range(rel), prefix_ + rel);
}

std::vector<std::string_view> EmbeddedFS::Paths() const {
  std::vector<std::string_view> paths;
  paths.reserve(files_.size());
  for (const EmbeddedFile& f : files_) paths.push_back(f.path.substr(prefix_.size()));
  return paths;
}

std::optional<std::string> CleanTreePath(std::string_view path) {
  // Most paths are clean already: no empty, "." or ".." segment, no slash at the end.
  if (IsCleanAbsPath(path)) return std::string(path.substr(1));
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Empty segments from "//", leading or trailing slashes, and "." segments are dropped, so
    // "/css/" and "css" both give "css".
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with no earlier segment would climb above the root, so the whole path is rejected;
      // "/a/.." still gives "".
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const std::string_view s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace lumora::http
