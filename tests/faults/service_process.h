// Test support for the fault tests: the service started as a process of its own through its
// start-up entry (lumora_fault_service) on a database path and a log directory of the test's,
// listening on a loopback port, with the platform gateway pointed at a port where nothing
// listens and without login settings. Requests carry the user in the identity header.
// Thread-safety: Start, Kill and the accessors belong to the test's main thread; Request may be
// called from several threads at once (each call uses a connection of its own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"

namespace lumora::faults {

struct Reply {
  int status = 0;
  std::string body;
  // The body as JSON (null when it is not JSON).
  nlohmann::json json() const;
};

class ServiceProcess {
 public:
  // Starts the service and waits until it serves its static files (a loopback port taken by
  // someone else between choosing and binding it is retried). output receives its console.
  static Result<std::unique_ptr<ServiceProcess>> Start(const std::string& database_path,
                                                       const std::string& log_dir,
                                                       const std::string& output);
  ~ServiceProcess();  // kills it when it still runs

  // One request as user, on a connection of its own; an error when no reply came.
  Result<Reply> Request(std::string_view method, std::string_view target, const std::string& user,
                        std::string_view body = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Sends signal and waits for the process to end.
  void Kill(int signal);
  int port() const { return port_; }

 private:
  ServiceProcess(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_;
  int port_;
};

// The JSON entries of a service log file that carry the given message.
std::vector<nlohmann::json> LogEntries(const std::string& log_file, std::string_view message);

}  // namespace lumora::faults
