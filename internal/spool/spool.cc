/*
 * Keeps log records on disk as JSON-lines files until they have been sent. Save splits the records
 * into files, each opened by a header line with a batch id and optional state, and then trims the
 * directory by age and size. Load reads the oldest files back without removing them; the caller
 * passes a batch's file to Done once it is finished with it. LatestState looks for the newest
 * saved state through the headers. The public operations on a built spool hold mu_ throughout, and
 * the helpers they call rely on that. File names begin with the clock reading, so sorting names
 * gives age order.
 */
#include "internal/spool/spool.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/timefmt.h"

namespace corvane::spool {

using base::Error;
using base::Errorf;

namespace {

// Marks a finished batch. The checks also want a longer name, so a file called just ".jsonl" is
// not one.
constexpr std::string_view kExt = ".jsonl";
// Added after kExt, giving "<name>.jsonl.tmp", so a file still being written does not match kExt
// and is not listed.
constexpr std::string_view kTmpExt = ".tmp";
// The header line starts with exactly these bytes; a record line never does.
constexpr std::string_view kHeaderStart = R"({"spool_batch":)";

// A batch id for a file written without one: a UUID made from a digest of its name and content,
// so every attempt, before and after a restart, carries the same id, and no other file shares it.
std::string derivedBatchID(const base::SHA256Digest& digest) {
  return base::UUIDv4FromBytes(digest.data());
}

// The dumped text has to begin with kHeaderStart byte for byte, with no space after the colon, or
// readFile would take the line for a record. Without a state the field is left out, which lets
// LatestState pass on to an older file.
std::string headerLine(const std::string& batch_id, const std::optional<nlohmann::json>& state) {
  nlohmann::ordered_json inner = {{"batch_id", batch_id}};
  if (state) {
    inner["state"] = *state;
  }
  nlohmann::ordered_json header = {{"spool_batch", std::move(inner)}};
  std::string line = base::json::Dump(header, {.EscapeHTML = true});
  line.push_back('\n');
  return line;
}

}  // namespace

// What readFile found in one file.
struct Spool::Content {
  // May still be empty after a header-only read, because deriving an id needs the digest of the
  // whole file.
  std::string BatchID;  // from the header, or derived
  std::optional<nlohmann::json> State;
  std::vector<model::Log> Logs;
  size_t Dropped = 0;  // lines that did not decode or were too long
  Error FirstError;    // why the first of them was dropped
};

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
  // Save depends on this being at least 1: with 0 a file would count as full before it held a
  // record.
  if (options.MaxLogsPerFile <= 0) {
    options.MaxLogsPerFile = kDefaultMaxLogsPerFile;
  }
  if (Error err = fs.MkdirAll(options.Dir, 0700)) {
    return Errorf("creant {}: {}", options.Dir.string(), err);
  }
  std::unique_ptr<Spool> s(new Spool(std::move(options), log, fs, clock));
  // Runs before the pointer is handed out, so no Save can have a temporary file open that this
  // would delete.
  s->cleanLeftovers();
  return s;
}

Spool::Spool(Options options,
             const base::Logger& log,
             platform::FileSystem& fs,
             const base::Clock& clock)
    : opts_(std::move(options)), log_(log.With({{"component", "spool"}})), fs_(fs), clock_(clock) {}

// A temporary file is a write that a crash cut short: its records were never handed over as
// saved, so it goes. Anything else is not ours to delete, but is worth knowing about.
void Spool::cleanLeftovers() {
  auto entries = fs_.ListDir(opts_.Dir);
  if (!entries.ok()) {
    return;
  }
  size_t removed = 0;
  std::vector<std::string> unknown;
  for (const auto& e : *entries) {
    if (!e.is_dir && e.name.size() > kExt.size() && e.name.ends_with(kExt)) {
      continue;
    }
    // A temporary file that cannot be removed falls through and is reported with the unknown
    // entries.
    if (!e.is_dir && e.name.ends_with(kTmpExt)) {
      if (fs_.Remove(opts_.Dir / e.name).ok()) {
        removed++;
        continue;
      }
    }
    unknown.push_back(e.name);
  }
  if (removed > 0) {
    log_.Warn("fitxers temporals del spool esborrats en arrencar", {{"fitxers", removed}});
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string shown;
    // At most five names go into the log line; the full count is logged beside them.
    for (size_t i = 0; i < unknown.size() && i < 5; i++) {
      shown += (i > 0 ? ", " : "") + unknown[i];
    }
    log_.Warn("entrades alienes al directori del spool; no es toquen",
              {{"entrades", unknown.size()}, {"noms", shown}});
  }
}

// Writes the records in order, in as many files as the limits ask for. On an error the files
// already written stay, and SavedRecords says how many leading records they hold, so a caller can
// retry with the rest only. Written is appended to, not cleared.
Error Spool::Save(std::span<const model::Log> logs, const SaveOptions& options) {
  if (logs.empty()) {
    return Error();
  }
  base::MutexLock lock(mu_);
  if (options.SavedRecords != nullptr) {
    *options.SavedRecords = 0;
  }
  const size_t per_file = static_cast<size_t>(opts_.MaxLogsPerFile);
  std::string body;
  std::string line;
  size_t start = 0;
  // Runs one step past the last record to flush what is pending; body holds records start to i -
  // 1. With 5 records and 2 per file, it writes at i = 2, 4 and 5, and SavedRecords takes those
  // same values.
  for (size_t i = 0; i <= logs.size(); i++) {
    if (i < logs.size()) {
      line.clear();
      model::AppendJSON(line, logs[i], /*escape_html=*/true);
      line.push_back('\n');
    }
    size_t count = i - start;
    // The next line is encoded before this test, so a file is closed before it would grow too big.
    // A single record over kMaxFileBytes still goes out, alone in its file, since count must be
    // above 0. The header is not part of the sum.
    bool full = count == per_file || (count > 0 && body.size() + line.size() > kMaxFileBytes);
    if (i == logs.size() || full) {
      auto id = base::NewUUIDv4();
      if (!id.ok()) {
        return Errorf("identificador del batch: {}", id.error());
      }
      std::optional<nlohmann::json> state;
      if (options.State) {
        // Gets the number of records covered once this file is written, counted from the start of
        // logs, so the stored state matches that point. The callback runs with mu_ held.
        state = options.State(i);
      }
      std::string written;
      if (Error err = writeChunk(headerLine(*id, state), body, written)) {
        return err;
      }
      if (options.Written != nullptr) {
        options.Written->push_back(std::move(written));
      }
      if (options.SavedRecords != nullptr) {
        *options.SavedRecords = i;
      }
      body.clear();
      start = i;
    }
    if (i < logs.size()) {
      body += line;
    }
  }
  // An error from here comes after every record was written, with SavedRecords already equal to
  // logs.size().
  return enforceLimits();
}

// Writes under a temporary name and renames at the end, so a reader finds the whole file under its
// final name or nothing. written is set only on success.
Error Spool::writeChunk(std::string_view header, std::string_view body, std::string& written) {
  seq_++;
  std::string name =
      fmt::format("{}-{:04d}{}", clock_.Now().time_since_epoch().count(), seq_, kExt);
  std::filesystem::path final_path = opts_.Dir / name;
  std::filesystem::path tmp = opts_.Dir / (name + std::string(kTmpExt));

  auto file = fs_.Create(tmp, 0600);
  if (!file.ok()) {
    return file.error();
  }
  auto fail = [&](Error err) {
    (void)(*file)->Close();
    (void)fs_.Remove(tmp);
    return err;
  };
  if (Error err = (*file)->Append(header)) {
    return fail(err);
  }
  if (Error err = (*file)->Append(body)) {
    return fail(err);
  }
  // Must come before the rename: otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (Error err = (*file)->Sync()) {
    return fail(err);
  }
  // Does not go through fail, which would close the file a second time.
  if (Error err = (*file)->Close()) {
    (void)fs_.Remove(tmp);
    return err;
  }
  if (Error err = fs_.Rename(tmp, final_path)) {
    (void)fs_.Remove(tmp);
    return err;
  }
  written = final_path.string();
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
  // Oldest first. Load and enforceLimits walk the list forwards and LatestState backwards, so all
  // three depend on this order.
  std::sort(names.begin(), names.end());
  return names;
}

// Two passes: files past MaxAge go first, then the oldest of the rest until the total fits. With a
// limit of 100 and sizes 60, 50 and 40, removing the 60 leaves 90 and the loop stops. The newest
// file is not spared if it alone is over the limit.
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
    // Age comes from the modification time, not from the name. A file exactly MaxAge old is kept.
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
    // Removing an empty file would free nothing.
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

// Reads in fixed blocks, joins lines that cross a block edge, and hashes the raw bytes on the way.
// Bad lines are counted and skipped; only a failure to open or read makes the whole call fail.
base::Result<Spool::Content> Spool::readFile(const std::filesystem::path& path, bool header_only) {
  auto file = fs_.Open(path);
  if (!file.ok()) {
    return file.error();
  }
  Content out;
  base::SHA256Hasher hash;
  // The file name without its directory goes in first, so a derived id survives moving the spool,
  // and two files with the same content still get different ids. The newline separates name from
  // content.
  hash.Update(path.filename().string());
  hash.Update(std::string_view("\n", 1));
  bool first = true;
  bool too_long = false;  // dropping the rest of an over-long line
  std::string line;
  auto drop = [&](Error why) {
    if (out.Dropped++ == 0) {
      out.FirstError = std::move(why);
    }
  };
  auto take = [&] {
    // Cleared before anything else, so when the first line is too long the second one is not taken
    // for the header.
    bool was_first = std::exchange(first, false);
    if (too_long) {
      too_long = false;
      drop(Errorf(base::Code::kOutOfRange, "línia de més de {} bytes", kMaxLineBytes));
    } else if (was_first && std::string_view(line).starts_with(kHeaderStart)) {
      auto header = base::json::Parse(line);
      const nlohmann::json* batch = nullptr;
      if (header.ok() && header->is_object() && header->contains("spool_batch") &&
          (*header)["spool_batch"].is_object()) {
        batch = &(*header)["spool_batch"];
      }
      if (batch != nullptr && batch->contains("batch_id") && (*batch)["batch_id"].is_string()) {
        // A damaged id is replaced like a missing one (derived from the file, so stable): the
        // gateway de-duplicates by it and must get a well-formed one.
        if (const auto& id = (*batch)["batch_id"].get_ref<const std::string&>();
            base::IsUUIDText(id)) {
          out.BatchID = id;
        } else {
          drop(Error("capçalera amb un batch_id mal format", base::Code::kInvalidArgument));
        }
        // Read even when the id was malformed, so a damaged id does not lose the state stored
        // beside it.
        if (batch->contains("state")) {
          out.State = (*batch)["state"];
        }
      } else {
        drop(header.ok() ? Error("capçalera sense batch_id", base::Code::kInvalidArgument)
                         : header.error());
      }
    } else if (!line.empty()) {
      if (auto log = model::FromJSON(line); log.ok()) {
        out.Logs.push_back(std::move(*log));
      } else {
        drop(log.error());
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
    hash.Update(chunk);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!too_long) {
        // A line of exactly kMaxLineBytes, newline not counted, is kept; one byte more drops it.
        // The flag then skips the rest up to the newline, so memory stays bounded whatever the
        // file holds.
        if (line.size() + part.size() > kMaxLineBytes) {
          too_long = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      // The line goes on in the next block; what was gathered stays in line.
      if (nl == std::string_view::npos) {
        break;
      }
      take();
      chunk.remove_prefix(nl + 1);
      // One line is enough for LatestState, and the records after it are never decoded.
      if (header_only) {
        return out;
      }
    }
  }
  // The last line may lack its newline. Both tests are needed, since an over-long line has already
  // been emptied.
  if (too_long || !line.empty()) {
    take();
  }
  if (out.BatchID.empty()) {
    // Only valid here, once every byte of the file has been hashed.
    out.BatchID = derivedBatchID(hash.Final());
  }
  return out;
}

// Returns up to max batches, oldest first, and none when max is 0 or less. Files stay in place, so
// calling again before Done gives the same batches with the same ids.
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
    auto content = readFile(path, /*header_only=*/false);
    if (!content.ok()) {
      log_.Warn("tanda del spool il·legible; es descarta",
                {{"file", name}, {"err", content.error()}});
      (void)fs_.Remove(path);
      continue;
    }
    if (content->Dropped > 0) {
      log_.Warn("línies del spool descartades",
                {{"file", name},
                 {"descartades", content->Dropped},
                 {"conservades", content->Logs.size()},
                 {"err", content->FirstError}});
    }
    // Such a file yields no batch, so no caller could pass it to Done, and it would be read again
    // on each Load.
    if (content->Logs.empty()) {
      log_.Warn("tanda del spool sense cap registre llegible; es descarta",
                {{"file", name}, {"descartades", content->Dropped}});
      (void)fs_.Remove(path);
      continue;
    }
    // The full path travels with the batch because Done removes exactly the path it is given.
    batches.push_back({path.string(), std::move(content->BatchID), std::move(content->Logs)});
  }
  return batches;
}

std::optional<nlohmann::json> Spool::LatestState() {
  base::MutexLock lock(mu_);
  auto names = listFiles();
  if (!names.ok()) {
    return std::nullopt;
  }
  // Newest first: files that cannot be read or carry no state are passed over, and the first state
  // found wins.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    auto content = readFile(opts_.Dir / *it, /*header_only=*/true);
    if (content.ok() && content->State) {
      return std::move(content->State);
    }
  }
  return std::nullopt;
}

void Spool::Done(const std::string& file) {
  base::MutexLock lock(mu_);
  // A missing file is no error: enforceLimits may have removed it between Load and Done.
  if (Error err = fs_.Remove(file); err && !err.Is(base::Code::kNotFound)) {
    log_.Warn("no s'ha pogut esborrar la tanda enviada", {{"file", file}, {"err", err}});
  }
}

// When the directory cannot be listed this gives zeros and no "oldest", the same as an empty
// spool.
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
    // Judged by modification time, as the age limit is, and not by the order of names.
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
