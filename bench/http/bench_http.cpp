// The HTTP benchmark: the service's web server (bench_http_service) against a bare Beast server
// (bench_http_bare) that answers the same reply bytes, in the same run, with wrk at 1 and 64
// kept-alive connections, for a static file and for an unknown path (404). It prints requests
// per second, the 99th percentile latency and the ratio to the bare server, and the service's
// resident memory idle and after the load. The limit: at 64 connections at least 0.8 of the
// bare server's requests per second. The two servers are run in turns, three times each, and the
// median run of each counts; BENCH_SECONDS sets the length of each wrk run (default 3).
//
//   bench_http [DIR]   (DIR holds bench_http_service and bench_http_bare; default: beside this)
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The two servers run on one CPU and wrk on others, so that both servers are measured on the
// same processor (the CPUs of a virtual machine differ in speed by up to a fifth) and neither
// competes with its load for it.
struct Cpus {
  int server = 0;
  std::string client;  // for taskset -c
};

Cpus PickCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  if (cpus.size() < 2) return {cpus.empty() ? 0 : cpus[0], ""};
  // The second CPU for the servers (the first often takes the machine's interrupts), the next
  // two (or the one left) for wrk.
  const size_t server = cpus.size() > 2 ? 1 : 0;
  std::string client;
  for (size_t i = 0, n = 0; i < cpus.size() && n < 2; ++i) {
    if (i == server) continue;
    client += (client.empty() ? "" : ",") + std::to_string(cpus[i]);
    ++n;
  }
  return {cpus[server], client};
}

const Cpus kCpus = PickCpus();

struct Child {
  pid_t pid = -1;
  int port = 0;
};

// Starts argv with standard output discarded and waits for "port N" on its standard error.
std::optional<Child> Spawn(const std::vector<std::string>& argv) {
  int err[2];
  if (::pipe(err) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(kCpus.server, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(err[1]);
  std::string seen;
  char c;
  while (::read(err[0], &c, 1) == 1) {
    seen += c;
    std::smatch m;
    static const std::regex port_line("port ([0-9]+)\n");
    if (std::regex_search(seen, m, port_line)) {
      // Keep draining its standard error so that it never blocks on a full pipe.
      if (::fork() == 0) {
        while (::read(err[0], &c, 1) == 1) {
        }
        ::_exit(0);
      }
      ::close(err[0]);
      return Child{pid, std::stoi(m[1])};
    }
  }
  std::fprintf(stderr, "%s did not start: %s\n", argv[0].c_str(), seen.c_str());
  return std::nullopt;
}

// The whole reply to GET target, as bytes.
std::string Fetch(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return {};
  std::string reply;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Served on a kept-alive connection, the same reply has no "Connection: close".
  const std::string close = "Connection: close\r\n";
  if (const size_t at = reply.find(close); at != std::string::npos) reply.erase(at, close.size());
  return reply;
}

std::string Status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream v(line.substr(key.size() + 1));
      long kb = 0;
      v >> kb;
      char text[32];
      std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kb) / 1024);
      return text;
    }
  return "?";
}

struct Figures {
  double rps = 0;
  std::string p99 = "?";
};

Figures Wrk(int port, const std::string& target, int connections, int seconds) {
  const int threads = connections > 1 ? 2 : 1;
  const std::string pin = kCpus.client.empty() ? "" : "taskset -c " + kCpus.client + " ";
  const std::string cmd = pin + "wrk --latency -t" + std::to_string(threads) + " -c" +
                          std::to_string(connections) + " -d" + std::to_string(seconds) +
                          "s http://127.0.0.1:" + std::to_string(port) + target + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("\\n\\s+99%\\s+(\\S+)"))) f.p99 = m[1];
  if (f.rps == 0) std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
  return f;
}

// The two servers measured in turns, rounds times each, so that a burst of load from elsewhere
// on the machine falls on both; each side's run with the median requests per second counts.
Figures Median(int service_port, int bare_port, const std::string& target, int connections,
               int seconds, Figures& bare) {
  constexpr int kRounds = 3;
  std::vector<Figures> s, b;
  for (int i = 0; i < kRounds; ++i) {
    s.push_back(Wrk(service_port, target, connections, seconds));
    b.push_back(Wrk(bare_port, target, connections, seconds));
  }
  const auto median = [](std::vector<Figures>& v) {
    std::sort(v.begin(), v.end(), [](const Figures& x, const Figures& y) { return x.rps < y.rps; });
    return v[v.size() / 2];
  };
  bare = median(b);
  return median(s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : std::string(argv[0]);
  if (argc <= 1) dir = dir.substr(0, dir.rfind('/') + 1);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const int seconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 3;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }

  // One event loop, like the bare server: what is compared is the cost of a request in each.
  auto service = Spawn({dir + "bench_http_service", "127.0.0.1:0", "1"});
  if (!service) return 1;
  const std::vector<std::string> targets = {"/static/css/style.css", "/no/such/page"};
  std::vector<std::string> bare_args = {dir + "bench_http_bare"};
  char tmpl[] = "/tmp/bench_http_XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string file = tmp + "/reply" + std::to_string(i);
    std::ofstream(file, std::ios::binary) << Fetch(service->port, targets[i]);
    bare_args.push_back(file);
    bare_args.push_back(targets[i]);
  }
  auto bare = Spawn(bare_args);
  if (!bare) return 1;

  const std::string idle_rss = Status(service->pid, "VmRSS");
  const std::string idle_anon = Status(service->pid, "RssAnon");
  std::printf("%-24s %5s %12s %10s %12s %10s %7s\n", "target", "conns", "service r/s", "p99",
              "bare r/s", "p99", "ratio");
  bool met = true;
  for (const auto& target : targets) {
    for (const int connections : {1, 64}) {
      Figures b_out;
      const Figures s = Median(service->port, bare->port, target, connections, seconds, b_out);
      const Figures& b = b_out;
      const double ratio = b.rps > 0 ? s.rps / b.rps : 0;
      const bool limited = connections == 64;
      if (limited && ratio < 0.8) met = false;
      std::printf("%-24s %5d %12.0f %10s %12.0f %10s %7.2f%s\n", target.c_str(), connections, s.rps,
                  s.p99.c_str(), b.rps, b.p99.c_str(), ratio,
                  limited ? (ratio >= 0.8 ? "  (limit 0.80: met)" : "  (limit 0.80: MISSED)") : "");
    }
  }
  std::printf("service RSS idle %s (anonymous %s), after load %s (anonymous %s, peak %s)\n",
              idle_rss.c_str(), idle_anon.c_str(), Status(service->pid, "VmRSS").c_str(),
              Status(service->pid, "RssAnon").c_str(), Status(service->pid, "VmHWM").c_str());
  ::kill(service->pid, SIGTERM);
  ::kill(bare->pid, SIGTERM);
  ::waitpid(service->pid, nullptr, 0);
  ::waitpid(bare->pid, nullptr, 0);
  std::system(("rm -rf " + tmp).c_str());
  std::printf("%s\n", met ? "limit met" : "limit missed");
  return met ? 0 : 1;
}
