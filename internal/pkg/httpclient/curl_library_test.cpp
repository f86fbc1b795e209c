#include "internal/pkg/httpclient/curl_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/pkg/httpclient/httpclient.h"

namespace lumora::httpclient {
namespace {

TEST(CurlLibrary, LoadsEveryFunctionOrNamesTheLibraryAndTheReason) {
  struct Case {
    const char* soname;
    const char* reason;  // nullptr: it loads
  };
  for (const Case& c : {
           Case{"libcurl.so.4", nullptr},
           Case{"libno-such-curl.so.4", "cannot open shared object file"},
           // A library that loads but is not libcurl lacks the first function looked up.
           Case{"libz.so.1", "undefined symbol: curl_global_init"},
       }) {
    const Result<CurlApi> api = LoadCurl(c.soname);
    if (c.reason == nullptr) {
      ASSERT_TRUE(api.ok()) << c.soname << ": " << api.error().message();
      EXPECT_NE(api->easy_setopt, nullptr);
      EXPECT_NE(api->slist_free_all, nullptr);
      continue;
    }
    ASSERT_FALSE(api.ok()) << c.soname;
    const std::string message = api.error().message();
    EXPECT_TRUE(message.starts_with(std::string("cannot load ") + c.soname + ": ")) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

// The dynamic loader reads its search path once, at a process's start: the request runs in a
// fresh copy of this test binary whose path finds a libcurl.so.4 that is not a library.
TEST(CurlLibrary, RequestWithoutALoadableLibcurlFailsAndNamesTheRequest) {
  std::string dir = (std::filesystem::temp_directory_path() / "nocurl-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/libcurl.so.4") << "not a shared library\n";
  const char* old = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = old != nullptr ? old : "";
  setenv("LD_LIBRARY_PATH", dir.c_str(), 1);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto reply = Do(Request{.url = "http://127.0.0.1:1/token"});
        std::fprintf(stderr, "%s\n", reply.ok() ? "answered" : reply.error().message().c_str());
        std::exit(reply.ok() ? 0 : 3);
      },
      ::testing::ExitedWithCode(3),
      "Get \"http://127.0.0.1:1/token\": cannot load libcurl\\.so\\.4: .*libcurl\\.so\\.4");

  if (old != nullptr) {
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumora::httpclient
