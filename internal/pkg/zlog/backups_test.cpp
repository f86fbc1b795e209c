/*
 * Exercises backup naming and clean-up on real files in a temporary directory, with every time
 * taken relative to the fixed instant At(), once through a FileWriter rotation and otherwise by
 * calling CleanBackups directly. SoundListing also checks each .gz with the gzip tool.
 */
#include "internal/pkg/zlog/backups.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "internal/pkg/zlog/file_writer.h"
#include "internal/pkg/zlog/test_util.h"

namespace lumora::zlog {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using testing::At;
using testing::FakeClock;
using testing::ListDir;
using testing::ReadGzip;
using testing::TempDir;
using testing::WriteFile;

// The backup name of app.log stamped age before At().
std::string Backup(std::chrono::system_clock::duration age) {
  return "app-" + BackupStamp(At() - age) + ".log";
}

bool GzipAccepts(const std::string& path) {
  // gzip -t exits 0 only for an intact archive; WIFEXITED rules out a death by signal.
  const int status = std::system(("gzip -t '" + path + "'").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lists the directory and checks that every .gz in it is a sound gzip file.
std::vector<std::string> SoundListing(const TempDir& dir) {
  auto names = ListDir(dir.path());
  for (const auto& n : names) {
    if (n.ends_with(".gz")) {
      EXPECT_TRUE(GzipAccepts(dir / n)) << n;
    }
  }
  return names;
}

TEST(Backups, SixthBackupRemovesTheOldestAndTheRestAreCompressed) {
  TempDir dir;
  // Five backups, one to five hours old.
  for (int h = 1; h <= 5; ++h) WriteFile(dir / Backup(hours(h)), "old " + std::to_string(h));
  // Look-alikes that are not backups stay untouched.
  WriteFile(dir / "notes.txt", "n");
  WriteFile(dir / "app-junk.log", "j");
  // The right prefix and stamp with the wrong extension, then a directory under a true backup
  // name; neither may be counted, removed or compressed.
  WriteFile(dir / ("app-" + BackupStamp(At() - days(30)) + ".txt"), "t");
  ASSERT_EQ(::mkdir((dir / ("app-" + BackupStamp(At() - days(30)) + ".log")).c_str(), 0755), 0);
  WriteFile(dir / "app.log", std::string(1024 * 1024 - 2, 'x'));

  FakeClock clock(At());
  {
    FileWriter w(dir / "app.log", 1, 5, 7, clock);
    ASSERT_FALSE(w.Write("new\n"));  // the existing file is full: rotates at start
  }
  // The rotated live file appears as the backup stamped At() itself, making six, so the five-hour
  // one is gone and the rest are compressed; the two 30-day names are look-alikes and outlive the
  // age limit.
  std::vector<std::string> want = {
      "app-2024-12-03T03-04-05.678.log",  // the directory
      "app-2024-12-03T03-04-05.678.txt",
      Backup(hours(4)) + ".gz",
      Backup(hours(3)) + ".gz",
      Backup(hours(2)) + ".gz",
      Backup(hours(1)) + ".gz",
      Backup({}) + ".gz",
      "app-junk.log",
      "app.log",
      "notes.txt",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(SoundListing(dir), want);
  EXPECT_EQ(ReadGzip(dir / Backup(hours(2)) + ".gz"), "old 2");
}

TEST(Backups, AgeLimitRemovesOldBackupsEvenUnderTheCount) {
  TempDir dir;
  // Eight days and seven days plus a millisecond fall past the seven-day cutoff; exactly seven
  // days sits on it and stays.
  const std::chrono::system_clock::duration ages[] = {days(8), days(7) + milliseconds(1), days(7),
                                                      days(1)};
  for (const auto age : ages) WriteFile(dir / Backup(age), "b");
  CleanBackups(dir / "app.log", 5, 7, At());
  EXPECT_EQ(SoundListing(dir),
            (std::vector<std::string>{Backup(days(7)) + ".gz", Backup(days(1)) + ".gz"}));
}

TEST(Backups, NameAndItsGzCountOnce) {
  TempDir dir;
  // Five distinct backups in six files: the second newest exists plain and compressed.
  for (int h = 1; h <= 5; ++h) WriteFile(dir / Backup(hours(h)), "plain " + std::to_string(h));
  // Makes the .gz of the two-hour backup while its plain file stays: six files, five stems.
  ASSERT_FALSE(CompressFile(dir / Backup(hours(2)), dir / Backup(hours(2)) + ".gz"));
  CleanBackups(dir / "app.log", 5, 0, At());
  std::vector<std::string> want;
  // All five remain within the limit of five, each as .gz, listed oldest first as the sorted names
  // order them.
  for (int h = 5; h >= 1; --h) want.push_back(Backup(hours(h)) + ".gz");
  EXPECT_EQ(SoundListing(dir), want);
  EXPECT_EQ(ReadGzip(dir / Backup(hours(5)) + ".gz"), "plain 5");
}

TEST(Backups, ZeroLimitsKeepEverything) {
  TempDir dir;
  // Backups 100 to 700 days old; with both limits 0 none is removed, and each is replaced by its
  // .gz.
  for (int d = 1; d <= 7; ++d) WriteFile(dir / Backup(days(d * 100)), "b");
  CleanBackups(dir / "app.log", 0, 0, At());
  EXPECT_EQ(SoundListing(dir).size(), 7u);
}

TEST(Backups, FailedCompressionLeavesTheSource) {
  TempDir dir;
  const std::string src = dir / Backup(hours(1));
  WriteFile(src, "keep me");
  // The .gz name is taken by a directory, so the compressed file cannot be created.
  ASSERT_EQ(::mkdir((src + ".gz").c_str(), 0755), 0);
  // CompressFile fails on the directory, so the plain source must not be unlinked.
  CleanBackups(dir / "app.log", 0, 0, At());
  EXPECT_EQ(testing::ReadFile(src), "keep me");
}

TEST(TimeText, BackupStampRoundTrip) {
  EXPECT_EQ(BackupStamp(testing::At()), "2025-01-02T03-04-05.678");
  EXPECT_EQ(ParseBackupStamp("2025-01-02T03-04-05.678"), testing::At());
  // Colons instead of dashes, no milliseconds, four digits of them and month 13 must all fail.
  for (const char* bad : {"2025-01-02T03:04:05.678", "2025-01-02T03-04-05",
                          "2025-01-02T03-04-05.6789", "2025-13-02T03-04-05.678"})
    EXPECT_EQ(ParseBackupStamp(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace lumora::zlog
