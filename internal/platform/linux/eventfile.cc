#include "internal/platform/eventfile.h"

#include <fcntl.h>
#include <libevtx.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/unique_fd.h"

namespace corvane::platform {

namespace {

constexpr std::string_view kEvtxSignature("ElfFile\0", 8);

bool isXMLSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first `token` in `s` at or after `pos`, as basic_string_view::find gives it; UTF-8 text
// through base::FindText, which does not stop at every '<' of a document to compare.
template <typename C>
size_t findToken(std::basic_string_view<C> s, std::basic_string_view<C> token, size_t pos) {
  if constexpr (std::is_same_v<C, char>) {
    return base::FindText(s, token, pos);
  } else {
    return s.find(token, pos);
  }
}

// Splits `s` (code units of one encoding) into complete <Event> documents; returns the unit
// offset just past the last complete one.
template <typename C>
size_t splitDocuments(std::basic_string_view<C> s, std::vector<std::pair<size_t, size_t>>& out) {
  static constexpr C kOpenUnits[] = {'<', 'E', 'v', 'e', 'n', 't'};
  static constexpr C kCloseUnits[] = {'<', '/', 'E', 'v', 'e', 'n', 't'};
  constexpr std::basic_string_view<C> kOpen(kOpenUnits, std::size(kOpenUnits));
  constexpr std::basic_string_view<C> kClose(kCloseUnits, std::size(kCloseUnits));
  size_t pos = 0;
  size_t last_end = 0;
  for (;;) {
    size_t open = findToken(s, kOpen, pos);
    if (open == s.npos || open + kOpen.size() >= s.size()) {
      break;
    }
    size_t after = open + kOpen.size();
    // <Events>, <EventData>, <EventID> and a self-closing <Event/> are not document starts.
    if (!isXMLSpace(s[after]) && s[after] != '>') {
      pos = after;
      continue;
    }
    size_t close = findToken(s, kClose, after);
    size_t end = s.npos;
    while (close != s.npos) {
      size_t p = close + kClose.size();
      while (p < s.size() && isXMLSpace(s[p])) {
        p++;
      }
      if (p >= s.size()) {
        break;  // the end tag is still being written
      }
      if (s[p] == '>') {
        end = p + 1;
        break;
      }
      close = findToken(s, kClose, p);  // </EventData>, </EventID>
    }
    if (end == s.npos) {
      break;
    }
    out.emplace_back(open, end);
    last_end = end;
    pos = end;
  }
  return last_end;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u16string toUnits(std::string_view bytes, TextEncoding enc) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); i++) {
    auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    units[i] = enc == TextEncoding::kUTF16LE ? static_cast<char16_t>(b0 | (b1 << 8))
                                             : static_cast<char16_t>((b0 << 8) | b1);
  }
  return units;
}

std::string libevtxMessage(libevtx_error_t* err) {
  if (err == nullptr) {
    return "error desconegut de libevtx";
  }
  char buf[512] = {};
  libevtx_error_sprint(err, buf, sizeof buf);
  libevtx_error_free(&err);
  std::string msg(buf);
  // libevtx prints a backtrace of its own functions; the first line says what failed.
  if (auto nl = msg.find('\n'); nl != std::string::npos) {
    msg.resize(nl);
  }
  return msg;
}

}  // namespace

base::Result<base::Time> ParseEventTime(std::string_view text) {
  int year = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + std::min<size_t>(text.size(), 4), year);
  if (ec != std::errc() || p != text.data() + 4 || year < 1678 || year > 2261) {
    return base::Errorf(base::Code::kOutOfRange, "instant fora de l'abast: {:?}", text);
  }
  return base::ParseRFC3339(text);
}

EventFileFormat SniffEventFileFormat(std::string_view head) {
  return head.substr(0, kEvtxSignature.size()) == kEvtxSignature ? EventFileFormat::kEvtx
                                                                 : EventFileFormat::kXML;
}

TextEncoding SniffTextEncoding(std::string_view head, size_t* bom_length) {
  size_t bom = 0;
  TextEncoding enc = TextEncoding::kUTF8;
  if (head.starts_with("\xEF\xBB\xBF")) {
    bom = 3;
  } else if (head.starts_with("\xFF\xFE")) {
    bom = 2;
    enc = TextEncoding::kUTF16LE;
  } else if (head.starts_with("\xFE\xFF")) {
    bom = 2;
    enc = TextEncoding::kUTF16BE;
  } else if (head.size() >= 2 && head[0] == '<' && head[1] == '\0') {
    enc = TextEncoding::kUTF16LE;
  } else if (head.size() >= 2 && head[0] == '\0' && head[1] == '<') {
    enc = TextEncoding::kUTF16BE;
  }
  if (bom_length != nullptr) {
    *bom_length = bom;
  }
  return enc;
}

uint64_t FindEventDocuments(std::string_view data,
                            uint64_t base,
                            TextEncoding encoding,
                            std::vector<DocSpan>& out) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t unit = 1;
  size_t end = 0;
  if (encoding == TextEncoding::kUTF8) {
    end = splitDocuments<char>(data, spans);
  } else {
    unit = 2;
    std::u16string units = toUnits(data, encoding);
    end = splitDocuments<char16_t>(units, spans);
  }
  for (auto [b, e] : spans) {
    out.push_back({base + b * unit, base + e * unit});
  }
  return base + end * unit;
}

std::string DecodeText(std::string_view bytes, TextEncoding encoding) {
  if (encoding == TextEncoding::kUTF8) {
    return std::string(bytes);
  }
  std::u16string units = toUnits(bytes, encoding);
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); i++) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    appendUTF8(out, c);
  }
  return out;
}

struct EvtxFile::Handle {
  libevtx_file_t* file = nullptr;
  bool open = false;
  ~Handle() {
    if (open) {
      libevtx_file_close(file, nullptr);
    }
    if (file != nullptr) {
      libevtx_file_free(&file, nullptr);
    }
  }
};

base::Result<std::unique_ptr<EvtxFile>> EvtxFile::Open(const std::filesystem::path& path) {
  std::unique_ptr<EvtxFile> f(new EvtxFile());
  f->path_ = path.string();
  f->h_ = std::make_unique<Handle>();
  libevtx_error_t* err = nullptr;
  if (libevtx_file_initialize(&f->h_->file, &err) != 1) {
    return base::Errorf("obrint {}: {}", f->path_, base::Error(libevtxMessage(err)));
  }
  // libevtx says little about a missing or unreadable file; check access first for a clear error.
  if (::access(f->path_.c_str(), R_OK) != 0) {
    return base::ErrnoError(errno, "open", f->path_);
  }
  if (libevtx_file_open(f->h_->file, f->path_.c_str(), libevtx_get_access_flags_read(), &err) !=
      1) {
    return base::Errorf(
        base::Code::kDataLoss, "obrint {}: {}", f->path_, base::Error(libevtxMessage(err)));
  }
  f->h_->open = true;
  int n = 0;
  if (libevtx_file_get_number_of_records(f->h_->file, &n, &err) != 1) {
    return base::Errorf(
        base::Code::kDataLoss, "llegint {}: {}", f->path_, base::Error(libevtxMessage(err)));
  }
  f->count_ = n < 0 ? 0 : static_cast<size_t>(n);
  return f;
}

EvtxFile::~EvtxFile() = default;

struct EvtxFile::RecordGuard {
  libevtx_record_t* r = nullptr;
  ~RecordGuard() {
    if (r != nullptr) {
      libevtx_record_free(&r, nullptr);
    }
  }
};

base::Error EvtxFile::record(size_t index, RecordGuard& rec) {
  if (index >= count_ || index > INT_MAX) {
    return base::Error("registre fora de límits", base::Code::kOutOfRange);
  }
  libevtx_error_t* err = nullptr;
  if (libevtx_file_get_record_by_index(h_->file, static_cast<int>(index), &rec.r, &err) != 1) {
    return base::Errorf(base::Code::kDataLoss,
                        "llegint el registre {} de {}: {}",
                        index,
                        path_,
                        base::Error(libevtxMessage(err)));
  }
  return base::Error();
}

base::Result<std::string> EvtxFile::RecordXML(size_t index) {
  RecordGuard rec;
  if (base::Error e = record(index, rec)) {
    return e;
  }
  libevtx_error_t* err = nullptr;
  size_t size = 0;
  if (libevtx_record_get_utf8_xml_string_size(rec.r, &size, &err) != 1 || size == 0) {
    return base::Errorf(base::Code::kDataLoss,
                        "representant el registre {} de {}: {}",
                        index,
                        path_,
                        base::Error(libevtxMessage(err)));
  }
  std::string xml(size, '\0');
  if (libevtx_record_get_utf8_xml_string(
          rec.r, reinterpret_cast<uint8_t*>(xml.data()), size, &err) != 1) {
    return base::Errorf(base::Code::kDataLoss,
                        "representant el registre {} de {}: {}",
                        index,
                        path_,
                        base::Error(libevtxMessage(err)));
  }
  if (auto nul = xml.find('\0'); nul != std::string::npos) {
    xml.resize(nul);
  }
  return xml;
}

base::Result<uint64_t> EvtxFile::RecordIdentifier(size_t index) {
  RecordGuard rec;
  if (base::Error e = record(index, rec)) {
    return e;
  }
  libevtx_error_t* err = nullptr;
  uint64_t id = 0;
  if (libevtx_record_get_identifier(rec.r, &id, &err) != 1) {
    return base::Errorf(base::Code::kDataLoss,
                        "llegint el registre {} de {}: {}",
                        index,
                        path_,
                        base::Error(libevtxMessage(err)));
  }
  return id;
}

base::Error ForEachEventInFile(const std::filesystem::path& path,
                               const std::function<void(std::string_view xml)>& fn) {
  char head[8] = {};
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return base::ErrnoError(errno, "open", path.string());
    }
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n < 0) {
      return base::ErrnoError(errno, "read", path.string());
    }
    if (SniffEventFileFormat(std::string_view(head, static_cast<size_t>(n))) ==
        EventFileFormat::kEvtx) {
      auto file = EvtxFile::Open(path);
      if (!file.ok()) {
        return file.error();
      }
      for (size_t i = 0; i < (*file)->RecordCount(); i++) {
        auto xml = (*file)->RecordXML(i);
        fn(xml.ok() ? std::string_view(*xml) : std::string_view());
      }
      return base::Error();
    }
  }
  // Event XML is read a piece at a time and each document handed on once it is whole: a large
  // export never has to fit in memory, and one buffer serves the whole file.
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) {
    return base::ErrnoError(errno, "open", path.string());
  }
  constexpr size_t kPiece = 256 * 1024;
  // The file's bytes from offset `at` on not yet handed on: [0, len) of a buffer of `cap`,
  // which grows only for a document larger than a piece (and is not cleared first).
  size_t cap = 2 * kPiece;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  size_t len = 0;
  uint64_t at = 0;
  bool sniffed = false;
  TextEncoding enc = TextEncoding::kUTF8;
  std::vector<DocSpan> spans;
  for (;;) {
    if (cap - len < kPiece) {
      cap = std::max(2 * cap, len + kPiece);
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      std::memcpy(bigger.get(), buf.get(), len);
      buf = std::move(bigger);
    }
    ssize_t n = 0;
    do {
      n = ::read(f.get(), buf.get() + len, kPiece);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return base::ErrnoError(errno, "read", path.string());
    }
    len += static_cast<size_t>(n);
    if (!sniffed && (n == 0 || len >= 4)) {
      size_t bom = 0;
      enc = SniffTextEncoding(std::string_view(buf.get(), len), &bom);
      std::memmove(buf.get(), buf.get() + bom, len - bom);
      len -= bom;
      at = bom;
      sniffed = true;
    }
    if (sniffed) {
      const std::string_view data(buf.get(), len);
      // Whole code units only: a UTF-16 unit may be cut at the end of a piece.
      size_t whole = enc == TextEncoding::kUTF8 ? len : len & ~size_t{1};
      spans.clear();
      uint64_t end = FindEventDocuments(data.substr(0, whole), at, enc, spans);
      for (const DocSpan& s : spans) {
        std::string_view bytes = data.substr(s.begin - at, s.end - s.begin);
        if (enc == TextEncoding::kUTF8) {
          fn(bytes);
        } else {
          fn(DecodeText(bytes, enc));
        }
      }
      const auto used = static_cast<size_t>(end - at);
      std::memmove(buf.get(), buf.get() + used, len - used);
      len -= used;
      at = end;
    }
    if (n == 0) {
      return base::Error();
    }
  }
}

}  // namespace corvane::platform
