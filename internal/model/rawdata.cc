/*
 * Stores a dictionary as one block: an array of entries sorted by key, then the keys and texts
 * they point to; a value that is not text is a json owned by its entry. Writes make room through
 * ensure and grow first, because slot and store do not check capacity. Replaced or erased bytes
 * are garbage until grow repacks the block. Lookups go through find: a position table for known
 * keys in small dictionaries, binary search otherwise; inserted and removed keep the table
 * current. Views handed out point into the block, so a later write can invalidate them.
 */
#include "internal/model/rawdata.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/json.h"

namespace corvane::model {

namespace {

// Entries are shifted with memmove and their block is freed without running destructors, so an
// entry must stay a plain record and its json be deleted by hand.
static_assert(std::is_trivially_copyable_v<RawData::Entry>);
static_assert(std::is_trivially_destructible_v<RawData::Entry>);

constexpr size_t kMinEntries = 4;
constexpr size_t kMinBytes = 64;

// The keys with a slot of their own, grouped by length for the lookup.
constexpr std::string_view kKnown[] = {
    raw::kAncestry,       raw::kChannel,           raw::kCommandLine,
    raw::kEventID,        raw::kGrantedAccess,     raw::kHashes,
    raw::kImage,          raw::kImageLoaded,       raw::kParentCommandLine,
    raw::kParentImage,    raw::kParentProcessGuid, raw::kProcessGuid,
    raw::kSourceImage,    raw::kSourceProcessGuid, raw::kSourceProcessID,
    raw::kSourceUser,     raw::kStartFunction,     raw::kStartModule,
    raw::kTargetFilename, raw::kTargetImage,       raw::kTargetProcessID,
    raw::kTargetUser,
};
constexpr size_t kLongestKnown = 17;
static_assert(std::size(kKnown) <= 24, "a slot per known key");

struct KnownByLength {
  std::array<uint8_t, kLongestKnown + 2> start{};  // keys of length n: [start[n], start[n+1])
  std::array<uint8_t, std::size(kKnown)> index{};  // into kKnown
};
// Built at compile time by a pass over the lengths: t.start[n] is where the run for length n
// begins. A length no key has gets the same start as the next one, an empty run.
constexpr KnownByLength kKnownByLength = [] {
  KnownByLength t;
  size_t at = 0;
  for (size_t len = 0; len <= kLongestKnown; len++) {
    t.start[len] = static_cast<uint8_t>(at);
    for (size_t i = 0; i < std::size(kKnown); i++) {
      if (kKnown[i].size() == len) {
        t.index[at++] = static_cast<uint8_t>(i);
      }
    }
  }
  // Closes the run of the longest keys, so reading start[size + 1] is valid for size 17 as well.
  t.start[kLongestKnown + 1] = static_cast<uint8_t>(at);
  return t;
}();
// A known key longer than kLongestKnown would be missed by the loops above; the count then falls
// short and the build stops here.
static_assert(kKnownByLength.start[kLongestKnown + 1] == std::size(kKnown));

// The slot of `key`, or -1 for a key without one.
int knownIndex(std::string_view key) {
  if (key.size() > kLongestKnown) {
    return -1;
  }
  for (size_t i = kKnownByLength.start[key.size()]; i < kKnownByLength.start[key.size() + 1]; i++) {
    const std::string_view k = kKnown[kKnownByLength.index[i]];
    // Lengths are already equal here, so the same address means the same key without comparing
    // bytes; the first character rules out others cheaply.
    if (k.data() == key.data() || (k.front() == key.front() && k == key)) {
      return kKnownByLength.index[i];
    }
  }
  return -1;
}

bool keyLess(const RawData::Entry& e, std::string_view k) { return e.key < k; }

}  // namespace

// A key listed twice keeps its last value, as SetJSON replaces.
RawData::RawData(std::initializer_list<std::pair<std::string_view, nlohmann::json>> members) {
  Reserve(members.size());
  for (const auto& [key, value] : members) {
    SetJSON(key, value);
  }
}

RawData::RawData(const RawData& other) { *this = other; }

RawData& RawData::operator=(const RawData& other) {
  if (this == &other) {
    return *this;
  }
  // Releasing first leaves no entries, so grow has nothing to carry over and may choose the inline
  // block again.
  release();
  if (other.size_ == 0) {
    return *this;
  }
  grow(other.size_, other.used_ - other.garbage_);
  for (size_t i = 0; i < other.size_; i++) {
    const Entry& from = other.entries_[i];
    Entry& to = entries_[size_++];
    to.key = store(from.key);
    to.text = store(from.text);
    to.json = from.json != nullptr ? new nlohmann::json(*from.json) : nullptr;
  }
  known_ = other.known_;
  slotted_ = other.slotted_;
  known_at_ = other.known_at_;
  return *this;
}

RawData::RawData(RawData&& other) noexcept { adopt(other); }

RawData& RawData::operator=(RawData&& other) noexcept {
  if (this != &other) {
    release();
    adopt(other);
  }
  return *this;
}

// Takes over the contents of `other` and leaves it empty and usable. This object must hold nothing
// yet: its own block and json values are overwritten without being freed.
void RawData::adopt(RawData& other) noexcept {
  if (other.isInline()) {
    // The block moves with the object: the views into it move by the same distance.
    std::memcpy(inline_, other.inline_, kInlineBytes);
    const auto from = reinterpret_cast<uintptr_t>(other.inline_);
    auto rebase = [&](std::string_view v) {
      auto p = reinterpret_cast<uintptr_t>(v.data());
      // Views without bytes stay as they are; one at offset 40 of the other inline block becomes
      // offset 40 of this one.
      if (v.empty() || p < from || p >= from + kInlineBytes) {
        return v;
      }
      return std::string_view(inline_ + (p - from), v.size());
    };
    entries_ = reinterpret_cast<Entry*>(inline_);
    bytes_ = inline_ + (other.bytes_ - other.inline_);
    for (size_t i = 0; i < other.size_; i++) {
      entries_[i].key = rebase(entries_[i].key);
      entries_[i].text = rebase(entries_[i].text);
    }
  } else {
    entries_ = other.entries_;
    bytes_ = other.bytes_;
  }
  size_ = other.size_;
  capacity_ = other.capacity_;
  used_ = other.used_;
  bytes_cap_ = other.bytes_cap_;
  garbage_ = other.garbage_;
  known_ = other.known_;
  slotted_ = other.slotted_;
  known_at_ = other.known_at_;
  other.entries_ = nullptr;
  other.bytes_ = nullptr;
  other.size_ = other.capacity_ = other.used_ = other.bytes_cap_ = other.garbage_ = 0;
  other.known_ = 0;
  other.slotted_ = true;
}

RawData::~RawData() { release(); }

void RawData::release() {
  for (size_t i = 0; i < size_; i++) {
    delete entries_[i].json;
  }
  if (!isInline()) {
    ::operator delete(entries_);
  }
  entries_ = nullptr;
  bytes_ = nullptr;
  size_ = capacity_ = used_ = bytes_cap_ = garbage_ = 0;
  known_ = 0;
  slotted_ = true;
}

// Updates the slots after an insertion. The entry must already be in place and counted in size_,
// since both are read here.
void RawData::inserted(size_t pos) {
  if (!slotted_) {
    return;
  }
  // The 256th entry switches the slots off. Erasing back below that does not switch them on again;
  // release does.
  if (size_ > std::numeric_limits<uint8_t>::max()) {
    slotted_ = false;  // beyond what a slot holds: searched from now on
    known_ = 0;
    return;
  }
  for (uint32_t bits = known_; bits != 0; bits &= bits - 1) {
    uint8_t& at = known_at_[static_cast<size_t>(std::countr_zero(bits))];
    // Entries at or after pos moved one to the right: an insertion at 2 turns slot value 2 into 3
    // and leaves 1 alone. This runs before the new key is recorded, or its own slot would shift
    // too.
    if (at >= pos) {
      at++;
    }
  }
  if (int k = knownIndex(entries_[pos].key); k >= 0) {
    known_ |= 1U << k;
    known_at_[static_cast<size_t>(k)] = static_cast<uint8_t>(pos);
  }
}

// Must run before the entry is overwritten, because its key is read here to find the slot to
// clear.
void RawData::removed(size_t pos) {
  if (!slotted_) {
    return;
  }
  if (int k = knownIndex(entries_[pos].key); k >= 0) {
    known_ &= ~(1U << k);
  }
  for (uint32_t bits = known_; bits != 0; bits &= bits - 1) {
    uint8_t& at = known_at_[static_cast<size_t>(std::countr_zero(bits))];
    if (at > pos) {
      at--;
    }
  }
}

// True when `s` points into this object's byte area, which a move to another block may free.
// Addresses are compared as integers because ordering pointers into unrelated objects is
// unspecified.
bool RawData::owns(std::string_view s) const {
  auto p = reinterpret_cast<uintptr_t>(s.data());
  auto b = reinterpret_cast<uintptr_t>(bytes_);
  return bytes_ != nullptr && p >= b && p < b + bytes_cap_;
}

// Moves everything into a block for n entries and `bytes` bytes, packing the live texts and
// dropping garbage. `bytes` must cover the live ones: the copying does not check it. The json
// pointers are carried over, not cloned.
void RawData::grow(size_t n, size_t bytes) {
  n = std::max(n, size_);
  // Entry is 8-byte aligned and its size a multiple of 8, so the bytes that follow need nothing
  // more; operator new aligns for any fundamental type. The first block that fits in the object
  // is the object's own.
  const bool fits = entries_ == nullptr && n * sizeof(Entry) + bytes <= kInlineBytes;
  if (fits) {
    bytes = kInlineBytes - n * sizeof(Entry);
  }
  // An existing block is not moved into inline_, since it could be inline_ itself and the copy
  // would overwrite its source.
  void* block = fits ? static_cast<void*>(inline_) : ::operator new(n * sizeof(Entry) + bytes);
  auto* entries = static_cast<Entry*>(block);
  char* out = reinterpret_cast<char*>(entries + n);
  char* at = out;
  auto copy = [&at](std::string_view s) {
    if (s.empty()) {
      return std::string_view();
    }
    std::memcpy(at, s.data(), s.size());
    std::string_view moved(at, s.size());
    at += s.size();
    return moved;
  };
  for (size_t i = 0; i < size_; i++) {
    entries[i].key = copy(entries_[i].key);
    entries[i].text = copy(entries_[i].text);
    entries[i].json = entries_[i].json;
  }
  // Freed only now, as the loop above still read keys and texts from it.
  if (!isInline()) {
    ::operator delete(entries_);
  }
  entries_ = entries;
  bytes_ = out;
  capacity_ = n;
  bytes_cap_ = bytes;
  used_ = static_cast<size_t>(at - out);
  garbage_ = 0;
}

void RawData::ensure(size_t more, size_t bytes) {
  const bool entries_fit = size_ + more <= capacity_;
  const bool bytes_fit = used_ + bytes <= bytes_cap_;
  if (entries_fit && bytes_fit) {
    return;
  }
  if (entries_ == nullptr) {
    // The first room: inside the object when what is asked fits, with as many entries (up to
    // kMinEntries) as leave room for the bytes.
    for (size_t n = std::max(more, kMinEntries); n >= std::max<size_t>(more, 1); n--) {
      // With one new member, four entries are tried first, then three, two and one.
      if (n * sizeof(Entry) + bytes <= kInlineBytes) {
        grow(n, kInlineBytes - n * sizeof(Entry));
        return;
      }
    }
  }
  // Only what is short doubles; packing drops the garbage, so the bytes grow with the live ones.
  const size_t live = used_ - garbage_;
  // For example, 200 bytes with 190 used, 120 of them garbage, leave 70 live; asking for 30 more
  // gives max(100, 140, 64) = 140, so the byte area may shrink.
  grow(entries_fit ? capacity_ : std::max({size_ + more, 2 * capacity_, kMinEntries}),
       bytes_fit ? bytes_cap_ : std::max({live + bytes, 2 * live, kMinBytes}));
}

// `bytes` is the total for keys and texts, those already stored included. With 40 used, 30 of them
// live, a request for 50 needs 20 free bytes after the used ones.
void RawData::Reserve(size_t n, size_t bytes) {
  const size_t live = used_ - garbage_;
  // Enough when the members fit and the bytes still to come fit after those in use.
  if (n <= capacity_ && used_ + (bytes > live ? bytes - live : 0) <= bytes_cap_) {
    return;
  }
  grow(std::max(n, capacity_), std::max(bytes, live));
}

// Appends `s` to the byte area without checking room. An empty text takes no bytes and gets a null
// view.
std::string_view RawData::store(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  char* at = bytes_ + used_;
  std::memcpy(at, s.data(), s.size());
  used_ += s.size();
  return {at, s.size()};
}

const RawData::Entry* RawData::find(std::string_view key) const {
  if (int k = slotted_ ? knownIndex(key) : -1; k >= 0) {
    return (known_ >> k & 1U) != 0 ? entries_ + known_at_[static_cast<size_t>(k)] : nullptr;
  }
  const Entry* begin = entries_;
  const Entry* end = begin + size_;
  const Entry* it = std::lower_bound(begin, end, key, keyLess);
  if (it == end || it->key != key) {
    return nullptr;
  }
  return it;
}

RawData::Entry& RawData::slot(std::string_view key) {
  // Room is made by the caller (ensure), so the key's bytes and the entry fit without moving.
  Entry* end = entries_ + size_;
  Entry* it = end;
  if (size_ > 0 && !(end[-1].key < key)) {
    it = std::lower_bound(entries_, end, key, keyLess);
    if (it != end && it->key == key) {
      return *it;
    }
    std::memmove(it + 1, it, static_cast<size_t>(end - it) * sizeof(Entry));
  }
  size_++;
  *it = Entry{store(key), {}, nullptr};
  inserted(static_cast<size_t>(it - entries_));
  return *it;
}

void RawData::Set(std::string_view key, std::string_view text) {
  if (size_ == 0 || entries_[size_ - 1].key < key) {
    // A key after every other: appended, without a search.
    if (size_ == capacity_ || used_ + key.size() + text.size() > bytes_cap_) {
      // Growing could free the bytes these views point to; the second call gets copies outside the
      // block and does not come here again.
      if (owns(key) || owns(text)) {
        const std::string k(key);
        const std::string t(text);
        Set(k, t);
        return;
      }
      ensure(1, key.size() + text.size());
    }
    Entry& e = entries_[size_++];
    e.key = store(key);
    e.text = store(text);
    e.json = nullptr;
    inserted(size_ - 1);
    return;
  }
  Entry* e = const_cast<Entry*>(find(key));
  if (e != nullptr && e->json == nullptr && text.size() <= e->text.size()) {
    // The new text fits where the old one was (memmove: it may overlap it).
    char* at = const_cast<char*>(e->text.data());
    if (!text.empty()) {
      std::memmove(at, text.data(), text.size());
    }
    // Replacing 0123456789 by short leaves 5 bytes of garbage, which a later longer text cannot
    // reclaim before a repack.
    garbage_ += e->text.size() - text.size();
    e->text = text.empty() ? std::string_view() : std::string_view(at, text.size());
    return;
  }
  const size_t more = e == nullptr ? 1 : 0;
  const size_t bytes = text.size() + (e == nullptr ? key.size() : 0);
  if (size_ + more > capacity_ || used_ + bytes > bytes_cap_) {
    if (owns(key) || owns(text)) {
      // Moving to a larger block would pull the arguments from under us: copy them first.
      const std::string k(key);
      const std::string t(text);
      Set(k, t);
      return;
    }
    ensure(more, bytes);
  }
  Entry& slotted = slot(key);
  garbage_ += slotted.text.size();
  delete slotted.json;
  slotted.json = nullptr;
  slotted.text = store(text);
}

void RawData::SetInt(std::string_view key, int64_t value) { SetJSON(key, nlohmann::json(value)); }

void RawData::SetBool(std::string_view key, bool value) { SetJSON(key, nlohmann::json(value)); }

// Strings are stored as text whichever setter they come through, so Text and operator== need not
// look for strings inside a json.
void RawData::SetJSON(std::string_view key, const nlohmann::json& value) {
  if (value.is_string()) {
    Set(key, std::string_view(value.get_ref<const std::string&>()));
    return;
  }
  SetJSON(key, nlohmann::json(value));
}

void RawData::SetJSON(std::string_view key, nlohmann::json&& value) {
  if (value.is_string()) {
    Set(key, std::string_view(value.get_ref<const std::string&>()));
    return;
  }
  // Held by a unique_ptr so that it is freed if making room throws; release() hands it to the
  // entry at the end.
  auto owned = std::make_unique<nlohmann::json>(std::move(value));
  if (find(key) == nullptr) {
    if (owns(key)) {
      const std::string k(key);
      SetJSON(k, std::move(*owned));
      return;
    }
    ensure(1, key.size());
  }
  Entry& e = slot(key);
  garbage_ += e.text.size();
  e.text = {};
  delete e.json;
  e.json = owned.release();
}

bool RawData::Erase(std::string_view key) {
  const Entry* e = find(key);
  if (e == nullptr) {
    return false;
  }
  auto* it = const_cast<Entry*>(e);
  removed(static_cast<size_t>(it - entries_));
  garbage_ += it->key.size() + it->text.size();
  delete it->json;
  std::memmove(it, it + 1, static_cast<size_t>(entries_ + size_ - (it + 1)) * sizeof(Entry));
  size_--;
  return true;
}

// An absent key, a number and an empty text all give an empty view; FindText tells the first two
// from the third.
std::string_view RawData::Text(std::string_view key) const {
  const Entry* e = find(key);
  return e != nullptr && e->IsText() ? e->text : std::string_view();
}

std::optional<std::string_view> RawData::FindText(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr || !e->IsText()) {
    return std::nullopt;
  }
  return e->text;
}

std::optional<int64_t> RawData::Int(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr || e->IsText() || !e->json->is_number_integer()) {
    return std::nullopt;
  }
  // Without this check 18446744073709551615 would come back as -1.
  if (e->json->is_number_unsigned() &&
      e->json->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return e->json->get<int64_t>();
}

std::optional<bool> RawData::Bool(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr || e->IsText() || !e->json->is_boolean()) {
    return std::nullopt;
  }
  return e->json->get<bool>();
}

std::optional<nlohmann::json> RawData::Value(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr) {
    return std::nullopt;
  }
  return e->IsText() ? nlohmann::json(e->text) : *e->json;
}

void RawData::AppendJSON(std::string& out, bool escape_html) const {
  out.push_back('{');
  for (size_t i = 0; i < size_; i++) {
    const Entry& e = entries_[i];
    if (i > 0) {
      out.push_back(',');
    }
    base::json::AppendQuoted(out, e.key, escape_html);
    out.push_back(':');
    if (e.IsText()) {
      base::json::AppendQuoted(out, e.text, escape_html);
    } else {
      base::json::AppendValue(out, *e.json, escape_html);
    }
  }
  out.push_back('}');
}

std::string RawData::ToJSON(bool escape_html) const {
  std::string out;
  AppendJSON(out, escape_html);
  return out;
}

nlohmann::json RawData::ToJSONValue() const {
  nlohmann::json obj = nlohmann::json::object();
  for (const Entry& e : entries()) {
    obj[std::string(e.key)] = e.IsText() ? nlohmann::json(e.text) : *e.json;
  }
  return obj;
}

base::Result<RawData> RawData::FromJSON(const nlohmann::json& object) {
  if (!object.is_object()) {
    return base::Error("camp \"raw_data\": s'esperava un objecte", base::Code::kInvalidArgument);
  }
  const auto& members = object.get_ref<const nlohmann::json::object_t&>();
  // Only keys and strings use the byte area; other values get their own json and need no room
  // here.
  size_t bytes = 0;
  for (const auto& [key, value] : members) {
    bytes += key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 0);
  }
  RawData raw;
  raw.Reserve(members.size(), bytes);
  // nlohmann::json keeps its members sorted by key, so each one is appended in order.
  for (const auto& [key, value] : members) {
    raw.SetJSON(key, value);
  }
  return raw;
}

// Both sides are sorted, so a pairwise walk is enough; the four-iterator std::equal also fails on
// different sizes. Capacity, garbage and slots play no part.
bool RawData::operator==(const RawData& other) const {
  return std::equal(entries_,
                    entries_ + size_,
                    other.entries_,
                    other.entries_ + other.size_,
                    [](const Entry& a, const Entry& b) {
                      if (a.key != b.key || a.IsText() != b.IsText()) {
                        return false;
                      }
                      return a.IsText() ? a.text == b.text : *a.json == *b.json;
                    });
}

}  // namespace corvane::model
