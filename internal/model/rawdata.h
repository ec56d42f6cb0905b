// A record's producer-specific details: a small dictionary of named values, kept sorted by key so
// its JSON form (keys in byte order) is written straight from it.
//
// Nearly every value is text (what the event parser copies from an event); other JSON values
// (numbers, booleans, lists, objects) are kept as they are. Components read and write fields
// through the accessors and the key names below, never by walking a JSON tree.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace corvane::model {

// Keys the event parser writes (and the components that read them use).
namespace raw {
inline constexpr std::string_view kChannel = "channel";
inline constexpr std::string_view kCommandLine = "command_line";
inline constexpr std::string_view kEventID = "event_id";
inline constexpr std::string_view kGrantedAccess = "grantedaccess";
inline constexpr std::string_view kHashes = "hashes";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kImageLoaded = "imageloaded";
inline constexpr std::string_view kParentCommandLine = "parentcommandline";
inline constexpr std::string_view kParentImage = "parentimage";
inline constexpr std::string_view kParentProcessGuid = "parentprocessguid";
inline constexpr std::string_view kProcessGuid = "processguid";
inline constexpr std::string_view kSourceImage = "sourceimage";
inline constexpr std::string_view kSourceProcessGuid = "sourceprocessguid";
inline constexpr std::string_view kSourceProcessID = "sourceprocessid";
inline constexpr std::string_view kSourceUser = "sourceuser";
inline constexpr std::string_view kStartFunction = "startfunction";
inline constexpr std::string_view kStartModule = "startmodule";
inline constexpr std::string_view kTargetFilename = "targetfilename";
inline constexpr std::string_view kTargetImage = "targetimage";
inline constexpr std::string_view kTargetProcessID = "targetprocessid";
inline constexpr std::string_view kTargetUser = "targetuser";
// Added by the agent's cycle: the images of the process's ancestors.
inline constexpr std::string_view kAncestry = "ancestry";
// Added by Sigma evaluation: the title of the rule that matched, or the list of titles.
inline constexpr std::string_view kSigma = "sigma";
}  // namespace raw

// The members live in one block of memory: the entries, sorted by key, then the bytes of their
// keys and texts, which the entries view. A record's raw data is therefore one allocation however
// many members it has, is read front to back when it is written out, and a producer that knows
// its sizes (Reserve) fills it without ever moving it. Replaced texts leave their bytes behind
// until the block next grows, when the live bytes are packed again.
//
// A small dictionary (an event log record's channel and event ID) keeps its block inside the
// object, so it costs no allocation of its own and is read with the object.
//
// The keys above (model::raw) also have a slot in the dictionary itself: which are present and
// where their entries are. Reading one of them (the detectors' and the agent's usual reads)
// goes straight to its entry, and finds an absent one without touching the block at all.
class RawData {
 public:
  // One member, viewing the dictionary's own storage: valid until the dictionary next changes.
  // `json` is null for a text value (in `text`); otherwise it holds the value.
  struct Entry {
    std::string_view key;
    std::string_view text;
    const nlohmann::json* json = nullptr;

    bool IsText() const { return json == nullptr; }
  };

  RawData() = default;
  // The members given, in any order (JSON strings become text values):
  //   RawData({{"path", path}, {"pid", int64_t{42}}})
  RawData(std::initializer_list<std::pair<std::string_view, nlohmann::json>> members);
  RawData(const RawData& other);
  RawData& operator=(const RawData& other);
  RawData(RawData&& other) noexcept;
  RawData& operator=(RawData&& other) noexcept;
  ~RawData();

  // Setters replace any earlier value of the key. A key that sorts after every key present is
  // appended without a search, so a producer that writes its keys in order builds the
  // dictionary in one pass.
  void Set(std::string_view key, std::string_view text);
  void Set(std::string_view key, const std::string& text) { Set(key, std::string_view(text)); }
  void Set(std::string_view key, const char* text) { Set(key, std::string_view(text)); }
  void SetInt(std::string_view key, int64_t value);
  void SetBool(std::string_view key, bool value);
  // Any JSON value: a number, a list, an object. A JSON text value is stored as text.
  void SetJSON(std::string_view key, const nlohmann::json& value);
  void SetJSON(std::string_view key, nlohmann::json&& value);
  // Removes a key; false when it was absent.
  bool Erase(std::string_view key);
  // Room for `n` members.
  void Reserve(size_t n) { Reserve(n, 0); }
  // Room for `n` members whose keys and texts take `bytes` in all: a producer that knows its
  // record's sizes builds it in a single allocation.
  void Reserve(size_t n, size_t bytes);

  bool Has(std::string_view key) const { return find(key) != nullptr; }
  // The text of `key`; empty when absent or not text.
  std::string_view Text(std::string_view key) const;
  // The text of `key`; nullopt when absent or not text.
  std::optional<std::string_view> FindText(std::string_view key) const;
  // The integer of `key`; nullopt when absent or not an integer.
  std::optional<int64_t> Int(std::string_view key) const;
  // The boolean of `key`; nullopt when absent or not a boolean.
  std::optional<bool> Bool(std::string_view key) const;
  // The value of `key` as JSON (text values included); nullopt when absent.
  std::optional<nlohmann::json> Value(std::string_view key) const;

  // Asks the processor to start loading the dictionary (the object, with a small dictionary's
  // members), for a caller that reads it a little later: the loads then overlap other work
  // instead of waiting one after another.
  void Prefetch() const {
    const char* p = reinterpret_cast<const char*>(this);
    for (size_t at = 0; at < sizeof(RawData); at += 64) {
      __builtin_prefetch(p + at);
    }
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Members in key order.
  std::span<const Entry> entries() const { return {entries_, size_}; }

  // The JSON object: keys in byte order, no spaces, strings written as base::json::AppendQuoted
  // writes them (nested values too).
  void AppendJSON(std::string& out, bool escape_html) const;
  std::string ToJSON(bool escape_html = false) const;
  nlohmann::json ToJSONValue() const;
  // From a decoded JSON object; anything else is an error.
  static base::Result<RawData> FromJSON(const nlohmann::json& object);

  bool operator==(const RawData& other) const;

 private:
  const Entry* find(std::string_view key) const;
  // The entry of `key`, inserted (empty text) where it belongs when absent.
  Entry& slot(std::string_view key);
  // Copies `s` into the block's bytes (growing the block when needed) and returns the copy.
  std::string_view store(std::string_view s);
  // Whether `s` views this dictionary's bytes.
  bool owns(std::string_view s) const;
  // Makes room for `more` members and `bytes` more bytes, moving to a larger block when needed.
  void ensure(size_t more, size_t bytes);
  // Moves everything into a block with room for `n` entries and `bytes` bytes, packing the live
  // bytes.
  void grow(size_t n, size_t bytes);
  // Frees the block and the JSON values.
  void release();
  // Takes the members of `other`, which is left empty.
  void adopt(RawData& other) noexcept;
  bool isInline() const { return entries_ == reinterpret_cast<const Entry*>(inline_); }
  // Records that the entry at `pos` was inserted (shifting those after it) or removed.
  void inserted(size_t pos);
  void removed(size_t pos);

  static constexpr size_t kInlineBytes = 192;

  // The block: capacity_ entries, then bytes_cap_ bytes of which used_ are taken (garbage_ of
  // them by replaced or erased members). Either inline_ or allocated.
  Entry* entries_ = nullptr;
  char* bytes_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t bytes_cap_ = 0;
  size_t garbage_ = 0;
  // Bit k: the known key k is present, its entry at known_at_[k]. Slots hold up to 255
  // entries; a larger dictionary is searched instead (slotted_ false).
  uint32_t known_ = 0;
  bool slotted_ = true;
  std::array<uint8_t, 24> known_at_;
  alignas(Entry) char inline_[kInlineBytes];
};

}  // namespace corvane::model
