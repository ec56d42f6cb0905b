/*
 * Turns an entry into one padded line of text and hands it to a rotating file writer that can be
 * swapped or removed while other threads are logging. Line reads the clock and builds the text
 * before it takes mu_, so only the write itself is serialised. Open and Close change writer_ under
 * that same mutex.
 */
#include "internal/base/textlog.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace corvane::base {

namespace {

constexpr size_t kKindWidth = 10;

// Advances by the size DecodeRune reports, so "è" counts once although it takes two bytes.
size_t countChars(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t size = 0;
    DecodeRune(s, size);
    s.remove_prefix(size);
    n++;
  }
  return n;
}

}  // namespace

std::string FormatTextLogLine(Time t, std::string_view kind, std::string_view message) {
  std::string line = FormatLocal(t, "%Y-%m-%d %H:%M:%S");
  line += "  ";
  line += kind;
  size_t chars = countChars(kind);
  // "MAQUINA" has 7 characters and gets 3 spaces. The test also keeps the unsigned subtraction
  // from wrapping for a longer kind.
  if (chars < kKindWidth) {
    line.append(kKindWidth - chars, ' ');
  }
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

TextLog::~TextLog() { Close(); }

void TextLog::Open(const std::filesystem::path& path,
                   const TextLogLimits& limits,
                   const Clock& clock) {
  (void)MkdirAll(path.parent_path(), 0750);
  // Stored before the writer is published, so once IsOpen is true Line also finds a clock.
  clock_.store(&clock);
  auto writer = std::make_unique<RotatingWriter>(
      RotatingWriter::Options{
          .Path = path,
          .MaxSizeBytes = limits.max_size_bytes,
          .MaxBackups = limits.max_backups,
          .MaxAge = limits.max_age,
          .Compress = true,
      },
      clock);
  std::unique_ptr<RotatingWriter> old;
  {
    MutexLock lock(mu_);
    old = std::exchange(writer_, std::move(writer));
  }
  // The old writer's file is closed and its thread joined outside the lock.
}

void TextLog::Close() {
  // Declared outside the block so that the writer is destroyed after mu_ is released.
  std::unique_ptr<RotatingWriter> old;
  {
    MutexLock lock(mu_);
    old = std::move(writer_);
  }
}

bool TextLog::IsOpen() const {
  MutexLock lock(mu_);
  return writer_ != nullptr;
}

void TextLog::Line(std::string_view kind, std::string_view message) {
  const Clock* clock = clock_.load();
  if (clock == nullptr) {
    return;  // never opened
  }
  std::string line = FormatTextLogLine(clock->Now(), kind, message);
  MutexLock lock(mu_);
  // Close leaves clock_ set, so this check is what drops lines after it.
  if (writer_ != nullptr) {
    writer_->Write(line);
  }
}

}  // namespace corvane::base
