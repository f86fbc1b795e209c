// led_bench LUMORA_BINARY [iterations]: the LED state route through the service against its
// own cost on the platform side, measured in the same run.
//
// A fake platform runs in this process, on loopback TCP and on a unix socket with mutual TLS
// (certificates made for the run). The bare loop opens a gateway, asks QueryInfo and closes it,
// over both transports, in a process of its own (this program again, with --bare), so that it
// crosses a process boundary to the fake just as the service does. The service binary is started
// with VSMAPP_API_GATEWAY_ADDRESS pointing at the fake, and GET "/api/led-status" is sent to it one
// request after another on one kept-alive connection. Printed: each rate, with the processor time
// (user and system) that one operation costs the bare loop's process and one request the service;
// the ratio of the service's rate to the bare plaintext loop (target: at least 0.9) and the
// service's idle resident memory once the gateway has been used (target: under 25 MB). The exit
// code is 1 when a target is missed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/gateway.h"
#include "tests/support/http_client.h"
#include "tools/fake-platform/fake_platform.h"
#include "tools/fake-platform/test_pki.h"

extern char** environ;

namespace {

using namespace lumora;
using Clock = std::chrono::steady_clock;

constexpr int kServicePort = 3000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "led_bench: %s\n", what.c_str());
  std::exit(2);
}

constexpr int kRounds = 5;

// Seconds taken by `iterations` runs of op.
double Seconds(int iterations, const std::function<void()>& op) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) op();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor seconds (user and system) this process has used so far.
double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor seconds (user and system) process pid has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last ')': the state is the first, user
  // and system time in clock ticks the 12th and 13th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BareCall(const platform::GatewayOptions& options) {
  auto gateway = platform::NewAPIGateway(Context::Background(), options);
  if (!gateway) Die(gateway.error().message());
  auto info = gateway->Box().QueryInfo(Context::Background());
  if (!info) Die(info.error().message());
  gateway->Close();
}

// Starts program with args and env; its standard input and output are in_fd and out_fd (or
// /dev/null when negative), its standard error /dev/null.
pid_t Spawn(const std::vector<std::string>& args, char** env, int in_fd = -1, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + args[0]);
  return pid;
}

// --bare ADDRESS DIR: the bare loop's process. Each line "plain N" or "tls N" on standard
// input runs N calls, over plaintext to ADDRESS or over the unix socket DIR/gw.sock with the
// certificates in DIR, and is answered with the seconds they took and the processor seconds the
// process used meanwhile.
int BareMain(char** argv) {
  platform::GatewayOptions plaintext;
  plaintext.address = argv[2];
  const std::string dir = argv[3];
  platform::GatewayOptions tls;
  tls.target = "unix://" + dir + "/gw.sock";
  tls.cert_file = dir + "/app.crt";
  tls.key_file = dir + "/app.key";
  tls.root_cert_file = dir + "/box.crt";
  char mode[16];
  int n = 0;
  while (std::scanf("%15s %d", mode, &n) == 2) {
    const auto& options = std::string(mode) == "tls" ? tls : plaintext;
    const double cpu = OwnCpuSeconds();
    const double seconds = Seconds(n, [&] { BareCall(options); });
    std::printf("%f %f\n", seconds, OwnCpuSeconds() - cpu);
    std::fflush(stdout);
  }
  return 0;
}

// The bare loop's process, driven over two pipes.
class BareLoop {
 public:
  BareLoop(const std::string& address, const std::string& dir) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) Die("pipe");
    pid_ = Spawn({"/proc/self/exe", "--bare", address, dir}, environ, to[0], from[1]);
    close(to[0]);
    close(from[1]);
    to_ = fdopen(to[1], "w");
    from_ = fdopen(from[0], "r");
  }
  ~BareLoop() {
    fclose(to_);
    fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  struct Run {
    double seconds = 0;
    double cpu_seconds = 0;
  };
  Run Calls(const char* mode, int n) {
    std::fprintf(to_, "%s %d\n", mode, n);
    std::fflush(to_);
    Run run;
    if (std::fscanf(from_, "%lf %lf", &run.seconds, &run.cpu_seconds) != 2)
      Die("the bare loop failed");
    return run;
  }

 private:
  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--bare") return BareMain(argv);
  if (argc < 2) Die("usage: led_bench LUMORA_BINARY [iterations]");
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 2000;

  // ---- the fake platform, on both transports
  char tmpl[] = "/tmp/lumora-bench-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  const std::string dir = tmpl;
  auto ca = fakeplatform::CertAuthority::Create("bench root");
  if (!ca) Die(ca.error().message());
  auto server = ca->Issue(platform::kGatewayCertificateName);
  auto client = ca->Issue("lumora");
  if (!server || !client) Die("certificates");
  for (auto [name, text] : {std::pair{"box.crt", ca->cert_pem()},
                            {"server.crt", server->cert_pem},
                            {"server.key", server->key_pem},
                            {"app.crt", client->cert_pem},
                            {"app.key", client->key_pem}})
    if (Error err = fakeplatform::WriteTextFile(dir + "/" + name, text)) Die(err.message());
  fakeplatform::Options fake_options;
  fake_options.unix_socket = dir + "/gw.sock";
  fake_options.server_cert_file = dir + "/server.crt";
  fake_options.server_key_file = dir + "/server.key";
  fake_options.client_ca_file = dir + "/box.crt";
  auto fake = fakeplatform::FakePlatform::Start(fake_options);
  if (!fake) Die(fake.error().message());
  (*fake)->SetLed(true);

  // ---- the service
  const std::string env_address =
      std::string(platform::kGatewayAddressEnv) + "=" + (*fake)->address();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(std::string(platform::kGatewayAddressEnv) + "=", 0) != 0)
      env.push_back(*e);
  env.push_back(const_cast<char*>(env_address.c_str()));
  env.push_back(nullptr);
  // The service's port is fixed: a service already there would be measured in its place.
  if (testsupport::HttpClient(kServicePort).Get("/").ok()) Die("port 3000 is already in use");
  const pid_t pid = Spawn({argv[1]}, env.data());
  BareLoop bare((*fake)->address(), dir);

  testsupport::HttpClient http(kServicePort);
  const testsupport::HttpClient::HeaderList headers{{"x-qv-user-id", "bench"}};
  auto ready = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto reply = http.Get("/api/led-status", headers);
    if (reply && reply->status == 200) break;
    if (Clock::now() > ready) {
      kill(pid, SIGKILL);
      Die("the service did not answer GET /api/led-status with 200 on port 3000");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto service_call = [&] {
    auto reply = http.Get("/api/led-status", headers);
    if (!reply || reply->status != 200 || reply->body != R"({"status":true})")
      Die("bad reply from the service");
  };
  // Warm-up, then alternating rounds.
  bare.Calls("plain", iterations / 10);
  bare.Calls("tls", iterations / 50 + 1);
  Seconds(iterations / 10, service_call);
  double bare_seconds = 0, bare_cpu = 0, service_seconds = 0, service_cpu = 0;
  const int chunk = iterations / kRounds;
  for (int round = 0; round < kRounds; ++round) {
    const auto run = bare.Calls("plain", chunk);
    bare_seconds += run.seconds;
    bare_cpu += run.cpu_seconds;
    const double cpu = CpuSeconds(pid);
    service_seconds += Seconds(chunk, service_call);
    service_cpu += CpuSeconds(pid) - cpu;
  }
  const int tls_iterations = iterations / 5;
  const int calls = chunk * kRounds;
  const double bare_plain = calls / bare_seconds;
  const double service = calls / service_seconds;
  const auto tls_run = bare.Calls("tls", tls_iterations);
  const double bare_tls = tls_iterations / tls_run.seconds;
  http.Close();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_kib = RssKiB(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  (*fake)->Stop();
  std::filesystem::remove_all(dir);

  const double ratio = service / bare_plain;
  const double rss_mb = rss_kib / 1024.0;
  const auto micros = [](double seconds, int n) { return seconds / n * 1e6; };
  std::printf("bare open+QueryInfo+close, plaintext: %8.0f /s  %6.0f us CPU each\n", bare_plain,
              micros(bare_cpu, calls));
  std::printf("bare open+QueryInfo+close, unix+TLS:  %8.0f /s  %6.0f us CPU each\n", bare_tls,
              micros(tls_run.cpu_seconds, tls_iterations));
  std::printf("GET /api/led-status via the service:  %8.0f /s  %6.0f us CPU each\n", service,
              micros(service_cpu, calls));
  std::printf("ratio service / bare plaintext: %.2f (target >= 0.90) %s\n", ratio,
              ratio >= 0.9 ? "ok" : "MISSED");
  std::printf("service idle RSS: %.1f MB (target < 25 MB) %s\n", rss_mb,
              rss_kib > 0 && rss_mb < 25 ? "ok" : "MISSED");
  return ratio >= 0.9 && rss_kib > 0 && rss_mb < 25 ? 0 : 1;
}
