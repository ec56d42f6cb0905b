// The event store: channels as files in a directory, queried with the XPath subset the collector
// builds. Each file has an in-memory index of its events (record ID, time, EventID, level and
// where the event lies) that is extended with what was appended and rebuilt only when the file
// was rewritten, so a query costs a stat per file plus the new events.
#include "internal/platform/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <pugixml.hpp>
#include <variant>

#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/eventfile.h"

namespace corvane::platform {

namespace {

using base::Error;
using base::Errorf;

// ---- Query subset ----------------------------------------------------------------------------

enum class Field { kEventID, kLevel, kRecordID, kTimeDiff };
enum class Op { kEq, kNe, kLt, kLe, kGt, kGe };

struct Node {
  enum Kind { kAnd, kOr, kCmp } kind = kCmp;
  int left = -1;
  int right = -1;
  Field field = Field::kEventID;
  Op op = Op::kEq;
  int64_t value = 0;
};

// What the query needs to know of one event.
struct EventKeys {
  uint64_t record_id = 0;
  int64_t event_id = -1;  // -1: missing or not a number
  int64_t level = -1;
  bool has_time = false;
  int64_t time_ns = 0;
};

class Filter {
 public:
  // Parses "*" or "*[System[<expr>]]"; <expr> combines with and/or and parentheses the terms
  // EventID, Level or EventRecordID compared with a number, and
  // TimeCreated[timediff(@SystemTime) <op> <milliseconds>].
  static base::Result<Filter> Parse(std::string_view q) {
    Filter f;
    Parser p{q, 0, f.nodes_};
    p.ws();
    if (!p.eat("*")) {
      return p.fail();
    }
    p.ws();
    if (p.eat("[")) {
      p.ws();
      if (!p.eat("System") || (p.ws(), !p.eat("["))) {
        return p.fail();
      }
      f.root_ = p.expr();
      if (f.root_ < 0) {
        return p.fail();
      }
      p.ws();
      if (!p.eat("]") || (p.ws(), !p.eat("]"))) {
        return p.fail();
      }
    }
    p.ws();
    if (p.pos != q.size()) {
      return p.fail();
    }
    return f;
  }

  bool Matches(const EventKeys& k, int64_t now_ns) const {
    return root_ < 0 || eval(root_, k, now_ns);
  }

 private:
  struct Parser {
    std::string_view s;
    size_t pos;
    std::vector<Node>& nodes;

    void ws() {
      while (pos < s.size() &&
             (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\n')) {
        pos++;
      }
    }
    bool eat(std::string_view tok) {
      if (s.substr(pos, tok.size()) == tok) {
        pos += tok.size();
        return true;
      }
      return false;
    }
    // A keyword (and, or) followed by something that cannot continue a name.
    bool eatWord(std::string_view w) {
      if (s.size() - pos < w.size() || !base::EqualFoldASCII(s.substr(pos, w.size()), w)) {
        return false;
      }
      size_t end = pos + w.size();
      if (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) != 0)) {
        return false;
      }
      pos = end;
      return true;
    }
    base::Error fail() const {
      return Errorf(base::Code::kInvalidArgument, "consulta no admesa (posició {}): {}", pos, s);
    }
    int add(Node n) {
      nodes.push_back(n);
      return static_cast<int>(nodes.size() - 1);
    }
    int expr() {
      int left = andExpr();
      while (left >= 0) {
        ws();
        if (!eatWord("or")) {
          break;
        }
        int right = andExpr();
        if (right < 0) {
          return -1;
        }
        left = add({Node::kOr, left, right});
      }
      return left;
    }
    int andExpr() {
      int left = primary();
      while (left >= 0) {
        ws();
        if (!eatWord("and")) {
          break;
        }
        int right = primary();
        if (right < 0) {
          return -1;
        }
        left = add({Node::kAnd, left, right});
      }
      return left;
    }
    bool op(Op& out) {
      ws();
      if (eat("!=")) {
        out = Op::kNe;
      } else if (eat("<=") || eat("&lt;=")) {
        out = Op::kLe;
      } else if (eat(">=") || eat("&gt;=")) {
        out = Op::kGe;
      } else if (eat("=")) {
        out = Op::kEq;
      } else if (eat("<") || eat("&lt;")) {
        out = Op::kLt;
      } else if (eat(">") || eat("&gt;")) {
        out = Op::kGt;
      } else {
        return false;
      }
      return true;
    }
    bool number(int64_t& out) {
      ws();
      auto [p, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), out);
      if (ec != std::errc()) {
        return false;
      }
      pos = static_cast<size_t>(p - s.data());
      return true;
    }
    int primary() {
      ws();
      if (eat("(")) {
        int inner = expr();
        ws();
        if (inner < 0 || !eat(")")) {
          return -1;
        }
        return inner;
      }
      Node n;
      if (eat("TimeCreated")) {
        ws();
        if (!eat("[")) {
          return -1;
        }
        ws();
        if (!eat("timediff")) {
          return -1;
        }
        ws();
        if (!eat("(")) {
          return -1;
        }
        ws();
        if (!eat("@SystemTime")) {
          return -1;
        }
        ws();
        if (!eat(")") || !op(n.op) || !number(n.value)) {
          return -1;
        }
        ws();
        if (!eat("]")) {
          return -1;
        }
        n.field = Field::kTimeDiff;
        return add(n);
      }
      if (eat("EventRecordID")) {
        n.field = Field::kRecordID;
      } else if (eat("EventID")) {
        n.field = Field::kEventID;
      } else if (eat("Level")) {
        n.field = Field::kLevel;
      } else {
        return -1;
      }
      if (!op(n.op) || !number(n.value)) {
        return -1;
      }
      return add(n);
    }
  };

  static bool compare(int64_t a, Op op, int64_t b) {
    switch (op) {
      case Op::kEq:
        return a == b;
      case Op::kNe:
        return a != b;
      case Op::kLt:
        return a < b;
      case Op::kLe:
        return a <= b;
      case Op::kGt:
        return a > b;
      case Op::kGe:
        return a >= b;
    }
    return false;
  }

  bool eval(int i, const EventKeys& k, int64_t now_ns) const {
    const Node& n = nodes_[static_cast<size_t>(i)];
    switch (n.kind) {
      case Node::kAnd:
        return eval(n.left, k, now_ns) && eval(n.right, k, now_ns);
      case Node::kOr:
        return eval(n.left, k, now_ns) || eval(n.right, k, now_ns);
      case Node::kCmp:
        break;
    }
    switch (n.field) {
      case Field::kEventID:
        return k.event_id >= 0 && compare(k.event_id, n.op, n.value);
      case Field::kLevel:
        return k.level >= 0 && compare(k.level, n.op, n.value);
      case Field::kRecordID:
        // An event without a record ID compares as 0, the ID no event has: "EventRecordID > N"
        // passes over it and "EventRecordID = 0" picks exactly such events.
        return compare(static_cast<int64_t>(k.record_id), n.op, n.value);
      case Field::kTimeDiff:
        // Milliseconds from the event's own time to now; an event without a readable time is
        // outside every window.
        // (in whole milliseconds of each side, which cannot overflow).
        return k.has_time && compare(now_ns / 1000000 - k.time_ns / 1000000, n.op, n.value);
    }
    return false;
  }

  std::vector<Node> nodes_;
  int root_ = -1;
};

// ---- Reading the keys of one event ------------------------------------------------------------

std::string_view localName(const char* name) { return base::XMLLocalName(name); }

int64_t parseNumber(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t v = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) {
    return -1;
  }
  return v;
}

bool extractKeys(std::string_view xml, EventKeys& k) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return false;
  }
  pugi::xml_node ev = doc.document_element();
  if (localName(ev.name()) != "Event") {
    return false;
  }
  for (pugi::xml_node sys : ev.children()) {
    if (localName(sys.name()) != "System") {
      continue;
    }
    for (pugi::xml_node n : sys.children()) {
      std::string_view name = localName(n.name());
      if (name == "EventID") {
        k.event_id = parseNumber(n.child_value());
      } else if (name == "Level") {
        k.level = parseNumber(n.child_value());
      } else if (name == "EventRecordID") {
        int64_t id = parseNumber(n.child_value());
        k.record_id = id > 0 ? static_cast<uint64_t>(id) : 0;
      } else if (name == "TimeCreated") {
        for (pugi::xml_attribute a : n.attributes()) {
          if (localName(a.name()) == "SystemTime") {
            auto t = ParseEventTime(base::TrimSpace(a.value()));
            if (t.ok()) {
              k.has_time = true;
              k.time_ns = t->time_since_epoch().count();
            }
          }
        }
      }
    }
  }
  return true;
}

// ---- Files and their index --------------------------------------------------------------------

// Where rendering reads an event from; shared by the index and the handles taken from it, so a
// handle stays readable after the index moved on.
struct Source {
  std::string path;
  EventFileFormat format = EventFileFormat::kXML;
  TextEncoding encoding = TextEncoding::kUTF8;
  base::Mutex evtx_mu;  // EvtxFile is not safe for concurrent use
  std::unique_ptr<EvtxFile> evtx PT_GUARDED_BY(evtx_mu);
};

// One indexed event, kept small: an index holds up to kMaxIndexedPerChannel of them.
struct Entry {
  uint64_t record_id = 0;
  int64_t time_ns = INT64_MIN;  // INT64_MIN: no readable time
  uint64_t begin = 0;           // XML: offset of the document; evtx: record index
  int64_t event_id = -1;
  uint32_t length = 0;  // XML: bytes of the document
  int16_t level = -1;

  static Entry From(const EventKeys& k, uint64_t begin, uint64_t end) {
    Entry e;
    e.record_id = k.record_id;
    e.time_ns = k.has_time ? k.time_ns : INT64_MIN;
    e.begin = begin;
    e.event_id = k.event_id;
    e.length = static_cast<uint32_t>(end - begin);
    e.level = static_cast<int16_t>(std::min<int64_t>(k.level, INT16_MAX));
    return e;
  }
  EventKeys keys() const { return {record_id, event_id, level, time_ns != INT64_MIN, time_ns}; }
};
static_assert(sizeof(Entry) <= 40);

struct FileIndex {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {};
  struct timespec ctime = {};
  std::string head;  // the first bytes, to notice a rewritten file
  std::shared_ptr<Source> source;
  std::vector<Entry> entries;
  // XML: offset just past the last complete document and the bytes just before it.
  uint64_t scanned_to = 0;
  std::string tail;
  // evtx: records indexed and the format's identifier of the last one.
  size_t records = 0;
  uint64_t last_identifier = 0;
  bool reported_corrupt = false;
};

constexpr size_t kFingerprint = 64;

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

base::Result<std::string> preadRange(int fd,
                                     uint64_t begin,
                                     uint64_t end,
                                     const std::string& path) {
  std::string buf(end - begin, '\0');
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(begin + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::ErrnoError(errno, "read", path);
    }
    if (n == 0) {
      buf.resize(done);  // the file shrank meanwhile
      break;
    }
    done += static_cast<size_t>(n);
  }
  return buf;
}

Error indexXML(FileIndex& idx,
               int fd,
               const struct stat& st,
               bool incremental,
               uint64_t& read,
               std::vector<Error>& problems) {
  const std::string& path = idx.source->path;
  if (!incremental) {
    auto head = preadRange(fd, 0, std::min<uint64_t>(4, static_cast<uint64_t>(st.st_size)), path);
    if (!head.ok()) {
      return head.error();
    }
    size_t bom = 0;
    idx.source->encoding = SniffTextEncoding(*head, &bom);
    idx.scanned_to = bom;
  }
  // Read a piece at a time, so neither a huge file nor a huge document is ever held whole.
  const TextEncoding enc = idx.source->encoding;
  auto scan = ScanEventDocuments(
      fd,
      idx.scanned_to,
      static_cast<uint64_t>(st.st_size),
      enc,
      [&](const DocSpan& sp, std::string_view bytes) {
        EventKeys keys;
        read++;
        bool ok = enc == TextEncoding::kUTF8 ? extractKeys(bytes, keys)
                                             : extractKeys(DecodeText(bytes, enc), keys);
        if (ok) {  // a malformed document cannot match a query; rendering it would only be dropped
          idx.entries.push_back(Entry::From(keys, sp.begin, sp.end));
        }
      });
  if (!scan.ok()) {
    return Errorf("llegint {}: {}", path, scan.error());
  }
  if (scan->Oversized > 0) {
    problems.push_back(Errorf(base::Code::kResourceExhausted,
                              "{}: {} esdeveniments de més de {} bytes descartats",
                              path,
                              scan->Oversized,
                              kMaxEventDocumentBytes));
  }
  idx.scanned_to = scan->End;
  uint64_t tail_begin = idx.scanned_to > kFingerprint ? idx.scanned_to - kFingerprint : 0;
  auto tail = preadRange(fd, tail_begin, idx.scanned_to, path);
  if (!tail.ok()) {
    return tail.error();
  }
  idx.tail = std::move(*tail);
  return Error();
}

Error indexEvtx(FileIndex& idx, bool incremental, uint64_t& read, std::vector<Error>& problems) {
  auto file = EvtxFile::Open(idx.source->path);
  if (!file.ok()) {
    return file.error();
  }
  EvtxFile& f = **file;
  if (f.Corrupted() && !idx.reported_corrupt) {
    // The records of the damaged part are missing from the file's count: say so once per file.
    problems.push_back(Errorf(base::Code::kDataLoss,
                              "{}: una part del fitxer està truncada o danyada; els seus "
                              "esdeveniments no es poden llegir",
                              idx.source->path));
    idx.reported_corrupt = true;
  }
  if (incremental && idx.records > 0) {
    auto id = f.RecordIdentifier(idx.records - 1);
    incremental = f.RecordCount() >= idx.records && id.ok() && *id == idx.last_identifier;
  }
  if (!incremental) {
    idx.entries.clear();
    idx.records = 0;
  }
  for (size_t i = idx.records; i < f.RecordCount(); i++) {
    auto xml = f.RecordXML(i);
    EventKeys keys;
    read++;
    if (xml.ok() && extractKeys(*xml, keys)) {
      idx.entries.push_back(Entry::From(keys, i, i));
    }
  }
  idx.records = f.RecordCount();
  idx.last_identifier = 0;
  if (idx.records > 0) {
    idx.last_identifier = f.RecordIdentifier(idx.records - 1).value_or(0);
  }
  // Handles taken before keep the reader they were rendered from.
  auto source = std::make_shared<Source>();
  source->path = idx.source->path;
  source->format = EventFileFormat::kEvtx;
  source->evtx = std::move(*file);
  idx.source = std::move(source);
  return Error();
}

// ---- The store --------------------------------------------------------------------------------

struct EventRef {
  std::shared_ptr<Source> source;
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct ResultSet {
  std::vector<EventRef> events;
  size_t next = 0;
};

class EventStore final : public EventLog {
 public:
  EventStore(std::filesystem::path dir, const base::Clock& clock, EventStoreOptions options)
      : dir_(std::move(dir)), clock_(clock), opts_(options) {
    if (opts_.MaxIndexedPerChannel == 0) {
      opts_.MaxIndexedPerChannel = kMaxIndexedPerChannel;
    }
  }

  base::Result<EvtHandle> Query(std::string_view channel,
                                std::string_view query,
                                uint32_t flags) override {
    // Indexing reads what was appended in one piece; a file too large for memory fails this
    // channel's query instead of the caller's whole cycle.
    try {
      return queryFiles(channel, query, flags);
    } catch (const std::exception& e) {
      return Errorf(base::Code::kResourceExhausted, "canal {}: {}", channel, e.what());
    }
  }

  base::Result<EvtHandle> queryFiles(std::string_view channel,
                                     std::string_view query,
                                     uint32_t flags) {
    if ((flags & kEvtQueryChannelPath) == 0) {
      return Error("només s'admeten consultes per camí de canal", base::Code::kInvalidArgument);
    }
    // The channel names files; "." and ".." would name the store's own folder or its parent.
    if (channel.empty() || channel == "." || channel == ".." ||
        channel.find('\0') != std::string_view::npos) {
      return Errorf(base::Code::kInvalidArgument, "nom de canal no vàlid: {:?}", channel);
    }
    auto filter = Filter::Parse(query);
    if (!filter.ok()) {
      return filter.error();
    }
    std::string stem = ChannelFileStem(channel);
    std::vector<std::filesystem::path> files;
    bool exists = false;
    for (const char* ext : {".evtx", ".xml"}) {
      std::filesystem::path p = dir_ / (stem + ext);
      std::error_code ec;
      if (std::filesystem::exists(p, ec)) {
        exists = true;
        files.push_back(p);
      }
    }
    std::filesystem::path folder = dir_ / stem;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
      exists = true;
      std::vector<std::filesystem::path> inside;
      for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
           !ec && it != std::filesystem::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file(ec)) {
          inside.push_back(it->path());
        }
      }
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    }
    if (!exists) {
      return Errorf(base::Code::kNotFound, "el canal {} no existeix a {}", channel, dir_.string());
    }
    forgetUnlisted(stem, files);

    struct Match {
      EventRef ref;
      int64_t time;
      uint64_t record_id;
      size_t file;
      uint64_t pos;
    };
    std::vector<Match> matches;
    const int64_t now_ns = clock_.Now().time_since_epoch().count();
    Error first_err;
    size_t readable = 0;
    {
      base::MutexLock lock(mu_);
      std::vector<FileIndex*> indexes;
      for (size_t fi = 0; fi < files.size(); fi++) {
        auto idx = refresh(files[fi], problems_[std::string(channel)]);
        if (!idx.ok()) {
          if (first_err.ok()) {
            first_err = idx.error();
          }
          continue;
        }
        readable++;
        indexes.push_back(*idx);
      }
      bound(channel, indexes);
      for (size_t fi = 0; fi < indexes.size(); fi++) {
        const FileIndex& fidx = *indexes[fi];
        for (const Entry& e : fidx.entries) {
          if (filter->Matches(e.keys(), now_ns)) {
            matches.push_back(
                {{fidx.source, e.begin, e.begin + e.length}, e.time_ns, e.record_id, fi, e.begin});
          }
        }
      }
    }
    if (readable == 0 && first_err) {
      return Errorf("llegint el canal {}: {}", channel, first_err);
    }
    if ((flags & kEvtQueryReverseDirection) != 0) {
      // Newest first, by the events' own time.
      auto older = [](const Match& a, const Match& b) {
        return std::tie(a.time, a.record_id, a.file, a.pos) <
               std::tie(b.time, b.record_id, b.file, b.pos);
      };
      std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) {
        return older(b, a);
      });
    } else {
      // The log's own order, by record ID, as a reader that goes on from a bookmark needs it;
      // events without one (ID 0) come first, by time.
      std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        return std::tie(a.record_id, a.time, a.file, a.pos) <
               std::tie(b.record_id, b.time, b.file, b.pos);
      });
    }
    ResultSet rs;
    rs.events.reserve(matches.size());
    for (Match& m : matches) {
      rs.events.push_back(std::move(m.ref));
    }
    base::MutexLock lock(mu_);
    EvtHandle h = next_handle_++;
    handles_.emplace(h, std::move(rs));
    return h;
  }

  Error Next(EvtHandle result_set,
             size_t max,
             std::chrono::milliseconds /*timeout: the store never waits*/,
             std::vector<EvtHandle>& out) override {
    base::MutexLock lock(mu_);
    auto it = handles_.find(result_set);
    if (it == handles_.end() || !std::holds_alternative<ResultSet>(it->second)) {
      return Error("identificador de consulta no vàlid", base::Code::kInvalidArgument);
    }
    auto& rs = std::get<ResultSet>(it->second);
    if (rs.next >= rs.events.size()) {
      return NoMoreItems();
    }
    for (size_t n = 0; n < max && rs.next < rs.events.size(); n++) {
      EvtHandle h = next_handle_++;
      handles_.emplace(h, rs.events[rs.next++]);
      out.push_back(h);
    }
    return Error();
  }

  base::Result<std::string> RenderXML(EvtHandle event) override {
    EventRef ref;
    {
      base::MutexLock lock(mu_);
      auto it = handles_.find(event);
      if (it == handles_.end() || !std::holds_alternative<EventRef>(it->second)) {
        return Error("identificador d'esdeveniment no vàlid", base::Code::kInvalidArgument);
      }
      ref = std::get<EventRef>(it->second);
    }
    Source& src = *ref.source;
    if (src.format == EventFileFormat::kEvtx) {
      base::MutexLock lock(src.evtx_mu);
      return src.evtx->RecordXML(ref.begin);
    }
    auto fd = base::OpenRegularFile(src.path);
    if (!fd.ok()) {
      return fd.error();
    }
    auto bytes = preadRange(fd->get(), ref.begin, ref.end, src.path);
    if (!bytes.ok()) {
      return bytes.error();
    }
    if (src.encoding == TextEncoding::kUTF8) {
      return std::move(*bytes);
    }
    return DecodeText(*bytes, src.encoding);
  }

  void Close(EvtHandle handle) override {
    base::MutexLock lock(mu_);
    handles_.erase(handle);
  }

  std::vector<Error> TakeProblems(std::string_view channel) override {
    base::MutexLock lock(mu_);
    auto it = problems_.find(channel);
    if (it == problems_.end()) {
      return {};
    }
    std::vector<Error> out = std::move(it->second);
    problems_.erase(it);
    return out;
  }

  uint64_t indexed() const {
    base::MutexLock lock(mu_);
    return indexed_;
  }

  size_t held(std::string_view channel) {
    base::MutexLock lock(mu_);
    std::string stem = ChannelFileStem(channel);
    size_t n = 0;
    for (const auto& [key, idx] : files_) {
      if (ownedBy(stem, key)) {
        n += idx->entries.size();
      }
    }
    return n;
  }

 private:
  bool ownedBy(const std::string& stem, const std::string& key) const {
    return key == (dir_ / (stem + ".evtx")).string() || key == (dir_ / (stem + ".xml")).string() ||
           key.starts_with((dir_ / stem).string() + "/");
  }

  // Drops the indexes (and the open readers they hold) of the channel's files that are gone, such
  // as rotated archives deleted from its folder.
  void forgetUnlisted(const std::string& stem, const std::vector<std::filesystem::path>& listed)
      EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::erase_if(files_, [&](const auto& entry) {
      const std::string& key = entry.first;
      return ownedBy(stem, key) &&
             std::find(listed.begin(), listed.end(), std::filesystem::path(key)) == listed.end();
    });
  }

  // Keeps a channel's index within its bound however long the store runs: past it, the oldest
  // events (those at the front of the file whose first event is oldest) are forgotten, in
  // steps of an eighth of the bound so the work is spread out, and the loss is reported.
  void bound(std::string_view channel, const std::vector<FileIndex*>& indexes) REQUIRES(mu_) {
    const size_t cap = opts_.MaxIndexedPerChannel;
    size_t total = 0;
    for (const FileIndex* idx : indexes) {
      total += idx->entries.size();
    }
    if (total <= cap) {
      return;
    }
    const size_t target = cap - cap / 8;
    size_t forgotten = 0;
    while (total > target) {
      FileIndex* oldest = nullptr;
      for (FileIndex* idx : indexes) {
        if (!idx->entries.empty() &&
            (oldest == nullptr || idx->entries.front().time_ns < oldest->entries.front().time_ns)) {
          oldest = idx;
        }
      }
      if (oldest == nullptr) {
        break;
      }
      size_t n = std::min(total - target, oldest->entries.size());
      oldest->entries.erase(oldest->entries.begin(),
                            oldest->entries.begin() + static_cast<long>(n));
      total -= n;
      forgotten += n;
    }
    problems_[std::string(channel)].push_back(
        Errorf(base::Code::kResourceExhausted,
               "l'índex del canal {} passava de {} esdeveniments: els {} més antics s'han oblidat",
               channel,
               cap,
               forgotten));
  }

  // Brings the index of one file up to date. Only regular files are read: a FIFO or a
  // device named like a channel's file is refused at once instead of blocking the reader.
  base::Result<FileIndex*> refresh(const std::filesystem::path& path, std::vector<Error>& problems)
      REQUIRES(mu_) {
    std::string key = path.string();
    auto opened = base::OpenRegularFile(path);
    if (!opened.ok()) {
      files_.erase(key);
      return opened.error();
    }
    base::UniqueFd fd = std::move(*opened);
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) {
      return base::ErrnoError(errno, "stat", key);
    }
    auto& slot = files_[key];
    if (!slot) {
      slot = std::make_unique<FileIndex>();
    }
    FileIndex& idx = *slot;
    if (idx.source && idx.dev == st.st_dev && idx.ino == st.st_ino && idx.size == st.st_size &&
        sameTime(idx.mtime, st.st_mtim) && sameTime(idx.ctime, st.st_ctim)) {
      return &idx;
    }
    auto head = preadRange(fd.get(), 0, std::min<uint64_t>(kFingerprint, st.st_size), key);
    if (!head.ok()) {
      return head.error();
    }
    EventFileFormat format = SniffEventFileFormat(*head);
    // Appended to in place: same file, grown, and for XML the same first bytes and the same
    // bytes before where the last read stopped (an .evtx header changes with every append; its
    // records are checked by identifier instead).
    bool incremental = idx.source && idx.dev == st.st_dev && idx.ino == st.st_ino &&
                       st.st_size >= idx.size && idx.source->format == format;
    if (incremental && format == EventFileFormat::kXML) {
      incremental = head->substr(0, idx.head.size()) == idx.head;
    }
    if (incremental && format == EventFileFormat::kXML) {
      uint64_t tail_begin = idx.scanned_to - idx.tail.size();
      auto tail = preadRange(fd.get(), tail_begin, idx.scanned_to, key);
      incremental = tail.ok() && *tail == idx.tail;
    }
    if (!incremental) {
      idx.entries.clear();
      idx.records = 0;
      idx.scanned_to = 0;
      idx.tail.clear();
      auto source = std::make_shared<Source>();
      source->path = key;
      source->format = format;
      idx.source = std::move(source);
    }
    Error err = format == EventFileFormat::kEvtx
                    ? indexEvtx(idx, incremental, indexed_, problems)
                    : indexXML(idx, fd.get(), st, incremental, indexed_, problems);
    if (err) {
      files_.erase(key);
      return err;
    }
    idx.dev = st.st_dev;
    idx.ino = st.st_ino;
    idx.size = st.st_size;
    idx.mtime = st.st_mtim;
    idx.ctime = st.st_ctim;
    idx.head = std::move(*head);
    return &idx;
  }

  const std::filesystem::path dir_;
  const base::Clock& clock_;
  EventStoreOptions opts_;
  mutable base::Mutex mu_;
  uint64_t indexed_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::unique_ptr<FileIndex>> files_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<Error>, std::less<>> problems_ GUARDED_BY(mu_);  // by channel
  std::map<EvtHandle, std::variant<ResultSet, EventRef>> handles_ GUARDED_BY(mu_);
  EvtHandle next_handle_ GUARDED_BY(mu_) = 1;
};

}  // namespace

uint64_t EventStoreIndexedEvents(const EventLog& store) {
  const auto* s = dynamic_cast<const EventStore*>(&store);
  return s == nullptr ? 0 : s->indexed();
}

size_t EventStoreHeldEvents(EventLog& store, std::string_view channel) {
  auto* s = dynamic_cast<EventStore*>(&store);
  return s == nullptr ? 0 : s->held(channel);
}

std::unique_ptr<EventLog> NewEventStore(std::filesystem::path dir, const base::Clock& clock) {
  return NewEventStore(std::move(dir), clock, {});
}

std::unique_ptr<EventLog> NewEventStore(std::filesystem::path dir,
                                        const base::Clock& clock,
                                        EventStoreOptions options) {
  return std::make_unique<EventStore>(std::move(dir), clock, options);
}

}  // namespace corvane::platform
