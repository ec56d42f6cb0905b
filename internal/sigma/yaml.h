// YAML documents read into a small tree of our own, with the work bounded: every node is counted
// each time it is reached, aliases included, so an alias bomb stops at the budget instead of
// growing without end.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace corvane::sigma::internal {

struct YEntry;

struct Y {
  enum class Kind : uint8_t { kNull, kScalar, kSeq, kMap };
  Kind kind = Kind::kNull;
  std::string text;             // kScalar
  bool quoted = false;          // kScalar written in quotes (so 'null' is text, not null)
  std::vector<Y> items;         // kSeq
  std::vector<YEntry> entries;  // kMap, in document order

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSeq() const { return kind == Kind::kSeq; }
  bool IsMap() const { return kind == Kind::kMap; }
  // The entry of a map by key (exact); null when absent or not a map.
  const Y* Get(std::string_view key) const;
  // The scalar text of an entry, empty when absent or not a scalar.
  std::string Text(std::string_view key) const;
};

// One key and value of a map.
struct YEntry {
  std::string first;
  Y second;
};

// Every document of `text`. Error (in Catalan, for operators): bad YAML, or more than
// `max_nodes` nodes reached in all.
base::Result<std::vector<Y>> ParseYAML(std::string_view text, size_t max_nodes);

}  // namespace corvane::sigma::internal
