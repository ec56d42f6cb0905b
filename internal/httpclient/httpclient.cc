/*
 * Runs one blocking HTTP(S) GET on a libcurl easy handle and streams the body of a 200 answer to
 * the caller's sink. Get checks the address, the extra authorities and the context before anything
 * is sent, then gives one Transfer on its stack to the header, body and progress callbacks. They
 * fill it in while curl_easy_perform runs, and Get weighs it together with curl's result code to
 * choose between an error and a Response. Fetch is Get with a sink that appends to a string.
 */
#include "internal/httpclient/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace corvane::httpclient {

namespace {

using base::Error;
using base::Errorf;

// curl_global_init has to run before other libcurl calls. The once_flag lets concurrent first
// downloads wait for a single initialisation.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificates of a PEM file; an error when it cannot be read or holds none.
base::Result<std::vector<X509Ptr>> loadCAs(const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text.ok()) {
    return Errorf("llegint les CA addicionals {}: {}", file, text.error());
  }
  // The memory BIO reads straight from `text` without copying it, so `text` must outlive it; the
  // order of declaration sees to that.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  std::vector<X509Ptr> out;
  // Each call returns the next certificate of the file, so a bundle of several authorities loads
  // whole; null ends the loop.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(cert, X509_free);
  }
  // Left in this thread's OpenSSL error queue, that failure could be mistaken for one of a later
  // TLS operation.
  ERR_clear_error();  // the read that ended the loop
  if (out.empty()) {
    return Errorf(
        base::Code::kInvalidArgument, "llegint les CA addicionals {}: cap certificat PEM", file);
  }
  return out;
}

// Called by libcurl once the context holds the system's store: the extra authorities join it.
CURLcode addCAs(CURL*, void* ssl_ctx, void* user) {
  // `user` is the address of Get's local `cas`, which lives until the transfer has ended.
  auto* cas = static_cast<const std::vector<X509Ptr>*>(user);
  // The store is borrowed from the context and must not be freed here. Adding a certificate takes
  // its own reference, so `cas` still owns its pointers.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const X509Ptr& cert : *cas) {
    // A certificate already in the store is not an error.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
    }
  }
  // Any other code would make libcurl give up the connection.
  return CURLE_OK;
}

// What one Get shares with its callbacks. They run inside curl_easy_perform on the calling thread,
// so no lock is needed; the pointers are borrowed from Get, which outlives the transfer.
struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  int64_t max_body = 0;
  bool following = false;   // redirects are followed
  std::string status_line;  // of the last response, without the protocol
  int64_t delivered = 0;
  bool truncated = false;
  bool stopped = false;  // we ended the transfer: its outcome was already decided
  Error sink_err;
};

// Runs for each header line of every response, redirects included, so each new status line
// replaces the one before and the last remains. Returning fewer bytes than received would abort
// the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (auto status = StatusLine(std::string_view(data, size * n))) {
    t->status_line = std::move(*status);
  }
  return size * n;
}

// Returning `len` asks for more; CURL_WRITEFUNC_ERROR makes curl_easy_perform end with
// CURLE_WRITE_ERROR. `stopped` is set before each such return so that Get can tell a deliberate
// end from a real failure.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Stopping here would end the transfer before the next hop. When redirects are not followed, a
  // 3xx falls to the check below and is the final answer.
  if (t->following && code >= 300 && code < 400) {
    return len;  // a redirect being followed: its body means nothing
  }
  if (code != 200) {
    t->stopped = true;  // the status decides; the body is not needed
    return CURL_WRITEFUNC_ERROR;
  }
  size_t take = len;
  if (t->max_body > 0) {
    // `delivered` never exceeds `max_body`, so the difference is not negative. With a limit of 100
    // and two pieces of 60 bytes, the first is taken whole and the second gives min(60, 40) = 40,
    // which is less than its length and marks the cut.
    take = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(len), t->max_body - t->delivered));
  }
  if (take > 0) {
    // An empty Error tests false and means the piece was accepted. The sink's own error is kept
    // because curl would report only a failed write.
    if (Error err = (*t->sink)(std::string_view(data, take))) {
      t->sink_err = std::move(err);
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->delivered += static_cast<int64_t>(take);
  }
  if (take < len) {
    t->truncated = true;
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->max_body > 0 && t->delivered >= t->max_body) {
    // Exactly at the limit: whatever else the server has is left unread, and counts as cut.
    curl_off_t expected = -1;
    // curl reports -1 when the length is unknown, as with a chunked body. With a limit of 1000, a
    // declared length of 1000 is complete, while 1001 or an unknown length ends as truncated.
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (expected < 0 || expected > t->delivered) {
      t->truncated = true;
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// A nonzero return makes libcurl abort. It also calls this while no data moves, which is how a
// cancelled context ends a stalled transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

bool isHTTPS(std::string_view url) {
  return url.size() >= 8 && base::EqualFoldASCII(url.substr(0, 8), "https://");
}

}  // namespace

std::optional<std::string> StatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) {
    return std::nullopt;
  }
  size_t sp = line.find(' ');
  // A status line without any space gives an empty string, not nullopt: it is still a status line,
  // and Get then builds the text from the code.
  return std::string(
      base::TrimSpace(sp == std::string_view::npos ? std::string_view() : line.substr(sp)));
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

base::Result<Response> Get(const base::Context& parent,
                           const std::string& url,
                           const Options& opts,
                           const BodySink& sink) {
  // Checked before the CA file is read or a connection opened. Redirects are held to the same rule
  // by the protocol list given to curl below.
  if (opts.HTTPSOnly && !isHTTPS(url)) {
    return Errorf(base::Code::kInvalidArgument, "Get \"{}\": només s'admeten adreces https", url);
  }
  std::vector<X509Ptr> cas;
  if (!opts.ExtraCAFile.empty()) {
    auto loaded = loadCAs(opts.ExtraCAFile);
    if (!loaded.ok()) {
      return loaded.error();
    }
    cas = std::move(*loaded);
  }
  if (Error err = parent.Err()) {
    return err;
  }

  initCurl();
  // Joins the caller's context and the time limit in one context, the one onProgress polls.
  auto [ctx, cancel] = base::WithTimeout(parent, opts.Timeout);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return Error("curl_easy_init ha fallat");
  }
  Transfer t{.ctx = &ctx,
             .curl = curl.get(),
             .sink = &sink,
             .max_body = opts.MaxBodyBytes,
             .following = opts.MaxRedirects > 0};
  char errbuf[CURL_ERROR_SIZE] = {};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(opts.Timeout));
  const char* protocols = opts.HTTPSOnly ? "https" : "http,https";

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl takes 0 as no limit at all, so a remainder under one millisecond, which the cast rounds
  // to 0, is raised to 1.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms.count(), 1)));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (opts.MaxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts.MaxRedirects));
  }
  if (!opts.UserAgent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, opts.UserAgent.c_str());
  }
  // Peer and host verification are left at libcurl's defaults, which are on; the callback only
  // widens the set of authorities.
  if (!cas.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addCAs);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &cas);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress is off by default, and without this line onProgress would not be called and
  // cancellation would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  // Must come before the check of `rc`: a sink error also sets `stopped`, so the next condition
  // would let it through as a normal answer.
  if (t.sink_err) {
    return t.sink_err;
  }
  // A write error with `stopped` set is our own early end, for a status other than 200 or a body
  // cut at the limit, and still yields a Response.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    // The caller's context is asked first, so its cancellation is reported as such and not as our
    // time limit.
    if (parent.Done()) {
      return parent.Err();
    }
    if (ctx.Done() || rc == CURLE_OPERATION_TIMEDOUT) {
      // curl's timer and the context's deadline are the same bound; say it one way.
      return Errorf(base::Code::kDeadlineExceeded, "Get \"{}\": context deadline exceeded", url);
    }
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      reason = fmt::format("s'han superat les {} redireccions", opts.MaxRedirects);
    }
    return Errorf(base::Code::kUnavailable, "Get \"{}\": {}", url, reason);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  Response res;
  res.Status = static_cast<int>(code);
  res.StatusLine = t.status_line;
  // Over HTTP/2 the line is just "404", without a space, and becomes "404 Not Found"; a code
  // StatusText does not know, such as 299, stays "299".
  if (res.StatusLine.find(' ') == std::string::npos) {
    std::string_view text = StatusText(res.Status);
    res.StatusLine = text.empty() ? std::to_string(code) : fmt::format("{} {}", code, text);
  }
  res.BodyBytes = t.delivered;
  res.Truncated = t.truncated;
  return res;
}

// If Get fails midway, the bytes gathered so far are dropped with `d` and only the error is
// returned.
base::Result<Download> Fetch(const base::Context& ctx,
                             const std::string& url,
                             const Options& opts) {
  Download d;
  auto res = Get(ctx, url, opts, [&d](std::string_view piece) {
    d.body.append(piece);
    return Error();
  });
  if (!res.ok()) {
    return res.error();
  }
  d.response = std::move(*res);
  return d;
}

}  // namespace corvane::httpclient
