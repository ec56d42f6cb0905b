/*
 * Watches directories for new, modified and renamed files and emits one event per path once its
 * changes have settled. Run starts a task for each directory and one for the debounce. The
 * directory tasks read batches of change records, decode and filter the paths, and store the time
 * of the latest change in pending_. The debounce task regularly moves the paths that are due out
 * of pending_ and emits them. pending_ and the counters are shared between the tasks and guarded
 * by mu_.
 */
#include "internal/fswatch/fswatch.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/taskgroup.h"

namespace corvane::fswatch {

namespace {

constexpr char kSep = std::filesystem::path::preferred_separator;

// Written as on Windows; compared with this machine's separator (markers()).
constexpr std::array<std::string_view, 32> kExclusionMarkers = {
    "\\cache\\",
    "\\code cache\\",
    "\\gpucache\\",
    "\\cachestorage\\",
    "\\service worker\\",
    "\\indexeddb\\",
    "\\local storage\\",
    "\\session storage\\",
    "\\dawncache\\",
    "\\shadercache\\",
    "\\gracache\\",
    "\\appdata\\local\\packages\\",
    "\\appdata\\local\\microsoft\\windows\\inetcache\\",
    "\\appdata\\local\\microsoft\\windows\\webcache\\",
    "\\appdata\\local\\microsoft\\windows\\explorer\\",
    "\\appdata\\local\\microsoft\\windows\\notifications\\",
    "\\appdata\\local\\microsoft\\office\\",
    "\\appdata\\local\\microsoft\\teams\\",
    "\\appdata\\local\\comms\\",
    "\\appdata\\local\\crashdumps\\",
    "\\appdata\\roaming\\microsoft\\windows\\recent\\",
    "\\appdata\\roaming\\microsoft\\windows\\powershell\\psreadline\\",
    "\\appdata\\roaming\\microsoft\\windows\\start menu\\",
    "\\appdata\\roaming\\microsoft\\office\\recent\\",
    "\\appdata\\roaming\\microsoft\\windows\\themes\\",
    "__psscriptpolicytest_",
    "\\onedrive\\.849c9593-d756-4e56-8d6e-42412f2a707b\\",
    "\\.git\\",
    "\\node_modules\\",
    "\\.vs\\",
    "\\appdata\\local\\temp\\vs",
    "\\corvane\\quarantine\\",
};

// Compared with the lower-cased folder name, so entries must be in lower case.
constexpr std::array<std::string_view, 5> kExcludedProfiles = {
    "public", "default", "default user", "all users", "defaultapppool"};

// Converted once, on first use. The markers must be in lower case because IsExcluded lowers the
// path before it searches.
const std::vector<std::string>& markers() {
  static const std::vector<std::string> native = [] {
    std::vector<std::string> out;
    for (std::string_view m : kExclusionMarkers) {
      std::string s(m);
      std::replace(s.begin(), s.end(), '\\', kSep);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return native;
}

// Adds a separator only when dir does not end in one, so C: and Users give C:\Users on Windows,
// and / and tmp give /tmp elsewhere.
std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != kSep) {
    out += kSep;
  }
  out += name;
  return out;
}

// The root keeps its separator: with / as separator, /a gives / and /tmp/x gives /tmp. A path
// without any separator gives an empty string.
std::string parentDir(const std::string& path) {
  size_t sep = path.find_last_of(kSep);
  if (sep == std::string::npos) {
    return std::string();
  }
  return sep == 0 ? path.substr(0, 1) : path.substr(0, sep);
}

// The final element's extension from its last ".", lower-cased; empty without a dot.
std::string extensionOf(std::string_view path) {
  // Without a separator find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is
  // taken as the name.
  std::string_view base = path.substr(path.find_last_of(kSep) + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLowerASCII(base.substr(dot));
}

// Reads a little-endian number; the caller must make sure that four bytes exist at this position.
// The bytes 10 01 00 00 (hex) give 0x110. The cast to unsigned char keeps bytes from 0x80 up from
// being sign-extended.
uint32_t u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

// Decodes little-endian UTF-16 up to the first zero unit or the end, and ignores an odd last byte.
// Malformed input never fails: a lone surrogate becomes either a raw byte or the replacement
// character.
std::string decodeUTF16(std::string_view bytes) {
  std::string out;
  if (bytes.size() < 2) {
    return out;
  }
  auto unit = [&](size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[i]) |
           (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u == 0) {
      break;
    }
    // A pair needs four bytes, so a high surrogate at the very end falls through to the
    // replacement character.
    if (u >= 0xd800 && u <= 0xdbff && i + 3 < bytes.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
        // skips the low half.
        base::AppendUTF8(out, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
        i += 2;
        continue;
      }
    }
    // Has to come before the general surrogate test, which would turn these units into U+FFFD. The
    // unit DCE9 gives back the byte E9.
    if (u >= 0xdc80 && u <= 0xdcff) {
      out += static_cast<char>(u - 0xdc00);  // a byte of a name that is not UTF-8
    } else if (u >= 0xd800 && u <= 0xdfff) {
      base::AppendUTF8(out, 0xfffd);
    } else {
      base::AppendUTF8(out, u);
    }
  }
  return out;
}

// Returns the temporary folder first, then one folder per user profile. The result always holds at
// least the temporary folder, also when the profiles cannot be listed.
std::vector<std::string> DefaultDirs(const GetenvFunc& getenv, platform::FileSystem& fs) {
  std::vector<std::string> dirs;
  if (std::string root = getenv("SystemRoot"); !root.empty()) {
    dirs.push_back(joinPath(root, "Temp"));
  } else {
    std::string tmp = getenv("TMPDIR");
    dirs.push_back(tmp.empty() ? "/tmp" : tmp);
  }
  std::string drive = getenv("SystemDrive");
  std::string users = drive.empty() ? "/home" : joinPath(drive, "Users");
  auto entries = fs.ListDir(users);
  if (!entries.ok()) {
    return dirs;
  }
  for (const platform::DirEntry& e : *entries) {
    if (!e.is_dir) {
      continue;
    }
    // Lowered for the comparison only; the path keeps the name as the file system spells it.
    std::string lower = base::ToLowerASCII(e.name);
    if (std::find(kExcludedProfiles.begin(), kExcludedProfiles.end(), lower) !=
        kExcludedProfiles.end()) {
      continue;
    }
    dirs.push_back(joinPath(users, e.name));
  }
  return dirs;
}

// A marker may match anywhere in the path, whatever its case. Markers between separators match
// whole folder names, while one such as __psscriptpolicytest_ also matches part of a file name.
bool IsExcluded(std::string_view path) {
  std::string lower = base::ToLowerASCII(path);
  for (const std::string& m : markers()) {
    if (lower.find(m) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<Watcher> Watcher::New(const std::vector<std::string>& dirs,
                                      std::span<const std::string_view> extensions,
                                      EmitFunc emit,
                                      const base::Logger& log,
                                      Facilities f) {
  std::set<std::string> interest;
  for (std::string_view e : extensions) {
    // Entries need their leading dot, because extensionOf returns it too. An empty set lets every
    // extension through.
    interest.insert(base::ToLowerASCII(e));
  }
  std::vector<std::string> watched = dirs.empty() ? DefaultDirs(f.Getenv, f.FS) : dirs;
  return std::unique_ptr<Watcher>(new Watcher(std::move(watched),
                                              std::move(interest),
                                              std::move(emit),
                                              log.With({{"component", "fswatch"}}),
                                              std::move(f)));
}

Watcher::Watcher(std::vector<std::string> dirs,
                 std::set<std::string> interest,
                 EmitFunc emit,
                 base::Logger log,
                 Facilities f)
    : log_(std::move(log)),
      emit_(std::move(emit)),
      dirs_(std::move(dirs)),
      interest_(std::move(interest)),
      f_(std::move(f)) {}

// Blocks until the tasks have ended. A directory that cannot be watched ends its own task with Ok,
// so the failure shows in the log and in Stats but not in the returned error.
base::Error Watcher::Run(const base::Context& ctx) {
  if (dirs_.empty()) {
    log_.Warn("cap directori per vigilar");
    return base::Ok();
  }
  std::string list;
  for (const std::string& d : dirs_) {
    list += (list.empty() ? "" : " | ") + d;
  }
  log_.Info("vigilant canvis al sistema de fitxers",
            {{"directoris", static_cast<int64_t>(dirs_.size())}, {"llista", list}});

  base::TaskGroup group(ctx);
  for (const std::string& dir : dirs_) {
    // Capturing dir by reference is sound because it refers to an element of dirs_, which does not
    // change during the run, and Wait comes before the return.
    group.Go("fswatch " + dir, [this, &dir](const base::Context& c) {
      watchDir(c, dir);
      return base::Ok();
    });
  }
  group.Go("fswatch debounce", [this](const base::Context& c) {
    flushLoop(c);
    return base::Ok();
  });
  return group.Wait();
}

void Watcher::watchDir(const base::Context& ctx, const std::string& dir) {
  auto opened = f_.Watcher.Watch(dir, [](const std::string& sub) { return IsExcluded(sub); });
  if (!opened.ok()) {
    log_.Warn("no s'ha pogut vigilar el directori", {{"dir", dir}, {"err", opened.error()}});
    fail();
    return;
  }
  std::unique_ptr<platform::DirectoryChanges> changes = std::move(*opened);
  ok();
  log_.Info("vigilant actiu", {{"dir", dir}});

  // Cancelling the run ends a wait in progress at once rather than at the end of its slice.
  platform::DirectoryChanges* raw = changes.get();
  // Declared after changes and so destroyed before it, which matters because the callback uses the
  // raw pointer.
  base::CancelRegistration stop = ctx.OnCancel([raw] { raw->Interrupt(); });

  // One buffer serves all reads, so a batch must be parsed completely before the next Read
  // overwrites it.
  std::string buf(platform::kChangeBufferBytes, '\0');
  base::Time last_report;
  int64_t lost = 0;
  while (!ctx.Done()) {
    auto n = changes->Read(std::span<char>(buf.data(), buf.size()), kReadSlice);
    if (!n.ok()) {
      log_.Warn("ReadDirectoryChanges ha fallat; es deixa de vigilar el directori",
                {{"dir", dir}, {"err", n.error()}});
      return;
    }
    // No value means that the slice passed without changes; going round again checks the context.
    if (!n->has_value()) {
      continue;
    }
    if (**n == 0) {
      // The batch overflowed: its changes are gone. Say so, at most once a minute per directory.
      lost++;
      base::Time now = f_.Clock.Now();
      // The first overflow is reported at once. Later ones add up in lost until the period has
      // passed, and the next overflow after that reports the sum.
      if (base::IsZero(last_report) || now - last_report >= kOverflowReportPeriod) {
        log_.Warn("massa canvis alhora: s'han perdut notificacions de fitxers del directori",
                  {{"dir", dir}, {"lots_perduts", lost}});
        last_report = now;
        lost = 0;
      }
      continue;
    }
    parseBuffer(dir, std::string_view(buf.data(), **n));
  }
}

// Each record has a 12-byte head (distance to the next record, action, name length in bytes)
// followed by the UTF-16 name relative to dir.
void Watcher::parseBuffer(const std::string& dir, std::string_view bytes) {
  size_t off = 0;
  while (off + 12 <= bytes.size()) {
    uint32_t next = u32(bytes, off);
    uint32_t action = u32(bytes, off + 4);
    uint32_t len = u32(bytes, off + 8);
    // The loop condition guarantees off + 12 <= size, so the subtraction cannot wrap. In a 40-byte
    // batch the first name may take 28 bytes at most.
    if (len > bytes.size() - off - 12) {
      return;  // the name would run past the end
    }
    // Records with other actions are skipped, but their distance field is still followed to the
    // next one.
    if (action == platform::kFileActionAdded || action == platform::kFileActionModified ||
        action == platform::kFileActionRenamedNewName) {
      {
        // The lock ends before consider(), which takes mu_ itself. The count comes before the
        // filters, so it includes paths that are dropped later.
        base::MutexLock lock(mu_);
        changes_++;
      }
      consider(joinPath(dir, decodeUTF16(bytes.substr(off + 12, len))));
    }
    if (next == 0) {
      return;
    }
    // The distance counts from the start of this record, not from the start of the batch.
    off += next;
  }
}

void Watcher::consider(const std::string& path) {
  if (IsExcluded(path)) {
    return;
  }
  if (!interest_.empty() && interest_.count(extensionOf(path)) == 0) {
    return;
  }
  base::Time now = f_.Clock.Now();
  base::MutexLock lock(mu_);
  // A repeated change overwrites the time, which keeps one entry per path and restarts its quiet
  // period.
  pending_[path] = now;
}

void Watcher::flushLoop(const base::Context& ctx) {
  // Used by this task alone, so it needs no lock. Paths still pending when Sleep returns false are
  // not emitted.
  std::map<std::string, base::Time> first_seen;
  while (f_.Clock.Sleep(ctx, kFlushPeriod)) {
    flush(first_seen);
  }
}

void Watcher::flush(std::map<std::string, base::Time>& first_seen) {
  std::vector<std::string> due;
  base::Time now = f_.Clock.Now();
  {
    base::MutexLock lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto& [path, last] = *it;
      // try_emplace keeps an existing time, so first holds the change seen by the first flush
      // while last moves on with later changes.
      auto [first, inserted] = first_seen.try_emplace(path, last);
      // The second condition lets a file that is written without pause through after kMaxDelay,
      // although it never becomes quiet.
      if (now - last >= kQuietPeriod || now - first->second >= kMaxDelay) {
        // The copy has to be made before the erase, because path refers to the key inside the map
        // entry.
        due.push_back(path);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    queued_ += static_cast<int64_t>(due.size());
  }
  // Emitting happens after the lock is released, so a slow receiver does not hold up the directory
  // tasks.
  for (const std::string& path : due) {
    // Forgetting the first time lets a later change of the same path start a new delay from zero.
    first_seen.erase(path);
    emit_(Event{path, parentDir(path)});
  }
}

void Watcher::ok() {
  base::MutexLock lock(mu_);
  watching_++;
}

void Watcher::fail() {
  base::MutexLock lock(mu_);
  failed_++;
}

// One lock covers all the counters, so they belong to the same moment. queued is raised just
// before the events go out and can briefly run ahead of them.
nlohmann::json Watcher::Stats() const {
  base::MutexLock lock(mu_);
  return nlohmann::json{
      {"dirs_total", static_cast<int64_t>(dirs_.size())},
      {"dirs_active", watching_},
      {"dirs_failed", failed_},
      {"changes_seen", changes_},
      {"queued", queued_},
  };
}

}  // namespace corvane::fswatch
