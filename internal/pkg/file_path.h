// File paths: lexical cleaning, joining and relative paths, making a directory with its parents,
// and errors that name the failed call and path.
// Thread-safety: pure functions or single system calls; safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"

namespace lumora {

// "<op> <path>: <system error text>" for errno value err.
Error OsError(std::string_view op, std::string_view path, int err);

// The shortest lexically equal path: repeated and trailing slashes, "." and resolvable ".."
// removed; "." for an empty result.
std::string CleanPath(std::string_view path);
// dir and name joined and cleaned; an empty dir leaves name as it is (cleaned).
std::string JoinPath(std::string_view dir, std::string_view name);
// target relative to base (both cleaned first); nullopt when no such path can be formed
// (one absolute and the other not, or base climbing out through "..").
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// Whether path is absolute and already in the form CleanPath gives (checked without building
// it).
bool IsCleanAbsPath(std::string_view path);
// The directory part of a cleaned path ("." when it has none).
std::string DirName(std::string_view path);

// Creates path and every missing parent with mode (before the umask); an existing directory
// is success.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace lumora
