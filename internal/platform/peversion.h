// The version resource of an executable image (VS_VERSIONINFO), read and queried the way the
// Windows file-version functions do: a tree of named blocks whose values are found by a path
// such as "\StringFileInfo\040904b0\ProductVersion".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace corvane::platform {

class FileVersionInfo {
 public:
  // One block of the tree. Text values are held as UTF-8 without their terminator, binary ones
  // as they are.
  struct Block {
    std::string key;
    bool text = false;
    std::string value;
    std::vector<Block> children;
  };

  // Parses a VS_VERSIONINFO block (the data of a version resource).
  static base::Result<FileVersionInfo> Parse(std::string_view data);

  // The value at `sub_block`: "\" is the fixed file information, "\VarFileInfo\Translation" the
  // translation table, "\StringFileInfo\<language and code page>\<name>" a text. Keys are
  // compared without regard to case. Nullopt when no such block exists.
  std::optional<std::string> Query(std::string_view sub_block) const;

  // The (language, code page) pairs of "\VarFileInfo\Translation", in order.
  std::vector<std::pair<uint16_t, uint16_t>> Translations() const;

  const Block& root() const { return root_; }

 private:
  Block root_;
};

// The version resource of the PE image at `path`. Fails when the file cannot be read, is not a
// PE image, or carries no version resource (code kNotFound).
base::Result<FileVersionInfo> ReadFileVersionInfo(const std::string& path);

// The same over an image held in memory.
base::Result<FileVersionInfo> ParseImageVersionInfo(std::string_view image);

}  // namespace corvane::platform
