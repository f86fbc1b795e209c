// The service's start-up: the fixed order in which the process makes its parts and starts
// serving. main() calls Run with DefaultOptions(); tests call it with their own paths and port.
// Thread-safety: Run is called once, from the main thread; it sets process-wide state (the
// log level) before any other thread of the service exists.
#pragma once

#include <string>

#include "internal/handlers/checker.h"
#include "internal/pkg/zlog/zlog.h"

namespace lumora::app {

struct Options {
  zlog::LogConfig log;
  std::string database_path;
  std::string listen_address;
  // The checker's ticker and wall clock; tests pass clocks they move themselves.
  handlers::SchedulerClocks scheduler_clocks;
};

// The service's fixed settings: the log under /vsmapp/var/logs, the database file
// /vsmapp/var/lumora.db, port 3000 and the real clocks.
Options DefaultOptions();

// Runs the start-up steps in order and returns the process's exit code.
int Run(const Options& options);

}  // namespace lumora::app
