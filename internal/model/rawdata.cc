#include "internal/model/rawdata.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/json.h"

namespace corvane::model {

namespace {

static_assert(std::is_trivially_copyable_v<RawData::Entry>);
static_assert(std::is_trivially_destructible_v<RawData::Entry>);

constexpr size_t kMinEntries = 4;
constexpr size_t kMinBytes = 64;

bool keyLess(const RawData::Entry& e, std::string_view k) { return e.key < k; }

}  // namespace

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
  return *this;
}

RawData::RawData(RawData&& other) noexcept
    : entries_(std::exchange(other.entries_, nullptr)),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      bytes_cap_(std::exchange(other.bytes_cap_, 0)),
      garbage_(std::exchange(other.garbage_, 0)) {}

RawData& RawData::operator=(RawData&& other) noexcept {
  if (this != &other) {
    release();
    entries_ = std::exchange(other.entries_, nullptr);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    bytes_cap_ = std::exchange(other.bytes_cap_, 0);
    garbage_ = std::exchange(other.garbage_, 0);
  }
  return *this;
}

RawData::~RawData() { release(); }

void RawData::release() {
  for (size_t i = 0; i < size_; i++) {
    delete entries_[i].json;
  }
  ::operator delete(entries_);
  entries_ = nullptr;
  bytes_ = nullptr;
  size_ = capacity_ = used_ = bytes_cap_ = garbage_ = 0;
}

bool RawData::owns(std::string_view s) const {
  auto p = reinterpret_cast<uintptr_t>(s.data());
  auto b = reinterpret_cast<uintptr_t>(bytes_);
  return bytes_ != nullptr && p >= b && p < b + bytes_cap_;
}

void RawData::grow(size_t n, size_t bytes) {
  n = std::max(n, size_);
  // Entry is 8-byte aligned and its size a multiple of 8, so the bytes that follow need nothing
  // more; operator new aligns for any fundamental type.
  void* block = ::operator new(n * sizeof(Entry) + bytes);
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
  ::operator delete(entries_);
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
  // Only what is short doubles; packing drops the garbage, so the bytes grow with the live ones.
  const size_t live = used_ - garbage_;
  grow(entries_fit ? capacity_ : std::max({size_ + more, 2 * capacity_, kMinEntries}),
       bytes_fit ? bytes_cap_ : std::max({live + bytes, 2 * live, kMinBytes}));
}

void RawData::Reserve(size_t n, size_t bytes) {
  const size_t live = used_ - garbage_;
  // Enough when the members fit and the bytes still to come fit after those in use.
  if (n <= capacity_ && used_ + (bytes > live ? bytes - live : 0) <= bytes_cap_) {
    return;
  }
  grow(std::max(n, capacity_), std::max(bytes, live));
}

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
  return *it;
}

void RawData::Set(std::string_view key, std::string_view text) {
  if (size_ == 0 || entries_[size_ - 1].key < key) {
    // A key after every other: appended, without a search.
    if (size_ == capacity_ || used_ + key.size() + text.size() > bytes_cap_) {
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
    return;
  }
  Entry* e = const_cast<Entry*>(find(key));
  if (e != nullptr && e->json == nullptr && text.size() <= e->text.size()) {
    // The new text fits where the old one was (memmove: it may overlap it).
    char* at = const_cast<char*>(e->text.data());
    if (!text.empty()) {
      std::memmove(at, text.data(), text.size());
    }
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
  garbage_ += it->key.size() + it->text.size();
  delete it->json;
  std::memmove(it, it + 1, static_cast<size_t>(entries_ + size_ - (it + 1)) * sizeof(Entry));
  size_--;
  return true;
}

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
