// Reading event files: .evtx (through libevtx) and text files of rendered <Event> documents one
// after another (UTF-8, or UTF-16 with a byte-order mark). Used by the event store and by tools
// that replay exported logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace corvane::platform {

enum class EventFileFormat { kXML, kEvtx };
enum class TextEncoding { kUTF8, kUTF16LE, kUTF16BE };

// The format of a file from its first bytes (the .evtx signature, else event XML).
EventFileFormat SniffEventFileFormat(std::string_view head);
// The encoding of an XML file from its first bytes, and the length of its byte-order mark.
TextEncoding SniffTextEncoding(std::string_view head, size_t* bom_length = nullptr);

// Byte range of one document in a file.
struct DocSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// Finds the complete <Event>...</Event> documents in `data`, which holds the file's bytes from
// offset `base` on (for UTF-16, `base` lies on a code-unit boundary). Appends their file offsets to
// `out` and returns the offset just past the last complete document (`base` when there is none),
// so a document still being written is found by the next call from there. Text between documents
// (an XML declaration, an <Events> wrapper, line ends) is skipped.
uint64_t FindEventDocuments(std::string_view data,
                            uint64_t base,
                            TextEncoding encoding,
                            std::vector<DocSpan>& out);

// Documents longer than this are skipped rather than held, so reading a file never needs more
// than a few times this many bytes, however large the file or its documents.
inline constexpr size_t kMaxEventDocumentBytes = 4 << 20;

struct DocumentScan {
  uint64_t End = 0;        // just past the last complete (or skipped) document: where to go on
  uint64_t Oversized = 0;  // documents skipped for their size
};

// Reads the <Event> documents of an event-XML file open as `fd`, from offset `from` (on a
// code-unit boundary) up to `to`, a piece at a time, and calls `fn` with each complete document
// and its bytes, in file order. A document still being written at `to` is left for a later scan
// from End. A short read (the file shrank) ends the scan early.
base::Result<DocumentScan> ScanEventDocuments(
    int fd,
    uint64_t from,
    uint64_t to,
    TextEncoding encoding,
    const std::function<void(const DocSpan& span, std::string_view bytes)>& fn);

// The UTF-8 text of a document's bytes. Invalid sequences are kept as they are for UTF-8 and
// replaced by U+FFFD for UTF-16.
std::string DecodeText(std::string_view bytes, TextEncoding encoding);

// An event's SystemTime (RFC 3339, any number of fraction digits) as an instant. Years that an
// instant in nanoseconds cannot hold (before 1678 or after 2261, such as the zero FILETIME of
// 1601) are an error rather than a wrapped value.
base::Result<base::Time> ParseEventTime(std::string_view text);

// An open .evtx file. Records are addressed by index in file order; their XML is rendered by
// libevtx (UTF-8, starting with <Event xmlns=...>). Not safe for concurrent use.
class EvtxFile {
 public:
  // Opens a regular file only: a FIFO or device under the name is refused without blocking.
  static base::Result<std::unique_ptr<EvtxFile>> Open(const std::filesystem::path& path);
  ~EvtxFile();
  EvtxFile(const EvtxFile&) = delete;
  EvtxFile& operator=(const EvtxFile&) = delete;

  size_t RecordCount() const { return count_; }
  // The record's XML.
  base::Result<std::string> RecordXML(size_t index);
  // The identifier the file format keeps for the record (cheap: no rendering). It is not the
  // event's EventRecordID; it serves to notice a file rewritten under the same name.
  base::Result<uint64_t> RecordIdentifier(size_t index);
  // Whether part of the file could not be read (a chunk cut short or damaged); its records are
  // not among RecordCount.
  bool Corrupted() const { return corrupted_; }

 private:
  EvtxFile() = default;
  struct Handle;
  struct RecordGuard;
  base::Error record(size_t index, RecordGuard& rec);
  std::unique_ptr<Handle> h_;
  size_t count_ = 0;
  bool corrupted_ = false;
  std::string path_;
};

// What reading a whole file skipped besides unrenderable records.
struct EventFileProblems {
  uint64_t Oversized = 0;  // XML documents longer than kMaxEventDocumentBytes
  bool Corrupted = false;  // an .evtx file with a damaged or truncated part
};

// Calls `fn` with the XML of every event of an .evtx or event-XML file, in file order, reading
// it in bounded memory. A record that cannot be rendered is passed as an empty text, so callers
// can count it. Returns an error when the file cannot be opened (it must be a regular file;
// nothing else is waited on) or read.
base::Error ForEachEventInFile(const std::filesystem::path& path,
                               const std::function<void(std::string_view xml)>& fn,
                               EventFileProblems* problems = nullptr);

}  // namespace corvane::platform
