// Output: the hand-off between the threads that log and one output descriptor (standard
// output, standard error, a test's pipe). Every log writer of the service (console lines,
// access lines, the plain channel, recovery reports) goes through one, so that a reader that
// stops reading can never stall a thread that serves requests.
//
// While nothing is queued, a short line is written at once by the caller, as write(2) would, as
// far as the descriptor takes it without waiting (a pipe or socket with room, a file, a
// terminal); what it does not take is queued in order and written by a thread of the output's
// own. The queue is bounded: while it is full, a writer waits for room only as long as the
// reader keeps taking lines (at most kStallBound past the reader's last progress); once the
// reader has stalled that long, text that does not fit is dropped and counted. When the reader
// drains up to the place of the loss, one notice line says how many lines were dropped there:
//   zlog: 1234 lines dropped while the output was blocked
// Before the process exits on a fatal entry, KeepEverything makes every later line join its
// queue whatever its length, and FlushOutputs waits (bounded) until it has been written.
//
// An event loop that serves many clients may gather: while a Gathering lives on a thread, what
// that thread writes to an output made with For joins the output's gathered text (while nothing
// waits ahead of it, up to PIPE_BUF bytes), and ReleaseGathered writes each output's gathered
// text in one go. A loop that serves fifty requests in one turn and releases at the end of the
// turn makes one write of their access lines instead of fifty. Any other write to the output
// releases what was gathered first, so that lines keep their order.
//
// Thread-safety: every member may be called from any thread. An output made with For lives as
// long as the process; its descriptor must stay open while anything may still be queued for
// it (tests flush before they close their pipes). A forked child starts with empty queues.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"
#include "internal/pkg/mutex.h"

namespace lumora {

class Output {
 public:
  static constexpr size_t kDefaultCapacity = 256 * 1024;
  static constexpr std::chrono::milliseconds kStallBound{250};

  // The process's output for fd, made on first use and never destroyed.
  static Output& For(int fd);

  Output(int fd, size_t capacity = kDefaultCapacity);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Writes what is queued (waiting at most for the flush bound), then stops the thread.
  ~Output();

  // Queues text: one or more whole lines, written together. Never waits on a stalled reader.
  // The error is that of the last write to the descriptor when it failed (the text is still
  // queued: the next write may succeed).
  Error Write(std::string_view text) LUMORA_EXCLUDES(mu_);

  // Waits until everything queued so far has been written, at most timeout; true when it has.
  bool Flush(std::chrono::milliseconds timeout) LUMORA_EXCLUDES(mu_);

  // Lines dropped since the output was made.
  uint64_t dropped() const LUMORA_EXCLUDES(mu_);

  // Writes the gathered text, if any (see Gathering).
  void Release() LUMORA_EXCLUDES(mu_);

 private:
  // A queued piece: text, or the place where `dropped` lines were lost (text empty).
  struct Piece {
    std::string text;
    uint64_t dropped = 0;
  };

  // gathers: made with For.
  Output(int fd, size_t capacity, bool gathers);

  Error WriteLocked(std::string_view text) LUMORA_REQUIRES(mu_);
  // Writes the gathered text ahead of what comes next.
  void ReleaseLocked() LUMORA_REQUIRES(mu_);
  void Start() LUMORA_REQUIRES(mu_);  // the writing thread
  void Run() LUMORA_EXCLUDES(mu_);
  // Whether everything queued has been written (or there is no thread to write it).
  bool Flushed() const LUMORA_REQUIRES(mu_);
  int Drain(std::string_view text);  // writes text whole, mu_ held or not; 0 or the errno
  // Writes what fd_ takes of text without waiting; the bytes written, or -errno.
  ssize_t WriteWithoutWaiting(std::string_view text) LUMORA_REQUIRES(mu_);
  friend struct OutputRegistry;

  const int fd_;
  const size_t capacity_;
  const std::string name_;
  const bool gathers_;

  mutable Mutex mu_;
  CondVar work_;  // the writing thread waits for pieces
  CondVar room_;  // writers wait for room; Flush for an empty queue
  std::deque<Piece> queue_ LUMORA_GUARDED_BY(mu_);
  std::string gathered_ LUMORA_GUARDED_BY(mu_);
  size_t queued_bytes_ LUMORA_GUARDED_BY(mu_) = 0;
  bool started_ LUMORA_GUARDED_BY(mu_) = false;
  bool writing_ LUMORA_GUARDED_BY(mu_) = false;
  bool stop_ LUMORA_GUARDED_BY(mu_) = false;
  bool stopped_ LUMORA_GUARDED_BY(mu_) = false;
  int last_errno_ LUMORA_GUARDED_BY(mu_) = 0;
  // fd_ refused a write that must not wait.
  bool nowait_unsupported_ LUMORA_GUARDED_BY(mu_) = false;
  uint64_t dropped_total_ LUMORA_GUARDED_BY(mu_) = 0;
  // steady_clock nanoseconds of the reader's last progress (a batch taken or part written).
  std::atomic<int64_t> progress_{0};
};

// While one lives on a thread, that thread's writes to the outputs made with For are gathered.
class Gathering {
 public:
  Gathering();
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;
  ~Gathering();
};

// Writes what every output made with For has gathered.
void ReleaseGathered();

// From now on no line of any output is dropped or waits: it joins the queue beyond its bound.
// Called before the process exits on a fatal entry.
void KeepEverything();

// Flushes every output made with For, waiting at most timeout in all; true when all are empty.
bool FlushOutputs(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace lumora
