/*
 * Handles paths lexically by splitting them on '/' and also creates directories. Components drops
 * empty pieces and Join rebuilds a path from them. CleanPath resolves "." and ".." over the
 * pieces, and JoinPath, RelPath and DirName all clean their input first. MkdirAll creates parents
 * recursively before the path itself.
 */
#include "internal/pkg/file_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lumora {

namespace {

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    // npos is clamped to the size so the last piece is taken. Empty pieces from "//" or from a
    // leading or trailing slash are skipped, so "a//b/" gives {"a", "b"}.
    const size_t j = std::min(path.find('/', i), path.size());
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string_view>& parts, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // No pieces gives "/" for an absolute path and "." for a relative one.
  return out.empty() ? "." : out;
}

}  // namespace

Error OsError(std::string_view op, std::string_view path, int err) {
  char buf[128];
  return Error(fmt::format("{} {}: {}", op, path, strerror_r(err, buf, sizeof buf)));
}

std::string CleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> out;
  for (const auto part : Components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." removes a preceding normal piece but never a kept ".." at the front of a relative
      // path: "a/../../b" becomes "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(part);  // a relative path may climb; "/.." is "/"
      }
      continue;
    }
    out.push_back(part);
  }
  return Join(out, absolute);
}

bool IsCleanAbsPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  // Using <= lets a trailing slash produce an empty last piece, so "/a/" is rejected, as is
  // "/a//b".
  for (size_t i = 1; i <= path.size();) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::optional<std::string> RelPath(std::string_view base, std::string_view target) {
  const std::string b = CleanPath(base), t = CleanPath(target);
  // Cleaned paths are never empty (at least "."), so index 0 is valid.
  if ((b[0] == '/') != (t[0] == '/')) return std::nullopt;
  auto bp = Components(b), tp = Components(t);
  // "." splits into the single piece "."; clearing it makes it count as no pieces.
  if (b == ".") bp.clear();
  if (t == ".") tp.clear();
  size_t k = 0;
  while (k < bp.size() && k < tp.size() && bp[k] == tp[k]) ++k;
  std::vector<std::string_view> rel;
  for (size_t i = k; i < bp.size(); ++i) {
    // A leftover ".." in base cannot be undone without knowing the parent's name. For base
    // "/work/src" and target "/work/lib/c.cpp", k is 1 and the result is "../lib/c.cpp".
    if (bp[i] == "..") return std::nullopt;
    rel.push_back("..");
  }
  rel.insert(rel.end(), tp.begin() + static_cast<std::ptrdiff_t>(k), tp.end());
  return Join(rel, false);
}

std::string DirName(std::string_view path) {
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  // A cleaned path without a slash, such as "app.log", lies in the current directory.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing directory is success, while an existing file of another type fails with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : OsError("mkdir", path, ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  // slash > 0 skips the root's parent, so "/a" does not recurse.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(trimmed.substr(0, slash), mode)) return err;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // mkdir can fail because the directory appeared meanwhile; if lstat shows a directory it is
    // success, otherwise the saved errno is reported.
    if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", trimmed, err);
  }
  return Error();
}

}  // namespace lumora
