// fake-oidc [port]: serves the fake OpenID provider on 127.0.0.1 (port 0 or none: a free one)
// until killed, and prints "listening on http://127.0.0.1:<port>" once it is ready. The client
// is "lumora" with the secret "fake-secret" (or FAKE_OIDC_CLIENT_ID / FAKE_OIDC_CLIENT_SECRET);
// every login is the user "alice" of the group "ADMIN".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tools/fake-platform/oidc/fake_oidc.h"

int main(int argc, char** argv) {
  lumora::fakeoidc::FakeOIDC::Options options;
  if (argc > 1) options.port = std::atoi(argv[1]);
  if (const char* id = std::getenv("FAKE_OIDC_CLIENT_ID"); id && *id) options.client_id = id;
  if (const char* s = std::getenv("FAKE_OIDC_CLIENT_SECRET"); s && *s) options.client_secret = s;
  auto fake = lumora::fakeoidc::FakeOIDC::Start(options);
  if (!fake) {
    std::fprintf(stderr, "fake-oidc: %s\n", fake.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*fake)->url().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
