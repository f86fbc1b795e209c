// The real binary: it serves on port 3000, and a second one on the same port ends with the fatal
// entry and exit code 1. Each run gets a network namespace of its own, so that the fixed port
// clashes with nothing else on the machine, and runs as an unprivileged user, so that it cannot
// make the service's data directories on the host.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Outcome {
  int exit_code = -1;
  std::string output;
};

Outcome Shell(const std::string& script) {
  Outcome o;
  FILE* p = ::popen(script.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
  const int status = ::pclose(p);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

bool CanIsolate() { return Shell("unshare -n true 2>/dev/null && echo yes").output == "yes\n"; }

TEST(LumoraBinary, SecondInstanceOnATakenPortExitsWithTheFatalEntry) {
  if (!CanIsolate()) GTEST_SKIP() << "no network namespaces here";
  const std::string binary = LUMORA_BINARY;
  // The first instance serves; once it answers, the second one is started on the same port.
  // setpriv replaces itself with the binary, so $! is the service itself and kill ends it.
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + binary;
  const std::string script =
      "unshare -n sh -c '"
      "ip link set lo up; "
      "export VSMAPP_API_GATEWAY_ADDRESS=127.0.0.1:1 TERM=dumb; " +
      as_nobody +
      " >/dev/null 2>&1 & first=$!; "
      "for i in $(seq 1 100); do "
      "  code=$(curl -s -o /dev/null -w %{http_code} http://127.0.0.1:3000/static/css/style.css);"
      "  [ \"$code\" = 200 ] && break; sleep 0.1; done; "
      "echo \"first: $code\"; " +
      as_nobody +
      " 2>&1; echo \"exit: $?\"; "
      "kill $first; wait $first' 2>&1";
  const Outcome o = Shell(script);
  EXPECT_NE(o.output.find("first: 200\n"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("exit: 1\n"), std::string::npos) << o.output;
  const size_t starting = o.output.find("Starting server at :3000");
  const size_t fatal = o.output.find("启动服务器失败");
  ASSERT_NE(starting, std::string::npos) << o.output;
  ASSERT_NE(fatal, std::string::npos) << o.output;
  EXPECT_LT(starting, fatal);
  EXPECT_NE(o.output.find(":3000", fatal), std::string::npos) << "the error names the address\n"
                                                              << o.output;
  EXPECT_NE(o.output.find("in use", fatal), std::string::npos) << o.output;
}

}  // namespace
