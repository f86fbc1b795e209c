#include "internal/pkg/log_output.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/pkg/file_path.h"

namespace lumora {

namespace {

using std::chrono::steady_clock;

// How much queued text one write(2) takes at most.
constexpr size_t kBatch = 64 * 1024;

std::atomic<bool> keep_everything{false};

// How many Gatherings live on this thread.
thread_local int gathering = 0;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             steady_clock::now().time_since_epoch())
      .count();
}

std::string NameOf(int fd) {
  if (fd == STDOUT_FILENO) return "/dev/stdout";
  if (fd == STDERR_FILENO) return "/dev/stderr";
  return fmt::format("fd {}", fd);
}

// Whether fd takes a write of up to PIPE_BUF bytes at once: a pipe or socket with that much room,
// a file, a terminal that is not held.
bool TakesAWriteNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

}  // namespace

// The outputs made with For. Leaked on purpose: lines may be logged until the very end of the
// process, after static destructors have run.
struct OutputRegistry {
  Mutex mu;
  std::map<int, Output*> outputs LUMORA_GUARDED_BY(mu);

  static OutputRegistry& Get() {
    static OutputRegistry* registry = [] {
      auto* r = new OutputRegistry();
      // A forked child has none of the writing threads: each output starts again, empty (what
      // was queued belongs to the parent, which writes it). The locks are taken before the fork
      // and let go after it, in the parent and in the child: the analysis, which follows one
      // function at a time, cannot see them held across the three.
      ::pthread_atfork(
          []() LUMORA_NO_THREAD_SAFETY_ANALYSIS {
            OutputRegistry& g = Get();
            g.mu.lock();
            for (auto& [fd, out] : g.outputs) out->mu_.lock();
          },
          []() LUMORA_NO_THREAD_SAFETY_ANALYSIS {
            OutputRegistry& g = Get();
            for (auto& [fd, out] : g.outputs) out->mu_.unlock();
            g.mu.unlock();
          },
          []() LUMORA_NO_THREAD_SAFETY_ANALYSIS {
            OutputRegistry& g = Get();
            for (auto& [fd, out] : g.outputs) {
              out->queue_.clear();
              out->gathered_.clear();
              out->queued_bytes_ = 0;
              out->started_ = out->writing_ = false;
              out->mu_.unlock();
            }
            g.mu.unlock();
          });
      std::atexit([] { FlushOutputs(); });
      return r;
    }();
    return *registry;
  }
};

Output& Output::For(int fd) {
  OutputRegistry& r = OutputRegistry::Get();
  MutexLock lock(r.mu);
  Output*& out = r.outputs[fd];
  if (out == nullptr) out = new Output(fd, kDefaultCapacity, true);
  return *out;
}

Output::Output(int fd, size_t capacity) : Output(fd, capacity, false) {}

Output::Output(int fd, size_t capacity, bool gathers)
    : fd_(fd), capacity_(capacity), name_(NameOf(fd)), gathers_(gathers) {}

Output::~Output() {
  MutexLock lock(mu_);
  stop_ = true;
  work_.NotifyOne();
  while (started_ && !stopped_) room_.Wait(mu_);
}

void Output::Start() {
  try {
    // Detached, so that a forked child, which has no such thread, can start its own.
    std::thread([this] { Run(); }).detach();
    started_ = true;
    progress_.store(Now());
  } catch (const std::system_error&) {
    // No thread now: the text is dropped and the next write tries again.
  }
}

Error Output::Write(std::string_view text) {
  if (text.empty()) return {};
  MutexLock lock(mu_);
  if (gathering > 0 && gathers_ && queue_.empty() && !writing_ &&
      gathered_.size() + text.size() <= PIPE_BUF) {
    gathered_ += text;
    return Error();
  }
  ReleaseLocked();
  return WriteLocked(text);
}

void Output::Release() {
  MutexLock lock(mu_);
  ReleaseLocked();
}

void Output::ReleaseLocked() {
  if (gathered_.empty()) return;
  // Taken out first: writing may wait for room, and others may gather meanwhile.
  std::string text;
  text.swap(gathered_);
  (void)WriteLocked(text);
}

Error Output::WriteLocked(std::string_view text) {
  // Nothing waits: what the descriptor takes at once is written here and now, as plain write(2)
  // would; the rest, if any, is queued.
  if (queue_.empty() && !writing_ && text.size() <= PIPE_BUF) {
    const ssize_t n = WriteWithoutWaiting(text);
    if (n < 0) {
      last_errno_ = static_cast<int>(-n);
      return OsError("write", name_, last_errno_);
    }
    last_errno_ = 0;
    if (static_cast<size_t>(n) == text.size()) return Error();
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (!started_) Start();
  const auto fits = [&]() LUMORA_REQUIRES(mu_) {
    return queued_bytes_ == 0 || queued_bytes_ + text.size() <= capacity_;
  };
  while (started_ && !fits() && !keep_everything.load(std::memory_order_relaxed)) {
    const auto stalled_at = steady_clock::time_point(std::chrono::nanoseconds(progress_.load())) +
                            std::chrono::duration_cast<steady_clock::duration>(kStallBound);
    if (steady_clock::now() < stalled_at) {
      (void)room_.WaitUntil(mu_, stalled_at);
      continue;
    }
    ++dropped_total_;
    if (!queue_.empty() && queue_.back().text.empty()) {
      ++queue_.back().dropped;
    } else {
      queue_.push_back({{}, 1});
      work_.NotifyOne();
    }
    return Error();
  }
  if (!started_) {
    ++dropped_total_;
    return Error();
  }
  queue_.push_back({std::string(text), 0});
  queued_bytes_ += text.size();
  work_.NotifyOne();
  return last_errno_ == 0 ? Error() : OsError("write", name_, last_errno_);
}

bool Output::Flush(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  ReleaseLocked();
  const auto deadline = steady_clock::now() + timeout;
  while (!Flushed())
    if (!room_.WaitUntil(mu_, deadline)) return Flushed();
  return true;
}

bool Output::Flushed() const { return !started_ || (queue_.empty() && !writing_); }

uint64_t Output::dropped() const {
  MutexLock lock(mu_);
  return dropped_total_;
}

void Output::Run() {
  MutexLock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) work_.Wait(mu_);
    if (queue_.empty()) break;
    std::string batch;
    while (!queue_.empty() && batch.size() < kBatch) {
      Piece& piece = queue_.front();
      if (piece.text.empty()) {
        batch +=
            fmt::format("zlog: {} lines dropped while the output was blocked\n", piece.dropped);
      } else {
        queued_bytes_ -= piece.text.size();
        batch += piece.text;
      }
      queue_.pop_front();
    }
    writing_ = true;
    progress_.store(Now());
    room_.NotifyAll();
    lock.Unlock();
    const int err = Drain(batch);
    lock.Lock();
    last_errno_ = err;
    writing_ = false;
    progress_.store(Now());
    room_.NotifyAll();
  }
  stopped_ = true;
  room_.NotifyAll();
}

ssize_t Output::WriteWithoutWaiting(std::string_view text) {
  // One call that never waits where the kernel offers it (pipes, sockets, the null device):
  // half the system calls of asking first and writing then, once per access line.
  if (!nowait_unsupported_) {
    iovec part{const_cast<char*>(text.data()), text.size()};
    for (;;) {
      const ssize_t n = ::pwritev2(fd_, &part, 1, -1, RWF_NOWAIT);
      if (n >= 0) {
        if (n > 0) progress_.store(Now());
        return n;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) return -errno;
      break;
    }
    // A regular file, a terminal or an older kernel: asked first from now on, which is right
    // for every kind of descriptor, also one that fd_ is made to name later.
    nowait_unsupported_ = true;
  }
  if (!TakesAWriteNow(fd_)) return 0;
  const int err = Drain(text);
  return err == 0 ? static_cast<ssize_t>(text.size()) : -err;
}

int Output::Drain(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      progress_.store(Now());
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor someone made non-blocking: wait until it takes more.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    return errno;
  }
  return 0;
}

Gathering::Gathering() { ++gathering; }

Gathering::~Gathering() { --gathering; }

void ReleaseGathered() {
  OutputRegistry& r = OutputRegistry::Get();
  MutexLock lock(r.mu);
  for (const auto& [fd, out] : r.outputs) out->Release();
}

void KeepEverything() { keep_everything.store(true); }

bool FlushOutputs(std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  std::vector<Output*> outputs;
  {
    OutputRegistry& r = OutputRegistry::Get();
    MutexLock lock(r.mu);
    for (const auto& [fd, out] : r.outputs) outputs.push_back(out);
  }
  bool all = true;
  for (Output* out : outputs) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    all = out->Flush(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

}  // namespace lumora
