/*
 * Runs Fetch and Get against a local HTTPS server whose certificate is trusted only through the
 * extra CA file. The fixture's routes serve a settable body, a 404, a chain of redirects, a
 * redirect to plain http and an answer held back by a Gate. Handlers run on the server's threads,
 * so the body and the recorded User-Agent are shared with the test under a mutex.
 */
#include "internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/testing/https_fixture.h"
#include "internal/testing/testing.h"

namespace corvane::httpclient {
namespace {

using namespace std::chrono_literals;

// A handler that holds its answer until the test lets it go.
class Gate {
 public:
  // Called by the handler: announces the request, then blocks. Neither flag is ever reset, so once
  // opened the gate lets later requests straight through.
  void Enter() {
    std::unique_lock l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  // False after ten seconds, so a request that never arrives cannot hang the test.
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  // The routes are registered before the server starts, so no request can meet a half-built table.
  HTTPClientTest() : server_(dir_.path()) {
    auto& s = server_.http();
    s.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      user_agent_ = req.get_header_value("User-Agent");
      res.set_content(body_, "application/octet-stream");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no hi és", "text/plain");
    });
    // /hop/n takes n + 1 redirects to reach the file: /hop/2 goes to /hop/1, /hop/0 and then
    // /file, three in all.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.set_redirect(n == 0 ? "/file" : "/hop/" + std::to_string(n - 1));
    });
    s.Get("/to-plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:9/file");
    });
    s.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Enter();
      res.set_content("tard", "text/plain");
    });
    EXPECT_FALSE(server_.Start());
  }
  // Runs before the members are destroyed, so a handler still waiting in the gate is released
  // before the server has to stop.
  ~HTTPClientTest() override { gate_.Open(); }

  // Everything not named here keeps its default: 30 seconds, no body limit, ten redirects.
  Options opts() const {
    return {.UserAgent = "Corvane-Test", .ExtraCAFile = server_.CAFile().string()};
  }
  void setBody(std::string body) {
    std::lock_guard l(mu_);
    body_ = std::move(body);
  }
  std::string userAgent() {
    std::lock_guard l(mu_);
    return user_agent_;
  }

  testing::TempDir dir_;
  Gate gate_;
  std::mutex mu_;
  std::string body_ = "contingut";
  std::string user_agent_;
  // After what its handlers read: destroyed first, so the server has stopped before those go.
  testing::HTTPSServer server_;
};

TEST_F(HTTPClientTest, DownloadsOverHTTPSTrustingTheExtraAuthority) {
  auto d = Fetch({}, server_.URL("/file"), opts());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->response.Status, 200);
  EXPECT_EQ(d->response.StatusLine, "200 OK");
  EXPECT_EQ(d->body, "contingut");
  EXPECT_EQ(d->response.BodyBytes, 9);
  EXPECT_FALSE(d->response.Truncated);
  EXPECT_EQ(userAgent(), "Corvane-Test");
}

TEST_F(HTTPClientTest, AServerTheSystemDoesNotTrustIsRefused) {
  Options o = opts();
  // Without the extra file only the system's authorities count, and the fixture's is not among
  // them.
  o.ExtraCAFile.clear();
  auto d = Fetch({}, server_.URL("/file"), o);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), base::Code::kUnavailable);
  EXPECT_TRUE(d.error().Message().starts_with("Get \"" + server_.URL("/file") + "\": "))
      << d.error().Message();
  // The /file handler records the User-Agent, so an empty one shows that it never ran.
  EXPECT_EQ(userAgent(), "") << "no request may reach an unverified server";
}

TEST_F(HTTPClientTest, AnUnusableExtraAuthorityFileIsAnError) {
  testing::WriteFile(dir_ / "buit.pem", "no és un certificat\n");
  // The first file fails on reading, the second reads well but holds no certificate; both errors
  // carry the same prefix with the path.
  for (const std::string& file :
       {(dir_ / "no-existeix.pem").string(), (dir_ / "buit.pem").string()}) {
    Options o = opts();
    o.ExtraCAFile = file;
    auto d = Fetch({}, server_.URL("/file"), o);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().Message().starts_with("llegint les CA addicionals " + file + ": "))
        << d.error().Message();
  }
}

// The server does send a body with its 404, but onBody stops at the status, so the call succeeds
// with an empty body.
TEST_F(HTTPClientTest, OtherStatusesAreAnsweredWithoutTheirBody) {
  auto d = Fetch({}, server_.URL("/missing"), opts());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->response.Status, 404);
  EXPECT_EQ(d->response.StatusLine, "404 Not Found");
  EXPECT_EQ(d->body, "");
}

TEST_F(HTTPClientTest, TheBodyIsCutAtTheLimit) {
  setBody(std::string(1000, 'x'));
  struct Case {
    int64_t limit;
    int64_t kept;
    bool truncated;
  };
  // A limit of 100 cuts the 1000 bytes; a limit of 1000 equals the declared length, so nothing is
  // cut; 0 means no limit.
  for (const Case& c : {Case{100, 100, true}, Case{1000, 1000, false}, Case{0, 1000, false}}) {
    Options o = opts();
    o.MaxBodyBytes = c.limit;
    auto d = Fetch({}, server_.URL("/file"), o);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(static_cast<int64_t>(d->body.size()), c.kept) << c.limit;
    EXPECT_EQ(d->response.BodyBytes, c.kept) << c.limit;
    EXPECT_EQ(d->response.Truncated, c.truncated) << c.limit;
  }
}

TEST_F(HTTPClientTest, RedirectsAreFollowedUpToTheLimit) {
  Options o = opts();
  // Three is exactly what /hop/2 needs, while /hop/5 would need six.
  o.MaxRedirects = 3;
  auto d = Fetch({}, server_.URL("/hop/2"), o);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->body, "contingut");

  auto far = Fetch({}, server_.URL("/hop/5"), o);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().Message(),
            "Get \"" + server_.URL("/hop/5") + "\": s'han superat les 3 redireccions");

  // With no redirects allowed, the 302 itself is the answer, not an error.
  o.MaxRedirects = 0;
  auto none = Fetch({}, server_.URL("/hop/0"), o);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(none->response.Status, 302);
  EXPECT_EQ(none->body, "");
}

TEST_F(HTTPClientTest, HTTPSOnlyRefusesPlainAddressesAndRedirectsToThem) {
  Options o = opts();
  o.HTTPSOnly = true;
  // The address is refused before any connection, so nothing needs to listen on that port.
  auto plain = Fetch({}, "http://127.0.0.1:9/file", o);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(),
            "Get \"http://127.0.0.1:9/file\": només s'admeten adreces https");
  EXPECT_EQ(plain.error().code(), base::Code::kInvalidArgument);

  auto redirected = Fetch({}, server_.URL("/to-plain"), o);
  ASSERT_FALSE(redirected.ok());
  // Here the first address is https, so the refusal comes from curl during the transfer and has
  // the code of a transport failure, not kInvalidArgument.
  EXPECT_EQ(redirected.error().code(), base::Code::kUnavailable) << redirected.error().Message();

  auto secure = Fetch({}, server_.URL("/file"), o);
  EXPECT_TRUE(secure.ok()) << secure.error().Message();
}

TEST_F(HTTPClientTest, TheTimeLimitEndsASlowTransfer) {
  Options o = opts();
  // The gate stays shut until the fixture is destroyed, so only this limit can end the request.
  o.Timeout = 300ms;
  auto d = Fetch({}, server_.URL("/held"), o);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(d.error().Message(), "Get \"" + server_.URL("/held") + "\": context deadline exceeded");
}

TEST_F(HTTPClientTest, CancellingTheContextEndsTheTransfer) {
  // The thread below is declared after these two, so it is joined before `cancel` goes, even when
  // an assertion returns early.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Named in the capture: clang 14 cannot capture a structured binding itself.
  std::jthread canceller([this, &cancel = cancel] {
    // Waiting for the handler makes the cancellation fall in mid-transfer; an earlier one would be
    // caught by Get's check before connecting and would not test the progress callback.
    if (gate_.WaitEntered()) {
      cancel();
    }
  });
  auto d = Fetch(ctx, server_.URL("/held"), opts());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), base::Code::kCancelled) << d.error().Message();
}

TEST_F(HTTPClientTest, ASinkErrorStopsTheTransferAndIsReturned) {
  // One mebibyte arrives in many pieces, so a single call shows that none followed the error.
  setBody(std::string(1 << 20, 'y'));
  int calls = 0;
  auto res = Get({}, server_.URL("/file"), opts(), [&](std::string_view) {
    ++calls;
    return base::Error("disc ple");
  });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "disc ple");
  EXPECT_EQ(calls, 1);
}

TEST(StatusTextTest, NamesTheUsualCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // 299 has no case in the table and yields the empty string.
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace corvane::httpclient
