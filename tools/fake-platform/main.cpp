// fake-platform [port]: serves the fake appliance platform on 127.0.0.1 (port 0 or none: a
// free one) until killed, and prints "listening on 127.0.0.1:<port>" once it is ready.
// It knows one user, "admin", who is also the platform's current user.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tools/fake-platform/fake_platform.h"

int main(int argc, char** argv) {
  lumora::fakeplatform::Options options;
  if (argc > 1) options.tcp_port = std::atoi(argv[1]);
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
  std::printf("listening on %s\n", (*fake)->address().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
