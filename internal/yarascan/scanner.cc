/*
 * Covers the scanning work that needs no rule engine: two fixed-answer scanners, the accessors and
 * JSON form of a match, and the directory walk. In the walk, ScanTree resolves the root and calls
 * visit, which sends a directory to walkDir or a suitable file to the caller's scan function;
 * walkDir lists one level and calls visit on its entries. One output vector goes by reference
 * through the recursion, so matches survive an early stop. A false return means that the context
 * has ended, and ScanTree turns it into the context's error.
 */
#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "internal/base/strings.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::yarascan {

namespace {

// Entries need lower case and the leading dot, because IsCandidate compares them with a
// lower-cased suffix that starts at the dot; ".EXE" here would never match.
constexpr std::array<std::string_view, 9> kCandidateExtensions = {
    ".exe", ".dll", ".sh", ".py", ".ps1", ".scr", ".bat", ".vbs", ".jar"};

// Scans answer with an empty success, so a caller that must tell "nothing found" from "not
// scanning" has to ask Available.
class OffScanner final : public Scanner {
 public:
  bool Available() const override { return false; }
  base::Error Close() override { return base::Ok(); }
  bool HasMemoryRules() const override { return false; }
  base::Error Reload() override { return base::Ok(); }
  ScanResults ScanDirectory(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::vector<Match>> ScanFile(const base::Context&, const std::string&) override {
    return std::vector<Match>{};
  }
  base::Result<std::vector<Match>> ScanProcess(const base::Context&, int32_t) override {
    return std::vector<Match>{};
  }
  ScanResults ScanProcesses(const base::Context&) override { return {}; }
};

// Wraps the cause once, at construction, so that Reload and the scans repeat the same text. Scans
// over many targets carry it in `err`, the single-target ones as a failed Result.
class UnavailableScanner final : public Scanner {
 public:
  explicit UnavailableScanner(base::Error cause)
      : err_(base::Errorf("motor YARA no disponible: {}", cause)) {}

  bool Available() const override { return false; }
  base::Error Close() override { return base::Ok(); }
  bool HasMemoryRules() const override { return false; }
  base::Error Reload() override { return err_; }
  ScanResults ScanDirectory(const base::Context&, const std::string&) override {
    return {.matches = {}, .err = err_};
  }
  base::Result<std::vector<Match>> ScanFile(const base::Context&, const std::string&) override {
    return err_;
  }
  base::Result<std::vector<Match>> ScanProcess(const base::Context&, int32_t) override {
    return err_;
  }
  ScanResults ScanProcesses(const base::Context&) override { return {.matches = {}, .err = err_}; }

 private:
  const base::Error err_;
};

void append(std::vector<Match>& out, std::vector<Match>&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Walks one directory level. Returns false when the context has ended.
bool walkDir(const base::Context& ctx,
             const std::filesystem::path& dir,
             int64_t max_size,
             const FileScanFunc& scan,
             std::vector<Match>& out);

// Visits one entry (already known to exist); false when the context has ended.
bool visit(const base::Context& ctx,
           const std::filesystem::path& path,
           const std::filesystem::file_status& own_status,
           int64_t max_size,
           const FileScanFunc& scan,
           std::vector<Match>& out) {
  // The caller sets the link policy through own_status: ScanTree passes a status that follows
  // links, walkDir one that does not. A link to a directory below the root is thus no directory
  // here, which keeps link loops out of the recursion.
  if (std::filesystem::is_directory(own_status)) {
    return walkDir(ctx, path, max_size, scan, out);
  }
  const std::string name = path.string();
  if (!IsCandidate(name)) {
    return true;
  }
  // Links to files are followed for the file itself; only regular files are scanned, so a
  // named pipe or a device under a candidate name never blocks or floods a scan.
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) {
    return true;
  }
  // The guard also keeps a negative limit out of the unsigned cast, where -1 would become a huge
  // number. With a limit of 4, a 4-byte file is scanned and a 5-byte one skipped.
  if (max_size > 0) {
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > static_cast<uintmax_t>(max_size)) {
      return true;
    }
  }
  if (auto r = scan(name); r.ok()) {
    append(out, std::move(r).value());
  }
  return true;
}

bool walkDir(const base::Context& ctx,
             const std::filesystem::path& dir,
             int64_t max_size,
             const FileScanFunc& scan,
             std::vector<Match>& out) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  // Paths are collected before the first visit because sorting needs the full list. The iterator
  // is also gone by then, so nested levels do not each hold a directory open.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // A directory that cannot be read (or stops being readable) keeps what was listed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Native bytes decide, so capitals come first: "Setup.EXE" sorts before "fails.exe".
    return a.filename().native() < b.filename().native();
  });
  for (const auto& path : entries) {
    if (ctx.Done()) {
      return false;
    }
    // Overwrites `ec`, so an error left by the listing does not exclude the entries already
    // collected.
    auto st = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
      continue;
    }
    if (!visit(ctx, path, st, max_size, scan, out)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The view points into Meta or at a literal, so it must not outlive the match or a change to that
// entry.
std::string_view Match::Severity() const {
  std::string_view s = MetaValue("severity");
  if (s == "low" || s == "medium" || s == "critical") {
    return s;
  }
  return "high";
}

bool Match::MemoryCapable() const {
  std::string_view scope = MetaValue("scope");
  return scope == "memory" || scope == "any";
}

std::string_view Match::MetaValue(std::string_view key) const {
  auto it = Meta.find(std::string(key));
  return it == Meta.end() ? std::string_view() : std::string_view(it->second);
}

nlohmann::json ToJSON(const Match& m) {
  // Keys come out sorted (nlohmann::json), as the gateway has always received them.
  nlohmann::json j = nlohmann::json::object();
  j["rule"] = m.Rule;
  if (!m.Namespace.empty()) {
    j["namespace"] = m.Namespace;
  }
  if (!m.Tags.empty()) {
    j["tags"] = m.Tags;
  }
  if (!m.Meta.empty()) {
    j["meta"] = m.Meta;
  }
  if (!m.FilePath.empty()) {
    j["filepath"] = m.FilePath;
  }
  if (m.PID != 0) {
    j["pid"] = m.PID;
  }
  if (!m.ProcessName.empty()) {
    j["process_name"] = m.ProcessName;
  }
  if (!m.Origin.empty()) {
    j["origin"] = m.Origin;
  }
  return j;
}

std::unique_ptr<Scanner> NewOff() { return std::make_unique<OffScanner>(); }

std::unique_ptr<Scanner> NewUnavailable(base::Error cause) {
  return std::make_unique<UnavailableScanner>(std::move(cause));
}

std::span<const std::string_view> CandidateExtensions() { return kCandidateExtensions; }

bool IsCandidate(std::string_view path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. "/x/Setup.EXE" gives
  // "Setup.EXE", whose dot at index 5 leads to ".exe".
  std::string_view base = path.substr(path.find_last_of('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  std::string ext = base::ToLowerASCII(base.substr(dot));
  return std::find(kCandidateExtensions.begin(), kCandidateExtensions.end(), ext) !=
         kCandidateExtensions.end();
}

ScanResults ScanTree(const base::Context& ctx,
                     const std::string& root,
                     int64_t max_size,
                     const FileScanFunc& scan) {
  ScanResults res;
  // visit does not check the context before scanning a file, so without this a root that is a file
  // would be scanned after the context had ended.
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }
  std::error_code ec;
  // The root was named by the caller: a link to a directory there is followed.
  auto st = std::filesystem::status(root, ec);
  if (ec) {
    return res;  // an unreadable root is an unreadable entry: nothing to scan
  }
  if (!visit(ctx, root, st, max_size, scan, res.matches)) {
    res.err = ctx.Err();
  }
  return res;
}

}  // namespace corvane::yarascan
