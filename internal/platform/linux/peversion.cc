/*
 * Turns the version resource of a PE image into a tree of keyed blocks and answers queries on it.
 * Both entry points, for a path and for bytes in memory, go through readVersionInfo, which reads
 * the headers, extracts the resource and hands it to FileVersionInfo::Parse. There a Parser builds
 * the tree recursively; Query walks it by key and Translations decodes one of its values.
 */
#include "internal/platform/peversion.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/platform/linux/pe.h"

namespace corvane::platform {

namespace {

using base::Code;
using base::Error;

constexpr int kMaxDepth = 8;
constexpr size_t kMaxBlocks = 4096;

// The casts to unsigned char stop bytes of 0x80 and above from being sign-extended. The caller
// must make sure that at + 1 is inside the view.
uint16_t le16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) |
                               (static_cast<unsigned char>(d[at + 1]) << 8));
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// UTF-16LE text from `at` up to its terminator or `end`; `at` moves past the terminator.
std::string readUTF16(std::string_view d, size_t& at, size_t end) {
  std::string out;
  while (at + 2 <= end) {
    char32_t u = le16(d, at);
    at += 2;
    if (u == 0) {
      break;
    }
    // A surrogate pair becomes one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && at + 2 <= end) {
      char32_t lo = le16(d, at);
      if (lo >= 0xDC00 && lo < 0xE000) {
        at += 2;
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        // Only the unpaired high half is replaced. The unit after it was not consumed, so the next
        // round reads it as a character of its own.
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    base::AppendUTF8(out, u);
  }
  return out;
}

// One Parser serves one resource: blocks_ counts across the whole tree, so the limit holds for all
// levels together, and the depth limit bounds the recursion.
class Parser {
 public:
  explicit Parser(std::string_view d) : d_(d) {}

  // The block at `at`, which must end by `limit`.
  base::Result<FileVersionInfo::Block> block(size_t at, size_t limit, int depth) {
    if (depth > kMaxDepth) {
      return Error("recurs de versió massa niat", Code::kDataLoss);
    }
    if (++blocks_ > kMaxBlocks) {
      return Error("recurs de versió amb massa blocs", Code::kDataLoss);
    }
    if (at + 6 > limit) {
      return Error(fmt::format("bloc de versió tallat a {}", at), Code::kDataLoss);
    }
    size_t length = le16(d_, at);
    size_t value_length = le16(d_, at + 2);
    uint16_t type = le16(d_, at + 4);
    // A length below the 6-byte header is refused. Together with the check above, this guarantees
    // that end is at least at + 6, and it makes every child move the loop below forward.
    if (length < 6) {
      return Error(fmt::format("bloc de versió de mida {} a {}", length, at), Code::kDataLoss);
    }
    // Some tools round the outermost length up past the resource; the block ends where its
    // container does.
    size_t end = std::min(at + length, limit);
    FileVersionInfo::Block b;
    b.text = type == 1;
    size_t pos = at + 6;
    b.key = readUTF16(d_, pos, end);
    // Values start on a 4-byte boundary counted from the start of the resource. For the root, 6
    // header bytes and 32 for "VS_VERSION_INFO" with its terminator reach 38, so the value starts
    // at 40.
    pos = std::min(align4(pos), end);
    if (value_length > 0) {
      if (b.text) {
        // Counted in characters by the format, in bytes by some compilers: the text ends at its
        // terminator either way.
        size_t vend = std::min(end, pos + value_length * 2);
        size_t p = pos;
        b.value = readUTF16(d_, p, vend);
        pos = vend;
      } else {
        size_t vend = std::min(end, pos + value_length);
        b.value = std::string(d_.substr(pos, vend - pos));
        pos = vend;
      }
    }
    // Only containers hold children: the root (after its fixed information) and blocks
    // without a value of their own.
    if (depth == 0 || value_length == 0) {
      pos = align4(pos);
      while (pos + 6 <= end) {
        size_t child_length = le16(d_, pos);
        // A zero length is taken as padding and ends the list quietly, where block() would report
        // an error.
        if (child_length == 0) {
          break;
        }
        auto child = block(pos, end, depth + 1);
        if (!child.ok()) {
          return child.error();
        }
        b.children.push_back(std::move(*child));
        // Steps by the declared length: a child that claims to pass the end was clipped to it, and
        // the loop then stops.
        pos = align4(pos + child_length);
      }
    }
    return b;
  }

 private:
  std::string_view d_;
  size_t blocks_ = 0;
};

}  // namespace

base::Result<FileVersionInfo> FileVersionInfo::Parse(std::string_view data) {
  auto root = Parser(data).block(0, data.size(), 0);
  if (!root.ok()) {
    return root.error();
  }
  if (!base::EqualFoldASCII(root->key, "VS_VERSION_INFO")) {
    return Error(fmt::format("el recurs de versió comença amb {:?}", root->key), Code::kDataLoss);
  }
  FileVersionInfo info;
  info.root_ = std::move(*root);
  return info;
}

// Empty parts are skipped, so a leading backslash is optional, and "" or "\" gives the root's
// value. Keys match without regard to ASCII case, and the first of several equal keys wins. A
// missing block gives nullopt; one without a value gives an empty string.
std::optional<std::string> FileVersionInfo::Query(std::string_view sub_block) const {
  const Block* b = &root_;
  while (!sub_block.empty()) {
    size_t sep = sub_block.find('\\');
    std::string_view part = sub_block.substr(0, sep);
    sub_block = sep == std::string_view::npos ? std::string_view() : sub_block.substr(sep + 1);
    if (part.empty()) {
      continue;
    }
    const Block* next = nullptr;
    for (const Block& c : b->children) {
      if (base::EqualFoldASCII(c.key, part)) {
        next = &c;
        break;
      }
    }
    if (next == nullptr) {
      return std::nullopt;
    }
    b = next;
  }
  return b->value;
}

std::vector<std::pair<uint16_t, uint16_t>> FileVersionInfo::Translations() const {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  auto v = Query("\\VarFileInfo\\Translation");
  if (!v) {
    return out;
  }
  // Each 4 bytes hold a language and a code page: 09 04 B0 04 becomes (0x0409, 0x04B0). A shorter
  // remainder is ignored.
  for (size_t at = 0; at + 4 <= v->size(); at += 4) {
    out.emplace_back(le16(*v, at), le16(*v, at + 2));
  }
  return out;
}

namespace {

base::Result<FileVersionInfo> readVersionInfo(const pe::ByteSource& src) {
  auto h = pe::ReadHeaders(src);
  if (!h.ok()) {
    return h.error();
  }
  auto data = pe::VersionResource(src, *h);
  if (!data.ok()) {
    return data.error();
  }
  if (!data->has_value()) {
    return Error("el fitxer no té recurs de versió", Code::kNotFound);
  }
  return FileVersionInfo::Parse(**data);
}

}  // namespace

base::Result<FileVersionInfo> ReadFileVersionInfo(const std::string& path) {
  auto src = pe::FileSource::Open(path);
  if (!src.ok()) {
    return src.error();
  }
  return readVersionInfo(*src);
}

base::Result<FileVersionInfo> ParseImageVersionInfo(std::string_view image) {
  return readVersionInfo(pe::MemorySource(image));
}

}  // namespace corvane::platform
