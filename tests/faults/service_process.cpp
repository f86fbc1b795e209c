/*
 * Runs the service as a child process for the fault tests and talks to it over HTTP. Start chooses
 * a loopback port and calls Spawn, which forks and execs the service with a filtered environment
 * and its console sent to the output file. Start then polls a static file until it answers 200,
 * and starts over with a new port if the child exits first, up to three times. Request opens a
 * fresh client for each call. Kill and the destructor signal and reap the child, then set pid_ to
 * -1 so that happens only once.
 */
#include "tests/faults/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/loopback.h"

namespace lumora::faults {

// With exceptions off, a body that does not parse gives nlohmann's discarded value instead of
// throwing.
nlohmann::json Reply::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

namespace {

pid_t Spawn(const std::string& database_path, const std::string& log_dir, const std::string& output,
            int port) {
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // Everything the child needs is made before the fork: after it, only exec.
  std::vector<std::string> env;
  // Copies the parent's environment but drops the login settings, the gateway address and TERM, so
  // the child only sees the values set below.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("VESMOR_AUTH_OIDC_") ||
        entry.starts_with("VSMAPP_API_GATEWAY_ADDRESS=") || entry.starts_with("TERM="))
      continue;
    env.emplace_back(entry);
  }
  // The gateway points at a loopback port where nothing listens.
  env.push_back("VSMAPP_API_GATEWAY_ADDRESS=127.0.0.1:" +
                std::to_string(testsupport::ClosedLoopbackPort()));
  env.push_back("TERM=dumb");
  // envp points into env's strings, so env has to stay alive until execve; both live in this
  // frame.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {FAULT_SERVICE, database_path.c_str(), log_dir.c_str(), listen.c_str(),
                        nullptr};
  // O_APPEND lets every attempt and restart add to the same file. O_CLOEXEC keeps this descriptor
  // out of the service; only the dup2 copies on 1 and 2 reach it.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t pid = ::fork();
  // In the child, _exit(127) runs only if execve fails, and Start sees that as the child ending.
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(FAULT_SERVICE, const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

}  // namespace

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(const std::string& database_path,
                                                              const std::string& log_dir,
                                                              const std::string& output) {
  // The port is closed when chosen but not reserved, so another process may bind it before the
  // child does.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = testsupport::ClosedLoopbackPort();
    const pid_t pid = Spawn(database_path, log_dir, output, port);
    if (pid < 0) return Error("fork failed");
    std::unique_ptr<ServiceProcess> service(new ServiceProcess(pid, port));
    // Generous: the machine may be loaded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG reaps a child that has already exited without blocking while it still runs.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        service->pid_ = -1;  // ended: most likely the port was taken meanwhile
        break;
      }
      // Each probe is capped at 2 s, so one stuck connection cannot use up the 30 s deadline.
      auto r =
          service->Request("GET", "/static/css/style.css", "probe", {}, std::chrono::seconds(2));
      if (r.ok() && r->status == 200) return service;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A child still running at the deadline is an error, and returning drops service, whose
    // destructor kills it. A child that exited moves on to the next attempt.
    if (service->pid_ > 0) return Error("the service did not start serving; see " + output);
  }
  return Error("the service ended at start three times; see " + output);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) Kill(SIGKILL);
}

void ServiceProcess::Kill(int signal) {
  // After Kill, pid_ is -1, so a later Kill or the destructor does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Each call builds its own client, so concurrent calls share only port_.
Result<Reply> ServiceProcess::Request(std::string_view method, std::string_view target,
                                      const std::string& user, std::string_view body,
                                      std::chrono::milliseconds timeout) const {
  testsupport::HttpClient client(port_, timeout);
  testsupport::HttpClient::HeaderList headers = {{"x-qv-user-id", user}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto r = client.Do(method, target, headers, body);
  // Only transport failures are errors; any HTTP status, 500 included, comes back as a Reply.
  if (!r.ok()) return r.error();
  return Reply{r->status, std::move(r->body)};
}

std::vector<nlohmann::json> LogEntries(const std::string& log_file, std::string_view message) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_file);
  for (std::string line; std::getline(in, line);) {
    // Lines that are not JSON objects are skipped.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("message", "") == message) out.push_back(entry);
  }
  return out;
}

}  // namespace lumora::faults
