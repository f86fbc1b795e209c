/*
 * Tests the platform gateway end to end against a fake platform: the calls and the text of their
 * failures, the address taken from the environment, literal and resolved targets, the bound on a
 * reply, the connect and call bounds against an unreachable, silent or hanging platform,
 * cancellation, moves, and what the first segment on the wire carries. Most tests open a plaintext
 * gateway to the fake's TCP address through Plaintext. MutualTlsTest instead writes a fresh
 * authority and its certificates into a temporary directory and starts the fake on a unix socket
 * with TLS. Each gateway is closed by its destructor when its scope or case ends.
 */
#include "internal/platform/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tools/fake-platform/fake_platform.h"
#include "tools/fake-platform/test_pki.h"

namespace lumora::platform {
namespace {

using fakeplatform::CertAuthority;
using fakeplatform::FakePlatform;
using fakeplatform::WriteTextFile;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::Eventually;

// A failed start is recorded as a test failure with the fake's message and gives a null pointer
// instead of a fake.
std::unique_ptr<FakePlatform> StartFake(const fakeplatform::Options& options = {}) {
  auto fake = FakePlatform::Start(options);
  EXPECT_TRUE(fake.ok()) << fake.error().message();
  return fake.ok() ? std::move(*fake) : nullptr;
}

// The default options but for the address, whose being non-empty is what selects plaintext gRPC.
GatewayOptions Plaintext(const std::string& address) {
  GatewayOptions options;
  options.address = address;
  return options;
}

TEST(GatewayTest, CallsReachThePlatformAndFailuresReadAsRpcErrors) {
  auto fake = StartFake();
  fake->SetLed(true);
  UserInfo alice;
  alice.set_uid("alice");
  alice.set_nickname("Alice");
  fake->SetUser(alice);

  // Platform failures come back in one text form, "rpc error: code = <name> desc = <message>", as
  // the NotFound and PermissionDenied checks below show.
  auto gw = NewAPIGateway(Context::Background(), Plaintext(fake->address()));
  ASSERT_TRUE(gw.ok()) << gw.error().message();
  auto info = gw->Box().QueryInfo(Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->power_led());

  ChangePowerLedRequest off;
  off.set_power_led(false);
  EXPECT_TRUE(gw->Box().ChangePowerLed(Context::Background(), off).ok());
  EXPECT_FALSE(fake->Led());

  ShutdownRequest reboot;
  reboot.set_action(ShutdownRequest::Reboot);
  EXPECT_TRUE(gw->Box().Shutdown(Context::Background(), reboot).ok());

  UserID uid;
  uid.set_uid("alice");
  auto user = gw->Users().QueryUserInfo(Context::Background(), uid);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->nickname(), "Alice");
  uid.set_uid("bob");
  user = gw->Users().QueryUserInfo(Context::Background(), uid);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message(), "rpc error: code = NotFound desc = user not found: bob");

  // The count argument is 1: the first ChangePowerLed after this is refused and the second goes
  // through, both recorded by the fake.
  fake->Fail("ChangePowerLed", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused"), 1);
  EXPECT_EQ(gw->Box().ChangePowerLed(Context::Background(), off).message(),
            "rpc error: code = PermissionDenied desc = refused");
  EXPECT_TRUE(gw->Box().ChangePowerLed(Context::Background(), off).ok());  // failed once only

  // After Close the clients have no connection, so this call fails without reaching the fake, and
  // the recorded list below stays at seven calls.
  gw->Close();
  EXPECT_FALSE(gw->Box().QueryInfo(Context::Background()).ok());

  // Each recorded call is its method, a space and the request as protobuf text; an empty request
  // prints as nothing, as does one with power_led false, hence "QueryInfo " and "ChangePowerLed ".
  std::vector<std::string> methods;
  for (const auto& call : fake->Calls()) methods.push_back(call.method + " " + call.request);
  EXPECT_THAT(methods, ElementsAre("QueryInfo ", "ChangePowerLed ", "Shutdown action: Reboot",
                                   "QueryUserInfo uid: \"alice\"", "QueryUserInfo uid: \"bob\"",
                                   "ChangePowerLed ", "ChangePowerLed "));
}

TEST(GatewayTest, AddressFromTheEnvironmentIsReadAtEachOpen) {
  auto fake = StartFake();
  // The environment is the process's; the variable is overwritten here and unset at the end so
  // later tests keep their own options.
  ASSERT_EQ(setenv(kGatewayAddressEnv, fake->address().c_str(), 1), 0);
  auto gw = NewAPIGateway(Context::Background());
  ASSERT_TRUE(gw.ok()) << gw.error().message();
  EXPECT_TRUE(gw->Box().QueryInfo(Context::Background()).ok());

  // Empty means the default transport, whose files are named in the failure when missing.
  ASSERT_EQ(setenv(kGatewayAddressEnv, "", 1), 0);
  EXPECT_EQ(GatewayOptions::FromEnvironment().address, "");
  EXPECT_EQ(GatewayOptions::FromEnvironment().target, "unix:///vsmapp/run/sys/vsm-apis.socket");
  // The default open can only be seen to fail where the platform's root certificate is absent, and
  // its message must then name that file.
  if (!std::filesystem::exists("/vsmapp/run/certs/box.crt")) {
    auto failed = NewAPIGateway(Context::Background());
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), HasSubstr("/vsmapp/run/certs/box.crt"));
  }
  unsetenv(kGatewayAddressEnv);
}

TEST(GatewayTest, LiteralAddressesAndResolvedTargetsReachThePlatform) {
  auto fake = StartFake();
  // The port is what follows the last colon of the fake's address, so one listener is reached as a
  // bare host:port, as an ipv4: target and as a dns: target that resolves localhost.
  const std::string port = fake->address().substr(fake->address().rfind(':') + 1);
  for (const std::string& address :
       {"127.0.0.1:" + port, "ipv4:127.0.0.1:" + port, "dns:///localhost:" + port}) {
    SCOPED_TRACE(address);
    auto gw = NewAPIGateway(Context::Background(), Plaintext(address));
    ASSERT_TRUE(gw.ok()) << gw.error().message();
    EXPECT_TRUE(gw->Box().QueryInfo(Context::Background()).ok());
  }
}

// A reply is read up to gRPC's bound on a message, 4 MiB, and no further.
TEST(GatewayTest, AReplyLargerThanAMessageMayBeIsRefused) {
  auto fake = StartFake();
  UserInfo big;
  big.set_uid("big");
  // 5 << 20 is 5 MiB of nickname, past the 4 MiB bound; the 3 << 20, 3 MiB, one below fits under
  // it.
  big.set_nickname(std::string(5 << 20, 'x'));
  fake->SetUser(big);
  UserInfo fits;
  fits.set_uid("fits");
  fits.set_nickname(std::string(3 << 20, 'y'));
  fake->SetUser(fits);

  auto gw = NewAPIGateway(Context::Background(), Plaintext(fake->address()));
  ASSERT_TRUE(gw.ok()) << gw.error().message();
  UserID uid;
  uid.set_uid("big");
  const auto refused = gw->Users().QueryUserInfo(Context::Background(), uid);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("code = ResourceExhausted"));
  // The connection goes on serving, also replies of megabytes.
  uid.set_uid("fits");
  const auto read = gw->Users().QueryUserInfo(Context::Background(), uid);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->nickname().size(), size_t{3} << 20);
}

TEST(GatewayTest, UnreachablePlatformFailsTheOpenWithoutWaitingForTheBound) {
  auto fake = StartFake();
  const std::string address = fake->address();
  // With the fake stopped and dropped, nothing listens at its address any more.
  fake->Stop();
  fake.reset();

  GatewayOptions options = Plaintext(address);
  // A 30 s connect bound against the 10 s check below: the open must fail on the connection's own
  // failure, not by waiting out the bound.
  options.connect_timeout = std::chrono::seconds(30);
  const auto start = steady_clock::now();
  auto gw = NewAPIGateway(Context::Background(), options);
  ASSERT_FALSE(gw.ok());
  EXPECT_THAT(gw.error().message(), HasSubstr(address));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
}

// A listening socket whose connections the kernel accepts but nobody ever reads or answers.
class SilentListener {
 public:
  // The kernel completes the handshake on a listening socket without accept, so a gateway connects
  // here but never hears the platform's SETTINGS.
  SilentListener() {
    int port = 0;
    fd_ = testsupport::BindLoopback(port, 16);
    EXPECT_GE(fd_, 0);
    address_ = "127.0.0.1:" + std::to_string(port);
  }
  ~SilentListener() { close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

TEST(GatewayTest, GatewayThatNeverAnswersFailsWithinTheBounds) {
  GatewayOptions bounds;
  bounds.connect_timeout = milliseconds(500);
  bounds.call_timeout = milliseconds(500);

  {  // Connections accepted, nothing ever said. The open is done once connected; the call has
     // its request sent, but it fails at the connect bound, as the open would have, long before
     // its own bound.
    SilentListener silent;
    GatewayOptions options = bounds;
    options.address = silent.address();
    // The call's own bound is 30 s, so a failure well within 10 s can only come from the 500 ms
    // connect bound, which over plaintext is left to the first call.
    options.call_timeout = std::chrono::seconds(30);
    auto gw = NewAPIGateway(Context::Background(), options);
    ASSERT_TRUE(gw.ok()) << gw.error().message();
    const auto start = steady_clock::now();
    auto info = gw->Box().QueryInfo(Context::Background());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(),
              "timed out connecting to platform gateway " + silent.address() + " after 500ms");
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
    // The connection has ended with it.
    EXPECT_THAT(gw->Box().QueryInfo(Context::Background()).error().message(),
                HasSubstr("code = Unavailable"));
  }

  auto fake = StartFake();
  fake->Hang("QueryInfo");
  GatewayOptions options = bounds;
  options.address = fake->address();
  // A call accepted and never answered ends at the call bound, or at the context's deadline
  // when that comes first.
  const struct {
    std::chrono::milliseconds call_timeout;
    std::optional<milliseconds> context_timeout;  // none: the background context
    milliseconds at_least;
  } cases[] = {{bounds.call_timeout, std::nullopt, milliseconds(450)},
               {std::chrono::minutes(1), milliseconds(300), milliseconds(250)}};
  // Outside the loop so that the last gateway opened outlives it and serves the call at the end;
  // each open assigned over it closes the one before.
  Result<APIGateway> gw = Error("not opened");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_timeout.count());
    options.call_timeout = c.call_timeout;
    gw = NewAPIGateway(Context::Background(), options);
    ASSERT_TRUE(gw.ok());
    const auto start = steady_clock::now();
    const Context ctx = c.context_timeout ? Context::Background().WithTimeout(*c.context_timeout)
                                          : Context::Background();
    auto info = gw->Box().QueryInfo(ctx);
    ASSERT_FALSE(info.ok());
    EXPECT_THAT(info.error().message(), HasSubstr("code = DeadlineExceeded"));
    EXPECT_GE(steady_clock::now() - start, c.at_least);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  }

  // The same gateway still serves the calls that are answered.
  UserID uid;
  // An empty UserID is expected to be answered, which shows the hung QueryInfo left the connection
  // usable.
  EXPECT_TRUE(gw->Users().QueryUserInfo(Context::Background(), uid).ok());
}

TEST(GatewayTest, CancelledContextEndsTheCallAtOnceAndThePlatformSeesIt) {
  auto fake = StartFake();
  fake->Hang("QueryInfo");
  GatewayOptions options = Plaintext(fake->address());
  options.call_timeout = std::chrono::seconds(60);
  struct Case {
    const char* what;
    bool cancel_before_call;
    int cancelled_at_the_platform;
  };
  const Case cases[] = {
      {"cancelled while the call waits", false, 1},
      {"cancelled before the call: it never leaves", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before each case, since both cases share one fake and its running count of cancelled
    // calls.
    const int before = fake->CancelledCalls("QueryInfo");
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto gw = NewAPIGateway(ctx, options);
    ASSERT_TRUE(gw.ok()) << gw.error().message();
    // Cancelled before the call, the call fails without sending anything, so the platform's count
    // must not grow.
    if (c.cancel_before_call) cancel.Cancel();
    // Waits until the fake has recorded one more QueryInfo than before, that is until Hang holds
    // the call, and only then cancels; in the pre-cancelled case it returns at once.
    std::thread canceller([&fake, &cancel = cancel, before, n = c.cancelled_at_the_platform] {
      if (n == 0) return;
      // Once the call is being held at the platform.
      Eventually([&] { return fake->Calls("QueryInfo").size() > static_cast<size_t>(before); });
      cancel.Cancel();
    });
    const auto start = steady_clock::now();
    auto info = gw->Box().QueryInfo(ctx);
    canceller.join();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), "rpc error: code = Canceled desc = context canceled");
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
    const int cancelled = before + c.cancelled_at_the_platform;
    // The platform learns of the cancellation after the client has returned, hence Eventually; the
    // exact check after it rules out a second cancellation arriving late.
    EXPECT_TRUE(Eventually([&] { return fake->CancelledCalls("QueryInfo") == cancelled; }));
    EXPECT_EQ(fake->CancelledCalls("QueryInfo"), cancelled);
    // Nothing is opened under a context already cancelled.
    auto late = NewAPIGateway(ctx, options);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "context canceled");
  }
}

TEST(GatewayTest, AMovedGatewayTakesItsConnectionAlong) {
  auto fake = StartFake({.count_connections = true});
  auto opened = NewAPIGateway(Context::Background(), Plaintext(fake->address()));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Moving out of the Result leaves the gateway in opened closed; its clients report "platform
  // gateway is closed" rather than an rpc error.
  APIGateway gw = std::move(*opened);
  EXPECT_TRUE(gw.Box().QueryInfo(Context::Background()).ok());
  EXPECT_EQ(opened->Box().QueryInfo(Context::Background()).error().message(),
            "platform gateway is closed");
  EXPECT_EQ(opened->Users().QueryUserInfo(Context::Background(), {}).error().message(),
            "platform gateway is closed");
  // One connection for the open and both calls: the move took the connection along instead of
  // opening another.
  EXPECT_EQ(fake->ConnectionsOpened(), 1);

  // Assigning over a gateway closes the connection it had.
  auto other = NewAPIGateway(Context::Background(), Plaintext(fake->address()));
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->Box().QueryInfo(Context::Background()).ok());
  // The assignment closes the connection gw had; the fake sees the close asynchronously, hence
  // Eventually.
  gw = std::move(*other);
  EXPECT_TRUE(gw.Users().QueryUserInfo(Context::Background(), {}).ok());
  EXPECT_TRUE(Eventually([&] { return fake->ConnectionsOpen() == 1; }));
  gw.Close();
  EXPECT_TRUE(Eventually([&] { return fake->ConnectionsOpen() == 0; }));
  // Two opens, two connections in all.
  EXPECT_EQ(fake->ConnectionsOpened(), 2);
}

// The frame types in bytes that follow the HTTP/2 preface, as far as whole frame headers go.
std::vector<int> FrameTypes(const std::string& bytes, size_t from) {
  std::vector<int> types;
  // Each HTTP/2 frame starts with a 9-byte header, a 24-bit big-endian payload length then the
  // type byte. For example, bytes 00 00 06 04 give length 6 and type 4, and the next frame begins
  // 15 bytes on. The loop stops once a whole header no longer fits.
  for (size_t at = from; at + 9 <= bytes.size();) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    types.push_back(byte(3));
    at += 9 + length;
  }
  return types;
}

// What a gateway sends first, read by a listener that answers nothing: the HTTP/2 preface and the
// first request reach the platform in one segment, so that it is woken once for both.
TEST(GatewayTest, TheFirstRequestLeavesWithThePreface) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // HTTP/2 frame type numbers: SETTINGS is 4, HEADERS is 1.
  constexpr int kSettings = 4, kHeaders = 1;
  int port = 0;
  const int listener = testsupport::BindLoopback(port, 4);
  ASSERT_GE(listener, 0);
  std::string received;
  unsigned segments = 0;
  std::thread reader([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[65536];
    // Until the request's headers are in; the client sends nothing more before it hears back.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(n));
      if (received.size() > preface.size() &&
          testing::Value(FrameTypes(received, preface.size()), testing::Contains(kHeaders)))
        break;
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    // tcpi_data_segs_in counts the segments that brought data on this connection; 1 means the
    // preface, SETTINGS and the request's HEADERS all came in one segment.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) segments = info.tcpi_data_segs_in;
    // Held open, unanswered, until the call gives up.
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  });
  GatewayOptions options = Plaintext("127.0.0.1:" + std::to_string(port));
  // A short call bound, so the unanswered call soon gives up and the reader can finish.
  options.call_timeout = milliseconds(300);
  {
    auto gw = NewAPIGateway(Context::Background(), options);
    ASSERT_TRUE(gw.ok()) << gw.error().message();
    EXPECT_FALSE(gw->Box().QueryInfo(Context::Background()).ok());
  }
  // Joined only after the gateway's scope has closed the connection, which is what lets the
  // reader's last read end.
  reader.join();
  close(listener);

  ASSERT_EQ(received.substr(0, preface.size()), preface);
  const std::vector<int> types = FrameTypes(received, preface.size());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), kSettings);
  EXPECT_THAT(types, testing::Contains(kHeaders));
  EXPECT_EQ(segments, 1u);
}

// The default transport: a unix socket with mutual TLS, with certificates made for the test.
class MutualTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-gw-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new directory's path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Two authorities: the platform root signs the right gateway certificate, a misnamed one and
    // the app's; the other signs a stranger's under the app's name, so only its signer differs
    // from the app's.
    auto ca = CertAuthority::Create("platform root");
    auto other_ca = CertAuthority::Create("someone else");
    ASSERT_TRUE(ca.ok() && other_ca.ok());
    auto server = ca->Issue(kGatewayCertificateName);
    auto misnamed_server = ca->Issue("not-the-gateway");
    auto client = ca->Issue("lumora");
    auto stranger = other_ca->Issue("lumora");
    ASSERT_TRUE(server.ok() && misnamed_server.ok() && client.ok() && stranger.ok());
    // box.crt holds the root authority, as the default root_cert_file does; the fake's
    // client_ca_file points to the same file.
    for (auto [name, text] : std::initializer_list<std::pair<const char*, const std::string*>>{
             {"box.crt", &ca->cert_pem()},
             {"server.crt", &server->cert_pem},
             {"server.key", &server->key_pem},
             {"misnamed.crt", &misnamed_server->cert_pem},
             {"misnamed.key", &misnamed_server->key_pem},
             {"app.crt", &client->cert_pem},
             {"app.key", &client->key_pem},
             {"stranger.crt", &stranger->cert_pem},
             {"stranger.key", &stranger->key_pem}})
      ASSERT_TRUE(WriteTextFile(Path(name), *text).ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::unique_ptr<FakePlatform> StartTlsFake(const std::string& server_name) {
    fakeplatform::Options options;
    options.tcp = false;
    options.unix_socket = Path(server_name + ".sock");
    options.server_cert_file = Path(server_name + ".crt");
    options.server_key_file = Path(server_name + ".key");
    options.client_ca_file = Path("box.crt");
    return StartFake(options);
  }

  GatewayOptions Options(const FakePlatform& fake) const {
    GatewayOptions options;
    options.target = "unix://" + fake.unix_target().substr(5);
    options.cert_file = Path("app.crt");
    options.key_file = Path("app.key");
    options.root_cert_file = Path("box.crt");
    options.connect_timeout = std::chrono::seconds(3);
    return options;
  }

  std::string dir_;
};

TEST_F(MutualTlsTest, RightCertificatesConnect) {
  auto fake = StartTlsFake("server");
  fake->SetLed(true);
  auto gw = NewAPIGateway(Context::Background(), Options(*fake));
  ASSERT_TRUE(gw.ok()) << gw.error().message();
  auto info = gw->Box().QueryInfo(Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->power_led());
}

TEST_F(MutualTlsTest, ReplacedCertificatesTakeEffectAtTheNextOpen) {
  auto fake = StartTlsFake("server");
  for (int i = 0; i < 3; ++i) {
    auto gw = NewAPIGateway(Context::Background(), Options(*fake));
    ASSERT_TRUE(gw.ok()) << gw.error().message();
    EXPECT_TRUE(gw->Box().QueryInfo(Context::Background()).ok());
  }
  // A certificate the gateway does not trust, put in place of the app's, is what the next open
  // presents: nothing made with the old one lets it in.
  const auto put = [&](const char* from, const char* to) {
    std::filesystem::copy_file(Path(from), Path(to),
                               std::filesystem::copy_options::overwrite_existing);
  };
  put("app.crt", "app.crt.saved");
  put("app.key", "app.key.saved");
  // The stranger's pair is copied over the app's files, so the next open reads them in place of
  // the app's own.
  put("stranger.crt", "app.crt");
  put("stranger.key", "app.key");
  testing::internal::CaptureStderr();
  auto gw = NewAPIGateway(Context::Background(), Options(*fake));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(gw.ok());
  EXPECT_THAT(gw.error().message(), HasSubstr("failed to connect"));
  // Three calls, one per open in the loop; the refused open added none.
  EXPECT_EQ(fake->Calls().size(), 3u);

  // And the trusted ones, put back, let the next open in again.
  put("app.crt.saved", "app.crt");
  put("app.key.saved", "app.key");
  gw = NewAPIGateway(Context::Background(), Options(*fake));
  ASSERT_TRUE(gw.ok()) << gw.error().message();
  EXPECT_TRUE(gw->Box().QueryInfo(Context::Background()).ok());
}

TEST_F(MutualTlsTest, EachWrongPieceFailsTheOpen) {
  auto fake = StartTlsFake("server");
  auto misnamed = StartTlsFake("misnamed");
  struct Case {
    const char* what;
    std::function<void(GatewayOptions&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"client certificate from another authority",
       [&](GatewayOptions& o) {
         o.cert_file = Path("stranger.crt");
         o.key_file = Path("stranger.key");
       },
       "failed to connect"},
      {"gateway certificate for another name",
       [&](GatewayOptions& o) { o.target = Options(*misnamed).target; }, "failed to connect"},
      {"missing key file", [&](GatewayOptions& o) { o.key_file = Path("absent.key"); },
       "absent.key"},
      {"missing certificate file", [&](GatewayOptions& o) { o.cert_file = Path("absent.crt"); },
       "absent.crt"},
      {"missing root certificate", [&](GatewayOptions& o) { o.root_cert_file = Path("absent"); },
       "absent"},
      {"key of another certificate", [&](GatewayOptions& o) { o.key_file = Path("stranger.key"); },
       "cannot use key"},
      {"root file that holds no certificate",
       [&](GatewayOptions& o) { o.root_cert_file = Path("app.key"); }, "cannot use root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayOptions options = Options(*fake);
    c.change(options);
    testing::internal::CaptureStderr();
    auto gw = NewAPIGateway(Context::Background(), options);
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(gw.ok());
    EXPECT_THAT(gw.error().message(), HasSubstr(c.error));
    // Nothing is written by the open; the fake's gRPC server may complain, in the line format.
    static const std::regex plain_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d grpc: .*)");
    std::istringstream lines(stderr_text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, plain_line)) << line;
    }
  }
  // No case got as far as a call, so the fake recorded none.
  EXPECT_TRUE(fake->Calls().empty());
}

}  // namespace
}  // namespace lumora::platform
