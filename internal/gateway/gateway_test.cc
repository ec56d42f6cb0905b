/*
 * Exercises the endpoint helpers and the selector against a DNS server running inside the test
 * process, so lookups cross real loopback sockets. A selector test fills the responder's table,
 * builds a selector that has the responder as its resolver, and then checks the order handed out
 * by Primary and NextFailover, the query counters and the captured log. Cache age is measured on a
 * fake clock that a test advances by hand, whereas the limits on a lookup run in real time. The
 * responder serves from its own thread, so what a test changes or reads while it runs is either
 * atomic or guarded by its mutex.
 */
#include "internal/gateway/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/testing/log_fields.h"
#include "internal/testing/testing.h"

namespace corvane::gateway {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogField;

// ---------------------------------------------------------------------------------------------
// A DNS server on loopback that answers SRV queries from a table, over UDP and TCP on one port.

struct SRVAnswer {
  // May be written with or without the final dot: putName stops once the text is used up, so
  // "a.example." and "a.example" give the same bytes.
  std::string target;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
};

// One thread polls both sockets and a stop descriptor, and answers one query after another. The
// constructor starts the thread once the descriptors are final, and the destructor joins it before
// closing them, so serve() can read them without a lock.
class DNSResponder {
 public:
  enum class Mode {
    kAnswer,       // the table's records (NXDOMAIN for unknown names)
    kServFail,     // SERVFAIL to everything
    kSilent,       // read queries, never answer
    kTruncateUDP,  // UDP answers carry no records and the TC bit; TCP answers in full
  };

  DNSResponder() {
    // Bind UDP first, then TCP on the same port; retry when another program holds the TCP one.
    for (int attempt = 0; attempt < 20 && tcp_ < 0; attempt++) {
      // Port 0 lets the kernel pick a free port, which bound() stores in port_. The TCP bind below
      // asks for that same number, so UDP has to come first.
      udp_ = bound(SOCK_DGRAM, 0);
      tcp_ = bound(SOCK_STREAM, port_);
      if (tcp_ < 0) {
        ::close(udp_);
        udp_ = -1;
      }
    }
    EXPECT_GE(tcp_, 0) << "no port for the DNS responder";
    ::listen(tcp_, 8);
    // Nothing reads this descriptor, so after the destructor's single write it stays readable and
    // serve() sees it on its next poll, even if it was busy at that moment.
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this] { serve(); });
  }

  ~DNSResponder() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    // The join comes before the closes. Otherwise the thread could poll a descriptor number that
    // has already been closed or reused.
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
    ::close(stop_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replaces the whole answer for the name. The key needs the form that answer() rebuilds from the
  // labels, joined by dots with none at the end: "gw.test", not "gw.test.".
  void Set(const std::string& name, std::vector<SRVAnswer> answers) {
    base::MutexLock lock(mu_);
    table_[name] = std::move(answers);
  }
  void SetMode(Mode m) { mode_ = m; }
  int UDPQueries() const { return udp_queries_; }
  int TCPQueries() const { return tcp_queries_; }
  // Returns a copy, because the serving thread may append to the list as soon as the lock is
  // released.
  std::vector<std::string> Names() const {
    base::MutexLock lock(mu_);
    return names_;
  }

 private:
  // Returns the bound socket, or -1 when the bind fails, for example because the port is taken. On
  // failure port_ keeps its value; on success it is read back from the kernel, which for the TCP
  // call confirms the number already there.
  int bound(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return fd;
  }

  // Waits without a time limit, so it ends only through stop_. That descriptor is checked before
  // the sockets, so pending queries do not delay the shutdown.
  void serve() {
    for (;;) {
      pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is repeated; its revents are not
      // looked at.
      if (::poll(fds, 3, -1) < 0) {
        continue;
      }
      if (fds[2].revents != 0) {
        return;
      }
      if (fds[0].revents & POLLIN) {
        serveUDP();
      }
      if (fds[1].revents & POLLIN) {
        serveTCP();
      }
    }
  }

  // Handles one datagram per call; if more are queued, the next poll returns at once. An empty
  // reply means that nothing is sent, which leaves the client waiting.
  void serveUDP() {
    uint8_t buf[1500];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) {
      return;
    }
    // Counted before the reply goes out, so a test that already holds the result also sees the
    // query in the counter. Silent mode counts too, and CancelledContextEndsTheLookup relies on
    // that to know that a lookup is under way.
    udp_queries_++;
    std::string reply = answer(std::string(reinterpret_cast<char*>(buf), n), /*tcp=*/false);
    if (!reply.empty()) {
      ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  // One connection at a time, queries until the client closes it.
  void serveTCP() {
    int conn = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      return;
    }
    // The accepted socket is blocking and is served on the only thread. Without this limit an idle
    // client would hold up UDP service and the destructor's join; with it, the connection is given
    // up after two seconds without data.
    timeval tv{2, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      uint8_t len_buf[2];
      if (!readFull(conn, len_buf, 2)) {
        break;
      }
      // DNS over TCP puts a two-byte length, high byte first, before each message: 0x01 0x2C
      // announces 300 bytes. The reply below is framed the same way.
      size_t len = (size_t{len_buf[0]} << 8) | len_buf[1];
      std::string query(len, '\0');
      if (!readFull(conn, reinterpret_cast<uint8_t*>(query.data()), len)) {
        break;
      }
      tcp_queries_++;
      std::string reply = answer(query, /*tcp=*/true);
      // No reply for this query, but the connection stays open and the next query is read from it.
      if (reply.empty()) {
        continue;
      }
      std::string framed;
      framed.push_back(static_cast<char>(reply.size() >> 8));
      framed.push_back(static_cast<char>(reply.size() & 0xff));
      framed += reply;
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
      // which would end the test process.
      [[maybe_unused]] ssize_t w = ::send(conn, framed.data(), framed.size(), MSG_NOSIGNAL);
    }
    ::close(conn);
  }

  // Collects exactly n bytes, since TCP may deliver a message in pieces. End of stream, an error
  // and the receive timeout all give false, and the caller then closes the connection.
  static bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) {
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // Network byte order, high byte first: port 443 is 0x01BB and is written as 0x01, 0xBB.
  static void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }

  // Writes a name as length-prefixed labels ended by a zero byte: "gw.test" becomes 2 "gw" 4
  // "test" 0. An empty name is just the zero byte.
  static void putName(std::string& out, std::string_view name) {
    while (!name.empty()) {
      size_t dot = name.find('.');
      std::string_view label = name.substr(0, dot);
      out.push_back(static_cast<char>(label.size()));
      out.append(label);
      name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    out.push_back('\0');
  }

  // Builds the reply to one raw query without its TCP length prefix. The result is empty when
  // nothing should be sent: the query is shorter than the 12-byte header, its question is cut off,
  // or the mode is silent.
  std::string answer(const std::string& q, bool tcp) {
    if (q.size() < 12) {
      return {};
    }
    // Question name.
    std::string name;
    size_t i = 12;
    // Each step skips a length byte and its label. For "gw.test" i goes 12, 15, 20 and stops at
    // the zero byte, so question_end is 25.
    while (i < q.size() && q[i] != 0) {
      size_t len = static_cast<uint8_t>(q[i]);
      if (!name.empty()) {
        name.push_back('.');
      }
      name.append(q, i + 1, len);
      i += len + 1;
    }
    size_t question_end = i + 5;  // zero byte, type, class
    // A label length that runs past the data leaves i beyond the end, so this test also rejects a
    // broken name before the question is copied.
    if (question_end > q.size()) {
      return {};
    }
    {
      base::MutexLock lock(mu_);
      // Recorded ahead of the mode check, so names asked in silent mode are listed as well.
      names_.push_back(name);
    }
    // Read once, so that a SetMode call during this query cannot mix two modes in one reply.
    Mode mode = mode_;
    if (mode == Mode::kSilent) {
      return {};
    }
    std::vector<SRVAnswer> records;
    bool known = false;
    {
      base::MutexLock lock(mu_);
      if (auto it = table_.find(name); it != table_.end()) {
        known = true;
        records = it->second;
      }
    }
    // The bit copied from the query lands on 0x0100. With 0x0080 added below, a query that asks
    // for recursion gets 0x8580 on success and 0x8583 for an unknown name.
    uint16_t flags = 0x8400 | (static_cast<uint8_t>(q[2]) & 0x01) << 8;  // QR, AA, RD copied
    uint16_t rcode = 0;
    if (mode == Mode::kServFail) {
      rcode = 2;
      records.clear();
    } else if (!known) {
      rcode = 3;
    }
    // Over UDP the client gets the TC bit and no records, which tells it to ask again over TCP.
    // There the same mode falls through and the records are sent.
    if (mode == Mode::kTruncateUDP && !tcp) {
      flags |= 0x0200;  // TC
      records.clear();
    }
    std::string out;
    out.append(q, 0, 2);  // id
    put16(out, static_cast<uint16_t>(flags | 0x0080 | rcode));
    // The four counts: one question, the answers, and no authority or additional records. They
    // have to match what is appended below; extra sections of the query are not echoed.
    put16(out, 1);
    put16(out, static_cast<uint16_t>(records.size()));
    put16(out, 0);
    put16(out, 0);
    out.append(q, 12, question_end - 12);
    for (const auto& r : records) {
      // A compression pointer: the two top bits mark it and the rest is offset 12, where the
      // question's name starts right after the header.
      put16(out, 0xC00C);  // the question's name
      put16(out, 33);      // SRV
      put16(out, 1);       // IN
      // The TTL takes four bytes, so it is written as a high half of 0 and a low half of 60.
      put16(out, 0);
      put16(out, 60);  // TTL
      // Built separately because its length has to be written in front of it, and that depends on
      // the encoded target.
      std::string rdata;
      put16(rdata, r.priority);
      put16(rdata, r.weight);
      put16(rdata, r.port);
      putName(rdata, r.target);
      put16(out, static_cast<uint16_t>(rdata.size()));
      out += rdata;
    }
    return out;
  }

  int udp_ = -1;
  int tcp_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  mutable base::Mutex mu_;
  std::map<std::string, std::vector<SRVAnswer>> table_ GUARDED_BY(mu_);
  std::vector<std::string> names_ GUARDED_BY(mu_);
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::jthread thread_;
};

// A loopback address where nothing listens (the port was free a moment ago).
std::string deadResolver() {
  // Binding without a port makes the kernel choose a free one. Once the socket is closed, loopback
  // normally refuses datagrams to it, so a lookup there fails quickly instead of waiting for its
  // timeout.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Gives "host:port" strings, not bare host names.
std::vector<std::string> hosts(const std::vector<Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) {
    out.push_back(e.Address());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(EndpointTest, AddressBracketsIPv6Literals) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"gw", 443, "gw:443"},
      {"::1", 443, "[::1]:443"},
      {"10.0.0.5", 8443, "10.0.0.5:8443"},
      {"fe80::1%eth0", 50051, "[fe80::1%eth0]:50051"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Endpoint{c.host, c.port, 0, 0}.Address()), c.want);
  }
}

// The second endpoint differs in priority and weight yet is equal, while a change of letter case
// alone makes two hosts different.
TEST(EndpointTest, EqualComparesHostAndPortOnly) {
  Endpoint a{"gw.example", 443, 10, 100};
  EXPECT_TRUE(a.Equal({"gw.example", 443, 20, 5}));
  EXPECT_FALSE(a.Equal({"GW.example", 443, 10, 100}));
  EXPECT_FALSE(a.Equal({"gw.example", 444, 10, 100}));
}

TEST(EndpointTest, FromConfigDefaultsPortTo443) {
  auto eps = EndpointsFromConfig({{"a", 0, 10, 100}, {"b", 8443, 20, 5}});
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].Address(), "a:443");
  EXPECT_EQ(eps[0].Priority, 10);
  EXPECT_EQ(eps[0].Weight, 100);
  EXPECT_EQ(eps[1].Address(), "b:8443");
}

// The selector keeps a reference to clock_, so a test must not let it outlive the fixture. Holding
// the pointer in a local of the test body ensures that.
class SelectorTest : public ::testing::Test {
 protected:
  SelectorTest() : clock_(base::Time(std::chrono::hours(24 * 365 * 56))) {}

  // CacheTTL is left at zero, so kDefaultCacheTTL applies, and the cache tests advance the clock
  // by it. An empty resolver list would select the system's resolver, so tests that pass one also
  // leave the service empty.
  std::shared_ptr<Selector> selector(std::string service,
                                     std::vector<Endpoint> fallback,
                                     std::vector<std::string> resolvers,
                                     base::Duration timeout = 2s) {
    return NewSelector({.Service = std::move(service),
                        .Fallback = std::move(fallback),
                        .Resolvers = std::move(resolvers),
                        .Timeout = timeout,
                        .Logger = log_.logger()},
                       clock_);
  }

  base::Context ctx_;
  testing::FakeClock clock_;
  LogCapture log_;
  DNSResponder dns_;
};

// Priority 10 goes before 20, and within 10 weight 9 goes before 1, which gives b, a, c. A
// resolver is configured, so the zero query count shows that the empty service name alone prevents
// the lookup.
TEST_F(SelectorTest, WithoutServiceMakesNoQueryAndSortsFallback) {
  auto sel =
      selector("", {{"c", 443, 20, 1}, {"a", 443, 10, 1}, {"b", 443, 10, 9}}, {dns_.Address()});
  auto first = sel->Primary(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, "b");
  EXPECT_EQ(sel->NextFailover(ctx_)->Host, "a");
  EXPECT_EQ(sel->NextFailover(ctx_)->Host, "c");
  EXPECT_EQ(dns_.UDPQueries(), 0);
}

// Both discovered gateways have priority 10, so weight 50 puts b before a; the fallback has
// priority 20 and comes last despite its weight of 100.
TEST_F(SelectorTest, OrdersByPriorityThenWeightWithFallbackLast) {
  dns_.Set("_gw._tcp.corp.test", {{"a.example.", 10, 5, 443}, {"b.example.", 10, 50, 443}});
  auto sel = selector("_gw._tcp.corp.test", {{"fb.example", 443, 20, 100}}, {dns_.Address()});
  ASSERT_TRUE(sel->Primary(ctx_));
  std::vector<std::string> order{sel->Primary(ctx_)->Address()};
  while (auto next = sel->NextFailover(ctx_)) {
    order.push_back(next->Address());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b.example:443", "a.example:443", "fb.example:443"}));
  // The name is queried exactly as configured, once (the list is cached).
  EXPECT_EQ(dns_.Names(), std::vector<std::string>{"_gw._tcp.corp.test"});
  auto found = testing::WithMessage(log_, "gateways descoberts per SRV");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(LogField(found[0], "count"), "2");
  EXPECT_EQ(LogField(found[0], "component"), "gateway");
}

// All three share priority and weight, so only the original order can separate them. z stays ahead
// of y as in the answer, and the fallback x follows.
TEST_F(SelectorTest, EqualPriorityAndWeightKeepAnswerOrderBeforeFallback) {
  dns_.Set("gw.test", {{"z.example.", 10, 10, 1}, {"y.example.", 10, 10, 2}});
  auto sel = selector("gw.test", {{"x.example", 3, 10, 10}}, {dns_.Address()});
  std::vector<std::string> order{sel->Primary(ctx_)->Address()};
  while (auto next = sel->NextFailover(ctx_)) {
    order.push_back(next->Address());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"z.example:1", "y.example:2", "x.example:3"}));
}

// The address appears in both lists. The discovered priority 30 replaces the configured 1, so
// "other" with 20 moves to the front and the duplicate is handed out once.
TEST_F(SelectorTest, DiscoveredGatewayWinsOverFallbackWithSameAddress) {
  dns_.Set("gw.test", {{"gw.example.", 30, 1, 443}});
  auto sel =
      selector("gw.test", {{"gw.example", 443, 1, 100}, {"other", 443, 20, 1}}, {dns_.Address()});
  auto first = sel->Primary(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, "other");
  auto second = sel->NextFailover(ctx_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Host, "gw.example");
  EXPECT_EQ(second->Priority, 30);  // the discovered values apply
  EXPECT_EQ(second->Weight, 1);
  EXPECT_FALSE(sel->NextFailover(ctx_));
}

TEST_F(SelectorTest, OnlyOneTrailingDotIsRemoved) {
  dns_.Set("gw.test", {{"gw.example.", 1, 1, 443}});
  auto sel = selector("gw.test", {}, {dns_.Address()});
  EXPECT_EQ(sel->Primary(ctx_)->Host, "gw.example");
}

// Running off the end does not wrap around: each further call returns nothing and logs again,
// hence two error entries. Primary goes back to the start, so the failover entries are b, c and b
// again.
TEST_F(SelectorTest, FailoverWalksTheListThenReportsExhaustion) {
  auto sel = selector("", {{"a", 1, 1, 0}, {"b", 2, 2, 0}, {"c", 3, 3, 0}}, {});
  EXPECT_EQ(sel->Primary(ctx_)->Host, "a");
  EXPECT_EQ(sel->NextFailover(ctx_)->Host, "b");
  EXPECT_EQ(sel->NextFailover(ctx_)->Host, "c");
  EXPECT_FALSE(sel->NextFailover(ctx_));
  EXPECT_FALSE(sel->NextFailover(ctx_));
  EXPECT_EQ(sel->Primary(ctx_)->Host, "a");
  EXPECT_EQ(sel->NextFailover(ctx_)->Host, "b");

  auto failovers = testing::WithMessage(log_, "failover");
  ASSERT_EQ(failovers.size(), 3u);
  EXPECT_EQ(LogField(failovers[0], "level"), "WARN");
  EXPECT_EQ(LogField(failovers[0], "endpoint"), "b:2");
  EXPECT_EQ(LogField(failovers[1], "endpoint"), "c:3");
  auto exhausted = testing::WithMessage(log_, "tots els gateways exhaurits");
  ASSERT_EQ(exhausted.size(), 2u);
  EXPECT_EQ(LogField(exhausted[0], "level"), "ERROR");
}

TEST_F(SelectorTest, NoCandidatesAtAll) {
  auto sel = selector("", {}, {});
  EXPECT_FALSE(sel->Primary(ctx_));
  EXPECT_FALSE(sel->NextFailover(ctx_));
}

// The lifetime's end is exclusive: one nanosecond before kDefaultCacheTTL the old list is still
// served, and at exactly that age a new query is made.
TEST_F(SelectorTest, CachedListIsServedUntilItsLifetimeEnds) {
  dns_.Set("gw.test", {{"a.example.", 1, 1, 443}});
  auto sel = selector("gw.test", {}, {dns_.Address()});
  EXPECT_EQ(sel->Primary(ctx_)->Host, "a.example");
  dns_.Set("gw.test", {{"b.example.", 1, 1, 443}});

  clock_.Advance(kDefaultCacheTTL - 1ns);
  EXPECT_EQ(sel->Primary(ctx_)->Host, "a.example");
  EXPECT_FALSE(sel->NextFailover(ctx_));
  EXPECT_EQ(dns_.UDPQueries(), 1);

  clock_.Advance(1ns);
  EXPECT_EQ(sel->Primary(ctx_)->Host, "b.example");
  EXPECT_EQ(dns_.UDPQueries(), 2);
}

// The context is cancelled before the call, so that caller gets just the fallback. The clock has
// not moved when the second caller finds srv.example, which shows that the first list was not
// kept.
TEST_F(SelectorTest, ListFoundByACancelledCallerIsNotCached) {
  dns_.Set("gw.test", {{"srv.example.", 1, 1, 443}});
  auto sel = selector("gw.test", {{"fb.example", 443, 50, 1}}, {dns_.Address()});
  auto [gone, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(sel->Primary(gone)->Host, "fb.example");
  EXPECT_EQ(sel->Primary(ctx_)->Host, "srv.example");
}

// Two calls at the same clock time cause two queries, so an empty result is looked up again at
// once and a recovered server is noticed without waiting for the cache to expire.
TEST_F(SelectorTest, EmptyListIsNeverServedFromCache) {
  dns_.SetMode(DNSResponder::Mode::kServFail);
  auto sel = selector("gw.test", {}, {dns_.Address()});
  EXPECT_FALSE(sel->Primary(ctx_));
  EXPECT_FALSE(sel->Primary(ctx_));
  EXPECT_EQ(dns_.UDPQueries(), 2);

  dns_.SetMode(DNSResponder::Mode::kAnswer);
  dns_.Set("gw.test", {{"back.example.", 1, 1, 443}});
  EXPECT_EQ(sel->Primary(ctx_)->Host, "back.example");
}

// A list made of fallbacks after a failed lookup is cached like a discovered one: the later calls
// add no warning until a full lifetime has passed.
TEST_F(SelectorTest, UnreachableResolverGivesWarningAndFallbackOncePerLifetime) {
  auto sel = selector("gw.test", {{"fb.example", 443, 1, 1}}, {deadResolver()});
  auto first = sel->Primary(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, "fb.example");
  EXPECT_FALSE(sel->NextFailover(ctx_));
  EXPECT_EQ(sel->Primary(ctx_)->Host, "fb.example");

  auto warnings = testing::WithMessage(log_, "DNS SRV ha fallat, s'usarà el fallback");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(LogField(warnings[0], "level"), "WARN");
  EXPECT_EQ(LogField(warnings[0], "service"), "gw.test");
  // rfind with position 0 can match only at the start, so this is a prefix check. The rest of the
  // text describes the cause and is left open.
  EXPECT_EQ(LogField(warnings[0], "err").rfind("consulta SRV de gw.test: ", 0), 0u) << warnings[0];

  clock_.Advance(kDefaultCacheTTL);
  EXPECT_EQ(sel->Primary(ctx_)->Host, "fb.example");
  EXPECT_EQ(testing::WithMessage(log_, "DNS SRV ha fallat, s'usarà el fallback").size(), 2u);
}

TEST_F(SelectorTest, SilentResolverIsBoundedByTheTimeout) {
  dns_.SetMode(DNSResponder::Mode::kSilent);
  auto sel = selector("gw.test", {{"fb.example", 443, 1, 1}}, {dns_.Address()}, 200ms);
  EXPECT_EQ(sel->Primary(ctx_)->Host, "fb.example");
  EXPECT_EQ(testing::WithMessage(log_, "DNS SRV ha fallat, s'usarà el fallback").size(), 1u);
}

// The 60-second timeout is far longer than the test should take. The canceller waits until the
// query has reached the responder, so the cancellation hits a lookup in progress rather than one
// not yet begun.
TEST_F(SelectorTest, CancelledContextEndsTheLookup) {
  dns_.SetMode(DNSResponder::Mode::kSilent);
  auto sel = selector("gw.test", {{"fb.example", 443, 1, 1}}, {dns_.Address()}, 60s);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([this, &cancel = cancel] {
    testing::WaitFor([&] { return dns_.UDPQueries() > 0; });
    cancel();
  });
  EXPECT_EQ(sel->Primary(ctx)->Host, "fb.example");
  EXPECT_EQ(testing::WithMessage(log_, "DNS SRV ha fallat, s'usarà el fallback").size(), 1u);
}

// Each server sees one query per lookup. The second round raises both counters to 2, so the
// position among the resolvers is not carried over from the previous lookup.
TEST_F(SelectorTest, EveryLookupStartsAtTheFirstResolverAndMovesOnAfterFailure) {
  DNSResponder failing;
  failing.SetMode(DNSResponder::Mode::kServFail);
  dns_.Set("gw.test", {{"a.example.", 1, 1, 443}});
  auto sel = selector("gw.test", {}, {failing.Address(), dns_.Address()});

  EXPECT_EQ(sel->Primary(ctx_)->Host, "a.example");
  EXPECT_EQ(failing.UDPQueries(), 1);
  EXPECT_EQ(dns_.UDPQueries(), 1);

  clock_.Advance(kDefaultCacheTTL);
  EXPECT_EQ(sel->Primary(ctx_)->Host, "a.example");
  EXPECT_EQ(failing.UDPQueries(), 2);
  EXPECT_EQ(dns_.UDPQueries(), 2);
}

// The bad entry uses up the first attempt, and the second resolver still answers.
TEST_F(SelectorTest, UnparsableResolverCountsAsAFailedConnection) {
  dns_.Set("gw.test", {{"a.example.", 1, 1, 443}});
  auto sel = selector("gw.test", {}, {"not-an-address", dns_.Address()});
  EXPECT_EQ(sel->Primary(ctx_)->Host, "a.example");
}

TEST_F(SelectorTest, TruncatedAnswerIsRetriedOverTCP) {
  dns_.SetMode(DNSResponder::Mode::kTruncateUDP);
  dns_.Set("gw.test", {{"a.example.", 1, 1, 443}, {"b.example.", 2, 1, 443}});
  auto sel = selector("gw.test", {}, {dns_.Address()});
  // Elements of a braced list are evaluated from left to right, so Primary runs before
  // NextFailover.
  EXPECT_EQ(hosts({*sel->Primary(ctx_), *sel->NextFailover(ctx_)}),
            (std::vector<std::string>{"a.example:443", "b.example:443"}));
  EXPECT_EQ(dns_.UDPQueries(), 1);
  EXPECT_EQ(dns_.TCPQueries(), 1);
}

// The UDP socket takes the first resolver, and the TCP retry opens a second socket, which takes
// the next one. The answer therefore comes from dns_, while the first responder sees no TCP query.
TEST_F(SelectorTest, TCPRetryGoesToTheNextResolver) {
  DNSResponder first;
  first.SetMode(DNSResponder::Mode::kTruncateUDP);
  first.Set("gw.test", {{"first.example.", 1, 1, 443}});
  dns_.Set("gw.test", {{"second.example.", 1, 1, 443}});
  auto sel = selector("gw.test", {}, {first.Address(), dns_.Address()});
  EXPECT_EQ(sel->Primary(ctx_)->Host, "second.example");
  EXPECT_EQ(first.UDPQueries(), 1);
  EXPECT_EQ(first.TCPQueries(), 0);
  EXPECT_EQ(dns_.TCPQueries(), 1);
}

}  // namespace
}  // namespace corvane::gateway
