/*
 * Performs an SRV lookup with c-ares while blocking the caller in a poll loop. LookupSRV sets up a
 * channel, starts one query and passes socket events and timeouts to c-ares until onAnswer has
 * filled the QueryState, the deadline passes or the context is cancelled. With configured
 * resolvers, the callbacks of ResolverDialer replace the socket calls of c-ares and choose the
 * real destination; without them c-ares uses the system's settings. The channel holds raw pointers
 * to the query state and the dialer, so both have to outlive it.
 */
#include "internal/gateway/srv_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/base/unique_fd.h"

namespace corvane::gateway::internal {

namespace {

using std::chrono::steady_clock;

// The static is initialised once, even when several threads arrive together. Its status is kept,
// so a failed initialisation is reported by each later lookup without another try.
base::Error libraryReady() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    return base::Errorf("inicialitzant c-ares: {}", ares_strerror(status));
  }
  return base::Ok();
}

struct SockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "1.2.3.4:53" or "[::1]:53"; nullopt when the text is not of that form.
std::optional<SockAddr> parseResolver(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:53" the bracket closes at index 4, so the host is the three characters after the
    // first and the port starts at index 6.
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    // The first and the last colon must be the same one. An unbracketed "::1:53" is refused,
    // because its port cannot be told apart from the address.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int port_num = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  // The number must use up the whole text: "53x" stops early and an empty port is an error. Zero
  // and values above 65535 are refused before the cast to 16 bits.
  if (ec != std::errc() || end != port.data() + port.size() || port_num < 1 || port_num > 65535) {
    return std::nullopt;
  }
  // inet_pton needs a terminating zero, which a string_view does not promise. It accepts only
  // numeric addresses, so a host name ends in nullopt.
  std::string host_text(host);
  SockAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port_num));
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port_num));
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

// Sends every socket that c-ares opens during one lookup to the next configured resolver, in
// list order from the first, whatever server c-ares meant. c-ares itself is given one
// placeholder server per resolver (so it makes as many attempts as there are resolvers and
// moves on after a failure); the placeholders are never dialled. Answers are reported as coming
// from the address c-ares connected to, so its check of the sender's address still holds (the
// socket is connected: nothing but the resolver's own answers reach it).
class ResolverDialer {
 public:
  // An entry that does not parse keeps its place as nullopt, so targets_ stays as long as the
  // placeholder list and the bad entry costs one attempt.
  explicit ResolverDialer(const std::vector<std::string>& resolvers) {
    for (const auto& r : resolvers) {
      targets_.push_back(parseResolver(r));
    }
  }

  static const ares_socket_functions kFunctions;

 private:
  // One entry per open socket: the resolver it really connects to, and the address that
  // connectSocket was given and receive() reports back.
  struct Sock {
    SockAddr target;
    SockAddr seen_by_cares;
  };

  static ResolverDialer& self(void* user_data) { return *static_cast<ResolverDialer*>(user_data); }

  // Picks targets in turn: with two resolvers, successive sockets go to 0, 1, 0. targets_ must not
  // be empty because of the modulo; LookupSRV installs these callbacks only when there are
  // resolvers.
  static ares_socket_t openSocket(int /*family*/, int type, int protocol, void* user_data) {
    ResolverDialer& d = self(user_data);
    base::MutexLock lock(d.mu_);
    const std::optional<SockAddr>& target = d.targets_[d.next_++ % d.targets_.size()];
    if (!target) {
      errno = EINVAL;  // not an address: this attempt fails and the client moves on
      return ARES_SOCKET_BAD;
    }
    // The family comes from the target and not from c-ares, whose placeholders are IPv4; an IPv6
    // resolver needs an IPv6 socket.
    int fd = ::socket(target->addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
      return ARES_SOCKET_BAD;
    }
    d.socks_[fd] = Sock{*target, {}};
    return fd;
  }

  // The entry goes before the descriptor is closed. After the close the kernel may give the same
  // number to a new socket, and a late erase would remove that socket's entry.
  static int closeSocket(ares_socket_t fd, void* user_data) {
    ResolverDialer& d = self(user_data);
    {
      base::MutexLock lock(d.mu_);
      d.socks_.erase(fd);
    }
    return ::close(fd);
  }

  // Notes the address c-ares asked for and connects to the socket's own target. The result and
  // errno of connect are passed on unchanged, so c-ares can recognise a TCP connection still in
  // progress by EINPROGRESS.
  static int connectSocket(ares_socket_t fd,
                           const sockaddr* addr,
                           ares_socklen_t len,
                           void* user_data) {
    ResolverDialer& d = self(user_data);
    SockAddr target;
    {
      base::MutexLock lock(d.mu_);
      auto it = d.socks_.find(fd);
      if (it == d.socks_.end()) {
        errno = EBADF;
        return -1;
      }
      size_t n = std::min<size_t>(len, sizeof(sockaddr_storage));
      std::memcpy(&it->second.seen_by_cares.addr, addr, n);
      it->second.seen_by_cares.len = static_cast<socklen_t>(n);
      target = it->second.target;
    }
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len);
  }

  // The real sender is not requested from the kernel; the address noted by connectSocket is filled
  // in instead. Errors pass through with errno as recvfrom set it.
  static ares_ssize_t receive(ares_socket_t fd,
                              void* buf,
                              size_t len,
                              int flags,
                              sockaddr* from,
                              ares_socklen_t* from_len,
                              void* user_data) {
    ssize_t n = ::recvfrom(fd, buf, len, flags, nullptr, nullptr);
    if (n >= 0 && from != nullptr && from_len != nullptr) {
      ResolverDialer& d = self(user_data);
      base::MutexLock lock(d.mu_);
      auto it = d.socks_.find(fd);
      if (it != d.socks_.end()) {
        const SockAddr& seen = it->second.seen_by_cares;
        // Copies no more than the caller's buffer holds, yet reports the full length, as recvfrom
        // does for a shortened address.
        std::memcpy(from, &seen.addr, std::min<size_t>(*from_len, seen.len));
        *from_len = seen.len;
      }
    }
    return n;
  }

  // sendmsg is used instead of writev because it takes MSG_NOSIGNAL: a resolver that closed its
  // TCP connection then causes an error and not a SIGPIPE. The cast is needed because msghdr has
  // no const field for the buffers.
  static ares_ssize_t send(ares_socket_t fd, const iovec* iov, int count, void* /*user_data*/) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  }

  // c-ares may open connections from whichever thread drives it; one lock covers the counter
  // and the socket table.
  base::Mutex mu_;
  std::vector<std::optional<SockAddr>> targets_;  // fixed at construction
  size_t next_ GUARDED_BY(mu_) = 0;
  std::map<ares_socket_t, Sock> socks_ GUARDED_BY(mu_);
};

// Filled by position, so the order has to stay that of the c-ares structure: open, close, connect,
// receive, send.
const ares_socket_functions ResolverDialer::kFunctions = {
    &ResolverDialer::openSocket,
    &ResolverDialer::closeSocket,
    &ResolverDialer::connectSocket,
    &ResolverDialer::receive,
    &ResolverDialer::send,
};

// Shared between LookupSRV and onAnswer without a lock, as the callback runs inside the c-ares
// calls that LookupSRV makes. done ends the poll loop.
struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SRVRecord> records;
};

// Also called with an error status when the query is cancelled or the channel destroyed, so arg
// must still be valid then. The answer buffer is used only after a success.
void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  if (status != ARES_SUCCESS) {
    return;
  }
  ares_srv_reply* reply = nullptr;
  // The parser's status replaces the success of the transfer, so a malformed answer ends as an
  // error. Records keep the order of the answer.
  state->status = ares_parse_srv_reply(abuf, alen, &reply);
  for (ares_srv_reply* r = reply; r != nullptr; r = r->next) {
    state->records.push_back(SRVRecord{r->host, r->port, r->priority, r->weight});
  }
  if (reply != nullptr) {
    ares_free_data(reply);
  }
}

// An unknown name and a name without SRV records both count as not found. Other failures, such as
// a refused connection or SERVFAIL, become kUnavailable.
base::Code codeFor(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return base::Code::kNotFound;
    case ARES_ETIMEOUT:
      return base::Code::kDeadlineExceeded;
    case ARES_ECANCELLED:
      return base::Code::kCancelled;
    default:
      return base::Code::kUnavailable;
  }
}

// Owns the c-ares channel. The pointer stays null until initialisation succeeds, so an early
// return destroys nothing; out() is meant for that one initialisation.
class Channel {
 public:
  Channel() = default;
  ~Channel() {
    if (ch_ != nullptr) {
      ares_destroy(ch_);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ares_channel* out() { return &ch_; }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

// Rounds up, since 0.3 ms cut down to 0 would make the loop spin until the time is reached. Waits
// above 60 seconds are shortened, which merely costs another turn of the loop.
int pollMillis(steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

}  // namespace

base::Result<std::vector<SRVRecord>> LookupSRV(const base::Context& ctx,
                                               std::string_view name,
                                               const std::vector<std::string>& resolvers,
                                               base::Duration timeout) {
  if (base::Error err = libraryReady()) {
    return err;
  }
  const std::string query(name);
  // The limit for the whole lookup is the earlier of the timeout and the context's own deadline.
  steady_clock::time_point deadline =
      steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(timeout);
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }

  // Declared before the channel: destroying the channel runs the pending callback and closes
  // the sockets, which both still need.
  QueryState state;
  ResolverDialer dialer(resolvers);
  // Sized once and not changed afterwards, because the nodes are linked by pointers into this
  // vector.
  std::vector<ares_addr_port_node> placeholders(resolvers.size());

  ares_options opts{};
  // Raised to at least 1, as a duration under a millisecond would otherwise be cut to 0.
  opts.timeout = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  int mask = ARES_OPT_TIMEOUTMS;
  if (!resolvers.empty()) {
    opts.tries = 1;  // one attempt per resolver: c-ares gets as many servers as resolvers
    mask |= ARES_OPT_TRIES;
  }
  Channel channel;
  if (int st = ares_init_options(channel.out(), &opts, mask); st != ARES_SUCCESS) {
    return base::Errorf("consulta SRV de {}: {}", query, ares_strerror(st));
  }
  if (!resolvers.empty()) {
    for (size_t i = 0; i < placeholders.size(); i++) {
      ares_addr_port_node& node = placeholders[i];
      node.next = i + 1 < placeholders.size() ? &placeholders[i + 1] : nullptr;
      node.family = AF_INET;
      node.addr.addr4.s_addr = htonl(INADDR_LOOPBACK);
      node.udp_port = 53;
      node.tcp_port = 53;
    }
    if (int st = ares_set_servers_ports(channel.get(), placeholders.data()); st != ARES_SUCCESS) {
      return base::Errorf("consulta SRV de {}: {}", query, ares_strerror(st));
    }
    // Must precede ares_query, which already opens the first socket.
    ares_set_socket_functions(channel.get(), &ResolverDialer::kFunctions, &dialer);
  }

  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    return base::ErrnoError(errno, "eventfd");
  }
  // Cancellation may come from another thread while this one sits in poll; the write makes the
  // descriptor readable and ends the wait. The registration is declared after wake and so is
  // destroyed before the descriptor closes.
  auto registration = ctx.OnCancel([fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  // ares_query takes the name as given, without the search domains that ares_search would try. It
  // may call onAnswer before it returns, for instance when no socket can be opened, and then the
  // loop is skipped.
  ares_query(channel.get(), query.c_str(), ns_c_in, ns_t_srv, &onAnswer, &state);

  bool timed_out = false;
  while (!state.done) {
    steady_clock::time_point now = steady_clock::now();
    if (ctx.Done() || now >= deadline) {
      // Noted before ares_cancel, which runs onAnswer with a cancelled status. That status alone
      // could not tell an expired deadline from a cancelled context.
      timed_out = !ctx.Done();
      ares_cancel(channel.get());
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked again in each round, because c-ares opens and closes sockets as it moves to another
    // server or to TCP.
    int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) {
        events |= POLLIN;
      }
      if (ARES_GETSOCK_WRITABLE(bits, i)) {
        events |= POLLOUT;
      }
      if (events != 0) {
        fds[n++] = pollfd{socks[i], events, 0};
      }
    }
    nfds_t sock_count = n;
    // Placed after the c-ares sockets and outside sock_count, so it can end the wait but is not
    // handed to c-ares.
    fds[n++] = pollfd{wake.get(), POLLIN, 0};

    timeval max_tv{};
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // Splits the remaining time, which is positive after the check above: 1,500,000 microseconds
    // become 1 second and 500,000 microseconds.
    max_tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    max_tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    timeval tv{};
    // Returns the shorter of the remaining time and the next c-ares timer, so an attempt that
    // expires before the deadline is handled on time.
    timeval* wait = ares_timeout(channel.get(), &max_tv, &tv);
    auto wait_for = std::chrono::seconds(wait->tv_sec) + std::chrono::microseconds(wait->tv_usec);

    int ready = ::poll(fds, n, pollMillis(wait_for));
    // An interrupted wait is no failure: ready is -1, the socket loop is skipped and the timers
    // are still processed.
    if (ready < 0 && errno != EINTR) {
      ares_cancel(channel.get());
      return base::ErrnoError(errno, "poll");
    }
    bool any = false;
    for (nfds_t i = 0; i < sock_count && ready > 0; i++) {
      short re = fds[i].revents;
      if (re == 0) {
        continue;
      }
      any = true;
      // Errors and hang-ups are reported through the read side, where c-ares sees them.
      bool readable = (re & (POLLIN | POLLERR | POLLHUP)) != 0;
      // Reported only if c-ares asked to write on this socket, so an error does not produce a
      // write event it was not waiting for.
      bool writable = (re & (POLLOUT | POLLERR | POLLHUP)) != 0 && (fds[i].events & POLLOUT);
      ares_process_fd(channel.get(),
                      readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Reached after a timeout, a signal or a wake-up without socket activity. c-ares acts on
    // expired attempts only when it is called, so without this the next resolver would not get its
    // turn.
    if (!any) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
    }
  }

  if (timed_out) {
    return base::Errorf(
        base::Code::kDeadlineExceeded, "consulta SRV de {}: temps d'espera esgotat", query);
  }
  // Checked before the query's own status, so an answer that arrives as the context is cancelled
  // is dropped and the caller gets the context's error.
  if (base::Error err = ctx.Err()) {
    return base::Errorf("consulta SRV de {}: {}", query, err);
  }
  if (state.status != ARES_SUCCESS) {
    return base::Errorf(
        codeFor(state.status), "consulta SRV de {}: {}", query, ares_strerror(state.status));
  }
  return std::move(state.records);
}

}  // namespace corvane::gateway::internal
