/*
 * Tests the notifier from rendering to sending: executeTpl into the shared buffer and its byte
 * bound, NewPusher's parse errors, SendURL's choice of host by key, key masking, and sendRequest
 * against a push server on loopback. After every render the tests check that buf is empty again,
 * which is the rule the buffer keeps between renders. SendTest starts the server and points the
 * HTTP client at it in SetUp, and clears that route in TearDown. Each send test then reads back
 * the requests the server recorded.
 */
#include "internal/pkg/serverchan/serverchan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/urlcode.h"
#include "tests/support/repeated.h"
#include "tools/fake-platform/test_pki.h"
#include "tools/fake-push/fake_push.h"

namespace lumora::serverchan {
namespace {

using namespace std::chrono;
using nlohmann::json;

// These texts print only the name. The NewPusher and send tests also use them as templates known
// to parse.
constexpr char kOnDefault[] = "{{.Name}} 任务执行成功，灯已开启";
constexpr char kOffDefault[] = "{{.Name}} 任务执行成功，灯已关闭";
constexpr char kApiKey[] = "SCT123456TkeyAbc";  // goes to the API host
// The SendURL cases show that only a lower-case "sctp" prefix picks a host of the key's own.
// "SCTP42TKEYABC9" and "Sctp42" go into the API host's path instead.
constexpr char kUserKey[] = "sctp42tkeyAbc9";   // goes to a host of its own

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // TZ is saved only when it is set, so the destructor can tell an unset TZ from an empty one
    // and unset it again.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library read TZ again now. Without it, local-time conversions could keep
    // the old zone.
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      // Guards nest: in FieldsPrintAsTheyShould the inner "UTC" guard puts back "CST-8" first,
      // then the outer one puts back the value from before the test.
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-12-16 09:30:05.25 UTC, 42.5 s after the process started.
LEDContext Data(std::string name, bool status) {
  // The sum has millisecond precision. The cast on the next line turns it into system_clock's own
  // duration without losing the 250 ms. The second value, 42500000000 ns, is what the Time text
  // prints as m=+42.500000000.
  const auto wall =
      sys_days(year{2026} / 12 / 16) + hours(9) + minutes(30) + seconds(5) + milliseconds(250);
  return {{time_point_cast<system_clock::duration>(wall), 42500000000ns}, status, std::move(name)};
}

tmpl::Template Text(std::string_view text) {
  // Every template built here is named "open". The missing-field test parses its own under "close"
  // so that it can find that name in the error.
  auto t = tmpl::Template::Parse("open", text, tmpl::TemplateMode::kText);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return std::move(*t);
}

TEST(ExecuteTpl, FieldsPrintAsTheyShould) {
  // In a POSIX TZ string the offset sign is inverted, so "CST-8" is UTC+8. 09:30:05.25 UTC
  // therefore prints as 17:30:05.25 +0800 CST, with the fraction's trailing zeros dropped.
  ZoneGuard zone("CST-8");
  const struct {
    const char* text;
    LEDContext data;
    const char* want;
  } cases[] = {
      {kOnDefault, Data("Night light", true), "Night light 任务执行成功，灯已开启"},
      {"{{.Status}}|{{ .Status }}", Data("n", true), "true|true"},
      {"{{.Status}}", Data("n", false), "false"},
      {"{{ .Time }}", Data("n", true), "2026-12-16 17:30:05.25 +0800 CST m=+42.500000000"},
      {"<b>{{.Name}}</b> & {{.Name}}", Data("a\"<&>'", false), "<b>a\"<&>'</b> & a\"<&>'"},
      {"", Data("n", true), ""},
      {"no actions", Data("n", true), "no actions"},
  };
  for (const auto& c : cases) {
    auto out = executeTpl(Text(c.text), c.data);
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.text;
    EXPECT_TRUE(buf.empty());
  }
  ZoneGuard utc("UTC");
  LEDContext whole = Data("n", true);
  // With the fraction floored away, the time prints "09:30:05" with no decimal point at all.
  whole.Time.wall = floor<seconds>(whole.Time.wall);
  EXPECT_EQ(*executeTpl(Text("{{.Time}}"), whole), "2026-12-16 09:30:05 +0000 UTC m=+42.500000000");
}

TEST(ExecuteTpl, LongTextRendersWholeAndTheBufferStaysSmall) {
  // The rendered text is 2n + 2 bytes, which is over the 512-byte fixed area for every n here. So
  // each render outgrows the area, and spilled() being false afterwards shows that Reset returned
  // to it. 511 and 512 sit on either side of the point where "[" plus the name first fills the
  // area.
  for (const size_t n : {size_t{511}, size_t{512}, size_t{513}, size_t{600}, size_t{32000}}) {
    const std::string name(n, 'x');
    auto out = executeTpl(Text("[{{.Name}}]{{.Name}}"), Data(name, true));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "[" + name + "]" + name);
    EXPECT_TRUE(buf.empty());
    EXPECT_FALSE(buf.spilled());
  }
}

using testsupport::Repeated;

TEST(ExecuteTpl, ATextPastTheBoundFailsAndLeavesNoText) {
  const size_t max = kMaxTextBytes;
  const struct {
    const char* what;
    std::string text;
    std::string name;
    bool fits;
  } cases[] = {
      {"a name of the bound", "{{.Name}}", std::string(max, 'n'), true},
      {"a name and a byte, to the bound", "{{.Name}}!", std::string(max - 1, 'n'), true},
      {"a name of the bound and a byte", "{{.Name}}!", std::string(max, 'n'), false},
      {"a name past the bound", "{{.Name}}", std::string(max + 1, 'n'), false},
      {"a name of a megabyte, never printed", "{{.Status}}", std::string(1 << 20, 'n'), true},
      {"a name of a megabyte", "[{{.Name}}]", std::string(1 << 20, 'n'), false},
      {"literal text past the bound", std::string(max + 1, 't'), "n", false},
      {"a short name many times", Repeated("{{.Name}}", 100000), std::string(256, 'n'), false},
      {"Chinese text to the bound", Repeated("{{.Name}}", max / 3), "灯", true},
      {"Chinese text past the bound", Repeated("{{.Name}}", max / 3 + 1), "灯", false},
  };
  for (const auto& c : cases) {
    auto out = executeTpl(Text(c.text), Data(c.name, true));
    if (c.fits) {
      ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().message();
      EXPECT_LE(out->size(), max) << c.what;
    } else {
      ASSERT_FALSE(out.ok()) << c.what << ": " << out->size() << " bytes";
      // The message prints kMaxTextBytes, hence 65536.
      EXPECT_EQ(out.error().message(), "notification text is too long: more than 65536 bytes");
    }
    // Even after a failed render buf is empty, because executeTpl resets it in a destructor on
    // every way out.
    EXPECT_TRUE(buf.empty()) << c.what;
  }
}

TEST(ExecuteTpl, AFieldLEDContextLacksFailsAndLeavesNoText) {
  // 600 bytes of literal text come before the bad field. A render that writes them before reaching
  // the field has already outgrown the 512-byte area, so the empty check also covers a reset after
  // a spill.
  const std::string long_before = std::string(600, 'y') + "{{.Nope}}";
  for (const std::string& text : {std::string("{{.name}}"), std::string("{{.NAME}}"),
                                  std::string("before {{.Status}} {{.Missing}}"), long_before}) {
    auto t = tmpl::Template::Parse("close", text, tmpl::TemplateMode::kText);
    // Field names are matched by case when the template runs, not when it is parsed. So ".name"
    // and ".NAME" parse but fail at run time.
    ASSERT_TRUE(t.ok()) << text;  // it parses...
    auto out = executeTpl(*t, Data("n", true));
    ASSERT_FALSE(out.ok()) << text;  // ... and fails when it runs
    EXPECT_NE(out.error().message().find("executing \"close\""), std::string::npos);
    EXPECT_TRUE(buf.empty());
  }
}

TEST(NewPusher, EitherTextThatDoesNotParseFailsIt) {
  EXPECT_TRUE(NewPusher("k", kOnDefault, kOffDefault).ok());
  EXPECT_TRUE(NewPusher("k", "", "").ok());
  // A parse error names the template and the line: "x\n{{.Name" is reported at close:2. An "if"
  // action is refused when parsed, since only field actions are taken. The light-off text fails
  // NewPusher even though the light-on text is fine.
  EXPECT_EQ(NewPusher("k", "{{.Name", kOffDefault).error().message(),
            "template: open:1: unclosed action");
  EXPECT_EQ(NewPusher("k", kOnDefault, "x\n{{.Name").error().message(),
            "template: close:2: unclosed action");
  EXPECT_EQ(NewPusher("k", kOnDefault, "{{if .Status}}on{{end}}").error().message(),
            "template: close:1: {{if .Status}} is not a field action: a text template takes only "
            "fields, as in {{.Name}}");
}

TEST(SendURL, ByKey) {
  // 63 characters is the longest label this host form accepts; label63 + "a" is refused. Only
  // letters, digits and hyphens pass: an underscore, dot, "@", "/" or space fails. Other keys are
  // percent-escaped into the API path, so ".." becomes "...send".
  const std::string label63 = "sctp" + std::string(59, 'a');
  const struct {
    std::string key;
    std::string want;  // "" for an error
  } cases[] = {
      {kUserKey, "https://sctp42tkeyAbc9.push.ft07.com/send"},
      {"sctp", "https://sctp.push.ft07.com/send"},
      {"sctp-1-X", "https://sctp-1-X.push.ft07.com/send"},
      {label63, "https://" + label63 + ".push.ft07.com/send"},
      {"SCTP42TKEYABC9", "https://sctapi.ftqq.com/SCTP42TKEYABC9.send"},
      {"Sctp42", "https://sctapi.ftqq.com/Sctp42.send"},
      {kApiKey, "https://sctapi.ftqq.com/SCT123456TkeyAbc.send"},
      {"sct", "https://sctapi.ftqq.com/sct.send"},
      {"sc", "https://sctapi.ftqq.com/sc.send"},
      {"SCT a/b?c#d%e+f&g=h;i:j@k\"l<m>\\n\xe4\xb8\xad",
       "https://sctapi.ftqq.com/"
       "SCT%20a%2Fb%3Fc%23d%25e%2Bf%26g%3Dh%3Bi%3Aj%40k%22l%3Cm%3E%5Cn%E4%B8%AD"
       ".send"},
      {"..", "https://sctapi.ftqq.com/...send"},
      {label63 + "a", ""},
      {"sctp_1", ""},
      {"sctp.evil.example", ""},
      {"sctp@evil.example", ""},
      {"sctp/x", ""},
      {"sctp x", ""},
  };
  for (const auto& c : cases) {
    auto url = SendURL(c.key);
    if (c.want.empty()) {
      ASSERT_FALSE(url.ok()) << c.key << " -> " << *url;
      // A refused key must not appear in the error message.
      EXPECT_EQ(url.error().message().find(c.key), std::string::npos);
    } else {
      ASSERT_TRUE(url.ok()) << c.key;
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(MaskSendKey, ShowsFourCharactersOfALongKeyOnly) {
  // A key of eight characters or fewer is masked whole. A longer key keeps its first four
  // characters, counted as code points, not bytes: the eight Chinese characters are 24 bytes but
  // are still masked whole.
  EXPECT_EQ(MaskSendKey(""), "******");
  EXPECT_EQ(MaskSendKey("12345678"), "******");
  EXPECT_EQ(MaskSendKey("123456789"), "1234******");
  EXPECT_EQ(MaskSendKey(kApiKey), "SCT1******");
  EXPECT_EQ(MaskSendKey("中文密钥中文密钥"), "******");  // eight characters
  EXPECT_EQ(MaskSendKey("中文密钥中文密钥x"), "中文密钥******");

  const std::string key = "SCT9 key/ü?";
  const std::string text = "a " + key + " b " + PathSegmentEscape(key) + " c" + key;
  // MaskKeyIn masks both the raw and the path-escaped form of the key, even when the key directly
  // follows other text as in "c". An empty key leaves the text unchanged.
  EXPECT_EQ(MaskKeyIn(text, key), "a SCT9****** b SCT9****** cSCT9******");
  EXPECT_EQ(MaskKeyIn("x", ""), "x");
}

// Sends go to a fake of the push service on loopback: the URL, Host header and TLS server name
// stay those of the real service.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server serves certificates for the API host and any per-user host. The route sends
    // connections to its port and trusts its CA.
    auto fake = fakepush::FakePush::Start({"sctapi.ftqq.com", "*.push.ft07.com"});
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    httpclient::SetTestRoute(httpclient::TestRoute{fake_->port(), fake_->ca_pem()});
  }
  // Clearing the route keeps it from reaching later tests.
  void TearDown() override { httpclient::SetTestRoute(std::nullopt); }

  std::unique_ptr<fakepush::FakePush> fake_;
};

TEST_F(SendTest, BothNotificationsPostTheirTitleAndText) {
  auto pusher = NewPusher(kApiKey, "{{.Name}} on {{.Status}}", "{{.Name}} off {{.Status}}");
  ASSERT_TRUE(pusher.ok());
  // A push returns an Error that tests false on success.
  ASSERT_FALSE(pusher->PushLedOpenNotify(Data("Night light", true)));
  ASSERT_FALSE(pusher->PushLedCloseNotify(Data("Reboot", false)));

  const auto got = fake_->requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.server_name, "sctapi.ftqq.com");
    EXPECT_EQ(r.Header("Host"), "sctapi.ftqq.com");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/SCT123456TkeyAbc.send");
    EXPECT_EQ(r.Header("Content-Type"), "application/json;charset=utf-8");
  }
  // Status prints as true or false inside the posted "desp" field.
  EXPECT_EQ(got[0].body, R"({"title":"设备开灯通知","desp":"Night light on true"})");
  EXPECT_EQ(got[1].body, R"({"title":"设备关灯通知","desp":"Reboot off false"})");
}

TEST_F(SendTest, PerUserKeyGoesToItsOwnHost) {
  auto pusher = NewPusher(kUserKey, kOnDefault, kOffDefault);
  ASSERT_TRUE(pusher.ok());
  ASSERT_FALSE(pusher->PushLedOpenNotify(Data("n", true)));
  const auto got = fake_->requests();
  ASSERT_EQ(got.size(), 1u);
  // The TLS server name arrives in lower case, while the Host header keeps the key's case.
  EXPECT_EQ(got[0].server_name, "sctp42tkeyabc9.push.ft07.com");  // names are sent lower-case
  EXPECT_EQ(got[0].Header("Host"), "sctp42tkeyAbc9.push.ft07.com");
  EXPECT_EQ(got[0].target, "/send");
}

TEST_F(SendTest, ALongTextIsSentWhole) {
  auto pusher = NewPusher(kApiKey, "{{.Name}}", "{{.Name}}");
  ASSERT_TRUE(pusher.ok());
  const std::string name(600, 'n'), at_bound(kMaxTextBytes, 'b');
  ASSERT_FALSE(pusher->PushLedOpenNotify(Data(name, true)));
  // A text of exactly kMaxTextBytes passes the render bound and is posted whole.
  ASSERT_FALSE(pusher->PushLedCloseNotify(Data(at_bound, false)));
  const auto got = fake_->requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[0].body), (json{{"title", "设备开灯通知"}, {"desp", name}}));
  EXPECT_EQ(json::parse(got[1].body), (json{{"title", "设备关灯通知"}, {"desp", at_bound}}));
}

TEST_F(SendTest, NothingIsSentWhenTheKeyOrTheTextFails) {
  auto bad_label = NewPusher("sctp_not_a_label", kOnDefault, kOffDefault);
  // NewPusher does not check the key; the bad label fails only when each push builds its URL.
  ASSERT_TRUE(bad_label.ok());
  EXPECT_TRUE(bad_label->PushLedOpenNotify(Data("n", true)));
  EXPECT_TRUE(bad_label->PushLedCloseNotify(Data("n", false)));

  auto wrong_case = NewPusher(kApiKey, "{{.name}}", "{{.status}}");
  ASSERT_TRUE(wrong_case.ok());
  EXPECT_TRUE(wrong_case->PushLedOpenNotify(Data("n", true)));
  EXPECT_TRUE(wrong_case->PushLedCloseNotify(Data("n", false)));

  const std::string many = Repeated("{{.Name}}", 100000);
  auto too_long = NewPusher(kApiKey, many, many);
  ASSERT_TRUE(too_long.ok());
  const std::string name(256, 'n');
  for (const Error& err : {too_long->PushLedOpenNotify(Data(name, true)),
                           too_long->PushLedCloseNotify(Data(name, false))}) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("too long"), std::string::npos) << err.message();
  }
  // None of the three failures, key, field name or length, sent a request.
  EXPECT_EQ(fake_->requests().size(), 0u);
}

TEST_F(SendTest, RepliesThatCountAsFailure) {
  // The short timeout keeps the hanging reply case to about two seconds.
  const SendLimits quick{.timeout = seconds(2)};
  const std::string big = R"({"code":0,"message":")" + std::string(70 * 1024, 'm') + R"("})";
  const struct {
    fakepush::Reply reply;
    const char* want;  // part of the error, or "" for success
  } cases[] = {
      {{.status = 200, .body = R"({"code":0,"message":"","data":{"pushid":"1"}})"}, ""},
      {{.status = 200, .body = R"({"code":0})"}, ""},
      {{.status = 201, .body = R"( {"code":0,"message":null} trailing <html>)"}, ""},
      {{.status = 200, .body = R"({"code":40001,"message":"bad pushkey"})"},
       "push service refused the message: code 40001: bad pushkey"},
      {{.status = 200, .body = R"({"code":-1})"}, "code -1"},
      {{.status = 500, .body = R"({"code":0,"message":"boom"})"},
       "push service answered with status 500: boom"},
      {{.status = 302, .body = ""}, "push service answered with status 302"},
      {{.status = 200, .body = "<html>maintenance</html>", .content_type = "text/html"},
       "reply is not JSON"},
      {{.status = 200, .body = ""}, "reply is not JSON"},
      {{.status = 200, .body = R"({"code":0,"mess)"}, "reply is not JSON"},
      {{.status = 200, .body = R"({"code":"0"})"}, "reply \"code\" is not an integer"},
      {{.status = 200, .body = R"({"code":0.5})"}, "reply \"code\" is not an integer"},
      {{.status = 200, .body = R"({"message":"ok"})"}, "reply has no \"code\""},
      {{.status = 200, .body = R"({"code":0,"message":7})"}, "reply \"message\" is not a string"},
      {{.status = 200, .body = R"([{"code":0}])"}, "reply is not an object"},
      {{.status = 200, .body = "null"}, "reply is not an object"},
      {{.status = 200, .body = R"({"code":0,"message":"")", .missing_bytes = 10}, "Post \""},
      {{.status = 200, .body = big}, "response body exceeds 65536 bytes"},
      {{.hang = true}, "timed out"},
  };
  for (const auto& c : cases) {
    fake_->SetReply(c.reply);
    const Error err = sendRequest(kApiKey, "t", "d", quick);
    // An empty want string marks the cases that must succeed.
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << c.reply.body << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.reply.body;
      EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
      // Every failure begins with the URL as masked, so the key in the path shows only its first
      // four characters.
      EXPECT_TRUE(err.message().starts_with("Post \"https://sctapi.ftqq.com/SCT1******.send\": "))
          << err.message();
    }
  }
}

TEST_F(SendTest, ErrorsNeverHoldTheKey) {
  // A key that percent-encoding changes, echoed back by the service in its message.
  const std::string key = "SCTsecret key/ü?";
  const std::string encoded = PathSegmentEscape(key);
  fake_->SetReply(
      {.status = 400, .body = json{{"code", 1}, {"message", key + " " + encoded}}.dump()});
  const Error refused = sendRequest(key, "t", "d");
  ASSERT_TRUE(refused);
  EXPECT_EQ(fake_->requests().at(0).target, "/" + encoded + ".send");

  // A per-user key in the host name, refused by the certificate check.
  auto other = fakeplatform::CertAuthority::Create("another test root");
  ASSERT_TRUE(other.ok());
  // Trusting a different root makes the TLS check fail on a host name that carries the per-user
  // key.
  httpclient::SetTestRoute(httpclient::TestRoute{fake_->port(), other->cert_pem()});
  const Error untrusted = sendRequest(kUserKey, "t", "d");
  ASSERT_TRUE(untrusted);
  EXPECT_NE(untrusted.message().find("certificate"), std::string::npos) << untrusted.message();

  for (const auto& [err, k] :
       {std::pair{refused, key}, std::pair{untrusted, std::string(kUserKey)}}) {
    EXPECT_EQ(err.message().find(k), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(PathSegmentEscape(k)), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(MaskSendKey(k)), std::string::npos) << err.message();
    // A wrapped cause could still hold the unmasked text, so none is allowed.
    EXPECT_FALSE(err.cause()) << "a cause would still hold the key";
  }
  // Only the refused request reached the server; the certificate failure stopped the second before
  // any request.
  EXPECT_EQ(fake_->requests().size(), 1u);
}

}  // namespace
}  // namespace lumora::serverchan
