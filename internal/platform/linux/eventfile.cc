#include "internal/platform/eventfile.h"

#include <fcntl.h>
#include <libevtx.h>
#include <sys/stat.h>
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

template <typename C>
struct Tags {
  static constexpr C kOpenUnits[] = {'<', 'E', 'v', 'e', 'n', 't'};
  static constexpr C kCloseUnits[] = {'<', '/', 'E', 'v', 'e', 'n', 't'};
  static constexpr std::basic_string_view<C> kOpen{kOpenUnits, std::size(kOpenUnits)};
  static constexpr std::basic_string_view<C> kClose{kCloseUnits, std::size(kCloseUnits)};
};

// The offset of the first document start at or after `from`, or npos. <Events>, <EventData>,
// <EventID> and a self-closing <Event/> are not document starts; nor is "<Event" at the very end,
// which cannot be told apart yet.
template <typename C>
size_t findDocumentStart(std::basic_string_view<C> s, size_t from) {
  constexpr std::basic_string_view<C> open_tag = Tags<C>::kOpen;
  for (;;) {
    size_t open = findToken(s, open_tag, from);
    if (open == s.npos || open + open_tag.size() >= s.size()) {
      return s.npos;
    }
    size_t after = open + open_tag.size();
    if (isXMLSpace(s[after]) || s[after] == '>') {
      return open;
    }
    from = after;
  }
}

// Splits `s` (code units of one encoding) into complete <Event> documents; returns the unit
// offset just past the last complete one. A document cut short (a writer that died mid-event)
// is given up at the next document start, so the complete document after it is kept whole.
template <typename C>
size_t splitDocuments(std::basic_string_view<C> s, std::vector<std::pair<size_t, size_t>>& out) {
  constexpr std::basic_string_view<C> kClose = Tags<C>::kClose;
  size_t last_end = 0;
  size_t open = findDocumentStart(s, 0);
  while (open != s.npos) {
    const size_t after = open + Tags<C>::kOpen.size();
    // Documents do not nest: an end tag past the next start belongs to that document.
    const size_t next = findDocumentStart(s, after);
    const std::basic_string_view<C> own = s.substr(0, next);
    size_t close = findToken(own, kClose, after);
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
      close = findToken(own, kClose, p);  // </EventData>, </EventID>
    }
    if (end != s.npos) {
      out.emplace_back(open, end);
      last_end = end;
    }
    // An unfinished document followed by another is given up; one at the end is still being
    // written and is looked at again by the next call, from last_end.
    open = next;
  }
  return last_end;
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

base::Result<DocumentScan> ScanEventDocuments(
    int fd,
    uint64_t from,
    uint64_t to,
    TextEncoding encoding,
    const std::function<void(const DocSpan& span, std::string_view bytes)>& fn) {
  constexpr size_t kPiece = 1 << 20;
  // Bytes kept when a document too long is dropped, so the start of the next one survives.
  constexpr size_t kKeep = 64;
  const size_t unit = encoding == TextEncoding::kUTF8 ? 1 : 2;
  DocumentScan out;
  out.End = from;
  std::string buf;  // the file's bytes from out.End on
  uint64_t read_to = from;
  bool skipping = false;  // inside a document too long to hold
  std::vector<DocSpan> spans;
  while (read_to < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, to - read_to));
    size_t have = buf.size();
    buf.resize(have + want);
    size_t got = 0;
    while (got < want) {
      ssize_t n =
          ::pread(fd, buf.data() + have + got, want - got, static_cast<off_t>(read_to + got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return base::ErrnoError(errno, "read");
      }
      if (n == 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    buf.resize(have + got);
    read_to += got;
    spans.clear();
    uint64_t end = FindEventDocuments(buf, out.End, encoding, spans);
    for (const DocSpan& sp : spans) {
      if (sp.end - sp.begin > kMaxEventDocumentBytes) {
        out.Oversized++;  // whole within one more piece, but over the limit all the same
        continue;
      }
      fn(sp, std::string_view(buf).substr(sp.begin - out.End, sp.end - sp.begin));
    }
    if (end > out.End) {
      buf.erase(0, end - out.End);
      out.End = end;
      skipping = false;
    } else if (buf.size() >= kMaxEventDocumentBytes) {
      size_t drop = (buf.size() - kKeep) / unit * unit;
      buf.erase(0, drop);
      out.End += drop;
      if (!skipping) {
        out.Oversized++;  // once per document, however many pieces it spans
      }
      skipping = true;
    }
    if (got < want) {
      break;  // the file shrank while it was read
    }
  }
  return out;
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
    base::AppendUTF8(out, c);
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
  // libevtx opens by name and would wait forever on a FIFO; open it here first, check that it is
  // a regular file, and hand libevtx that very file through its descriptor's name. This also
  // gives a clear error for a missing or unreadable file, about which libevtx says little.
  auto fd = base::OpenRegularFile(path);
  if (!fd.ok()) {
    return fd.error();
  }
  std::string by_fd = "/proc/self/fd/" + std::to_string(fd->get());
  if (libevtx_file_open(f->h_->file, by_fd.c_str(), libevtx_get_access_flags_read(), &err) != 1) {
    return base::Errorf(
        base::Code::kDataLoss, "obrint {}: {}", f->path_, base::Error(libevtxMessage(err)));
  }
  f->h_->open = true;
  f->corrupted_ = libevtx_file_is_corrupted(f->h_->file, nullptr) == 1;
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
                               const std::function<void(std::string_view xml)>& fn,
                               EventFileProblems* problems) {
  auto fd = base::OpenRegularFile(path);
  if (!fd.ok()) {
    return fd.error();
  }
  char head[8] = {};
  ssize_t n = ::pread(fd->get(), head, sizeof head, 0);
  if (n < 0) {
    return base::ErrnoError(errno, "read", path.string());
  }
  std::string_view first(head, static_cast<size_t>(n));
  if (SniffEventFileFormat(first) == EventFileFormat::kEvtx) {
    auto file = EvtxFile::Open(path);
    if (!file.ok()) {
      return file.error();
    }
    if (problems != nullptr) {
      problems->Corrupted = (*file)->Corrupted();
    }
    for (size_t i = 0; i < (*file)->RecordCount(); i++) {
      auto xml = (*file)->RecordXML(i);
      fn(xml.ok() ? std::string_view(*xml) : std::string_view());
    }
    return base::Error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return base::ErrnoError(errno, "stat", path.string());
  }
  size_t bom = 0;
  TextEncoding enc = SniffTextEncoding(first, &bom);
  auto scan = ScanEventDocuments(fd->get(),
                                 bom,
                                 static_cast<uint64_t>(st.st_size),
                                 enc,
                                 [&](const DocSpan&, std::string_view bytes) {
                                   if (enc == TextEncoding::kUTF8) {
                                     fn(bytes);
                                   } else {
                                     fn(DecodeText(bytes, enc));
                                   }
                                 });
  if (!scan.ok()) {
    return base::Errorf("llegint {}: {}", path.string(), scan.error());
  }
  if (problems != nullptr) {
    problems->Oversized = scan->Oversized;
  }
  return base::Error();
}

}  // namespace corvane::platform
