// TaskPool: runs each task on a thread of its own at once, never behind another task. A task is
// handed to an idle thread when there is one, else a new thread is started for it; a thread
// that has been idle for the idle time ends. So the pool holds no thread while there is no
// work, grows with the number of tasks that wait at the same time, and shrinks again.
//
// There is no cap and no queue: a task that waits (on the platform, the database, an outgoing
// call) never delays another one. What bounds the number of threads is the caller: the HTTP
// transport runs at most one task per connection, and connections are capped.
//
// Thread-safety: Run may be called from any thread. The destructor waits for the tasks that
// are running and must not be called from one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumora::http {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_time = std::chrono::seconds(10));
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // Starts task on an idle thread or a new one; false when no thread could be started (the
  // system's limit on threads or memory), and the task is dropped. An exception that escapes
  // the task ends the process, as on any thread: tasks catch their own.
  bool Run(std::function<void()> task);

  // Threads alive and threads idle right now (for tests and benchmarks).
  size_t threads() const;
  size_t idle_threads() const;

 private:
  struct Worker;
  void Loop(Worker* worker, std::function<void()> task);

  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable all_done_;
  // The idle threads, the one that became idle last at the back: it is handed the next task,
  // while its stack and caches are still warm, and the ones at the front time out first.
  std::vector<Worker*> idle_;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace lumora::http
