#include "internal/sender/batch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/ascii.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/version/version.h"

// The batch is written straight into its wire form: building a LogBatch message first copied
// every text into the message and the library then copied it again (checking its UTF-8 once
// more) when the call serialized it. Fields go out as the library writes them: in field number
// order, zero values left out, minimal varints.

namespace corvane::sender {

namespace {

namespace pb = zoze::logs::v1;
using Entry = pb::LogEntry;

// The batch's bytes, written through raw pointers: Reserve room, write, Commit the end.
class Buffer {
 public:
  explicit Buffer(size_t capacity)
      : data_(std::make_unique_for_overwrite<char[]>(capacity)), cap_(capacity) {}

  char* Reserve(size_t n) {
    if (cap_ - size_ < n) {
      grow(n);
    }
    return data_.get() + size_;
  }
  void Commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }
  void Append(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void Push(char c) {
    *Reserve(1) = c;
    size_++;
  }
  size_t Size() const { return size_; }
  // Moves the bytes from `from` on by `shift` (either way); Reserve first when growing.
  void Shift(size_t from, ptrdiff_t shift) {
    char* base = data_.get();
    std::memmove(base + from + shift, base + from, size_ - from);
    size_ = static_cast<size_t>(static_cast<ptrdiff_t>(size_) + shift);
  }
  char* At(size_t pos) { return data_.get() + pos; }
  std::unique_ptr<char[]> Release() { return std::move(data_); }

 private:
  void grow(size_t n) {
    size_t cap = std::max(cap_ * 2, size_ + n);
    auto data = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Wire format.

constexpr uint32_t kVarint = 0;
constexpr uint32_t kDelimited = 2;
constexpr size_t kMaxVarint = 10;

char* putVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* putKey(char* p, int field, uint32_t type) {
  return putVarint(p, (static_cast<uint64_t>(field) << 3) | type);
}

// One element of a repeated text field: written even when empty.
void addText(Buffer& b, int field, std::string_view s) {
  char* p = b.Reserve(s.size() + 2 * kMaxVarint);
  p = putKey(p, field, kDelimited);
  p = putVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  b.Commit(p + s.size());
}

// A text field, left out when empty (its zero value).
void putText(Buffer& b, int field, std::string_view s) {
  if (!s.empty()) {
    addText(b, field, s);
  }
}

// An integer field, left out when zero. Negative numbers take ten bytes, as int32 and int64
// fields are written sign-extended.
void putInt(Buffer& b, int field, int64_t v) {
  if (v == 0) {
    return;
  }
  char* p = b.Reserve(2 * kMaxVarint);
  p = putKey(p, field, kVarint);
  b.Commit(putVarint(p, static_cast<uint64_t>(v)));
}

// A length-delimited field whose content is written after it: open returns where the content
// starts, close puts its length in front. Two bytes are kept for the length (up to 16383, the
// usual size of an entry and of its raw data); other lengths move the content.
constexpr size_t kLengthGuess = 2;

size_t open(Buffer& b, int field) {
  char* p = putKey(b.Reserve(kMaxVarint + kLengthGuess), field, kDelimited);
  b.Commit(p + kLengthGuess);
  return b.Size();
}

void close(Buffer& b, size_t start) {
  char len[kMaxVarint];
  auto n = static_cast<size_t>(putVarint(len, b.Size() - start) - len);
  if (n > kLengthGuess) {
    b.Reserve(n - kLengthGuess);
  }
  if (n != kLengthGuess) {
    b.Shift(start, static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(kLengthGuess));
  }
  std::memcpy(b.At(start - kLengthGuess), len, n);
}

// ---------------------------------------------------------------------------------------------
// JSON of the raw data: keys sorted (nlohmann::json keeps objects in key order), <, > and &
// escaped as \u003c \u003e \u0026, bad UTF-8 as \ufffd. Written directly rather than dumped and
// escaped afterwards: this runs for every record of every batch.

// What each byte becomes inside a JSON string: 0 itself, 1 a two-byte escape (\" \\ \n \r \t),
// 2 \u00XX (other control characters, and < > &), 3 not ASCII.
constexpr std::array<uint8_t, 256> kEscape = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; c++) {
    t[c] = 2;
  }
  for (char c : {'"', '\\', '\n', '\r', '\t'}) {
    t[static_cast<unsigned char>(c)] = 1;
  }
  for (char c : {'<', '>', '&'}) {
    t[static_cast<unsigned char>(c)] = 2;
  }
  for (int c = 0x80; c < 0x100; c++) {
    t[c] = 3;
  }
  return t;
}();

// Writes an ASCII byte that needs escaping.
char* putEscape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (kEscape[c] == 1) {
    p[0] = '\\';
    p[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : static_cast<char>(c);
    return p + 2;
  }
  std::memcpy(p, "\\u00", 4);
  p[4] = kHex[c >> 4];
  p[5] = kHex[c & 0xF];
  return p + 6;
}

// Writes `s` escaped for a JSON string at `p`, which has room for six bytes per byte of `s` and
// sixteen more; null when `s` is not all ASCII. Where the processor has SSE2 (every x86-64),
// sixteen bytes are checked and copied at once; the rest goes byte by byte.
char* putASCII(char* p, std::string_view s) {
  const char* in = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Below 0x20 as signed bytes: control characters, and every byte of a non-ASCII character.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      p += 16;
      i += 16;
      continue;
    }
    auto k = static_cast<size_t>(std::countr_zero(mask));
    auto c = static_cast<unsigned char>(in[i + k]);
    if (c >= 0x80) {
      return nullptr;
    }
    p = putEscape(p + k, c);
    i += k + 1;
  }
#endif
  for (; i < n; i++) {
    auto c = static_cast<unsigned char>(in[i]);
    switch (kEscape[c]) {
      case 0:
        *p++ = static_cast<char>(c);
        break;
      case 3:
        return nullptr;
      default:
        p = putEscape(p, c);
    }
  }
  return p;
}

// Appends `s` as a JSON string. ASCII (nearly all text) is written here; anything beyond ASCII
// goes through the full check for bad UTF-8 and U+2028/U+2029.
void appendQuoted(Buffer& out, std::string_view s, std::string& scratch) {
  char* p = out.Reserve(6 * s.size() + 2 + 16);
  *p = '"';
  if (char* end = putASCII(p + 1, s)) {
    *end = '"';
    out.Commit(end + 1);
    return;
  }
  scratch.clear();
  base::json::AppendQuoted(scratch, s, /*escape_html=*/true);
  out.Append(scratch);
}

void appendNumber(Buffer& out, auto v) {
  char* p = out.Reserve(24);
  out.Commit(std::to_chars(p, p + 24, v).ptr);
}

void appendJSON(Buffer& out, const nlohmann::json& v, std::string& scratch) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      out.Push('{');
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) {
          out.Push(',');
        }
        first = false;
        appendQuoted(out, key, scratch);
        out.Push(':');
        appendJSON(out, value, scratch);
      }
      out.Push('}');
      return;
    }
    case T::array: {
      out.Push('[');
      bool first = true;
      for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) {
          out.Push(',');
        }
        first = false;
        appendJSON(out, item, scratch);
      }
      out.Push(']');
      return;
    }
    case T::string:
      appendQuoted(out, v.get_ref<const std::string&>(), scratch);
      return;
    case T::number_integer:
      appendNumber(out, v.get<int64_t>());
      return;
    case T::number_unsigned:
      appendNumber(out, v.get<uint64_t>());
      return;
    case T::boolean:
      out.Append(v.get<bool>() ? "true" : "false");
      return;
    case T::null:
      out.Append("null");
      return;
    default:
      out.Append(base::json::Dump(v, {.EscapeHTML = true}));  // floats, binary
  }
}

void appendRawData(Buffer& out, const model::RawData& raw, std::string& scratch) {
  out.Push('{');
  bool first = true;
  for (const model::RawData::Entry& e : raw.entries()) {
    if (!first) {
      out.Push(',');
    }
    first = false;
    appendQuoted(out, e.key, scratch);
    out.Push(':');
    if (e.IsText()) {
      appendQuoted(out, e.text, scratch);
    } else {
      appendJSON(out, *e.json, scratch);
    }
  }
  out.Push('}');
}

// ---------------------------------------------------------------------------------------------
// Entries.

// base::ValidUTF8, with the runs of ASCII between other characters skipped a word at a time.
bool validUTF8(std::string_view s) {
  for (size_t i = base::ASCIIPrefix(s); i < s.size(); i += base::ASCIIPrefix(s.substr(i))) {
    size_t n = 0;
    if (base::DecodeRune(s.substr(i), n) == 0xFFFD && n == 1) {
      return false;
    }
    i += n;
  }
  return true;
}

// Protocol strings must be valid UTF-8: the receiving side refuses the whole message otherwise.
// `s` itself when it is (nearly always: most text is ASCII), else a repaired copy in `scratch`.
std::string_view validText(std::string_view s, std::string& scratch) {
  if (base::IsASCII(s) || validUTF8(s)) {
    return s;
  }
  scratch = base::ToValidUTF8(s);
  return scratch;
}

// RFC 3339 timestamps with nanoseconds. Records of one batch mostly share their second, so the
// date and time of day are formatted once per second and only the fraction per record.
class Timestamps {
 public:
  std::string_view Format(base::Time t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    if (prefix_.empty() || secs != last_) {
      prefix_ = base::FormatRFC3339Nano(secs);
      prefix_.pop_back();  // the "Z"
      last_ = secs;
    }
    text_.assign(prefix_);
    auto nanos = static_cast<uint32_t>((t - secs).count());
    if (nanos != 0) {
      char digits[10] = {'.'};
      for (int i = 9; i >= 1; i--) {
        digits[i] = static_cast<char>('0' + nanos % 10);
        nanos /= 10;
      }
      size_t n = 10;
      while (digits[n - 1] == '0') {
        n--;
      }
      text_.append(digits, n);
    }
    text_.push_back('Z');
    return text_;
  }

 private:
  std::chrono::sys_seconds last_;
  std::string prefix_;
  std::string text_;
};

struct Scratch {
  std::string text;
  std::string json;
  Timestamps stamps;
};

void encodeEntry(Buffer& b,
                 const model::Log& log,
                 const BatchContext& bc,
                 std::string_view batch_id,
                 size_t position,
                 size_t total,
                 Scratch& s) {
  size_t entry = open(b, pb::LogBatch::kLogsFieldNumber);
  putText(b, Entry::kTimestampFieldNumber, s.stamps.Format(log.Timestamp));
  putText(b,
          Entry::kAgentIdFieldNumber,
          log.AgentID.empty() ? bc.AgentID : validText(log.AgentID, s.text));
  putText(b, Entry::kHostNameFieldNumber, validText(log.HostName, s.text));
  putText(b, Entry::kOsFieldNumber, validText(log.OS, s.text));
  putText(b, Entry::kSourceFieldNumber, validText(log.Source, s.text));
  putText(b, Entry::kEventTypeFieldNumber, validText(log.EventType, s.text));
  putText(b, Entry::kEventCategoryFieldNumber, validText(log.EventCategory, s.text));
  putText(b, Entry::kSeverityFieldNumber, validText(log.Severity, s.text));
  putText(b,
          Entry::kMessageFieldNumber,
          base::CutUTF8(validText(log.Message, s.text), kMaxMessageBytes));
  putText(b, Entry::kIoaFieldNumber, validText(log.IOA, s.text));
  putText(b, Entry::kIoaSeverityFieldNumber, validText(log.IOASeverity, s.text));
  putText(b, Entry::kProcessNameFieldNumber, validText(log.ProcessName, s.text));
  putText(b, Entry::kProcessPidFieldNumber, validText(log.ProcessPID, s.text));
  putText(b, Entry::kUserNameFieldNumber, validText(log.UserName, s.text));
  putText(b, Entry::kNetworkSrcIpFieldNumber, validText(log.NetworkSrcIP, s.text));
  putText(b, Entry::kNetworkDstIpFieldNumber, validText(log.NetworkDstIP, s.text));
  putInt(b, Entry::kNetworkPortFieldNumber, log.NetworkPort);

  size_t raw = open(b, Entry::kRawDataJsonFieldNumber);
  if (log.RawData) {
    appendRawData(b, *log.RawData, s.json);
  } else {
    b.Append("null");
  }
  close(b, raw);

  for (const auto& ioa : log.IOAs) {
    s.json.clear();
    model::AppendJSON(s.json, ioa, /*escape_html=*/true);
    addText(b, Entry::kIoasJsonFieldNumber, s.json);
  }
  putText(b, Entry::kHostPrivateIpFieldNumber, bc.Host.PrivateIP);
  putText(b, Entry::kHostPublicIpFieldNumber, bc.Host.PublicIP);
  putText(b, Entry::kHostMacFieldNumber, bc.Host.MAC);
  putText(b, Entry::kAgentVersionFieldNumber, version::kVersion);
  putText(b, Entry::kRulesRepoFieldNumber, bc.Rules.Repo);
  putText(b, Entry::kRulesVersionFieldNumber, bc.Rules.Version);

  // "<batch id>-<position>", the position with at least six digits.
  char number[24];
  char* end = std::to_chars(number, number + sizeof number, position).ptr;
  auto digits = static_cast<size_t>(end - number);
  s.text.assign(batch_id);
  s.text.push_back('-');
  if (digits < 6) {
    s.text.append(6 - digits, '0');
  }
  s.text.append(number, digits);
  putText(b, Entry::kEventIdFieldNumber, s.text);
  putInt(b, Entry::kEventTotalFieldNumber, static_cast<int32_t>(total));
  close(b, entry);
}

// A batch's records are mostly no longer in the processor's cache when it is sent, and the raw
// data of each is a tree of small allocations, every one found through the one before it:
// walked cold, the batch waits on memory more than it computes. Those allocations are usually
// made one after another right after the dictionary itself, so the bytes that follow it are
// requested a few records ahead. Where that guess is wrong the requests cost a little memory
// traffic and nothing else.
constexpr size_t kPrefetchAhead = 4;
constexpr size_t kPrefetchBytes = 2560;

void prefetch(const model::Log& log) {
  if (log.RawData) {
    const char* at = reinterpret_cast<const char*>(log.RawData.get());
    for (size_t offset = 0; offset < kPrefetchBytes; offset += 64) {
      __builtin_prefetch(at + offset);
    }
  }
  __builtin_prefetch(log.Message.data());
}

// Room for a typical batch at once; a larger one grows the buffer.
size_t capacityFor(std::span<const model::Log> logs) {
  size_t n = 256;
  for (const auto& log : logs) {
    n += 768 + std::min(log.Message.size(), kMaxMessageBytes) +
         (log.RawData ? 48 * log.RawData->size() : 0);
  }
  return n;
}

}  // namespace

grpc::ByteBuffer EncodedBatch::TakeByteBuffer() {
  grpc::Slice slice(data_.release(), size_, [](void* p) { delete[] static_cast<char*>(p); });
  size_ = 0;
  return grpc::ByteBuffer(&slice, 1);
}

base::Result<EncodedBatch> EncodeBatch(std::span<const model::Log> logs,
                                       const BatchContext& context,
                                       const base::Clock& clock) {
  // A batch handed over with its id (a spool file's) keeps it; any other gets a new one.
  base::Result<std::string> batch_id =
      context.BatchID.empty() ? base::NewUUIDv4() : base::Result<std::string>(context.BatchID);
  if (!batch_id.ok()) {
    return base::Errorf("identificador del batch: {}", batch_id.error());
  }
  // The texts shared by every entry are checked once.
  BatchContext bc = context;
  for (std::string* text : {&bc.AgentID,
                            &bc.Host.PrivateIP,
                            &bc.Host.PublicIP,
                            &bc.Host.MAC,
                            &bc.Rules.Repo,
                            &bc.Rules.Version}) {
    if (!base::ValidUTF8(*text)) {
      *text = base::ToValidUTF8(*text);
    }
  }
  Buffer b(capacityFor(logs));
  putText(b, pb::LogBatch::kBatchIdFieldNumber, *batch_id);
  putText(b, pb::LogBatch::kAgentIdFieldNumber, bc.AgentID);
  Scratch scratch;
  for (size_t i = 0; i < logs.size(); i++) {
    if (i + kPrefetchAhead < logs.size()) {
      prefetch(logs[i + kPrefetchAhead]);
    }
    encodeEntry(b, logs[i], bc, *batch_id, i + 1, logs.size(), scratch);
  }
  auto now = clock.Now().time_since_epoch();
  putInt(b,
         pb::LogBatch::kSentAtFieldNumber,
         std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  size_t size = b.Size();
  return EncodedBatch(b.Release(), size);
}

base::Result<pb::LogBatch*> BuildBatch(google::protobuf::Arena& arena,
                                       std::span<const model::Log> logs,
                                       const BatchContext& context,
                                       const base::Clock& clock) {
  auto encoded = EncodeBatch(logs, context, clock);
  if (!encoded.ok()) {
    return encoded.error();
  }
  std::string_view bytes = encoded->Bytes();
  auto* batch = google::protobuf::Arena::CreateMessage<pb::LogBatch>(&arena);
  if (!batch->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Error("el batch codificat no es pot llegir", base::Code::kInternal);
  }
  return batch;
}

}  // namespace corvane::sender
