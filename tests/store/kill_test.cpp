// A writer killed with SIGKILL at a random moment: the file it leaves opens as a consistent
// database holding every transaction whose commit returned, and no half of any other.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "internal/store/tx.h"
#include "tests/store/files.h"

namespace lumora::store::files {
namespace {

class Kill : public FilesTest {
 protected:
  // The child: pairs of rows, each pair in one transaction, with an update of the previous
  // pair between them; the pair's number goes down the pipe once its commit returned.
  [[noreturn]] static void Writer(const std::string& dsn, int first, int out) {
    auto c = Open("sqlite3", dsn);
    if (!c.ok()) _exit(2);
    const Context ctx = Context::Background();
    std::optional<Uuid> last;
    for (int n = first;; ++n) {
      auto tx = c->Tx(ctx);
      if (!tx.ok()) _exit(3);
      const std::string name = "pair-" + std::to_string(n);
      for (const char* half : {"a", "b"})
        if (!Task((*tx)->Schedule, name, n % 24).SetCreator(half).Save(ctx).ok()) _exit(4);
      if (last && !(*tx)->Schedule.UpdateOneID(*last).SetMinute(n % 60).Save(ctx).ok()) _exit(5);
      last = (*tx)->Schedule.Query().Where(schedule::Creator("a")).FirstIDX(ctx);
      if ((*tx)->Commit()) _exit(6);
      if (write(out, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(7);
    }
  }
};

TEST_F(Kill, AKilledWriterLeavesEveryCommittedTransactionWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> pragmas;
  };
  const Case cases[] = {
      {"WAL, synchronous NORMAL",
       {"foreign_keys(1)", "journal_mode(WAL)", "synchronous(NORMAL)", "busy_timeout(10000)"}},
      {"rollback journal, synchronous FULL",
       {"foreign_keys(1)", "journal_mode(DELETE)", "synchronous(FULL)", "busy_timeout(10000)"}},
  };
  std::random_device seed;
  const unsigned s = seed();
  std::mt19937 rng(s);
  SCOPED_TRACE("seed " + std::to_string(s));
  for (const auto& c : cases) {
    Fresh();
    const std::string dsn = WithPragmas(path_, c.pragmas);
    ASSERT_FALSE(OpenStore(dsn).Close());
    int committed = -1;  // the highest pair whose commit returned
    for (int round = 0; round < 3; ++round) {
      int pipefd[2];
      ASSERT_EQ(pipe(pipefd), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(pipefd[0]);
        Writer(dsn, committed + 1, pipefd[1]);
      }
      close(pipefd[1]);
      int n = -1;
      // Let it get going, then kill it at a random moment.
      ASSERT_EQ(read(pipefd[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << c.what;
      committed = n;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200000));
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status))
          << c.what << ": the writer stopped by itself, status " << status;
      while (read(pipefd[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) committed = n;
      close(pipefd[0]);

      Raw raw(path_);
      EXPECT_EQ(raw.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << c.what;
      raw.Exec("SELECT 1");  // a readable database, whatever the journal holds
      Client store = OpenStore(dsn);
      auto names = store.Schedule.Query().Select("name").StringsX(ctx_);
      std::map<std::string, int> halves;
      for (const auto& name : names) ++halves[name];
      // Every committed pair is there; a pair whose commit did not get reported may be there
      // too, but only whole.
      for (int p = 0; p <= committed; ++p)
        EXPECT_EQ(halves["pair-" + std::to_string(p)], 2) << c.what << ": pair " << p;
      for (const auto& [name, count] : halves) EXPECT_EQ(count, 2) << c.what << ": " << name;
      EXPECT_LE(halves.size(), static_cast<size_t>(committed + 2)) << c.what;
      committed = static_cast<int>(halves.size()) - 1;
      ASSERT_FALSE(store.Close());
      std::printf("%s, round %d: %d pairs committed before the kill\n", c.what, round,
                  committed + 1);
    }
  }
}

}  // namespace
}  // namespace lumora::store::files
