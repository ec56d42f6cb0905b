// Downloads over HTTP(S) for every part of the agent that fetches something from a server: the
// rules archive, the Sysmon installer, the self-update files, the public address.
//
// Certificates are always verified against the system's store. A site with a private authority
// adds it through one setting ("download_ca_file" in agent.json), whose certificates are trusted
// in addition to the system's, never instead of verification. Every transfer is bounded in time
// and in the body bytes it keeps, and ends promptly when the caller's context does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace corvane::httpclient {

struct Options {
  // Sent as the "User-Agent" header; libcurl's own when empty.
  std::string UserAgent;
  // Bound of the whole transfer, connection and redirects included (the context's deadline too,
  // when earlier).
  base::Duration Timeout = std::chrono::seconds(30);
  // Body bytes delivered at most; the rest of the body is not read. 0: no limit.
  int64_t MaxBodyBytes = 0;
  // Redirects followed at most; 0 follows none (the redirect is then the answer).
  int MaxRedirects = 10;
  // Refuse plain http, for the address and for every redirect.
  bool HTTPSOnly = false;
  // A PEM file of certificate authorities trusted besides the system's; empty for none.
  std::string ExtraCAFile;
};

struct Response {
  int Status = 0;
  // The status code and its reason, "200 OK", "404 Not Found" (the standard reason when the
  // server sends none, as over HTTP/2).
  std::string StatusLine;
  // Body bytes handed to the sink.
  int64_t BodyBytes = 0;
  // The body went on beyond MaxBodyBytes.
  bool Truncated = false;
};

// Receives the body of a 200 answer piece by piece. An error stops the transfer and is what the
// download returns.
using BodySink = std::function<base::Error(std::string_view piece)>;

// GETs `url`. Only a 200 answer's body reaches `sink`; another status is not an error here (the
// caller reads Status): the body of such an answer is not read. Errors:
//   `Get "<url>": <reason>`                       transport or certificate failure (kUnavailable)
//   `Get "<url>": context deadline exceeded`      the time limit passed (kDeadlineExceeded)
//   the context's error                           the caller cancelled
//   `Get "<url>": només s'admeten adreces https`  plain http with HTTPSOnly (kInvalidArgument)
//   `llegint les CA addicionals <file>: ...`      the extra CA file is unusable
base::Result<Response> Get(const base::Context& ctx,
                           const std::string& url,
                           const Options& opts,
                           const BodySink& sink);

struct Download {
  Response response;
  std::string body;  // empty unless the status was 200
};

// The same, keeping the body in memory.
base::Result<Download> Fetch(const base::Context& ctx, const std::string& url, const Options& opts);

// The standard reason phrase of an HTTP status code; empty when unknown.
std::string_view StatusText(int code);

// For a libcurl header callback: the text after the protocol of a status line
// ("HTTP/1.1 503 Service Unavailable" gives "503 Service Unavailable"); nothing for other headers.
std::optional<std::string> StatusLine(std::string_view line);

}  // namespace corvane::httpclient
