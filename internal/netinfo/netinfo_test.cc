/*
 * Exercises the lookup against a real HTTP server on loopback, and the collector with fake
 * interfaces and a hand-driven clock. AddressService runs the server on its own thread; a test
 * picks the next answer with Set and counts arrivals with Requests. Cache ages and the refresh
 * interval follow the fake clock, whereas the timeout of a request runs in real time. Tests with a
 * background task therefore wait for a request to arrive or for the task to sleep before they
 * advance the clock or check results.
 */
#include "internal/netinfo/netinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/base/taskgroup.h"
#include "internal/platform/fake/fake_netif.h"
#include "internal/testing/testing.h"

namespace corvane::netinfo {
namespace {

using namespace std::chrono_literals;
using platform::IPAddress;
using platform::NetInterface;

// value() throws on text that does not parse, so a mistyped address in a test fails loudly.
IPAddress ip(std::string_view text) { return IPAddress::Parse(text).value(); }

// A public-address service on loopback whose answer the test chooses.
class AddressService {
 public:
  // One answer per outcome of FetchPublicIP: a plain address, text that is no address, a status
  // other than 200, no answer in time, a body over the limit, and a redirect.
  enum class Mode { kAddress, kHTML, kUnavailable, kSlow, kLong, kRedirect };

  // The handlers run on the server's threads, which is why the mode and counter are atomic and the
  // remaining shared fields sit behind mu_.
  AddressService() {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      requests_++;
      switch (mode_.load()) {
        case Mode::kAddress: {
          base::MutexLock lock(mu_);
          // The line ending checks that the client trims the body before parsing it.
          res.set_content(address_ + "\r\n", "text/plain");
          break;
        }
        case Mode::kHTML:
          res.set_content("<html>", "text/html");
          break;
        case Mode::kUnavailable:
          res.status = 503;
          res.set_content("temporalment fora de servei", "text/plain");
          break;
        case Mode::kSlow: {
          // Answers only once the test has seen the lookup give up.
          base::MutexLock lock(mu_);
          // Waiting gives up mu_, so Set and Release can still take it while a request hangs here.
          cv_.Wait(mu_, [this]() REQUIRES(mu_) { return released_; });
          res.set_content("198.51.100.1", "text/plain");
          break;
        }
        case Mode::kLong:
          // 200 bytes exceed the 128 that the client keeps, so it ends the transfer early.
          res.set_content(std::string(200, 'a'), "text/plain");
          break;
        case Mode::kRedirect:
          res.set_redirect("/final");
          break;
      }
    });
    server_.Get("/final", [this](const httplib::Request&, httplib::Response& res) {
      requests_++;
      // An IPv6 address with spaces on both sides: it covers the redirect, trimming and the second
      // address family at once.
      res.set_content(" 2001:db8::7 ", "text/plain");
    });
    // The port is bound before the thread starts, so URL() is right from the beginning and
    // parallel test runs do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // Without this wait a test could finish and call stop() before the server had begun to listen.
    EXPECT_TRUE(testing::WaitFor([this] { return server_.is_running(); }));
  }
  // Release has to come first: a handler still waiting in kSlow would keep the server from
  // shutting down. stop() then ends the listening call, so that the thread can be joined.
  ~AddressService() {
    Release();
    server_.stop();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Set(Mode mode, std::string address = "203.0.113.7") {
    {
      base::MutexLock lock(mu_);
      address_ = std::move(address);
    }
    mode_ = mode;
  }
  // Stays in force: nothing sets released_ back, so a later kSlow request is answered without
  // waiting.
  void Release() {
    {
      base::MutexLock lock(mu_);
      released_ = true;
    }
    cv_.SignalAll();
  }
  // Counts arrivals, not finished answers, and a followed redirect adds two. A test that needs the
  // stored result has to wait for more than this number.
  int Requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kAddress};
  std::atomic<int> requests_{0};
  base::Mutex mu_;
  std::string address_ GUARDED_BY(mu_) = "203.0.113.7";
  base::CondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
  // Declared last so that it is destroyed first: the jthread joins while the server, the mutex and
  // the condition variable still exist.
  std::jthread thread_;
};

TEST(FetchPublicIPTest, AnswersOfTheService) {
  AddressService svc;
  struct Case {
    AddressService::Mode mode;
    bool ok;
    std::string text;
  };
  // text is the address when ok is true and the full error message otherwise.
  const Case cases[] = {
      {AddressService::Mode::kAddress, true, "203.0.113.7"},
      {AddressService::Mode::kRedirect, true, "2001:db8::7"},
      {AddressService::Mode::kHTML, false, "resposta no és una adreça IP: <html>"},
      {AddressService::Mode::kUnavailable, false, "resposta inesperada: 503 Service Unavailable"},
      // Only the first 128 bytes are read.
      {AddressService::Mode::kLong,
       false,
       "resposta no és una adreça IP: " + std::string(128, 'a')},
  };
  for (const Case& c : cases) {
    svc.Set(c.mode);
    // 5 s is generous for loopback; none of these modes should come near it.
    auto got = FetchPublicIP(base::Context::Background(), svc.URL(), 5s);
    ASSERT_EQ(got.ok(), c.ok) << got.error().Message();
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.text);
  }
}

TEST(FetchPublicIPTest, NothingListeningIsAnError) {
  // A port that was free a moment ago and has nothing listening now.
  int port = 0;
  {
    // Binding to port 0 lets the system pick a free port, getsockname reads it back, and closing
    // the socket leaves nobody listening there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto got = FetchPublicIP(
      base::Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/", 5s);
  EXPECT_FALSE(got.ok());
  // Just the start of the message is compared, since the rest is libcurl's own wording.
  EXPECT_TRUE(got.error().Message().starts_with("Get \"http://127.0.0.1:"))
      << got.error().Message();
}

TEST(FetchPublicIPTest, OnlyHTTPAndHTTPS) {
  // libcurl itself can support file URLs; the protocol list set in FetchPublicIP leaves this
  // scheme out, so the transfer fails.
  auto got = FetchPublicIP(base::Context::Background(), "file:///etc/hostname", 5s);
  EXPECT_FALSE(got.ok());
}

TEST(FetchPublicIPTest, CancelledContextEndsTheLookup) {
  AddressService svc;
  svc.Set(AddressService::Mode::kSlow);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels once the request has reached the server, so the abort hits a transfer that is waiting
  // for its answer and not one that has yet to start. As the later local, this thread is joined
  // before cancel and svc go away.
  std::jthread canceller([&svc, &cancel = cancel] {
    testing::WaitFor([&] { return svc.Requests() > 0; });
    cancel();
  });
  auto got = FetchPublicIP(ctx, svc.URL(), 60s);
  ASSERT_FALSE(got.ok());
  // The code must be the context's, which shows that the client checks the context before
  // libcurl's result.
  EXPECT_TRUE(got.error().Is(base::Code::kCancelled)) << got.error().Message();
}

class CollectorTest : public ::testing::Test {
 protected:
  // The clock starts 24 * 365 * 56 = 490560 hours after zero because the collector takes a zero
  // time to mean not yet done. Started at zero, it would make a finished refresh look like one
  // that never happened.
  CollectorTest() : clock_(base::Time(std::chrono::hours(24 * 365 * 56))) {
    // Three addresses, of which the link-local fe80 one is filtered out, so tests expect two. The
    // MAC bytes include 0x1A and 0x2B to show the lower-case output.
    interfaces_.Set({
        NetInterface{
            .Name = "eth0",
            .Up = true,
            .HardwareAddr = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
            .Addrs = {ip("192.168.1.20"), ip("fe80::21a:2bff:fe3c:4d5e"), ip("2001:db8::20")}},
    });
  }

  // Collector cannot be copied, but returning a temporary builds it directly in the caller's
  // variable. The 300 ms timeout is real time and keeps the test of an unanswered lookup short.
  Collector make(std::string url, bool enabled = true) {
    return Collector(
        {.PublicIPURL = std::move(url), .PublicIPEnabled = enabled, .LookupTimeout = 300ms},
        interfaces_,
        clock_);
  }

  // The collectors hold references to these two members. Tests create them as locals, so they are
  // gone before the fixture is destroyed.
  testing::FakeClock clock_;
  platform::fake::FakeNetInterfaces interfaces_;
};

TEST_F(CollectorTest, PreviousAddressStaysVisibleAfterFailures) {
  AddressService svc;
  Collector c = make(svc.URL());
  const base::Context bg;

  // Nothing is looked up until a refresh asks.
  EXPECT_EQ(c.Get().PublicIP, "");
  EXPECT_EQ(svc.Requests(), 0);

  // Runs the whole lookup on this thread, so the result is in the cache when it returns.
  c.RefreshPublic(bg);
  Info info = c.Get();
  EXPECT_EQ(info.PublicIP, "203.0.113.7");
  EXPECT_EQ(info.PublicIPError, "");
  EXPECT_EQ(svc.Requests(), 1);

  svc.Set(AddressService::Mode::kUnavailable);
  c.RefreshPublic(bg);
  info = c.Get();
  EXPECT_EQ(svc.Requests(), 2);
  // The address comes from the earlier success; a failure replaces the error text and nothing
  // else.
  EXPECT_EQ(info.PublicIP, "203.0.113.7");
  EXPECT_EQ(info.PublicIPError, "resposta inesperada: 503 Service Unavailable");

  svc.Set(AddressService::Mode::kHTML);
  c.RefreshPublic(bg);
  info = c.Get();
  EXPECT_EQ(info.PublicIP, "203.0.113.7");
  EXPECT_EQ(info.PublicIPError, "resposta no és una adreça IP: <html>");

  // A service that does not answer within the bound.
  svc.Set(AddressService::Mode::kSlow);
  // Returns after about 300 ms of real time, although the fake clock stands still.
  c.RefreshPublic(bg);
  svc.Release();
  info = c.Get();
  EXPECT_EQ(info.PublicIP, "203.0.113.7");
  // The text is the same whether libcurl's timer or the context's deadline is noticed first.
  EXPECT_EQ(info.PublicIPError, "Get \"" + svc.URL() + "\": context deadline exceeded");

  svc.Set(AddressService::Mode::kAddress, "198.51.100.9");
  c.RefreshPublic(bg);
  info = c.Get();
  EXPECT_EQ(info.PublicIP, "198.51.100.9");
  // A success also clears the error left by the failures before it.
  EXPECT_EQ(info.PublicIPError, "");
}

// The refresh task looks up at once, then whenever more than 30 minutes have passed since the
// last attempt, successful or not.
TEST_F(CollectorTest, RefreshTaskLooksUpEveryThirtyMinutes) {
  AddressService svc;
  Collector c = make(svc.URL());
  // Declared after the collector, so the task is joined before the collector it uses is destroyed.
  base::TaskGroup task(base::Context::Background());  // cancelled and joined when it goes
  task.Go("refresh", [&c](const base::Context& ctx) { return c.Run(ctx); });

  ASSERT_TRUE(testing::WaitFor([&] { return svc.Requests() == 1; }));
  // The request count rises before the answer is stored. Once the task sleeps again, the result is
  // in the cache and the next wait has been computed from the current fake time.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(c.Get().PublicIP, "203.0.113.7");

  svc.Set(AddressService::Mode::kUnavailable);
  // The task sleeps for 30 min + 1 ms, so this leaves it 1 ms short of waking.
  clock_.Advance(30min);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(svc.Requests(), 1) << "exactly 30 minutes is not more than 30 minutes";

  // Passes the remaining millisecond and wakes the task.
  clock_.Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return svc.Requests() == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(c.Get().PublicIPError, "resposta inesperada: 503 Service Unavailable");

  // The failed attempt counts as the last one.
  svc.Set(AddressService::Mode::kAddress, "198.51.100.9");
  // 29 minutes after the failure is too early; the further 2 minutes make 31 and bring the third
  // request.
  clock_.Advance(29min);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(svc.Requests(), 2);
  clock_.Advance(2min);
  ASSERT_TRUE(testing::WaitFor([&] { return svc.Requests() == 3; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Info info = c.Get();
  EXPECT_EQ(info.PublicIP, "198.51.100.9");
  EXPECT_EQ(info.PublicIPError, "");
}

// A lookup that hangs holds nobody else up: the host fields and the status answer from the
// cache meanwhile, and cancelling the task's context ends the lookup.
TEST_F(CollectorTest, HangingLookupBlocksNeitherHostFieldsNorGet) {
  AddressService svc;
  svc.Set(AddressService::Mode::kSlow);
  // Built directly because make() fixes a 300 ms timeout. The hour given here is cut to the
  // client's own 10 s, which leaves time for the checks below before the cancel.
  Collector slow({.PublicIPURL = svc.URL(), .LookupTimeout = 1h}, interfaces_, clock_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Its destructor cancels the lookup should an assertion end the test early.
  auto task = std::make_unique<base::TaskGroup>(ctx);
  task->Go("refresh", [&slow](const base::Context& g) {
    slow.RefreshPublic(g);
    return base::Ok();
  });
  // From here on the lookup is known to be under way, so the calls below really compete with it.
  ASSERT_TRUE(testing::WaitFor([&] { return svc.Requests() == 1; }));

  interfaces_.SetOutbound(ip("192.168.1.20"));
  EXPECT_EQ(slow.HostFields().PrimaryIP, "192.168.1.20");
  EXPECT_EQ(slow.HostFields().PublicIP, "");
  // The first Get also has to list the interfaces, which it can do because the lookup does not
  // hold the lock.
  EXPECT_EQ(slow.Get().PrivateIPs.size(), 2u);
  // A second refresh leaves the lookup to the one under way.
  slow.RefreshPublic(base::Context::Background());
  // The call above ran on this thread, so reaching this line shows that it did not wait for the
  // hanging lookup.
  EXPECT_EQ(svc.Requests(), 1);

  cancel();
  // Joins the task, so the error has been stored by the time it is read.
  ASSERT_TRUE(task->Wait().ok());
  EXPECT_EQ(slow.Get().PublicIPError, "Get \"" + svc.URL() + "\": context canceled");
}

TEST_F(CollectorTest, DisabledLookupTaskEndsAtOnce) {
  AddressService svc;
  Collector c = make(svc.URL(), /*enabled=*/false);
  // Called on the test's own thread: if Run entered its loop, it would sleep on a clock that
  // nobody advances.
  EXPECT_TRUE(c.Run(base::Context::Background()).ok());
  c.RefreshPublic(base::Context::Background());
  EXPECT_EQ(svc.Requests(), 0);
}

TEST_F(CollectorTest, DisabledLookupAsksNobody) {
  AddressService svc;
  Collector c = make(svc.URL(), /*enabled=*/false);
  c.RefreshPublic(base::Context());
  Info info = c.Get();
  EXPECT_EQ(svc.Requests(), 0);
  EXPECT_EQ(info.PublicIP, "");
  EXPECT_EQ(info.PublicIPError, "consulta desactivada per configuració");
  // ordered_json keeps the order of assignment, so private_ips comes before macs; plain json would
  // sort macs first. public_ip is empty and therefore absent.
  nlohmann::ordered_json j = info;
  EXPECT_EQ(j.dump(),
            R"({"private_ips":["192.168.1.20","2001:db8::20"],"macs":["00:1a:2b:3c:4d:5e"],)"
            R"("public_ip_error":"consulta desactivada per configuració"})");
}

TEST_F(CollectorTest, LocalAddressesAreCachedForFiveMinutes) {
  Collector c = make("", /*enabled=*/false);
  EXPECT_EQ(c.Get().PrivateIPs, (std::vector<std::string>{"192.168.1.20", "2001:db8::20"}));
  // The replacement has no hardware address, so the old MAC must vanish as well: a refresh
  // replaces both lists instead of merging them.
  interfaces_.Set({NetInterface{.Name = "eth1", .Up = true, .Addrs = {ip("10.0.0.5")}}});
  clock_.Advance(5min);
  // An age of exactly five minutes is not yet too old, so the two earlier addresses are still
  // served.
  EXPECT_EQ(c.Get().PrivateIPs.size(), 2u);
  clock_.Advance(1s);
  Info info = c.Get();
  EXPECT_EQ(info.PrivateIPs, std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(info.MACs.empty());
  // One listing for the first Get and one after expiry; the Get in between used the cache.
  EXPECT_EQ(interfaces_.ListCalls(), 2);
}

TEST(LocalAddressesTest, UpNonLoopbackInterfacesSorted) {
  platform::fake::FakeNetInterfaces ifs;
  // Each entry tests one rule: loopback left out, link-local addresses dropped, a down interface
  // ignored, a shared MAC kept once, and an interface without a MAC that still contributes its
  // address.
  ifs.Set({
      NetInterface{
          .Name = "lo", .Up = true, .Loopback = true, .Addrs = {ip("127.0.0.1"), ip("::1")}},
      NetInterface{.Name = "wlan0",
                   .Up = true,
                   .HardwareAddr = {0xAA, 0x00, 0x00, 0x00, 0x00, 0x01},
                   .Addrs = {ip("192.168.1.30"), ip("169.254.10.1")}},
      NetInterface{.Name = "down0",
                   .Up = false,
                   .HardwareAddr = {0x02, 0, 0, 0, 0, 9},
                   .Addrs = {ip("10.9.9.9")}},
      NetInterface{.Name = "eth0",
                   .Up = true,
                   .HardwareAddr = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
                   .Addrs = {ip("fe80::1"), ip("2001:db8::1"), ip("10.0.0.2")}},
      // A bond shares its member's MAC; its addresses repeat as well.
      NetInterface{.Name = "bond0",
                   .Up = true,
                   .HardwareAddr = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
                   .Addrs = {ip("10.0.0.2")}},
      NetInterface{.Name = "tun0", .Up = true, .Addrs = {ip("172.16.0.1")}},
  });
  Addresses a = LocalAddresses(ifs);
  EXPECT_EQ(a.IPs,
            (std::vector<std::string>{
                "10.0.0.2", "10.0.0.2", "172.16.0.1", "192.168.1.30", "2001:db8::1"}));
  EXPECT_EQ(a.MACs, (std::vector<std::string>{"00:1a:2b:3c:4d:5e", "aa:00:00:00:00:01"}));

  // A failed listing gives empty lists and not an error.
  ifs.FailList(base::Error("getifaddrs: no"));
  a = LocalAddresses(ifs);
  EXPECT_TRUE(a.IPs.empty());
  EXPECT_TRUE(a.MACs.empty());
}

TEST(LocalAddressesTest, OnlyLoopbackGivesNullLists) {
  platform::fake::FakeNetInterfaces ifs;
  ifs.Set({NetInterface{.Name = "lo", .Up = true, .Loopback = true, .Addrs = {ip("127.0.0.1")}}});
  testing::FakeClock clock(base::Time{});
  Collector c({.PublicIPEnabled = false}, ifs, clock);
  // Uses the plain json overload, where the ordered one is covered by the disabled-lookup test.
  nlohmann::json j = c.Get();
  EXPECT_TRUE(j["private_ips"].is_null());
  EXPECT_TRUE(j["macs"].is_null());
  EXPECT_FALSE(j.contains("public_ip"));
}

TEST(LocalAddressesTest, RealInterfacesFollowTheRules) {
  // The result depends on the machine that runs the test, so just the rules are checked and empty
  // lists pass too.
  Addresses a = LocalAddresses(platform::SystemNetInterfaces());
  EXPECT_TRUE(std::is_sorted(a.IPs.begin(), a.IPs.end()));
  EXPECT_TRUE(std::is_sorted(a.MACs.begin(), a.MACs.end()));
  // Looking at neighbours is enough to find duplicates because the list is sorted.
  EXPECT_EQ(std::adjacent_find(a.MACs.begin(), a.MACs.end()), a.MACs.end());
  for (const std::string& text : a.IPs) {
    auto addr = IPAddress::Parse(text);
    ASSERT_TRUE(addr.has_value()) << text;
    EXPECT_FALSE(addr->IsLoopback()) << text;
    EXPECT_FALSE(addr->IsLinkLocalUnicast()) << text;
  }
  for (const std::string& mac : a.MACs) {
    EXPECT_EQ(mac, base::ToLowerASCII(mac));
    // Linux reports an all-zero hardware address for loopback, which the listing leaves out.
    EXPECT_NE(mac, "00:00:00:00:00:00");
  }
}

TEST_F(CollectorTest, PrimaryIsTheOutboundAddressWithItsMAC) {
  Collector c = make("", /*enabled=*/false);
  // Chosen because it is not the first address in sorted order, so a match cannot come from the
  // fallback.
  interfaces_.SetOutbound(ip("2001:db8::20"));
  EXPECT_EQ(c.Primary(),
            (std::pair<std::string, std::string>{"2001:db8::20", "00:1a:2b:3c:4d:5e"}));

  // An outbound address on no listed interface has no MAC.
  interfaces_.SetOutbound(ip("10.8.0.3"));
  // The address is kept even though its interface is unknown, as can happen with a tunnel.
  EXPECT_EQ(c.Primary(), (std::pair<std::string, std::string>{"10.8.0.3", ""}));

  // No route: the first sorted address and MAC.
  interfaces_.SetOutbound(base::Error("network is unreachable"));
  // The link-local address does not take part, since the fallback reads the filtered lists.
  EXPECT_EQ(c.Primary(),
            (std::pair<std::string, std::string>{"192.168.1.20", "00:1a:2b:3c:4d:5e"}));
}

TEST_F(CollectorTest, HostFieldsForTheSender) {
  AddressService svc;
  Collector c = make(svc.URL());
  interfaces_.SetOutbound(ip("192.168.1.20"));
  // The primary address needs no lookup, while the public one stays empty until a refresh has
  // finished.
  EXPECT_EQ(c.HostFields().PublicIP, "") << "no lookup yet";
  c.RefreshPublic(base::Context());
  HostFields f = c.HostFields();
  EXPECT_EQ(f.PrimaryIP, "192.168.1.20");
  EXPECT_EQ(f.PublicIP, "203.0.113.7");
  EXPECT_EQ(f.PrimaryMAC, "00:1a:2b:3c:4d:5e");
}

}  // namespace
}  // namespace corvane::netinfo
