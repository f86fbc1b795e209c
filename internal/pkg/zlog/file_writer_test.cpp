/*
 * Tests FileWriter in a temporary directory with a fixed clock. They cover the exact size boundary
 * between appending and rotating, and the first-line rule against an existing file, with its mode
 * and owner carried over. They also cover the length limit, including the 100 MB default, and
 * error messages that repeat until their cause is removed. Each writer is destroyed before backups
 * are listed, so its clean-up run has finished.
 */
#include "internal/pkg/zlog/file_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/pkg/zlog/test_util.h"

namespace lumora::zlog {
namespace {

using testing::At;
using testing::FakeClock;
using testing::ListDir;
using testing::ModeOf;
using testing::ReadFile;
using testing::ReadGzip;
using testing::TempDir;
using testing::WriteFile;

// One megabyte in bytes, the limit of a writer made with max_size_mb 1.
constexpr size_t kMax = 1024 * 1024;  // MaxSize 1
// The backup name that BackupStamp gives for At().
constexpr char kBackup[] = "app-2025-01-02T03-04-05.678.log";

// Returns exactly len bytes ending in a line feed, so sizes add up exactly; len must be at least
// 1.
std::string Line(size_t len, char fill = 'x') { return std::string(len - 1, fill) + "\n"; }

TEST(FileWriter, AppendsUpToTheExactLimitThenRotates) {
  TempDir dir;
  FakeClock clock(At());
  // a + b is 100 + (kMax - 100) = kMax exactly, and c would take the file to kMax + 10.
  const std::string a = Line(100, 'a'), b = Line(kMax - 100, 'b'), c = Line(10, 'c');
  {
    // The writer lives in this block so its destructor joins the clean-up before the directory is
    // checked.
    FileWriter w(dir / "logs/app.log", 1, 0, 0, clock);
    ASSERT_FALSE(w.Write(a));
    EXPECT_EQ(ModeOf(dir / "logs/app.log"), 0600u);
    ASSERT_FALSE(w.Write(b));  // brings the file to exactly the maximum: appended
    EXPECT_EQ(ListDir(dir / "logs"), std::vector<std::string>{"app.log"});
    ASSERT_FALSE(w.Write(c));  // one byte over: rotates first
    EXPECT_EQ(ReadFile(dir / "logs/app.log"), c);
  }
  // The backup is named in UTC (the local zone is UTC+8) and compressed by the clean-up.
  EXPECT_EQ(ListDir(dir / "logs"),
            (std::vector<std::string>{std::string(kBackup) + ".gz", "app.log"}));
  EXPECT_EQ(ReadGzip(dir / "logs" + "/" + kBackup + ".gz"), a + b);
}

TEST(FileWriter, FirstLineRotatesWhenItWouldFillTheExistingFile) {
  // With a 10-byte first line: kMax - 10 + 10 = kMax reaches the limit and rotates, kMax - 11 + 10
  // = kMax - 1 appends, and a full file rotates.
  const struct {
    size_t existing;
    bool rotates;
  } cases[] = {{kMax - 10, true}, {kMax - 11, false}, {kMax, true}};
  const std::string line = Line(10);
  for (const auto& c : cases) {
    TempDir dir;
    const std::string old(c.existing, 'o');
    WriteFile(dir / "app.log", old);
    ASSERT_EQ(::chmod((dir / "app.log").c_str(), 0640), 0);
    // Giving the file another owner needs root; otherwise the owner checks are skipped.
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown((dir / "app.log").c_str(), 1234, 4321), 0);
    }
    FakeClock clock(At());
    {
      FileWriter w(dir / "app.log", 1, 0, 0, clock);
      ASSERT_FALSE(w.Write(line)) << c.existing;
    }
    if (!c.rotates) {
      EXPECT_EQ(ReadFile(dir / "app.log"), old + line) << c.existing;
      EXPECT_EQ(ListDir(dir.path()).size(), 1u);
      continue;
    }
    EXPECT_EQ(ReadFile(dir / "app.log"), line) << c.existing;
    EXPECT_EQ(ReadGzip(dir / kBackup + ".gz"), old) << c.existing;
    // The new file carries over the old one's mode and owner; so does the compressed backup.
    for (const std::string& name : {dir / "app.log", dir / kBackup + ".gz"}) {
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
      if (root) {
        EXPECT_EQ(st.st_uid, 1234u) << name;
        EXPECT_EQ(st.st_gid, 4321u) << name;
      }
    }
  }
}

TEST(FileWriter, RefusesALineLongerThanTheMaximum) {
  TempDir dir;
  {
    // No clock given, so the writer uses the default SystemClock.
    FileWriter w(dir / "app.log", 1, 0, 0);
    const Error err = w.Write(Line(kMax + 1));
    EXPECT_EQ(err.message(), "write length 1048577 exceeds maximum file size 1048576");
    // The length check comes before any open, so neither the file nor its directory exists.
    EXPECT_TRUE(ListDir(dir.path()).empty());  // not even created
    EXPECT_FALSE(w.Write(Line(kMax)));         // exactly the maximum fits
  }
  // max_size_mb 0 gives 100 * 1048576 bytes, so 100 * kMax + 1 = 104857601 is one byte over.
  FileWriter hundred(dir / "big.log", 0, 0, 0);  // 0 means 100 MB
  EXPECT_EQ(hundred.Write(std::string(100 * kMax + 1, 'x')).message(),
            "write length 104857601 exceeds maximum file size 104857600");
}

TEST(FileWriter, ReportsFileErrorsAndRetriesOnTheNextLine) {
  TempDir dir;
  WriteFile(dir / "blocker", "");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  // A regular file used as a directory makes stat fail with ENOTDIR; a dangling symlink makes stat
  // report a missing file, and MkdirAll then fails on the link.
  const struct {
    std::string filename, want;
  } cases[] = {
      {dir / "blocker/app.log",
       "error getting log file info: stat " + dir / "blocker/app.log" + ": Not a directory"},
      {dir / "dangling/app.log",
       "can't make directories for new logfile: mkdir " + dir / "dangling" + ": File exists"},
  };
  for (const auto& c : cases) {
    FileWriter w(c.filename, 1, 0, 0);
    EXPECT_EQ(w.Write("one\n").message(), c.want);
    // The second write reports the same error because fd_ stayed -1 and the open is tried again.
    EXPECT_EQ(w.Write("two\n").message(), c.want);
  }
  // Once the cause is gone the same writer opens the file.
  FileWriter w(dir / "later/app.log", 1, 0, 0);
  // The file named "later" blocks the first write; once it is unlinked, the second write creates
  // the directory and the log.
  WriteFile(dir / "later", "");
  EXPECT_TRUE(w.Write("one\n"));
  ASSERT_EQ(::unlink((dir / "later").c_str()), 0);
  EXPECT_FALSE(w.Write("two\n"));
  EXPECT_EQ(ReadFile(dir / "later/app.log"), "two\n");
}

}  // namespace
}  // namespace lumora::zlog
