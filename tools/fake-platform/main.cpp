// fake-platform [port]: serves the fake appliance platform on 127.0.0.1 (port 0 or none: a
// free one) until killed, and prints "listening on 127.0.0.1:<port>" once it is ready.
// It knows two users: "admin", who is also the platform's current user, and "alice", whom the
// fake OpenID provider of `make run` signs in.
//
// Tests that drive the service from outside its process (the browser tests) script the fake
// through its standard input, one command a line, each answered with a line "ok" or
// "error: <why>" on standard output:
//   led on | led off      set the appliance's LED
//   fail <Method>         answer every call of <Method> with UNAVAILABLE
//   clear <Method>        answer <Method> normally again
// <Method> is one of QueryInfo, ChangePowerLed, Shutdown, QueryUserInfo. When standard input
// ends, the fake goes on serving.
//
// A Shutdown call (a reboot or power-off task) is not carried out: the fake answers it and
// writes a plain line on standard error, "fake platform: Shutdown <Action> (not carried out)".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/pkg/zlog/plain.h"
#include "tools/fake-platform/fake_platform.h"

namespace {

std::string Apply(lumora::fakeplatform::FakePlatform& fake, const std::string& line) {
  static const std::set<std::string> kMethods = {"QueryInfo", "ChangePowerLed", "Shutdown",
                                                 "QueryUserInfo"};
  std::istringstream words(line);
  std::string verb, arg, extra;
  words >> verb >> arg >> extra;
  if (!extra.empty()) return "error: too many words";
  if (verb == "led" && (arg == "on" || arg == "off")) {
    fake.SetLed(arg == "on");
    return "ok";
  }
  if ((verb == "fail" || verb == "clear") && kMethods.count(arg) != 0) {
    if (verb == "fail") {
      fake.Fail(arg, grpc::Status(grpc::StatusCode::UNAVAILABLE, "failing on request"));
    } else {
      fake.Clear(arg);
    }
    return "ok";
  }
  return "error: unknown command: " + line;
}

}  // namespace

int main(int argc, char** argv) {
  lumora::fakeplatform::Options options;
  if (argc > 1) options.tcp_port = std::atoi(argv[1]);
  options.on_shutdown = [](lumora::platform::ShutdownRequest::Action action) {
    lumora::zlog::Plainf("fake platform: Shutdown {} (not carried out)",
                         lumora::platform::ShutdownRequest::Action_Name(action));
  };
  auto fake = lumora::fakeplatform::FakePlatform::Start(options);
  if (!fake) {
    std::fprintf(stderr, "fake-platform: %s\n", fake.error().message().c_str());
    return 1;
  }
  lumora::platform::UserInfo admin;
  admin.set_uid("admin");
  admin.set_nickname("Admin");
  admin.set_role(cloud::vesmor::apis::common::ROLE_ADMIN);
  admin.set_has_app_install_permission(true);
  (*fake)->SetUser(admin);
  (*fake)->SetCurrentUser(admin);
  lumora::platform::UserInfo alice;
  alice.set_uid("alice");
  alice.set_nickname("Alice");
  alice.set_role(cloud::vesmor::apis::common::ROLE_ADMIN);
  alice.add_phone_number("+1 555 0100");
  (*fake)->SetUser(alice);
  std::printf("listening on %s\n", (*fake)->address().c_str());
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::printf("%s\n", Apply(**fake, line).c_str());
    std::fflush(stdout);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
