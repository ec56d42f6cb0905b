// The compiled form of Sigma rules, shared by the compiler and the evaluator. Not part of the
// component's interface.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/sigma/multipattern.h"
#include "internal/sigma/sigma.h"

namespace corvane::sigma::internal {

// Field names of every rule, interned once per rule set: name (letter case ignored) -> small
// number. Lookups fold letter case as they hash, so an event's names are never copied.
class FieldNames {
 public:
  int Intern(std::string_view name);
  // -1 when no rule names it. Letter case is ignored.
  int Find(std::string_view name) const;
  size_t size() const { return names_.size(); }
  const std::string& Name(int id) const { return names_[static_cast<size_t>(id)]; }

 private:
  static uint64_t hash(std::string_view s);
  void grow();
  std::vector<std::string> names_;  // lower-cased
  std::vector<int> slots_;          // open addressing: id or -1
};

// One piece of a value with wildcards.
enum class TokKind : uint8_t {
  kLit,   // literal bytes
  kStar,  // any run of characters
  kOne,   // exactly one character
  kDash,  // one of - / – — ― (windash)
};
struct Tok {
  TokKind kind = TokKind::kLit;
  std::string lit;
};

// How one value meets a field value.
enum class Op : uint8_t {
  kEqual,     // the whole value is `lit`
  kPrefix,    // starts with `lit`
  kSuffix,    // ends with `lit`
  kContains,  // holds `lit`
  kAny,       // "*": any value at all
  kGlob,      // `toks`, anchored at both ends
  kRegex,     // `re`, anywhere in the raw value
  kCIDR,      // the value is an address inside `net`/`bits`
  kNumber,    // numeric comparison `cmp` with `num` (after `time_part`, when set)
  kFieldRef,  // compares with the value of field `ref` (equal/prefix/suffix/contains by `ref_op`)
};
enum class Cmp : uint8_t { kEq, kLt, kLte, kGt, kGte };
enum class TimePart : uint8_t { kNone, kMinute, kHour, kDay, kWeek, kMonth, kYear };

struct Pattern {
  Op op = Op::kEqual;
  bool cased = false;  // compare with the raw value rather than the lower-cased one
  std::string lit;     // lower-cased unless `cased`
  std::vector<Tok> toks;
  std::shared_ptr<const RE2> re;
  std::array<uint8_t, 16> net{};
  int bits = 0;
  bool v6 = false;
  Cmp cmp = Cmp::kEq;
  double num = 0;
  TimePart time_part = TimePart::kNone;
  int ref = -1;
  Op ref_op = Op::kEqual;
};

// One "field|modifiers: values" entry of a selection, or one keyword list.
struct FieldCond {
  enum class Kind : uint8_t { kValues, kExists, kNull };
  Kind kind = Kind::kValues;
  int field = -1;       // -1: keywords, matched against every value of the event
  bool exists = true;   // for kExists: whether the field must be there
  bool all = false;     // every group must match (else any)
  bool negate = false;  // neq: no group may match
  // One group per value written in the rule; a group holds the forms it expanded into
  // (base64offset, placeholders), any of which may match.
  std::vector<std::vector<Pattern>> groups;
};

// A search identifier: OR of maps, each map an AND of its entries.
struct Search {
  std::vector<std::vector<FieldCond>> alts;
};

struct Node {
  enum class Kind : uint8_t { kAnd, kOr, kNot, kRef, kTrue };
  Kind kind = Kind::kTrue;
  int ref = -1;  // kRef: search index
  std::vector<Node> kids;
};

struct Detection {
  std::vector<std::string> names;  // search identifiers, in order
  std::vector<Search> searches;
  Node root;
};

// A literal a rule cannot match without: lower-cased bytes expected in field `field` (-1: any).
struct Needle {
  std::string text;
  int field = -1;
};

// The event IDs a condition requires; nullopt when it requires none in particular.
using EventIDs = std::optional<std::vector<int>>;

struct Rule {
  std::shared_ptr<RuleInfo> info;
  std::string category, product, service;  // log source, lower-cased
  Detection det;
  std::vector<std::shared_ptr<const Detection>> filters;  // a match of any suppresses the rule
  // Any of these needles must be present for the rule to match; empty: no such literal (the rule
  // is evaluated on every event of its channels).
  std::vector<Needle> needles;
  bool emit = true;        // false when only correlations without `generate` refer to it
  std::vector<int> feeds;  // correlations it feeds
};

struct Correlation {
  enum class Type : uint8_t { kEventCount, kValueCount, kTemporal, kTemporalOrdered };
  std::shared_ptr<RuleInfo> info;
  Type type = Type::kEventCount;
  std::vector<std::string> refs;  // rule ids or names, as written
  // Resolved sources: index into rules (>= 0) or ~index into correlations (< 0).
  std::vector<int> sources;
  std::vector<std::string> group_by;  // field or alias names
  // alias -> (rule name -> field name)
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> aliases;
  std::vector<std::string> value_fields;  // value_count
  base::Duration timespan{};
  std::vector<std::pair<Cmp, int64_t>> cond;  // all must hold; `neq` is kept as kEq negated
  std::vector<bool> cond_neq;
  bool generate = false;
  bool emit = true;
  std::vector<int> feeds;
};

// Rules of one channel, by event ID. Each list is sorted and already holds the rules for every
// event of the channel and for every channel, so evaluation takes one list as it is.
struct Bucket {
  std::unordered_map<int, std::vector<int>> by_id;
  std::vector<int> any;  // events whose ID has no list of its own
  // Security 4688 events seen as process creations (the field mapping applies).
  std::vector<int> mapped;
};

// One event field as the evaluator sees it.
struct BoundField {
  int id = -1;  // interned name, -1 when no rule names it
  std::string_view raw;
  std::string_view low;  // ASCII letters lower-cased
};

// An event bound to a rule set's field names.
struct View {
  std::vector<BoundField> fields;
  std::vector<int> first;  // per field id: index of its first field, -1
  std::vector<int> next;   // per field: the next one with the same id, -1
  template <typename F>
  bool AnyOf(int id, F&& f) const {
    if (id < 0 || static_cast<size_t>(id) >= first.size()) {
      return false;
    }
    for (int i = first[static_cast<size_t>(id)]; i >= 0; i = next[static_cast<size_t>(i)]) {
      if (f(fields[static_cast<size_t>(i)])) {
        return true;
      }
    }
    return false;
  }
  bool Has(int id) const {
    return id >= 0 && static_cast<size_t>(id) < first.size() && first[static_cast<size_t>(id)] >= 0;
  }
};

struct Y;

// Compiles one "name|modifiers" entry of a selection with its value(s); `key` empty with a list
// is a keyword search. `budget` counts values left for the search identifier. Error: the reason
// for refusing the rule.
base::Result<FieldCond> CompileEntry(
    std::string_view key, const Y& value, FieldNames& names, const Options& opts, size_t& budget);
bool MatchCond(const FieldCond& c, const View& v);
bool EvalNode(const Node& n, const Detection& d, const View& v);
bool MatchDetection(const Detection& d, const View& v);
// Parses a condition into `out`, naming searches by index. Error: the reason for refusing.
base::Error ParseCondition(std::string_view text,
                           const std::vector<std::string>& names,
                           const Limits& limits,
                           Node& out);
// The needles one of which the detection cannot match without; empty when there is none.
std::vector<Needle> NeedlesOf(const Detection& d);
// The event IDs the detection requires (through an "EventID" entry of plain numbers).
EventIDs EventIDsOf(const Detection& d, int eventid_field);
// The rules of `event`'s channel and event ID that match it, each evaluated in full without the
// needle pass: the reference the tests hold the fast path to.
std::vector<int> MatchAllWithoutNeedles(const RuleSet& set, const Event& event);

}  // namespace corvane::sigma::internal

namespace corvane::sigma {

class RuleSet {
 public:
  RuleSetStats stats;
  Limits limits;
  std::vector<Refusal> refused;
  internal::FieldNames fields;
  std::vector<internal::Rule> rules;
  std::vector<internal::Correlation> correlations;
  std::unordered_map<std::string, internal::Bucket> channels;  // lower-cased channel path
  std::vector<int> every_channel;                              // rules that see every Windows event
  internal::MultiPattern needles;                              // pattern i is needle_refs[i]
  struct NeedleRef {
    int field;
    std::vector<int> rules;
  };
  std::vector<NeedleRef> needle_refs;
  std::vector<uint8_t> needle_fields;  // per field id: some needle is looked for in it
  bool any_field_needles = false;      // some needle (a keyword) may be in any field
  std::vector<uint8_t> constrained;    // per rule: needles decide whether it is evaluated
};

}  // namespace corvane::sigma
