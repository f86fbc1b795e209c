/*
 * Table tests for JoinPath cleaning, for RelPath including the cases with no answer, and for
 * DirName.
 */
#include "internal/pkg/file_path.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(Paths, JoinCleanAndRelative) {
  const struct {
    const char *dir, *name, *want;
  } joins[] = {
      {"/vsmapp/var/logs", "app.log", "/vsmapp/var/logs/app.log"},
      {"", "app.log", "app.log"},
      {"logs/", "./app.log", "logs/app.log"},
      {"/a//b/../c/", "app.log", "/a/c/app.log"},
      {"../x", "app.log", "../x/app.log"},
      {"/..", "app.log", "/app.log"},
  };
  // Each failing row is reported with its dir.
  for (const auto& j : joins) EXPECT_EQ(JoinPath(j.dir, j.name), j.want) << j.dir;

  const struct {
    const char *base, *target;
    std::optional<std::string> want;
  } rels[] = {
      {"/work/src", "/work/src/a/b.cpp:3", "a/b.cpp:3"},
      {"/work/src", "/work/lib/c.cpp:3", "../lib/c.cpp:3"},
      {"/", "/x.cpp:1", "x.cpp:1"},
      {"/work/src", "/work/src", "."},
      {"/work/src", "rel/c.cpp:3", std::nullopt},
      {"src", "/abs.cpp:1", std::nullopt},
      {"../up", "a.cpp:1", std::nullopt},
  };
  // Rows with a ":3" suffix show that suffixes pass through untouched as part of the last piece.
  for (const auto& r : rels) EXPECT_EQ(RelPath(r.base, r.target), r.want) << r.target;
  EXPECT_EQ(DirName("/vsmapp/var/logs/app.log"), "/vsmapp/var/logs");
  // A path without a slash has "." as its directory.
  EXPECT_EQ(DirName("app.log"), ".");
}

}  // namespace
}  // namespace lumora
