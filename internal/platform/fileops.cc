#include "internal/platform/fileops.h"

#include <array>

namespace corvane::platform {

base::Error WriteFileAtomic(FileSystem& fs,
                            const std::filesystem::path& path,
                            std::string_view data,
                            mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  base::Error err;
  if (auto file = fs.Create(tmp, mode); !file.ok()) {
    return file.error();
  } else {
    err = (*file)->Append(data);
    if (!err) {
      err = (*file)->Sync();
    }
    base::Error close = (*file)->Close();
    if (!err) {
      err = std::move(close);
    }
  }
  if (!err) {
    err = fs.Rename(tmp, path);
  }
  if (err) {
    (void)fs.Remove(tmp);
  }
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
