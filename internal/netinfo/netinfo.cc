/*
 * Lists the machine's interface addresses, asks an HTTP service which address it is seen under,
 * and keeps both results in a cache guarded by one mutex. RefreshPublic fills the public half,
 * called directly or from the loop in Run; Get and HostFields read it without waiting for the
 * network. The request itself is FetchPublicIP, whose libcurl callbacks share one Transfer and
 * obey a context. Local data has no task of its own: a reader that finds it too old refreshes it.
 */
#include "internal/netinfo/netinfo.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/httpclient/httpclient.h"

namespace corvane::netinfo {

namespace {

using base::Error;
using base::Errorf;

// The HTTP client's own limit, beyond the lookup's bound.
constexpr base::Duration kClientTimeout = std::chrono::seconds(10);

// A template because json and ordered_json are distinct types. The first writes its keys sorted,
// the second in the order assigned here, so this order shows in the output.
template <typename J>
void infoToJSON(J& j, const Info& info) {
  j = J::object();
  j["private_ips"] = info.PrivateIPs.empty() ? J(nullptr) : J(info.PrivateIPs);
  j["macs"] = info.MACs.empty() ? J(nullptr) : J(info.MACs);
  if (!info.PublicIP.empty()) {
    j["public_ip"] = info.PublicIP;
  }
  if (!info.PublicIPError.empty()) {
    j["public_ip_error"] = info.PublicIPError;
  }
}

// call_once makes concurrent first lookups wait until libcurl's process-wide setup is done.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Fills in for a phrase the server did not send, as HTTP/2 status lines carry just the number. An
// unlisted code gives an empty text, and the caller then leaves the status as it is.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Reaches the callbacks as their user pointer. curl_easy_perform runs them on the calling thread,
// so the fields need no lock.
struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* curl = nullptr;
  std::string status_line;  // of the last response ("503 Service Unavailable")
  std::string body;         // its first kMaxBodyBytes bytes
  bool stopped = false;     // we ended the transfer: the answer was already decided
};

// Runs for every header line, including those of redirects, so a later status line replaces an
// earlier one. Returning less than the full length would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (auto status = httpclient::StatusLine(std::string_view(data, size * n))) {
    t->status_line = std::move(*status);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  size_t len = size * n;
  if (code == 200) {
    // The cap keeps body within kMaxBodyBytes, so the unsigned subtraction cannot wrap. A 200-byte
    // chunk on an empty body appends 128 bytes and ends the transfer below.
    t->body.append(data, std::min(len, kMaxBodyBytes - t->body.size()));
  }
  if (code != 200 || t->body.size() >= kMaxBodyBytes) {
    // Nothing more in this answer can change the outcome.
    t->stopped = true;
    // Makes curl_easy_perform return CURLE_WRITE_ERROR; stopped tells FetchPublicIP that this was
    // deliberate.
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// A nonzero result aborts the transfer. libcurl calls this even while no data moves, so cancelling
// also ends a silent wait.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

void to_json(nlohmann::json& j, const Info& info) { infoToJSON(j, info); }
void to_json(nlohmann::ordered_json& j, const Info& info) { infoToJSON(j, info); }

// Empty input gives an empty string, which LocalAddresses uses to skip interfaces without a
// hardware address.
std::string FormatMAC(const std::vector<uint8_t>& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); i++) {
    if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

Addresses LocalAddresses(platform::NetInterfaces& interfaces) {
  Addresses out;
  auto list = interfaces.List();
  if (!list.ok()) {
    return out;
  }
  for (const platform::NetInterface& ifc : *list) {
    if (!ifc.Up || ifc.Loopback) {
      continue;
    }
    std::string mac = FormatMAC(ifc.HardwareAddr);
    if (!mac.empty() && std::find(out.MACs.begin(), out.MACs.end(), mac) == out.MACs.end()) {
      out.MACs.push_back(mac);
    }
    for (const platform::IPAddress& a : ifc.Addrs) {
      if (!a.IsLoopback() && !a.IsLinkLocalUnicast()) {
        out.IPs.push_back(a.Text());
      }
    }
  }
  std::sort(out.IPs.begin(), out.IPs.end());
  std::sort(out.MACs.begin(), out.MACs.end());
  return out;
}

base::Result<std::string> FetchPublicIP(const base::Context& parent,
                                        const std::string& url,
                                        base::Duration timeout) {
  initCurl();
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return Error("curl_easy_init ha fallat");
  }
  Transfer t{.ctx = &ctx, .curl = curl.get()};
  char errbuf[CURL_ERROR_SIZE] = {};
  // The client limit wins over a longer timeout: 60 s becomes 10000 ms, while the default 8 s
  // stays.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min(ctx.Remaining(kClientTimeout), kClientTimeout));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads 0 as no timeout, so a remainder below one millisecond is raised to 1.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms.count(), 1)));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, so their schemes are restricted separately from that of the first URL.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; without this onProgress would not run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // A write error that onBody raised itself is no failure: the status and body collected so far
  // decide below.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    // Tested before rc, so an abort from onProgress carries the context's own code instead of
    // libcurl's callback error.
    if (ctx.Done()) {
      return Errorf(ctx.Err().code(), "Get \"{}\": {}", url, ctx.Err());
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // curl's timer and the context's deadline are the same bound; say it one way.
      return Errorf(base::Code::kDeadlineExceeded, "Get \"{}\": context deadline exceeded", url);
    }
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Errorf(base::Code::kUnavailable, "Get \"{}\": {}", url, reason);
  }
  if (code != 200) {
    std::string status = t.status_line;
    // A bare 503 becomes 503 Service Unavailable; a status with a phrase keeps the server's
    // wording.
    if (status.find(' ') == std::string::npos && !reasonPhrase(code).empty()) {
      status = fmt::format("{} {}", code, reasonPhrase(code));
    }
    return Errorf(base::Code::kUnavailable, "resposta inesperada: {}", status);
  }
  std::string_view text = base::TrimSpace(t.body);
  if (!platform::IPAddress::Parse(text)) {
    return Errorf(base::Code::kInvalidArgument, "resposta no és una adreça IP: {}", text);
  }
  return std::string(text);
}

Collector::Collector(Options options, platform::NetInterfaces& interfaces, const base::Clock& clock)
    : opt_(std::move(options)), interfaces_(interfaces), clock_(clock) {}

void Collector::refreshLocal() {
  base::Time now = clock_.Now();
  // At exactly kLocalTTL the cached lists are still used.
  if (base::IsZero(local_at_) || now - local_at_ > kLocalTTL) {
    Addresses local = LocalAddresses(interfaces_);
    info_.PrivateIPs = std::move(local.IPs);
    info_.MACs = std::move(local.MACs);
    local_at_ = now;
  }
}

Info Collector::Get() {
  base::MutexLock lock(mu_);
  refreshLocal();
  if (!opt_.PublicIPEnabled) {
    info_.PublicIP.clear();
    info_.PublicIPError = std::string(kDisabledText);
  }
  return info_;
}

void Collector::RefreshPublic(const base::Context& ctx) {
  if (!opt_.PublicIPEnabled) {
    return;
  }
  {
    base::MutexLock lock(mu_);
    // Test and set share one lock, so of two simultaneous callers one sends the request and the
    // other returns.
    if (lookup_running_) {
      return;
    }
    lookup_running_ = true;
    lookup_started_ = clock_.Now();
  }
  // Without the lock: a lookup can take seconds, and the host fields must not wait for it.
  auto ip = FetchPublicIP(ctx, opt_.PublicIPURL, opt_.LookupTimeout);
  base::MutexLock lock(mu_);
  if (ip.ok()) {
    info_.PublicIP = std::move(*ip);
    info_.PublicIPError.clear();
  } else {
    // The last known address stays visible beside the error.
    info_.PublicIPError = ip.error().Message();
  }
  public_at_ = clock_.Now();
  lookup_running_ = false;
}

// Right after a lookup ends this gives 30 min + 1 ms, ten minutes later 20 min + 1 ms, and once
// overdue 1 s.
base::Duration Collector::untilNextLookup() {
  base::MutexLock lock(mu_);
  // A lookup under way counts as the last attempt.
  base::Time last = std::max(public_at_, lookup_started_);
  if (base::IsZero(last)) {
    return base::Duration::zero();
  }
  // More than the lifetime must have passed; and a lookup that somehow outlasts it does not make
  // this task spin.
  return std::max<base::Duration>(last + kPublicTTL - clock_.Now() + std::chrono::milliseconds(1),
                                  std::chrono::seconds(1));
}

base::Error Collector::Run(const base::Context& ctx) {
  if (!opt_.PublicIPEnabled) {
    return base::Ok();
  }
  for (;;) {
    base::Duration wait = untilNextLookup();
    // A zero wait skips the sleep and checks the context directly. Ending through the context is
    // the normal finish, hence Ok.
    if (wait > base::Duration::zero() ? !clock_.Sleep(ctx, wait) : ctx.Done()) {
      return base::Ok();
    }
    RefreshPublic(ctx);
  }
}

std::pair<std::string, std::string> Collector::Primary() {
  auto probe = platform::IPAddress::Parse(opt_.PrimaryProbeIP);
  if (probe) {
    auto local = interfaces_.OutboundAddress(*probe, opt_.PrimaryProbePort);
    if (local.ok()) {
      std::string mac;
      if (auto list = interfaces_.List(); list.ok()) {
        for (const platform::NetInterface& ifc : *list) {
          // If no interface holds the outbound address, or the listing fails, the MAC stays empty
          // and the address is still returned.
          if (std::find(ifc.Addrs.begin(), ifc.Addrs.end(), *local) != ifc.Addrs.end()) {
            mac = FormatMAC(ifc.HardwareAddr);
            break;
          }
        }
      }
      return {local->Text(), mac};
    }
  }
  base::MutexLock lock(mu_);
  refreshLocal();
  // Each list gives its own first element, so the address and the MAC can come from different
  // interfaces.
  return {info_.PrivateIPs.empty() ? std::string() : info_.PrivateIPs.front(),
          info_.MACs.empty() ? std::string() : info_.MACs.front()};
}

netinfo::HostFields Collector::HostFields() {
  // Primary takes mu_ itself, so it has to finish before the lock below is taken.
  auto [ip, mac] = Primary();
  std::string public_ip;
  {
    base::MutexLock lock(mu_);
    public_ip = info_.PublicIP;
  }
  return {
      .PrimaryIP = std::move(ip), .PublicIP = std::move(public_ip), .PrimaryMAC = std::move(mac)};
}

}  // namespace corvane::netinfo
