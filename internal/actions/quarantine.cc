// The quarantine store: moving a file into the quarantine folder, sealing it, restoring it and
// listing what is there. Every file operation goes through the file-system facility.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/actions/actions.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/platform/fileops.h"
#include "internal/platform/system.h"

namespace corvane::actions {

namespace {

using base::Error;
using base::Errorf;

// An entry in the store is a pair of files with one stem, the content hash: the sealed bytes under
// this suffix and their description under the next. Sealing, restoring and listing all build or
// match names with these two constants, so changing one cuts off entries already stored.
constexpr std::string_view kSealedSuffix = ".quarantine";
constexpr std::string_view kMetaSuffix = ".json";
// A SHA-256 digest is 32 bytes, and each is written as two hexadecimal digits.
constexpr size_t kHashLength = 64;
// Used for the copy between file systems, which works piece by piece; sealing and restoring hold
// the whole file in memory.
constexpr size_t kCopyBuffer = 64 * 1024;

// Action, Target and Dest stay unset, so a failed result carries nothing but its status and
// message.
Result failure(std::string message) {
  return Result{.Status = std::string(kStatusError), .Message = std::move(message)};
}

// The path with "." and ".." elements and repeated or trailing separators removed, read
// lexically: ".." above the root stays at the root.
std::string cleanPath(std::string_view path) {
  // Purely textual, so links are not followed. For example "/tmp/x/../y/" becomes "/tmp/y/" here,
  // and the loop below takes off the last slash.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  // The size test keeps the root "/" from being reduced to an empty path.
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

// Accepts either letter case. Having no separators or dots, a string that passes can be put into a
// file name without leading out of the folder.
bool isHexHash(std::string_view h) {
  return h.size() == kHashLength && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Lets a caller give either file name of an entry as well as the bare hash. Nothing is validated
// here; restoreFromDir checks the result.
std::string normalizeHash(std::string_view hash) {
  if (hash.ends_with(kSealedSuffix)) {
    hash.remove_suffix(kSealedSuffix.size());
  }
  if (hash.ends_with(kMetaSuffix)) {
    hash.remove_suffix(kMetaSuffix.size());
  }
  return std::string(base::TrimSpace(hash));
}

// A text for one line of a text log: quoted with escapes when a control character (a line break)
// would otherwise start a line of its own.
std::string oneLine(std::string_view s) {
  // The cast matters where char is signed: bytes of 0x80 and above, as in accented letters, would
  // be negative and count as control characters.
  const bool plain = std::none_of(
      s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return plain ? std::string(s) : fmt::format("{:?}", s);
}

std::string idText(const platform::FileID& id) { return fmt::format("{}:{}", id.device, id.inode); }

// The folder hardening failed; the text names the tool, the folder, the error and its output.
Error aclError(std::string_view tool,
               const std::filesystem::path& dir,
               std::string_view output,
               const Error& err) {
  return Errorf("{} sobre {} ha fallat: {} ({})", tool, dir.string(), err, output);
}

}  // namespace

// XOR with a repeating key is its own inverse, so the same function seals and unseals: 0x41 with
// key byte 0x20 gives 0x61, and 0x61 with 0x20 gives 0x41 again. The output has the length of the
// input, and unsealing needs the very key used for sealing.
std::string Seal(std::string_view data, std::string_view key) {
  std::string out(data);
  // Without this return, the remainder by the key size below would divide by zero.
  if (key.empty()) {
    return out;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  }
  return out;
}

// Returns 64 lower-case digits. Stored file names and the check at restore both depend on that
// form.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xAF is written as "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Collects folders whose files must not be quarantined, the agent's own install folder among them.
// The comparison in quarantine passes over empty entries.
std::vector<std::string> ProtectedPrefixes(const std::filesystem::path& install_dir) {
  std::vector<std::string> out = platform::SystemDirs();
  out.push_back(platform::ProgramFilesDir());
  out.push_back(install_dir.string());
  return out;
}

// The ordered type keeps the keys in the order they are added here. An empty rule or severity is
// left out, while the other three keys are written even when empty.
nlohmann::ordered_json ToJSON(const QuarantineMeta& m) {
  nlohmann::ordered_json j;
  j["original_path"] = m.OriginalPath;
  j["sha256"] = m.SHA256;
  if (!m.Rule.empty()) {
    j["rule"] = m.Rule;
  }
  if (!m.Severity.empty()) {
    j["severity"] = m.Severity;
  }
  j["quarantined_at"] = m.QuarantinedAt;
  return j;
}

nlohmann::ordered_json ToJSON(const std::optional<std::vector<QuarantineMeta>>& listing) {
  // JSON null stands for a folder that does not exist, while an existing folder without entries
  // gives an empty array.
  if (!listing) {
    return nullptr;
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& m : *listing) {
    items.push_back(ToJSON(m));
  }
  return items;
}

// Parse errors and a document of the wrong type come back as errors, so the caller chooses:
// restoring stops, listing skips the entry.
base::Result<QuarantineMeta> QuarantineMetaFromJSON(std::string_view text) {
  auto doc = base::json::ParseOrdered(text);
  if (!doc.ok()) {
    return doc.error();
  }
  QuarantineMeta m;
  // A null document counts as a description with all fields empty; restoring then refuses it for
  // its missing original path.
  if (doc->is_null()) {
    return m;
  }
  if (!doc->is_object()) {
    return Error(fmt::format("s'esperava un objecte JSON, no {}", base::json::TypeName(*doc)),
                 base::Code::kInvalidArgument);
  }
  base::json::FieldReader fields(*doc);
  // Pairs each key with the member it fills, using the same keys that ToJSON writes. The first
  // field that fails ends the reading.
  for (auto [key, out] : {std::pair{"original_path", &m.OriginalPath},
                          std::pair{"sha256", &m.SHA256},
                          std::pair{"rule", &m.Rule},
                          std::pair{"severity", &m.Severity},
                          std::pair{"quarantined_at", &m.QuarantinedAt}}) {
    if (Error err = fields.String(key, *out)) {
      return err;
    }
  }
  return m;
}

base::Result<std::optional<std::vector<QuarantineMeta>>> Handler::ListQuarantine() const {
  return listQuarantineDir(opts_.QuarantineDir);
}

// ---- Quarantine ----

Result Handler::quarantine(const base::Context& ctx,
                           std::string_view path,
                           std::string_view rule_view,
                           std::optional<platform::FileID> scanned) {
  // The work goes in stages: refuse what must not be moved, prepare the folder, bring the file in
  // under a plain name by rename or by copy, then seal it. Refusals come before the first change
  // on disk.
  const std::string rule(rule_view);
  // A relative path would depend on the working directory of the process.
  if (!std::filesystem::path(path).is_absolute()) {
    return failure(fmt::format("la ruta ha de ser absoluta: {:?}", path));
  }
  // The system would read the name only up to the NUL: another file than the one named.
  if (path.find('\0') != std::string_view::npos) {
    return failure(fmt::format("ruta invàlida: {:?}", path));
  }
  // Cleaning comes before the prefix check, so that "/tmp/../etc/x" is compared as "/etc/x".
  const std::string clean = cleanPath(path);
  const std::string lower = base::ToLowerASCII(clean);
  for (const auto& prefix : opts_.ProtectedPrefixes) {
    // Both sides are lowered, so a different letter case does not get a path past the list. An
    // empty prefix is skipped because every path starts with it.
    if (!prefix.empty() && lower.starts_with(base::ToLowerASCII(prefix))) {
      return failure("ruta protegida, no es pot posar en quarantena: " + clean);
    }
  }

  // Lstat describes the name itself, so a symbolic link shows up as a link and is refused below.
  auto info = f_.FS.Lstat(clean);
  if (!info.ok()) {
    return failure(info.error().Message());
  }
  if (info->is_dir) {
    return failure("no es poden posar directoris en quarantena: " + clean);
  }
  // A link would take its target's content into quarantine, and a pipe or a device has no
  // content to keep.
  if (!info->is_regular) {
    return failure("només es poden posar en quarantena fitxers regulars: " + clean);
  }
  // When the caller passes the identity seen at scan time, a file that has since taken over the
  // name is left alone. Without one, this check does not apply.
  if (scanned && info->id != *scanned) {
    log_.Warn("el fitxer ha canviat des de l'escaneig; no es posa en quarantena",
              {{"path", clean}, {"escanejat", idText(*scanned)}, {"actual", idText(info->id)}});
    return failure("el fitxer ha canviat des de l'escaneig; no es posa en quarantena: " + clean);
  }
  // The identity to hold on to from here: it is compared after a rename, and again by copyFile
  // once the source is open.
  const platform::FileID examined = info->id;

  const std::filesystem::path dir = opts_.QuarantineDir;
  if (Error err = f_.FS.MkdirAll(dir, 0700)) {
    return failure(err.Message());
  }
  // Failing to tighten the folder is logged and no more; the file is still taken into quarantine.
  if (Error err = hardenQuarantineDirACL(ctx, dir)) {
    log_.Warn("no s'ha pogut endurir l'ACL de la carpeta de quarantena",
              {{"dir", dir.string()}, {"err", err}});
  }

  // The clock reading goes before the file name, so files of the same name from different folders
  // stay apart: with a reading of 1700, "/tmp/a.exe" arrives as "1700_a.exe". This plain name
  // lasts until sealing.
  const int64_t stamp = f_.Clock.Now().time_since_epoch().count();
  const std::filesystem::path dest =
      dir / fmt::format("{}_{}", stamp, std::filesystem::path(clean).filename().string());

  // A file another program holds open may let go a moment later.
  Error rename_err;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    // The wait comes before each attempt but the first. If it is cut short, rename_err still holds
    // the last failure and the copy below is tried.
    if (attempt > 0 && !f_.Clock.Sleep(ctx, kRenameRetryDelay)) {
      break;
    }
    rename_err = f_.FS.Rename(clean, dest);
    if (!rename_err) {
      break;
    }
    // Between two file systems a rename can never work; the copy below is the way.
    auto folder = f_.FS.Lstat(dir);
    // Comparing devices ends the retries early. If the folder itself cannot be examined, the loop
    // goes on to its limit.
    if (folder.ok() && folder->id.device != examined.device) {
      break;
    }
  }

  if (!rename_err) {
    // The name may have been pointed at another file between the look and the move: such a
    // file goes back where it was and stays out of quarantine.
    auto moved = f_.FS.Lstat(dest);
    // A rename within one file system keeps device and inode, so a different identity means that
    // another file was moved. The outcome of moving it back goes to the log.
    if (!moved.ok() || moved->id != examined) {
      Error back = f_.FS.Rename(dest, clean);
      log_.Warn("el fitxer ha canviat mentre es posava en quarantena; es torna al seu lloc",
                {{"path", clean}, {"dest", dest.string()}, {"err", back}});
      return failure("el fitxer ha canviat mentre es posava en quarantena: " + clean);
    }
  } else {
    // Reached when the retries ran out or the folder is on another device. The message carries
    // both errors, as the rename failure explains why a copy was needed.
    if (Error err = copyFile(clean, dest, examined)) {
      return failure(fmt::format("no s'ha pogut copiar a quarantena: {} (original: {})",
                                 err.Message(),
                                 rename_err.Message()));
    }
    // The original is deleted only after copyFile has synced and closed the copy, so the content
    // is not lost in between.
    if (Error del_err = f_.FS.Remove(clean)) {
      // If the original can be removed neither now nor at the next restart, the copy is dropped
      // and the call fails, rather than reporting a quarantine that left the file in place.
      if (Error sched_err = scheduleDeleteOnReboot(clean)) {
        (void)f_.FS.Remove(dest);
        return failure(
            fmt::format("fitxer en ús i no s'ha pogut posar en quarantena: {}", del_err.Message()));
      }
      log_.Warn("fitxer en ús: copiat a quarantena i programat per esborrar en reiniciar",
                {{"path", clean}, {"dest", dest.string()}});
      std::string final_dest = dest.string();
      // The copy is sealed right away even though the original is still there. When sealing fails,
      // the result names the plain copy instead.
      if (auto sealed = sealQuarantine(dest, clean, rule); sealed.ok()) {
        final_dest = *sealed;
      } else {
        log_.Warn("no s'ha pogut ofuscar la còpia en quarantena",
                  {{"dest", dest.string()}, {"err", sealed.error()}});
      }
      // Reported as a success, with the message telling that the original stays until the restart.
      Result r{.Status = std::string(kStatusOK),
               .Action = "quarantine_file",
               .Target = clean,
               .Dest = std::move(final_dest),
               .Message =
                   "fitxer en ús: còpia a quarantena feta; l'original s'esborrarà al "
                   "proper reinici"};
      return r;
    }
  }

  std::string final_dest = dest.string();
  // Dest becomes the sealed file when sealing works and remains the plain one otherwise. Either
  // way the file has left its place, so the status is OK.
  if (auto sealed = sealQuarantine(dest, clean, rule); sealed.ok()) {
    final_dest = *sealed;
  } else {
    log_.Warn("no s'ha pogut ofuscar el fitxer en quarantena; es queda en clar",
              {{"dest", dest.string()}, {"err", sealed.error()}});
  }
  return Result{.Status = std::string(kStatusOK),
                .Action = "quarantine_file",
                .Target = clean,
                .Dest = std::move(final_dest)};
}

// The order protects the content: the sealed file is written first and the plain one removed last,
// so a failed write leaves the plain file. Naming by the hash of the unsealed bytes gives files of
// equal content a single entry, whose description is rewritten each time.
base::Result<std::string> Handler::sealQuarantine(const std::filesystem::path& plain,
                                                  const std::string& original,
                                                  const std::string& rule) {
  auto content = readAll(plain);
  if (!content.ok()) {
    return Errorf("llegint per ofuscar: {}", content.error());
  }
  // Taken before sealing, because restoring compares it with the unsealed content.
  const std::string hash = sha256Hex(*content);
  const std::filesystem::path dir = plain.parent_path();
  const std::filesystem::path sealed = dir / (hash + std::string(kSealedSuffix));
  if (Error err = writeAtomic(sealed, Seal(*content, opts_.SealKey), 0600)) {
    return Errorf("escrivint el fitxer ofuscat: {}", err);
  }
  // Severity is not set here, so ToJSON leaves it out of the description.
  QuarantineMeta meta{.OriginalPath = original,
                      .SHA256 = hash,
                      .Rule = rule,
                      .QuarantinedAt = base::FormatRFC3339Nano(f_.Clock.Now())};
  // The sealed content is what matters; a missing description is no reason to keep it in clear.
  (void)writeAtomic(dir / (hash + std::string(kMetaSuffix)),
                    base::json::Dump(ToJSON(meta), {.Indent = 2, .EscapeHTML = true}),
                    0600);
  // Guards against deleting the file just written, should both names be the same.
  if (plain != sealed) {
    (void)f_.FS.Remove(plain);
  }
  return sealed.string();
}

// The branch follows the configured tool set, not the platform of the build. The caller treats an
// error from here as a warning.
Error Handler::hardenQuarantineDirACL(const base::Context& ctx, const std::filesystem::path& dir) {
  if (opts_.Tools == Tools::kWindows) {
    auto [hctx, cancel] = base::WithTimeout(ctx, kFolderRestrictTimeout);
    const Command argv = windows_tools::RestrictFolder(dir.string());
    auto res = f_.Runner.Run(hctx, argv, kFolderRestrictTimeout);
    if (!res.ok()) {
      return aclError("icacls", dir, "", res.error());
    }
    // A tool that ran and returned a non-zero code is a failure too. Its output and error text are
    // joined so that the reason shows in the log.
    if (res->exit_code != 0) {
      return aclError("icacls",
                      dir,
                      base::TrimSpace(res->out + res->err),
                      Error(fmt::format("exit status {}", res->exit_code)));
    }
    return Error();
  }
  // Only the administrator may see into the folder.
  if (Error err = f_.FS.Chown(dir, 0, 0)) {
    return aclError("chown", dir, "", err);
  }
  if (Error err = f_.FS.Chmod(dir, 0700)) {
    return aclError("chmod", dir, "", err);
  }
  return Error();
}

Error Handler::scheduleDeleteOnReboot(const std::filesystem::path& path) {
  return f_.FS.ScheduleDeleteOnReboot(path);
}

// Copies `src` to a new file `dst` (mode 0600), provided `src` is still the file `expected`
// identifies; a copy cut short is removed.
Error Handler::copyFile(const std::filesystem::path& src,
                        const std::filesystem::path& dst,
                        platform::FileID expected) {
  auto in = f_.FS.OpenRegular(src);
  if (!in.ok()) {
    return in.error();
  }
  // Identity is read from the open file, not from the name, so replacing the name after this point
  // does not change what is copied.
  auto opened = (*in)->Stat();
  if (!opened.ok()) {
    return opened.error();
  }
  if (opened->id != expected) {
    return Error("el fitxer ha canviat mentre es posava en quarantena: " + src.string(),
                 base::Code::kAborted);
  }
  auto out = f_.FS.CreateNew(dst, 0600);
  // Returning without a removal is right here: nothing was created, and a file already under that
  // name belongs to something else.
  if (!out.ok()) {
    return out.error();
  }
  std::string buf(kCopyBuffer, '\0');
  Error err;
  for (;;) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n.ok()) {
      err = n.error();
      break;
    }
    // Zero bytes marks the end of the file and leaves err empty.
    if (*n == 0) {
      break;
    }
    // Assigns and tests in one step: an Error counts as true when it holds a failure.
    if ((err = (*out)->Append(std::string_view(buf.data(), *n)))) {
      break;
    }
  }
  // The caller deletes the original once this succeeds, so the bytes have to reach the disk first.
  if (!err) {
    err = (*out)->Sync();
  }
  // Close runs in every case, and its error is kept only when nothing failed earlier, so the first
  // cause is the one reported.
  if (Error close_err = (*out)->Close(); !err) {
    err = close_err;
  }
  if (err) {
    (void)f_.FS.Remove(dst);
  }
  return err;
}

// Returns the entire content in memory; used for plain files, sealed files and descriptions alike.
base::Result<std::string> Handler::readAll(const std::filesystem::path& path) const {
  auto in = f_.FS.OpenRegular(path);
  if (!in.ok()) {
    return in.error();
  }
  return platform::ReadRest(**in);
}

// Readers see the old file or the new one, never half of one: an earlier sealed copy of the same
// content survives a write that fails.
Error Handler::writeAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // A name of its own per write: two workers sealing the same content never share one.
  static std::atomic<uint64_t> sequence{0};
  // The temporary file sits beside its target, which keeps the final rename inside one file
  // system. For the seventh write it could be "ab.json.7.tmp", and that ending keeps
  // listQuarantineDir from taking a leftover for a description.
  const std::filesystem::path tmp = fmt::format("{}.{}.tmp", path.string(), ++sequence);
  auto out = f_.FS.CreateNew(tmp, mode);
  if (!out.ok()) {
    return out.error();
  }
  Error err = (*out)->Append(data);
  // Synced before the rename, so that the final name does not come to point at data still
  // unwritten after a crash.
  if (!err) {
    err = (*out)->Sync();
  }
  if (Error close_err = (*out)->Close(); !err) {
    err = close_err;
  }
  if (!err) {
    err = f_.FS.Rename(tmp, path);
  }
  // Covers a failed rename as well as a failed write, so no temporary file is left on purpose.
  if (err) {
    (void)f_.FS.Remove(tmp);
  }
  return err;
}

// ---- Restore ----

Result Handler::restoreQuarantine(std::string_view hash) {
  // Needed for the log and the result; restoreFromDir receives the raw text and normalises it
  // again itself.
  const std::string h = normalizeHash(hash);
  auto restored = restoreFromDir(opts_.QuarantineDir, hash);
  if (!restored.ok()) {
    // Failures are recorded in the detection log as well as successes, so each attempt leaves a
    // line.
    f_.Detections.Write(detlog::kKindQuarantine,
                        "restauració FALLIDA ({}): {}",
                        oneLine(h),
                        oneLine(restored.error().Message()));
    return failure(restored.error().Message());
  }
  f_.Detections.Write(detlog::kKindQuarantine,
                      "fitxer restaurat: {} (regla original: {})",
                      oneLine(restored->path),
                      oneLine(restored->rule));
  return Result{.Status = std::string(kStatusOK),
                .Action = "restore_quarantine",
                .Target = h,
                .Dest = restored->path,
                .Message = fmt::format(
                    "restaurat a {} (regla original: {})", restored->path, restored->rule)};
}

// Nothing leaves the store until the restored file is written, synced and closed, so a refusal or
// failure on the way keeps the entry for another try. The checks run from the hash to the
// description, the content and then the destination.
base::Result<Handler::Restored> Handler::restoreFromDir(const std::filesystem::path& dir,
                                                        std::string_view hash) {
  const std::string h = normalizeHash(hash);
  if (h.empty()) {
    return Error("cal indicar el hash del fitxer en quarantena", base::Code::kInvalidArgument);
  }
  // Anything else could name a file outside the folder ("../x").
  if (!isHexHash(h)) {
    return Error(fmt::format("hash invàlid {:?}: cal el SHA-256 en 64 dígits hexadecimals", h),
                 base::Code::kInvalidArgument);
  }
  // The store names its files in lower case; the comparison below is the exact one.
  const std::string name = base::ToLowerASCII(h);

  auto meta_text = readAll(dir / (name + std::string(kMetaSuffix)));
  if (!meta_text.ok()) {
    return Errorf("no s'ha trobat la metadada per al hash {}: {}", h, meta_text.error());
  }
  auto meta = QuarantineMetaFromJSON(*meta_text);
  if (!meta.ok()) {
    return Errorf("metadada corrupta per al hash {}: {}", h, meta.error());
  }
  const std::filesystem::path original(meta->OriginalPath);
  // The description decides where the file is written, so an empty, relative or NUL-carrying path
  // is refused before any content is read.
  if (meta->OriginalPath.empty() || !original.is_absolute() ||
      meta->OriginalPath.find('\0') != std::string::npos) {
    return Error("la metadada no porta la ruta original; no es pot restaurar amb seguretat",
                 base::Code::kFailedPrecondition);
  }

  auto sealed = readAll(dir / (name + std::string(kSealedSuffix)));
  if (!sealed.ok()) {
    return Errorf("no s'ha trobat el fitxer en quarantena per al hash {}: {}", h, sealed.error());
  }
  // Applying Seal a second time undoes the first, provided the key is unchanged.
  const std::string content = Seal(*sealed, opts_.SealKey);
  // Catches altered bytes and a changed key alike, since either gives content with another hash.
  if (const std::string got = sha256Hex(content); got != h) {
    return Error(fmt::format("el contingut no coincideix amb el hash esperat ({} desxifrat dona "
                             "{}): possible manipulació, no es restaura",
                             h,
                             got),
                 base::Code::kDataLoss);
  }

  // Lstat succeeds for a link even when its target is gone, so a dangling link also counts as
  // occupying the place.
  if (auto there = f_.FS.Lstat(original); there.ok()) {
    return Error(fmt::format("ja existeix un fitxer a {} (mida {}): cal moure'l o esborrar-lo "
                             "abans de restaurar, no se sobreescriu mai a cegues",
                             original.string(),
                             there->size),
                 base::Code::kAlreadyExists);
  }
  // The original folder may have been deleted meanwhile, so missing parents are created again.
  if (Error err = f_.FS.MkdirAll(original.parent_path(), 0755)) {
    return Errorf("no s'ha pogut recrear el directori de destí: {}", err);
  }
  // Created exclusively: a file that appeared since the check above is not written over either.
  auto out = f_.FS.CreateNew(original, 0644);
  // No clean-up on this path: if creation failed because the name is taken, the file there is not
  // ours to remove.
  if (!out.ok()) {
    return Errorf("no s'ha pogut escriure el fitxer restaurat: {}", out.error());
  }
  Error err = (*out)->Append(content);
  if (!err) {
    err = (*out)->Sync();
  }
  if (Error close_err = (*out)->Close(); !err) {
    err = close_err;
  }
  // A half-written file is removed, otherwise the next attempt would stop at the check for an
  // existing file.
  if (err) {
    (void)f_.FS.Remove(original);
    return Errorf("no s'ha pogut escriure el fitxer restaurat: {}", err);
  }

  (void)f_.FS.Remove(dir / (name + std::string(kSealedSuffix)));
  (void)f_.FS.Remove(dir / (name + std::string(kMetaSuffix)));
  // Failures to delete the two stored files are ignored, as the file is already back. An entry
  // left over this way would still be listed.
  return Restored{original.string(), meta->Rule};
}

// ---- Listing ----

base::Result<std::optional<std::vector<QuarantineMeta>>> Handler::listQuarantineDir(
    const std::filesystem::path& dir) const {
  auto entries = f_.FS.ListDir(dir);
  if (!entries.ok()) {
    // A folder that does not exist is the normal state before the first quarantine, so it gives an
    // empty optional instead of an error.
    if (entries.error().Is(base::Code::kNotFound)) {
      return std::optional<std::vector<QuarantineMeta>>();
    }
    return entries.error();
  }
  // Sorting by name, which is the hash, makes the result independent of the order the file system
  // returns.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
    return a.name < b.name;
  });
  std::vector<QuarantineMeta> out;
  for (const auto& e : *entries) {
    // Entries are found by their descriptions alone, so sealed content without one does not
    // appear.
    if (e.is_dir || !e.name.ends_with(kMetaSuffix)) {
      continue;
    }
    auto text = readAll(dir / e.name);
    // One unreadable or malformed description is skipped, so that it cannot hide the remaining
    // entries.
    if (!text.ok()) {
      continue;
    }
    if (auto meta = QuarantineMetaFromJSON(*text); meta.ok()) {
      out.push_back(std::move(*meta));
    }
  }
  // Wrapped even when the vector is empty, which keeps an empty folder distinct from a missing
  // one.
  return std::optional<std::vector<QuarantineMeta>>(std::move(out));
}

}  // namespace corvane::actions
