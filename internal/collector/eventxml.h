// Reading the parts of an event's XML the parser uses. Internal to internal/collector.
//
// Two readers give the same parts. The direct reader goes once through the text of an event in
// the form the event log renders (elements, attributes, character data, the five named entities
// and character references, comments, processing instructions) without building a tree; on
// anything else (CDATA sections, a document type, prefixed names, names beyond ASCII, a NUL, a
// construct it does not take exactly as the XML library would) it declines, and the tree reader,
// on the XML library, reads the event. The direct reader never accepts a document the library
// refuses and never reads a part differently (the fuzz target compares them on every input).
#pragma once

#include <array>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::collector::internal {

struct DataItem {
  std::string_view name;
  std::string_view value;  // trimmed, never empty or "-"
};

// The Data elements of an event, kept without allocating for a usual event.
class DataItems {
 public:
  DataItems() {}  // NOLINT(modernize-use-equals-default): leaves the inline items unset
  void Add(DataItem d) {
    if (size_ < inline_.size()) {
      inline_[size_++] = d;
    } else {
      more_.push_back(d);
    }
  }
  template <typename F>
  void ForEach(F&& f) {
    for (size_t i = 0; i < size_; i++) {
      f(inline_[i]);
    }
    for (DataItem& d : more_) {
      f(d);
    }
  }
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < size_; i++) {
      f(inline_[i]);
    }
    for (const DataItem& d : more_) {
      f(d);
    }
  }

 private:
  union {
    std::array<DataItem, 48> inline_;  // the first size_ are set
  };
  size_t size_ = 0;
  std::vector<DataItem> more_;
};

// The parts of one event, as views into its text, the reader's document or `arena`. Later
// elements of the same name replace earlier ones, as they do in the tree walk.
struct EventParts {
  std::string_view provider;     // Provider/@Name
  std::string_view event_id;     // EventID, trimmed
  std::string_view record_id;    // EventRecordID, trimmed
  std::string_view level;        // Level, trimmed
  std::string_view system_time;  // TimeCreated/@SystemTime, trimmed
  std::string_view computer;     // Computer
  std::string_view user_id;      // Security/@UserID
  std::string_view process_id;   // Execution/@ProcessID
  DataItems data;                // EventData/Data, in document order

  // Keeps a Data element's value (trimmed) unless it is empty or "-".
  void AddData(std::string_view name, std::string_view text);
};

// Texts that had to be decoded or joined: allocates nothing when unused.
using TextArena = std::forward_list<std::string>;

// The direct reader. True when it read `xml` (a document whose root is <Event>); false when the
// tree reader must decide, `parts` then holding anything.
bool ReadEventDirect(std::string_view xml, EventParts& parts, TextArena& arena);

}  // namespace corvane::collector::internal
