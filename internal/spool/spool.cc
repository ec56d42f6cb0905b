#include "internal/spool/spool.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/base/timefmt.h"

namespace corvane::spool {

using base::Error;
using base::Errorf;

namespace {
constexpr size_t kWriteBufferBytes = 4096;
constexpr std::string_view kExt = ".jsonl";
}  // namespace

base::Result<std::unique_ptr<Spool>> Spool::New(Options options,
                                                const base::Logger& log,
                                                platform::FileSystem& fs,
                                                const base::Clock& clock) {
  if (options.Dir.empty()) {
    return Error("directori del spool no indicat", base::Code::kInvalidArgument);
  }
  if (options.MaxBytes <= 0) {
    options.MaxBytes = kDefaultMaxBytes;
  }
  if (options.MaxAge <= std::chrono::nanoseconds(0)) {
    options.MaxAge = kDefaultMaxAge;
  }
  if (options.MaxLogsPerFile <= 0) {
    options.MaxLogsPerFile = kDefaultMaxLogsPerFile;
  }
  if (Error err = fs.MkdirAll(options.Dir, 0700)) {
    return Errorf("creant {}: {}", options.Dir.string(), err);
  }
  return std::unique_ptr<Spool>(new Spool(std::move(options), log, fs, clock));
}

Spool::Spool(Options options,
             const base::Logger& log,
             platform::FileSystem& fs,
             const base::Clock& clock)
    : opts_(std::move(options)), log_(log.With({{"component", "spool"}})), fs_(fs), clock_(clock) {}

Error Spool::Save(std::span<const model::Log> logs) {
  if (logs.empty()) {
    return Error();
  }
  base::MutexLock lock(mu_);
  for (size_t start = 0; start < logs.size(); start += static_cast<size_t>(opts_.MaxLogsPerFile)) {
    size_t n = std::min(logs.size() - start, static_cast<size_t>(opts_.MaxLogsPerFile));
    if (Error err = writeChunk(logs.subspan(start, n))) {
      return err;
    }
  }
  return enforceLimits();
}

Error Spool::writeChunk(std::span<const model::Log> logs) {
  seq_++;
  std::string name =
      fmt::format("{}-{:04d}{}", clock_.Now().time_since_epoch().count(), seq_, kExt);
  std::filesystem::path final_path = opts_.Dir / name;
  std::filesystem::path tmp = opts_.Dir / (name + ".tmp");

  auto file = fs_.Create(tmp, 0600);
  if (!file.ok()) {
    return file.error();
  }
  auto fail = [&](Error err) {
    (void)(*file)->Close();
    (void)fs_.Remove(tmp);
    return err;
  };
  std::string buf;
  buf.reserve(kWriteBufferBytes * 2);
  for (const model::Log& log : logs) {
    model::AppendJSON(buf, log, /*escape_html=*/true);
    buf.push_back('\n');
    if (buf.size() >= kWriteBufferBytes) {
      if (Error err = (*file)->Append(buf)) {
        return fail(err);
      }
      buf.clear();
    }
  }
  if (!buf.empty()) {
    if (Error err = (*file)->Append(buf)) {
      return fail(err);
    }
  }
  if (Error err = (*file)->Sync()) {
    return fail(err);
  }
  if (Error err = (*file)->Close()) {
    (void)fs_.Remove(tmp);
    return err;
  }
  if (Error err = fs_.Rename(tmp, final_path)) {
    (void)fs_.Remove(tmp);
    return err;
  }
  return Error();
}

base::Result<std::vector<std::string>> Spool::listFiles() {
  auto entries = fs_.ListDir(opts_.Dir);
  if (!entries.ok()) {
    return entries.error();
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.is_dir && e.name.size() > kExt.size() && e.name.ends_with(kExt)) {
      names.push_back(e.name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error Spool::enforceLimits() {
  auto names = listFiles();
  if (!names.ok()) {
    return names.error();
  }
  struct Kept {
    std::string name;
    int64_t size;
  };
  std::vector<Kept> kept;
  int64_t total = 0;
  base::Time now = clock_.Now();
  for (const std::string& name : *names) {
    auto info = fs_.Stat(opts_.Dir / name);
    if (!info.ok()) {
      continue;
    }
    total += info->size;
    auto age = now - info->mtime;
    if (age > opts_.MaxAge) {
      (void)fs_.Remove(opts_.Dir / name);
      log_.Warn("tanda del spool descartada per antiguitat",
                {{"file", name}, {"antiguitat", std::chrono::floor<std::chrono::hours>(age)}});
      total -= info->size;
      continue;
    }
    kept.push_back({name, info->size});
  }
  for (const Kept& k : kept) {
    if (total <= opts_.MaxBytes) {
      break;
    }
    if (k.size == 0) {
      continue;
    }
    (void)fs_.Remove(opts_.Dir / k.name);
    log_.Warn("tanda del spool descartada per límit de mida",
              {{"file", k.name}, {"limit_mb", opts_.MaxBytes / (1024 * 1024)}});
    total -= k.size;
  }
  return Error();
}

base::Result<std::vector<model::Log>> Spool::readFile(const std::filesystem::path& path) {
  auto file = fs_.Open(path);
  if (!file.ok()) {
    return file.error();
  }
  std::vector<model::Log> logs;
  std::string line;
  auto take = [&] {
    if (!line.empty()) {
      if (auto log = model::FromJSON(line); log.ok()) {
        logs.push_back(std::move(*log));
      }
    }
    line.clear();
  };
  char buf[65536];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n.ok()) {
      return n.error();
    }
    if (*n == 0) {
      break;
    }
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (line.size() + part.size() > kMaxLineBytes) {
        return Error("línia massa llarga", base::Code::kOutOfRange);
      }
      line.append(part);
      if (nl == std::string_view::npos) {
        break;
      }
      take();
      chunk.remove_prefix(nl + 1);
    }
  }
  take();
  return logs;
}

std::vector<Batch> Spool::Load(int max) {
  base::MutexLock lock(mu_);
  std::vector<Batch> batches;
  auto names = listFiles();
  if (!names.ok()) {
    return batches;
  }
  for (const std::string& name : *names) {
    if (static_cast<int>(batches.size()) >= max) {
      break;
    }
    std::filesystem::path path = opts_.Dir / name;
    auto logs = readFile(path);
    if (!logs.ok()) {
      log_.Warn("tanda del spool il·legible; es descarta", {{"file", name}, {"err", logs.error()}});
      (void)fs_.Remove(path);
      continue;
    }
    if (logs->empty()) {
      (void)fs_.Remove(path);
      continue;
    }
    batches.push_back({path.string(), std::move(*logs)});
  }
  return batches;
}

void Spool::Done(const std::string& file) {
  base::MutexLock lock(mu_);
  if (Error err = fs_.Remove(file); err && !err.Is(base::Code::kNotFound)) {
    log_.Warn("no s'ha pogut esborrar la tanda enviada", {{"file", file}, {"err", err}});
  }
}

nlohmann::json Spool::Stats() {
  base::MutexLock lock(mu_);
  nlohmann::json out = {{"files", 0}, {"bytes", 0}};
  auto names = listFiles();
  if (!names.ok()) {
    return out;
  }
  int64_t bytes = 0;
  std::optional<base::Time> oldest;
  for (const std::string& name : *names) {
    auto info = fs_.Stat(opts_.Dir / name);
    if (!info.ok()) {
      continue;
    }
    bytes += info->size;
    if (!oldest || info->mtime < *oldest) {
      oldest = info->mtime;
    }
  }
  out["files"] = names->size();
  out["bytes"] = bytes;
  if (oldest) {
    out["oldest"] = base::FormatRFC3339Nano(*oldest);
  }
  return out;
}

}  // namespace corvane::spool
