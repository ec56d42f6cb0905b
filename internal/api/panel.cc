#include "internal/api/panel.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "internal/api/pool.h"
#include "internal/base/strings.h"
#include "internal/base/thread_name.h"
#include "internal/version/version.h"

namespace corvane::api {

// Defined in the source generated from assets/panel/panel.html.
extern const std::string_view kPanelPageHTML;

namespace {

constexpr std::string_view kMarker = "__PANEL_BUILD__";
constexpr time_t kReadTimeoutSeconds = 10;
constexpr time_t kKeepAliveSeconds = 5;
// Connections served at once; workers start as connections come. A browser opens a few to the
// page, the tray one.
constexpr size_t kWorkers = 8;
constexpr size_t kMaxBody = 64 * 1024;

// The page may run its own inline script and style and talk to the server it came from; nothing
// else, so no outside script, style, image or frame can ever be loaded into it.
constexpr const char* kPageCSP =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

bool isLoopbackAddress(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  if (h == "localhost") {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// host:port, with an address that holds a colon in square brackets.
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// The host part of a Host header: "[::1]:8444" -> "::1", "localhost:8444" -> "localhost".
std::string_view hostOf(std::string_view header) {
  if (header.starts_with('[')) {
    size_t close = header.find(']');
    return close == std::string_view::npos ? header : header.substr(1, close - 1);
  }
  size_t colon = header.find(':');
  if (colon != std::string_view::npos && header.find(':', colon + 1) == std::string_view::npos) {
    return header.substr(0, colon);
  }
  return header;
}

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

std::string_view PanelPageTemplate() { return kPanelPageHTML; }

std::string PanelPage(std::string_view version) {
  std::string page(kPanelPageHTML);
  if (size_t at = page.find(kMarker); at != std::string::npos) {
    page.replace(at, kMarker.size(), version);
  }
  return page;
}

PanelServer::PanelServer(std::string bind, int port, StatusFunc status, base::Logger log)
    : bind_(std::move(bind)),
      port_(port),
      status_(std::move(status)),
      log_(std::move(log)),
      page_(PanelPage(version::kVersion)) {}

void PanelServer::setListening(int port) {
  base::MutexLock l(mu_);
  listening_port_ = port;
  finished_ = port == 0;
  cv_.SignalAll();
}

int PanelServer::WaitListening(std::chrono::milliseconds timeout) {
  base::MutexLock l(mu_);
  cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return listening_port_ != 0 || finished_; });
  return listening_port_;
}

base::Error PanelServer::Run(const base::Context& ctx) {
  std::string host = bind_;
  if (!isLoopbackAddress(host)) {
    log_.Warn("el tauler HTML només escolta a l'adreça local", {{"demanada", host}});
    host = "127.0.0.1";
  }
  // Requests must name this machine: a page on another site that rebinds its own name to the
  // loopback address cannot read the status through the browser.
  const std::string bind_host = base::ToLowerASCII(host);
  auto hostAllowed = [bind_host](const httplib::Request& req) {
    if (!req.has_header("Host")) {
      return true;
    }
    std::string h = base::ToLowerASCII(hostOf(req.get_header_value("Host")));
    return h == bind_host || isLoopbackAddress(h);
  };

  httplib::Server srv;
  srv.new_task_queue = [] { return new WorkerPool(kWorkers, "tauler"); };
  srv.set_read_timeout(kReadTimeoutSeconds, 0);
  srv.set_keep_alive_timeout(kKeepAliveSeconds);
  srv.set_payload_max_length(kMaxBody);
  srv.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req)) {
      plain(res, 403, "403 forbidden\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path != "/panel" && req.path != "/panel/status") {
      plain(res, 404, "404 page not found\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      plain(res, 405, "Method Not Allowed\n");
      res.set_header("Allow", "GET, HEAD");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Get("/panel", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store, no-cache, must-revalidate");
    res.set_header("Pragma", "no-cache");
    res.set_header("Expires", "0");
    res.set_header("Content-Security-Policy", kPageCSP);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(page_, "text/html; charset=utf-8");
  });
  srv.Get("/panel/status", [this](const httplib::Request&, httplib::Response& res) {
    std::string body;
    try {
      body = status_();
    } catch (const std::exception& e) {
      log_.Error("no s'ha pogut obtenir l'estat", {{"err", e.what()}});
      plain(res, 500, "500 internal server error\n");
      return;
    }
    body.push_back('\n');
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(body), "application/json");
  });

  int port = port_;
  bool bound = port == 0 ? (port = srv.bind_to_any_port(host)) > 0 : srv.bind_to_port(host, port);
  if (!bound) {
    log_.Warn("tauler HTML no ha pogut arrencar",
              {{"err", base::Error("no es pot escoltar a " + joinHostPort(host, port_))}});
    setListening(0);
    return base::Error();
  }
  std::string addr = joinHostPort(host, port);
  log_.Info("tauler HTML escoltant", {{"addr", addr}});

  // The server ignores a stop until it runs, so the stop is tied to the context only once it
  // does; a context that ended meanwhile stops it at once.
  std::atomic<bool> returned{false};
  bool served = false;
  std::jthread listener([&] {
    base::SetThreadName("tauler escolta");
    served = srv.listen_after_bind();
    returned = true;
  });
  while (!srv.is_running() && !returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    base::CancelRegistration stop = ctx.OnCancel([&srv] { srv.stop(); });
    setListening(port);
    listener.join();
  }
  if (!served && !ctx.Done()) {
    log_.Warn("tauler HTML no ha pogut arrencar",
              {{"err", base::Error("el servidor s'ha aturat a " + addr)}});
  }
  {
    base::MutexLock l(mu_);
    finished_ = true;
    cv_.SignalAll();
  }
  return base::Error();
}

}  // namespace corvane::api
