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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"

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
  Error Write(std::string_view text);

  // Waits until everything queued so far has been written, at most timeout; true when it has.
  bool Flush(std::chrono::milliseconds timeout);

  // Lines dropped since the output was made.
  uint64_t dropped() const;

  // Writes the gathered text, if any (see Gathering).
  void Release();

 private:
  // A queued piece: text, or the place where `dropped` lines were lost (text empty).
  struct Piece {
    std::string text;
    uint64_t dropped = 0;
  };

  Error WriteLocked(std::unique_lock<std::mutex>& lock, std::string_view text);
  // Writes the gathered text ahead of what comes next; mu_ held.
  void ReleaseLocked(std::unique_lock<std::mutex>& lock);
  void Start();  // the writing thread; mu_ held
  void Run();
  int Drain(std::string_view text);  // writes text whole, mu_ not held; 0 or the errno
  // Writes what fd_ takes of text without waiting; the bytes written, or -errno. mu_ held.
  ssize_t WriteWithoutWaiting(std::string_view text);
  friend struct OutputRegistry;

  const int fd_;
  const size_t capacity_;
  const std::string name_;

  mutable std::mutex mu_;
  std::condition_variable work_;  // the writing thread waits for pieces
  std::condition_variable room_;  // writers wait for room; Flush for an empty queue
  std::deque<Piece> queue_;
  bool gathers_ = false;  // made with For
  std::string gathered_;
  size_t queued_bytes_ = 0;
  bool started_ = false, writing_ = false, stop_ = false, stopped_ = false;
  int last_errno_ = 0;
  bool nowait_unsupported_ = false;  // fd_ refused a write that must not wait
  uint64_t dropped_total_ = 0;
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
