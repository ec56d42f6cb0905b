/*
 * Checks the status panel's page text and its HTTP server, the latter through a real client on the
 * loopback address. The page tests work on the built-in text alone. The server tests share a
 * fixture that builds a PanelServer, calls Run on a thread of its own, waits for the port and ends
 * the run by cancelling the context. Log lines go to a capture that the tests search, which is how
 * they see the address listened on and the warnings.
 */
#include "internal/api/panel.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/taskgroup.h"
#include "internal/testing/testing.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    n++;
  }
  return n;
}

TEST(PanelPageTest, OneMarkerReplacedByTheVersion) {
  EXPECT_EQ(count(PanelPageTemplate(), "__PANEL_BUILD__"), 1u);
  std::string page = PanelPage("2.28.0");
  EXPECT_EQ(count(page, "__PANEL_BUILD__"), 0u);
  // The quotes belong to the template, so the page holds the version as a quoted string.
  EXPECT_NE(page.find("\"2.28.0\""), std::string::npos);
  // The marker has 15 characters and "2.28.0" has 6, so the served page must be exactly 9 bytes
  // shorter. Another difference would mean that more than the marker had changed.
  EXPECT_EQ(page.size(),
            PanelPageTemplate().size() - std::string_view("__PANEL_BUILD__").size() +
                std::string_view("2.28.0").size());
}

TEST(PanelPageTest, SelfContained) {
  std::string_view page = PanelPageTemplate();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<html lang=\"ca\">"), std::string_view::npos);
  EXPECT_NE(page.find("<title>Corvane — Estat</title>"), std::string_view::npos);
  // Fragments that would make a browser fetch something besides the page itself. The search is
  // plain and case-sensitive.
  for (std::string_view outside : {"<script src", "<link", "@import", "url(", "<img", "<iframe"}) {
    EXPECT_EQ(page.find(outside), std::string_view::npos) << outside;
  }
}

// Runs one server per test. A test that wants another status must set `status_` before start(),
// because the server's threads read it without a lock.
class PanelServerTest : public ::testing::Test {
 protected:
  ~PanelServerTest() override { stop(); }

  // Starts a server on a free port and returns its port.
  int start(std::string bind = "127.0.0.1", int port = 0) {
    // The lambda looks up `status_` at each call instead of copying it, so it uses what the test
    // put there.
    server_ = std::make_unique<PanelServer>(
        bind, port, [this] { return status_(); }, logs_.logger());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    // The thread keeps its own copy of the context, since the local one ends with start() while
    // Run goes on.
    thread_ = std::jthread([this, ctx = ctx] {
      EXPECT_FALSE(server_->Run(ctx));
      returned_ = true;
    });
    // Gives 0 when Run failed or 10 seconds passed, so callers compare the port with 0 first where
    // that matters.
    return server_->WaitListening(10s);
  }
  // Also called by the destructor after a test has stopped the server itself; the joinable() check
  // lets the second call skip the join.
  void stop() {
    cancel_();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  testing::LogCapture logs_;
  std::function<std::string()> status_ = [] {
    return std::string(R"({"version":"2.28.0","agent_id":"\u003ca href=\"x\"\u003e\u0026"})");
  };
  std::unique_ptr<PanelServer> server_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  std::atomic<bool> returned_{false};
};

TEST_F(PanelServerTest, ServesThePageWithTheRunningVersionAndNoCaching) {
  int port = start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(logs_.Count({"level=INFO",
                         "msg=\"tauler HTML escoltant\"",
                         "addr=127.0.0.1:" + std::to_string(port)}),
            1u)
      << logs_.All();
  httplib::Client cli("127.0.0.1", port);
  auto a = cli.Get("/panel");
  auto b = cli.Get("/panel");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(a->body, PanelPage("2.28.0"));
  EXPECT_EQ(a->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(a->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(a->get_header_value("Expires"), "0");
  EXPECT_NE(a->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
}

TEST_F(PanelServerTest, ServesTheEncodedStatusAsOneLine) {
  int port = start();
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/panel/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->body,
            "{\"version\":\"2.28.0\",\"agent_id\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\"}\n");
  // Parsing turns the escapes back into the characters they stand for, so the escaping costs the
  // reader nothing.
  EXPECT_EQ(nlohmann::json::parse(res->body)["agent_id"], "<a href=\"x\">&");
}

TEST_F(PanelServerTest, OtherPathsAre404AndOtherMethods405) {
  int port = start();
  httplib::Client cli("127.0.0.1", port);
  // Near misses: a trailing slash, a longer path or a longer name must not reach the two served
  // paths.
  for (const char* path : {"/", "/panel/", "/status", "/panel/status/x", "/panelx"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  auto post = cli.Post("/panel/status", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto del = cli.Delete("/panel");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  auto head = cli.Head("/panel");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(PanelServerTest, RequestsNamingAnotherSiteAreRefused) {
  int port = start();
  httplib::Client cli("127.0.0.1", port);
  std::string p = ":" + std::to_string(port);
  // Accepted with or without a port, in capitals, and for a loopback address other than the one
  // listened on.
  for (const std::string& host :
       {"localhost" + p, "127.0.0.1" + p, std::string("LOCALHOST"), "127.0.0.2" + p}) {
    auto res = cli.Get("/panel/status", {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200) << host;
  }
  // These requests arrive over the same loopback connection as the accepted ones; the Host header
  // alone makes the difference.
  for (const std::string& host :
       {"evil.example" + p, std::string("evil.example"), "10.0.0.1" + p}) {
    auto res = cli.Get("/panel/status", {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 403) << host;
  }
}

TEST_F(PanelServerTest, AFailingStatusAnswers500AndTheServerGoesOn) {
  status_ = []() -> std::string { throw std::runtime_error("trencat"); };
  int port = start();
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/panel/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // A second request after the exception shows that it ended one answer and not the server.
  EXPECT_TRUE(cli.Get("/panel"));
}

TEST_F(PanelServerTest, StopsWhenTheContextEnds) {
  int port = start();
  ASSERT_NE(port, 0);
  httplib::Client cli("127.0.0.1", port);
  ASSERT_TRUE(cli.Get("/panel"));
  stop();
  EXPECT_TRUE(returned_);
  // The port must refuse a fresh connection once Run has returned; the short timeout keeps the
  // check from hanging.
  httplib::Client again("127.0.0.1", port);
  again.set_connection_timeout(1s);
  EXPECT_FALSE(again.Get("/panel"));
}

// Run is called on the test's own thread, so a context that went unnoticed would show as a test
// that never ends.
TEST_F(PanelServerTest, AContextAlreadyEndedStopsAtOnce) {
  server_ = std::make_unique<PanelServer>("127.0.0.1", 0, status_, logs_.logger());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(server_->Run(ctx));
}

TEST_F(PanelServerTest, APortInUseIsLoggedAndRunReturnsWithoutError) {
  // Takes a port first: binding to port 0 lets the system choose one, and getsockname then tells
  // which it was.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  EXPECT_EQ(start("127.0.0.1", port), 0);
  // Run has ended by itself here, so the join needs no cancel, and the destructor later finds
  // nothing to join.
  thread_.join();
  EXPECT_TRUE(returned_);
  EXPECT_EQ(logs_.Count({"level=WARN", "msg=\"tauler HTML no ha pogut arrencar\"", "err="}), 1u)
      << logs_.All();
  ::close(taken);
}

TEST_F(PanelServerTest, AnAddressBeyondThisMachineBecomesLoopback) {
  int port = start("0.0.0.0");
  ASSERT_NE(port, 0);
  // The warning carries the address asked for, while the next check finds the one really used.
  EXPECT_EQ(logs_.Count({"level=WARN", "demanada=0.0.0.0"}), 1u) << logs_.All();
  EXPECT_EQ(logs_.Count({"addr=127.0.0.1:" + std::to_string(port)}), 1u);
  httplib::Client cli("127.0.0.1", port);
  EXPECT_TRUE(cli.Get("/panel"));
}

TEST_F(PanelServerTest, IPv6LoopbackIsWrittenInBrackets) {
  int port = start("::1");
  // A machine without IPv6 cannot listen on ::1, which says nothing about how the address is
  // written.
  if (port == 0) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  EXPECT_EQ(logs_.Count({"addr=[::1]:" + std::to_string(port)}), 1u) << logs_.All();
}

}  // namespace
}  // namespace corvane::api
