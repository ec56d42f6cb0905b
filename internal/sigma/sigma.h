// Sigma detection rules: loading, compiling once, and evaluating every event against them.
//
// Rules are YAML documents (detection rules, correlation rules and filters). They are compiled
// into an immutable RuleSet: rules indexed by event channel and event ID, the literal needles of
// every rule put through one multi-pattern pass, regular expressions on RE2. A rule this engine
// cannot run exactly as written is refused with its reason, never weakened.
//
// The Engine holds the current RuleSet (swapped under a reader/writer lock, so the agent can
// reload while events are evaluated), the bounded state of the correlation rules, and counters
// for the status. It reads time from an injected clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/model/model.h"

namespace corvane::sigma {

// The fields of one event, as a rule sees them: every System value (elements by name, attributes
// as "<Element>_<Attribute>", e.g. Provider_Name) and every EventData/UserData name and value.
// Field names compare without letter case, as Sigma expects. A name may appear more than once
// (unnamed Data elements are all "Data"); a rule matches when any of them does.
class Event {
 public:
  struct Field {
    std::string Name;
    std::string Value;
  };

  void SetChannel(std::string_view channel) { channel_ = channel; }
  void SetEventID(int id) { event_id_ = id; }
  void Add(std::string_view name, std::string_view value);

  std::string_view Channel() const { return channel_; }
  int EventID() const { return event_id_; }  // -1 when the event has none
  std::span<const Field> Fields() const { return fields_; }
  // The first value of a field (letter case of the name ignored); null when absent.
  const std::string* Find(std::string_view name) const;

 private:
  std::string channel_;
  int event_id_ = -1;
  std::vector<Field> fields_;
};

// Extracts the complete field view of one rendered event (UTF-8 XML whose root is <Event>).
// `channel` is used when the event names none.
base::Result<Event> EventFromXML(std::string_view xml, std::string_view channel = {});

// What a rule says about itself, shared by every match of it.
struct RuleInfo {
  std::string ID;    // the rule's id, else its name, else its title
  std::string Name;  // the optional unique name correlations refer to
  std::string Title;
  std::string Level;  // as written: informational, low, medium, high, critical (or empty)
  std::vector<std::string> Tags;
  std::string Origin;  // file (and document number) it came from
  bool Correlation = false;

  // The record vocabulary: severity word, IOA type from the first ATT&CK tactic tag ("sigma"
  // when none has a type of its own), and the first technique ("T1059.001").
  std::string Severity;
  std::string IOAType;
  std::string Mitre;
};

// One rule that matched an event.
struct Match {
  std::shared_ptr<const RuleInfo> Rule;
};

// A document that was not loaded, and why (the reason is shown to operators).
struct Refusal {
  std::string Origin;  // file, and "#N" for the Nth document of a multi-document file
  std::string Rule;    // id or title when the document got that far
  std::string Reason;
};

// Bounds on what one load accepts; every one of them is checked before the work it bounds.
struct Limits {
  uint64_t MaxFileBytes = 2 << 20;    // a real rule file is a few kilobytes
  size_t MaxYAMLNodes = 200'000;      // per file, aliases counted each time they are used
  size_t MaxValuesPerSearch = 5'000;  // values of one search identifier, after expansion
  size_t MaxConditionDepth = 64;      // nesting of parentheses and "not"
  size_t MaxConditionBytes = 16'384;
  size_t MaxCorrelationGroups = 4'096;  // per correlation rule
  size_t MaxGroupEntries = 10'000;      // timestamps or distinct values kept per group
};

struct Options {
  sigma::Limits Limits;
  // Values of the placeholders the `expand` modifier names ("Administrators" -> {...}); a rule
  // that names a placeholder with no values here is refused.
  std::map<std::string, std::vector<std::string>> Placeholders;
};

// A compiled, immutable rule set. Build one with Compiler; share it freely between threads.
class RuleSet;

// Accumulates rule documents, then builds a RuleSet. Each Add* never fails as a whole: documents
// that cannot be used become refusals and the others are kept.
class Compiler {
 public:
  explicit Compiler(Options opts = {});
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // A rule file, or every .yml/.yaml file under a folder (recursively, in path order). An
  // unreadable path is an error and is also listed as a refusal.
  base::Error AddPath(const std::filesystem::path& path);
  // The documents of one file's text; `origin` names it in refusals.
  void AddText(std::string_view text, std::string_view origin);

  // Resolves correlations and filters, indexes the rules and builds the multi-pattern pass.
  std::shared_ptr<const RuleSet> Build();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Counts of one RuleSet.
struct RuleSetStats {
  size_t Rules = 0;         // detection rules loaded
  size_t Correlations = 0;  // correlation rules loaded
  size_t Filters = 0;       // filters loaded and applied
  size_t Refused = 0;       // documents refused
  size_t Inert = 0;         // loaded rules whose log source this engine never sees (linux, ...)
};

RuleSetStats StatsOf(const RuleSet& set);
const std::vector<Refusal>& RefusalsOf(const RuleSet& set);

// Compiles every path (files or folders) into one set.
std::shared_ptr<const RuleSet> Load(std::span<const std::filesystem::path> paths,
                                    const Options& opts = {});

// What the status shows about the engine.
struct Status {
  RuleSetStats Rules;
  uint64_t Evaluated = 0;                 // events evaluated
  uint64_t Matches = 0;                   // rule matches (correlations included)
  uint64_t CorrelationGroupsDropped = 0;  // groups evicted to keep state bounded
};

class Engine {
 public:
  // `clock` drives the correlation windows; it must outlive the engine.
  explicit Engine(const base::Clock& clock, std::shared_ptr<const RuleSet> rules = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Replaces the rule set (under the writer lock; events being evaluated finish with the old
  // one). Correlation state starts afresh.
  void Swap(std::shared_ptr<const RuleSet> rules);
  // Compiles `paths` without any lock, then swaps the result in. Returns its counts.
  RuleSetStats Reload(std::span<const std::filesystem::path> paths, const Options& opts = {});

  // The rules that match `event` now, correlations included, in rule order. Safe to call from
  // several threads.
  std::vector<Match> Evaluate(const Event& event);

  std::shared_ptr<const RuleSet> Rules() const;
  Status status() const;

 private:
  struct CorrelationState;

  const base::Clock& clock_;
  mutable base::SharedMutex rules_mu_;
  std::shared_ptr<const RuleSet> rules_ GUARDED_BY(rules_mu_);
  base::Mutex state_mu_;
  std::unique_ptr<CorrelationState> state_ GUARDED_BY(state_mu_);
  std::atomic<uint64_t> evaluated_{0};
  std::atomic<uint64_t> matches_{0};
  std::atomic<uint64_t> dropped_{0};
};

// Adds one IOA per match to the record and raises its severity the way the built-in detector
// does: `IOA` stays the first indicator's type, `IOASeverity` becomes the worst, and the record's
// severity is raised to it. The titles go to the raw data under "sigma".
void Tag(model::Log& log, std::span<const Match> matches);

// The IOA one match adds.
model::IOA IndicatorOf(const RuleInfo& rule);

}  // namespace corvane::sigma
