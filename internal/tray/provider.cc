/*
 * Talks to the local agent over HTTPS and turns its JSON answers into values or errors for the
 * tray. Each request goes through CallAgent, which reads the agent's certificate and API key from
 * disk again, so a changed file counts from the next call. CallAgent reports only transport
 * failures as errors; an HTTP status of any kind comes back as a response, and the Provider
 * methods decide which ones they accept. Service state and control go through winsvc instead of
 * the HTTP API.
 */
#include "internal/tray/provider.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/winsvc/winsvc.h"

namespace corvane::tray {

namespace {

using base::Error;
using base::Errorf;
using nlohmann::json;

constexpr std::string_view kKeyHeader = "X-ZOZE-API-Key";
// A status document is a few kilobytes; an answer beyond this is not the agent's.
constexpr size_t kMaxBody = 16 * 1024 * 1024;

// curl_global_init has to run before the first easy handle is made, and call_once keeps two
// threads from running it at the same time.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

base::Result<X509Ptr> loadCertificate(const std::filesystem::path& file) {
  auto text = base::ReadFile(file);
  if (!text.ok()) {
    return Errorf("llegint {}: {}", file.string(), text.error());
  }
  // The BIO reads straight from the text's memory without copying it, so the text has to outlive
  // it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  // A failed PEM read leaves entries in OpenSSL's per-thread error queue, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  if (!cert) {
    return Errorf(base::Code::kInvalidArgument, "llegint {}: cap certificat PEM", file.string());
  }
  return cert;
}

// Carries the expected certificate into the TLS callback and the verdict back out. The certificate
// is borrowed: CallAgent owns it and keeps it alive through the transfer.
struct Pin {
  X509* cert = nullptr;
  bool mismatch = false;
};

// Replaces the chain verification: the server is the agent exactly when it presents the agent's
// own certificate, byte for byte.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<Pin*>(arg);
  X509* presented = X509_STORE_CTX_get0_cert(store);
  if (presented != nullptr && X509_cmp(presented, pin->cert) == 0) {
    return 1;
  }
  // curl reports a refused certificate with a general TLS code, so this flag is what lets
  // CallAgent name the real cause.
  pin->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// curl calls this while it sets up the TLS context, before the handshake. The argument is
// CallAgent's Pin, passed on unchanged to verifyPinned.
CURLcode installPin(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verifyPinned, arg);
  return CURLE_OK;
}

// What curl's callbacks collect during one transfer. The too_long flag tells an answer cut off by
// onBody from other write failures.
struct Exchange {
  std::string status_line;
  std::string body;
  bool too_long = false;
};

// Runs once for each header line. From "HTTP/1.1 200 OK" it keeps "200 OK"; a later status line,
// as after an interim 100 answer, replaces the earlier one. Returning anything but the full size
// would make curl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    ex->status_line = std::string(
        base::TrimSpace(sp == std::string_view::npos ? std::string_view() : line.substr(sp)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The limit is tested before appending, so the stored body never grows past kMaxBody, even when
  // the server announces no length.
  if (ex->body.size() + size * n > kMaxBody) {
    ex->too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->body.append(data, size * n);
  return size * n;
}

// A header value may not carry line ends or other control characters: a key file that holds
// them would otherwise write headers of its own.
bool headerSafe(std::string_view v) {
  // Unsigned bytes matter here: with a signed char, bytes from 0x80 up would be negative and be
  // refused as control characters. A tab is refused too.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Turns "POST" into "Post" for error texts; the request itself uses the original word. The method
// must not be empty, since substr(1) throws on an empty view.
std::string methodWord(std::string_view method) {
  std::string out(method.substr(0, 1));
  for (char c : method.substr(1)) {
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Picks the curl failures that count as an agent that is not answering. CallAgent gives them
// kUnavailable, the code Fetch looks for; other failures, such as a TLS error, stay kUnknown.
bool noAnswer(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_COULDNT_RESOLVE_HOST:
      return true;
    default:
      return false;
  }
}

// Uses the server's own line when it has a reason phrase. HTTP/2 sends none, so a bare "404" is
// completed from the table to "404 Not Found", or left as the number when the table has no text
// for it.
std::string statusLine(const AgentResponse& r) {
  if (!r.StatusLine.empty() && r.StatusLine.find(' ') != std::string::npos) {
    return r.StatusLine;
  }
  std::string_view text = httpclient::StatusText(r.Status);
  return text.empty() ? std::to_string(r.Status) : fmt::format("{} {}", r.Status, text);
}

// A text field of a JSON answer; empty when the body or the field is not what is expected.
std::string answerText(const std::string& body, const char* key) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends in the same empty result.
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) {
    return {};
  }
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string jsonBody(std::initializer_list<std::pair<const char*, json>> fields) {
  json doc = json::object();
  for (const auto& [k, v] : fields) {
    doc[k] = v;
  }
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw on such a string.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Status decoding: a listed key of the wrong type fails the document, as a typed decoder does.
template <typename T>
void field(const json& obj, const char* key, T& out) {
  // A missing or null key leaves the default already in the output. A value that get cannot
  // convert throws, and DecodeStatus catches that.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return;
  }
  out = it->get<T>();
}

}  // namespace

// Fills a Status from the agent's JSON. Absent keys are accepted and keep their defaults, so an
// empty object decodes to a default Status; keys not listed here are ignored.
base::Result<Status> DecodeStatus(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return Errorf(base::Code::kInvalidArgument, "resposta d'estat invàlida: no és JSON");
  }
  if (!doc.is_object()) {
    return Errorf(base::Code::kInvalidArgument, "resposta d'estat invàlida: no és un objecte");
  }
  Status s;
  // Conversion errors at any depth end in the one handler below, so the caller gets either a whole
  // Status or an error, never a half-filled one.
  try {
    field(doc, "version", s.Version);
    if (auto it = doc.find("update"); it != doc.end() && !it->is_null()) {
      field(*it, "enabled", s.Update.Enabled);
      field(*it, "state", s.Update.State);
      field(*it, "available", s.Update.Available);
      field(*it, "last_error", s.Update.LastError);
    }
    if (auto it = doc.find("sysmon"); it != doc.end() && !it->is_null()) {
      field(*it, "enabled", s.Sysmon.Enabled);
      field(*it, "installed", s.Sysmon.Installed);
      field(*it, "managed", s.Sysmon.Managed);
      field(*it, "service", s.Sysmon.Service);
    }
    field(doc, "agent_id", s.AgentID);
    field(doc, "gateway", s.Gateway);
    field(doc, "logs_sent", s.LogsSent);
    field(doc, "batches_ok", s.BatchesOK);
    field(doc, "batches_err", s.BatchesErr);
    field(doc, "last_batch", s.LastBatch);
    field(doc, "yara_active", s.YaraActive);
    field(doc, "autonomous_containment", s.AutonomousContainment);
    field(doc, "pending", s.Pending);
    if (auto it = doc.find("quarantine_items"); it != doc.end() && !it->is_null()) {
      // get_ref throws when the value is not an array, so a wrong container type also fails the
      // document.
      for (const json& q : it->get_ref<const json::array_t&>()) {
        QuarantineItem item;
        field(q, "original_path", item.OriginalPath);
        field(q, "sha256", item.SHA256);
        field(q, "rule", item.Rule);
        field(q, "quarantined_at", item.QuarantinedAt);
        s.QuarantineItems.push_back(std::move(item));
      }
    }
    if (auto it = doc.find("alerts"); it != doc.end() && !it->is_null()) {
      for (const json& a : it->get_ref<const json::array_t&>()) {
        Alert alert;
        field(a, "seq", alert.Seq);
        field(a, "time", alert.Time);
        field(a, "severity", alert.Severity);
        field(a, "ioa", alert.IOA);
        field(a, "message", alert.Message);
        field(a, "source", alert.Source);
        s.Alerts.push_back(std::move(alert));
      }
    }
    if (auto it = doc.find("scan_queue"); it != doc.end() && !it->is_null()) {
      for (const auto& [k, v] : it->get_ref<const json::object_t&>()) {
        // Queue values may be of any JSON type, so each is kept as compact JSON text: 3 becomes
        // "3", and a string keeps its quotes.
        s.ScanQueue[k] = v.dump(-1, ' ', false, json::error_handler_t::replace);
      }
    }
  } catch (const json::exception& e) {
    return Errorf(base::Code::kInvalidArgument, "resposta d'estat invàlida: {}", e.what());
  }
  return s;
}

// Goes through the candidate files in order, and the first with a non-empty "keys" array decides.
// Unreadable or malformed files are passed over. In the deciding file only the first entry counts:
// ["a","b"] gives "a", and an entry that is not a string gives an empty key without trying the
// next file. An empty result means no key was found.
std::string ReadLocalAPIKey(const AgentFiles& files) {
  for (const auto& path : files.KeyFiles()) {
    auto text = base::ReadFile(path);
    if (!text.ok()) {
      continue;
    }
    json doc = json::parse(*text, nullptr, false);
    if (!doc.is_object()) {
      continue;
    }
    auto keys = doc.find("keys");
    if (keys == doc.end() || !keys->is_array() || keys->empty()) {
      continue;
    }
    const json& first = keys->front();
    return first.is_string() ? first.get<std::string>() : std::string();
  }
  return {};
}

std::pair<config::Config, base::Error> LoadAgentConfig(const AgentFiles& files) {
  auto [cfg, err] = config::Load(files.ConfigFile());
  // On failure the pair holds a default configuration beside the error, so a caller may carry on
  // with the defaults, as configFor(true) does.
  if (err) {
    return {config::Config{}, std::move(err)};
  }
  return {std::move(cfg), Error()};
}

// Makes one blocking request. The certificate is loaded first, so without a readable one nothing
// is sent. A missing API key does not stop the request; the agent's answer then decides, and Fetch
// turns a 401 into its own message.
base::Result<AgentResponse> CallAgent(const AgentFiles& files,
                                      const config::Config& cfg,
                                      std::string_view method,
                                      std::string_view path,
                                      std::optional<std::string> json_body,
                                      std::chrono::milliseconds timeout) {
  const std::string url =
      fmt::format("https://{}:{}{}", hostForURL(cfg.APIBind), cfg.APIPort, path);
  const std::string what = fmt::format("{} \"{}\"", methodWord(method), url);

  auto cert = loadCertificate(files.CertFile());
  if (!cert.ok()) {
    return Errorf("{}: {}", what, cert.error());
  }
  std::string key = ReadLocalAPIKey(files);
  // A key with control characters is treated like a missing one, so the request still goes out but
  // without that text.
  if (!headerSafe(key)) {
    key.clear();
  }

  initCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return Errorf(base::Code::kResourceExhausted, "{}: no s'ha pogut crear el client", what);
  }
  Pin pin{.cert = cert->get()};
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string key_header = fmt::format("{}: {}", kKeyHeader, key);
  struct curl_slist* headers = curl_slist_append(nullptr, key_header.c_str());
  if (json_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  // Takes ownership after the last append, so one free covers the whole list. curl does not copy
  // the list, which must therefore live until the transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The agent is on this machine: no proxy may see the key.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole exchange, connecting included, and curl reads 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Verification has to stay on for the pin to work: with it off, the handshake would go on
  // whatever verifyPinned returned.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The certificate itself is pinned, which says more than any name in it.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, installPin);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pin);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& body = json_body ? *json_body : std::string();
    // The size is set before the body because COPYPOSTFIELDS uses it to know how much to copy. A
    // POST without a body sends an explicit length of 0. The copy matters too, since the local
    // body is gone before the transfer starts.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The flags set by the callbacks are checked before curl's own code, since they name the cause
    // more exactly than the error they led to.
    if (pin.mismatch) {
      return Errorf(base::Code::kPermissionDenied,
                    "{}: el servidor no presenta el certificat de l'agent",
                    what);
    }
    if (ex.too_long) {
      return Errorf(base::Code::kResourceExhausted, "{}: resposta massa llarga", what);
    }
    // curl does not fill the buffer for every failure, so the general text for the code stands in
    // when it is empty.
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Errorf(base::Code::kUnavailable, "{}: {} (temps esgotat)", what, reason);
    }
    return Errorf(
        noAnswer(rc) ? base::Code::kUnavailable : base::Code::kUnknown, "{}: {}", what, reason);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return AgentResponse{
      .Status = static_cast<int>(code), .StatusLine = ex.status_line, .Body = std::move(ex.body)};
}

Provider::Provider(AgentFiles files,
                   platform::ServiceManagerConnector services,
                   std::chrono::milliseconds timeout)
    : files_(std::move(files)), services_(std::move(services)), timeout_(timeout) {}

// With defaults_on_error set, this cannot fail: an unreadable configuration gives the default
// address and port. Without it, the load error is returned and the caller sends nothing.
base::Result<config::Config> Provider::configFor(bool defaults_on_error) const {
  auto [cfg, err] = LoadAgentConfig(files_);
  if (err && !defaults_on_error) {
    return err;
  }
  return cfg;
}

// A body of nullopt sends an empty POST without a Content-Type header.
base::Result<AgentResponse> Provider::post(const config::Config& cfg,
                                           std::string_view path,
                                           std::optional<std::string> body) const {
  return CallAgent(files_, cfg, "POST", path, std::move(body), timeout_);
}

base::Result<Status> Provider::Fetch() {
  // Dereferencing without a check is right here because configFor(true) always holds a value. The
  // other callers that pass true rely on the same rule.
  auto cfg = configFor(true);
  auto r = CallAgent(files_, *cfg, "GET", "/status", std::nullopt, timeout_);
  if (!r.ok()) {
    // Failures to reach the agent become one fixed text under the same code. Others, such as a
    // wrong certificate, pass through with their details.
    if (r.error().code() == base::Code::kUnavailable) {
      return Errorf(base::Code::kUnavailable, "{}", kNoAnswer);
    }
    return r.error();
  }
  if (r->Status == 401) {
    return Errorf(base::Code::kUnauthenticated, "clau d'API local no vàlida");
  }
  if (r->Status != 200) {
    return Errorf("l'API ha retornat {}", statusLine(*r));
  }
  return DecodeStatus(r->Body);
}

base::Error Provider::SetYaraMode(const std::string& mode) {
  auto cfg = configFor(true);
  auto r = post(*cfg, "/yara/mode", jsonBody({{"mode", mode}}));
  if (!r.ok()) {
    return r.error();
  }
  if (r->Status != 200) {
    return Errorf("l'agent ha retornat {}", statusLine(*r));
  }
  return {};
}

// Two outcomes are reported: an error when the agent refuses the key or cannot be reached,
// otherwise whether it says the key was verified. A false result is therefore not a failure of the
// call.
base::Result<bool> Provider::SetAPIKey(const std::string& key, bool force) {
  auto cfg = configFor(true);
  auto r = post(*cfg, "/config/apikey", jsonBody({{"key", key}, {"force", force}}));
  if (!r.ok()) {
    return r.error();
  }
  json doc = json::parse(r->Body, nullptr, false);
  if (r->Status != 200) {
    // The agent's own explanation is preferred, and the status line is used only when the body has
    // no usable "error" text.
    std::string msg = answerText(r->Body, "error");
    if (!msg.empty()) {
      return Errorf("{}", msg);
    }
    return Errorf("l'agent ha retornat {}", statusLine(*r));
  }
  // A 200 answer without a boolean "verified" counts as not verified, so the caller is never told
  // more than the agent said.
  if (doc.is_object()) {
    if (auto it = doc.find("verified"); it != doc.end() && it->is_boolean()) {
      return it->get<bool>();
    }
  }
  return false;
}

base::Error Provider::Shutdown() {
  auto cfg = configFor(true);
  auto r = post(*cfg, "/shutdown", std::nullopt);
  if (!r.ok()) {
    return r.error();
  }
  if (r->Status != 200) {
    return Errorf("l'agent ha retornat {}", statusLine(*r));
  }
  return {};
}

// Shared by the switches that send only an "enabled" flag. It needs a readable configuration, so a
// change is never sent to the default address by fallback.
base::Error Provider::postSwitch(std::string_view path, bool enabled) const {
  auto cfg = configFor(false);
  if (!cfg.ok()) {
    return cfg.error();
  }
  auto r = post(*cfg, path, jsonBody({{"enabled", enabled}}));
  if (!r.ok()) {
    return r.error();
  }
  if (r->Status != 200) {
    return Errorf("l'agent ha retornat {}", statusLine(*r));
  }
  return {};
}

base::Error Provider::SetSysmonDeploy(bool enabled) {
  return postSwitch("/sysmon/enable", enabled);
}

base::Error Provider::SetAutonomousContainment(bool enabled) {
  return postSwitch("/containment/enable", enabled);
}

base::Error Provider::RestoreQuarantine(const std::string& hash) {
  auto cfg = configFor(false);
  if (!cfg.ok()) {
    return cfg.error();
  }
  auto r = post(*cfg, "/quarantine/restore", jsonBody({{"hash", hash}}));
  if (!r.ok()) {
    return r.error();
  }
  if (r->Status == 200) {
    return {};
  }
  // The order gives the preference: "message" is tried first, then "error". A body that is not
  // JSON yields neither and leads to the status line.
  for (const char* key : {"message", "error"}) {
    std::string msg = answerText(r->Body, key);
    if (!msg.empty()) {
      return Errorf("{}", msg);
    }
  }
  return Errorf("l'agent ha retornat {}", statusLine(*r));
}

base::Error Provider::SetSelfUpdate(bool enabled) {
  auto cfg = configFor(false);
  if (!cfg.ok()) {
    return cfg.error();
  }
  auto r = post(*cfg, "/update/enable", jsonBody({{"enabled", enabled}}));
  if (!r.ok()) {
    return r.error();
  }
  if (r->Status != 200) {
    return Errorf("resposta {}", statusLine(*r));
  }
  return {};
}

base::Error Provider::CheckUpdate() {
  auto cfg = configFor(false);
  if (!cfg.ok()) {
    return cfg.error();
  }
  auto r = post(*cfg, "/update/check", std::nullopt);
  if (!r.ok()) {
    return r.error();
  }
  // 202 counts as success because the agent may accept the check and carry it out later; success
  // here does not mean that the check has ended.
  if (r->Status == 200 || r->Status == 202) {
    return {};
  }
  // On this path a 503 is taken to mean that self-update is switched off, so it gets its own
  // message instead of the status line.
  if (r->Status == 503) {
    return Errorf("l'auto-actualitzacio esta desactivada");
  }
  return Errorf("resposta {}", statusLine(*r));
}

// Asks through the service connector, so it does not depend on the agent's API answering.
base::Result<std::string> Provider::ServiceState() { return winsvc::Query(services_); }

base::Error Provider::Control(const std::string& command) {
  return winsvc::Control(services_, command);
}

// Only builds the address and contacts nothing. With the configuration unreadable, it is built
// from the defaults.
std::string Provider::PanelURL() {
  auto cfg = configFor(true);
  std::string host = cfg->APIBind;
  if (host.empty() || host == "0.0.0.0") {
    host = "127.0.0.1";
  }
  // A panel port of 0 means the one after the API port: with APIPort 9000 the panel is at 9001.
  int64_t port = cfg->PanelPort != 0 ? cfg->PanelPort : cfg->APIPort + 1;
  return fmt::format("http://{}:{}/panel", hostForURL(host), port);
}

}  // namespace corvane::tray
