/*
 * Builds whole-file writes and reads from the calls of a FileSystem. Both writers first put the
 * data under a temporary name with writeSynced and only then publish it, one by rename, which
 * replaces, the other by hard link, which refuses to. Syncing must come before publishing, or a
 * crash could leave the final name on incomplete data. Reads gather chunks until the end of the
 * file or the limit.
 */
#include "internal/platform/fileops.h"

#include <unistd.h>

#include <array>
#include <string>

namespace corvane::platform {

namespace {

// Writes, syncs and closes a new file; the first failure wins.
base::Error writeSynced(FileSystem& fs,
                        const std::filesystem::path& path,
                        std::string_view data,
                        mode_t mode) {
  auto file = fs.Create(path, mode);
  if (!file.ok()) {
    return file.error();
  }
  base::Error err = (*file)->Append(data);
  if (!err) {
    err = (*file)->Sync();
  }
  // Closes even after a failed append or sync, so the file is not left open when the caller
  // removes it.
  base::Error close = (*file)->Close();
  return err ? err : close;
}

}  // namespace

base::Error WriteFileAtomic(FileSystem& fs,
                            const std::filesystem::path& path,
                            std::string_view data,
                            mode_t mode,
                            base::AtomicStep* failed_step) {
  std::filesystem::path tmp = path;
  // The suffix keeps the temporary beside its target, as a rename cannot cross file systems.
  // Create truncates a leftover from an interrupted run.
  tmp += ".tmp";
  base::AtomicStep step = base::AtomicStep::kWrite;
  base::Error err = writeSynced(fs, tmp, data, mode);
  if (!err) {
    step = base::AtomicStep::kRename;
    err = fs.Rename(tmp, path);
  }
  if (err && failed_step != nullptr) {
    *failed_step = step;
  }
  if (err) {
    (void)fs.Remove(tmp);
  }
  return err;
}

base::Error CreateFileOnce(FileSystem& fs,
                           const std::filesystem::path& path,
                           std::string_view data,
                           mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  base::Error err = writeSynced(fs, tmp, data, mode);
  if (!err) {
    // A rename here would silently replace an existing file. After a successful link, the removal
    // below drops only the extra name.
    err = fs.Link(tmp, path);
  }
  (void)fs.Remove(tmp);
  return err;
}

base::Result<std::string> ReadRest(SequentialFile& file, size_t limit) {
  std::string text;
  std::array<char, 65536> buf;
  for (;;) {
    auto n = file.Read(buf.data(), buf.size());
    if (!n.ok()) {
      return n.error();
    }
    if (*n == 0) {
      return text;
    }
    // Checked before appending, so text never outgrows the limit; exactly `limit` bytes pass. With
    // a limit of 69999, a 70000-byte file fails on the chunk that brings the total to 70000.
    if (text.size() + *n > limit) {
      return base::Errorf(base::Code::kOutOfRange, "més de {} bytes", limit);
    }
    text.append(buf.data(), *n);
  }
}

base::Result<std::string> ReadWholeFile(FileSystem& fs,
                                        const std::filesystem::path& path,
                                        size_t limit) {
  auto file = fs.Open(path);
  if (!file.ok()) {
    return file.error();
  }
  auto text = ReadRest(**file, limit);
  if (!text.ok()) {
    return base::Errorf("{}: {}", path.string(), text.error());
  }
  return text;
}

}  // namespace corvane::platform
