// Evaluation: an event is bound to the rule set's field names, its values go once through the
// needle automaton, and only the rules of its channel and event ID whose needles were seen are
// evaluated in full. Correlation rules keep bounded state per group.
#include <algorithm>
#include <charconv>
#include <deque>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/sigma/internal.h"

namespace corvane::sigma {

using namespace internal;  // NOLINT(google-build-using-namespace): the compiled shapes

namespace {

// Per-thread buffers, so evaluating an event allocates nothing once warm.
struct Scratch {
  // Its lower-cased values are views into `low` below, so the two belong together: the next bind
  // refills both and ends the use of the earlier view.
  View view;
  std::string low;            // lower-cased values, back to back
  std::string name;           // a lower-cased field name
  std::vector<uint32_t> hit;  // per rule: epoch of the last needle hit
  uint32_t epoch = 0;
  std::vector<int> candidates;
  std::vector<size_t> offsets;
  std::vector<Event::Field> mapped;  // a Security 4688 event as a process creation
};

// One Scratch per thread, shared by whatever engines and rule sets that thread evaluates. No lock
// is needed for it, but its tables must be sized for the set at hand on each use.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// ASCII letters only, byte for byte. The length does not change, and bind relies on that when it
// cuts the lower-cased values out by their original sizes.
void lowerInto(std::string& out, std::string_view s) {
  size_t at = out.size();
  out.append(s);
  for (size_t i = at; i < out.size(); i++) {
    char c = out[i];
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    }
  }
}

// Fills the view the rules are matched against. For each field the set knows it keeps a chain of
// values: `first[id]` is the first position, `next[i]` the following one with the same id, and -1
// ends the chain. Fields with ids 4, 7, 4 give first[4] = 0, next[0] = 2 and first[7] = 1. The ids
// belong to `set`, so the view is of use only with that set's rules.
void bind(const RuleSet& set, std::span<const Event::Field> fields, Scratch& s) {
  View& v = s.view;
  v.fields.clear();
  v.next.clear();
  v.first.assign(set.fields.size(), -1);
  s.low.clear();
  std::vector<size_t>& offsets = s.offsets;
  offsets.clear();
  // All values are lower-cased before a view of them is taken, since an append can move the
  // buffer. "Ab" and "C" give "abc" with offsets 0 and 2.
  for (const Event::Field& f : fields) {
    offsets.push_back(s.low.size());
    lowerInto(s.low, f.Value);
  }
  for (size_t i = 0; i < fields.size(); i++) {
    const Event::Field& f = fields[i];
    BoundField b;
    b.id = set.fields.Find(f.Name);
    b.raw = f.Value;
    b.low = std::string_view(s.low).substr(offsets[i], f.Value.size());
    v.fields.push_back(b);
    v.next.push_back(-1);
  }
  // Chains in event order.
  std::vector<int>& last = s.candidates;  // reused as a scratch table of chain ends
  last.assign(set.fields.size(), -1);
  for (size_t i = 0; i < v.fields.size(); i++) {
    int id = v.fields[i].id;
    // A field the rule set does not know stays in v.fields but joins no chain.
    if (id < 0) {
      continue;
    }
    auto u = static_cast<size_t>(id);
    if (v.first[u] < 0) {
      v.first[u] = static_cast<int>(i);
    } else {
      v.next[static_cast<size_t>(last[u])] = static_cast<int>(i);
    }
    last[u] = static_cast<int>(i);
  }
}

// Marks every rule whose needle occurs in the field it is expected in.
void scanNeedles(const RuleSet& set, Scratch& s) {
  // A rule is hit only when its mark equals the current epoch, so marks left by earlier events or
  // other rule sets need no clearing. When the counter wraps to 0 they are wiped, because an old
  // mark could equal a number used again; 0 stays reserved for "not hit".
  if (++s.epoch == 0) {
    std::fill(s.hit.begin(), s.hit.end(), 0);
    s.epoch = 1;
  }
  s.hit.resize(set.rules.size(), 0);
  for (const BoundField& f : s.view.fields) {
    if (!set.any_field_needles && (f.id < 0 || !set.needle_fields[static_cast<size_t>(f.id)])) {
      continue;  // no needle is looked for in this field
    }
    set.needles.Scan(f.low, [&](uint32_t n) {
      const RuleSet::NeedleRef& ref = set.needle_refs[n];
      // A needle found in another field than its own does not count; a ref.field below zero
      // accepts any field.
      if (ref.field >= 0 && ref.field != f.id) {
        return;
      }
      for (int r : ref.rules) {
        s.hit[static_cast<size_t>(r)] = s.epoch;
      }
    });
  }
}

// "0x1f40" becomes "8000". A value without the prefix, with characters left over or too large for
// 64 bits comes back unchanged.
std::string decimalFromHex(std::string_view v) {
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data() + 2, v.data() + v.size(), n, 16);
    if (ec == std::errc() && p == v.data() + v.size()) {
      return std::to_string(n);
    }
  }
  return std::string(v);
}

// A Security 4688 event with the names and forms of a process creation.
void mapProcessCreation(const Event& ev, std::vector<Event::Field>& out) {
  // Renamed fields no longer appear under their old names, and the rest pass through. This matters
  // for ProcessId: in a 4688 event it is the creator's, so it moves to ParentProcessId and
  // NewProcessId takes its place.
  out.clear();
  const std::string* target_user = ev.Find("TargetUserName");
  const std::string* target_domain = ev.Find("TargetDomainName");
  const std::string* subject_user = ev.Find("SubjectUserName");
  const std::string* subject_domain = ev.Find("SubjectDomainName");
  // "-" is what Windows writes for an account it leaves out, so it counts as missing.
  auto usable = [](const std::string* s) { return s != nullptr && !s->empty() && *s != "-"; };
  for (const Event::Field& f : ev.Fields()) {
    std::string_view n = f.Name;
    if (n == "NewProcessName") {
      out.push_back({"Image", f.Value});
    } else if (n == "ParentProcessName") {
      out.push_back({"ParentImage", f.Value});
    } else if (n == "NewProcessId") {
      out.push_back({"ProcessId", decimalFromHex(f.Value)});
    } else if (n == "ProcessId") {
      out.push_back({"ParentProcessId", decimalFromHex(f.Value)});
    } else if (n == "SubjectLogonId") {
      out.push_back({"LogonId", f.Value});
    } else if (n == "MandatoryLabel") {
      static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
          {"S-1-16-4096", "Low"},
          {"S-1-16-8192", "Medium"},
          {"S-1-16-8448", "Medium"},
          {"S-1-16-12288", "High"},
          {"S-1-16-16384", "System"},
      };
      // The level is added beside the label, which is kept. A label outside the table adds no
      // level.
      for (auto [sid, level] : kLevels) {
        if (f.Value == sid) {
          out.push_back({"IntegrityLevel", std::string(level)});
        }
      }
      out.push_back(f);
    } else {
      out.push_back(f);
    }
  }
  // The account the new process runs as, in the DOMAIN\name form a process creation reports.
  if (usable(target_user)) {
    out.push_back({"User", (usable(target_domain) ? *target_domain + "\\" : "") + *target_user});
  } else if (usable(subject_user)) {
    out.push_back({"User", (usable(subject_domain) ? *subject_domain + "\\" : "") + *subject_user});
  }
}

bool ruleMatches(const Rule& r, const View& v) {
  if (!MatchDetection(r.det, v)) {
    return false;
  }
  // Filters only take away: a single one that matches drops the rule.
  for (const auto& f : r.filters) {
    if (MatchDetection(*f, v)) {
      return false;
    }
  }
  return true;
}

// The conditions are joined by "and": gte 3 with lt 10 accepts 3 to 9. `cond_neq[i]` inverts
// condition i, so both lists must have the same length. An empty list gives true, which is why the
// temporal case tests for it first.
bool holds(const Correlation& c, int64_t n) {
  for (size_t i = 0; i < c.cond.size(); i++) {
    auto [cmp, v] = c.cond[i];
    bool ok = false;
    switch (cmp) {
      case Cmp::kEq:
        ok = n == v;
        break;
      case Cmp::kLt:
        ok = n < v;
        break;
      case Cmp::kLte:
        ok = n <= v;
        break;
      case Cmp::kGt:
        ok = n > v;
        break;
      case Cmp::kGte:
        ok = n >= v;
        break;
    }
    if (c.cond_neq[i]) {
      ok = !ok;
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The state of every correlation rule of one rule set.
struct Engine::CorrelationState {
  // What one correlation remembers for one group-by key. Which of the containers is used depends
  // on the correlation's type.
  struct Group {
    // Time of the group's latest event; it decides expiry and which group is evicted.
    base::Time last{};
    std::deque<base::Time> times;                        // event_count
    std::unordered_map<std::string, base::Time> values;  // value_count
    std::vector<base::Time> seen;                        // temporal: per source, zero = never
  };
  // Compared by address with the set an evaluation holds, to tell whether this state belongs to
  // it.
  const RuleSet* set = nullptr;
  uint64_t generation = 0;
  // Same index as RuleSet::correlations; the map key is the joined group-by values.
  std::vector<std::unordered_map<std::string, Group>> groups;  // per correlation
};

Engine::Engine(const base::Clock& clock, std::shared_ptr<const RuleSet> rules) : clock_(clock) {
  Swap(std::move(rules));
}

Engine::~Engine() = default;

// The new state is built before a lock is taken, and from `rules` before it is moved away.
// Correlation progress is not carried over: every group starts afresh. The two locks are taken one
// after the other, so an evaluation can hold one set and find the state of another; Evaluate
// compares the two before it touches the state.
void Engine::Swap(std::shared_ptr<const RuleSet> rules) {
  auto state = std::make_unique<CorrelationState>();
  state->set = rules.get();
  if (rules) {
    state->groups.resize(rules->correlations.size());
  }
  {
    base::WriterLock l(rules_mu_);
    rules_ = std::move(rules);
  }
  base::MutexLock l(state_mu_);
  state_ = std::move(state);
}

// Loading runs without a lock, so the earlier rules go on serving meanwhile. The stats are copied
// first because the move empties `set`.
RuleSetStats Engine::Reload(std::span<const std::filesystem::path> paths, const Options& opts) {
  std::shared_ptr<const RuleSet> set = Load(paths, opts);
  RuleSetStats st = set->stats;
  Swap(std::move(set));
  return st;
}

// The returned pointer keeps its set alive for the caller even if a Swap replaces it.
std::shared_ptr<const RuleSet> Engine::Rules() const {
  base::ReaderLock l(rules_mu_);
  return rules_;
}

Status Engine::status() const {
  Status s;
  if (auto set = Rules()) {
    s.Rules = set->stats;
  }
  // The counters are read one by one while evaluations go on, so an event may already show in
  // Evaluated and not yet in Matches.
  s.Evaluated = evaluated_.load(std::memory_order_relaxed);
  s.Matches = matches_.load(std::memory_order_relaxed);
  s.CorrelationGroupsDropped = dropped_.load(std::memory_order_relaxed);
  return s;
}

// Works on one snapshot of the rules from start to end: choose the candidates, match them on the
// plain view and for some events on the mapped view, then feed the correlations. Results come in
// that order, plain, mapped, correlations. A matching rule with `emit` off is left out of the
// result but still feeds its correlations.
std::vector<Match> Engine::Evaluate(const Event& event) {
  std::vector<Match> out;
  std::shared_ptr<const RuleSet> set = Rules();
  if (!set) {
    return out;
  }
  evaluated_.fetch_add(1, std::memory_order_relaxed);
  const RuleSet& rs = *set;

  // Candidate rules from the channel and event ID.
  Scratch& s = scratch();
  s.name.clear();
  lowerInto(s.name, event.Channel());
  // One list is chosen and replaces the others, they are not merged. So each list must already
  // hold all the rules that apply to its case, including those bound to no channel or no event ID.
  const std::vector<int>* plain = &rs.every_channel;
  const std::vector<int>* mapped = nullptr;
  if (auto it = rs.channels.find(s.name); it != rs.channels.end()) {
    const Bucket& b = it->second;
    auto ids = b.by_id.find(event.EventID());
    plain = ids != b.by_id.end() ? &ids->second : &b.any;
    // The mapped rules come on top of the plain list, not in its place.
    if (event.EventID() == 4688 && !b.mapped.empty()) {
      mapped = &b.mapped;
    }
  }
  if (plain->empty() && mapped == nullptr) {
    return out;
  }

  std::vector<int> matched;
  auto run = [&](std::span<const Event::Field> fields, const std::vector<int>& rules) {
    // Both steps run for each view: bind replaces the fields and scanNeedles opens a new epoch, so
    // a needle seen in the plain view cannot let a mapped rule through.
    bind(rs, fields, s);
    scanNeedles(rs, s);
    for (int r : rules) {
      auto u = static_cast<size_t>(r);
      // Only constrained rules can be skipped for want of a needle; the others are evaluated in
      // full.
      if (rs.constrained[u] && s.hit[u] != s.epoch) {
        continue;
      }
      if (ruleMatches(rs.rules[u], s.view)) {
        matched.push_back(r);
      }
    }
  };
  if (!plain->empty()) {
    run(event.Fields(), *plain);
  }
  // The correlations read the fields of the view the rule matched in; keep the plain view's
  // rules apart from the mapped one's.
  const size_t plain_matches = matched.size();
  // Declared out here because the correlation step below may still read these fields.
  std::vector<Event::Field> mapped_fields;
  if (mapped != nullptr) {
    mapProcessCreation(event, mapped_fields);
    run(mapped_fields, *mapped);
  }
  if (matched.empty()) {
    return out;
  }

  for (int r : matched) {
    if (rs.rules[static_cast<size_t>(r)].emit) {
      out.push_back({rs.rules[static_cast<size_t>(r)].info});
    }
  }

  // Correlations, inner ones first, on the fields of the event that completed them.
  bool feeds = std::any_of(matched.begin(), matched.end(), [&](int r) {
    return !rs.rules[static_cast<size_t>(r)].feeds.empty();
  });
  // The clock and the shared state are left alone unless a matched rule feeds a correlation, so
  // most of the matching needs no state lock.
  if (feeds) {
    const base::Time now = clock_.Now();
    // Re-bind to the view of the first matching rule's kind, for group-by values.
    std::span<const Event::Field> fields =
        plain_matches > 0 ? event.Fields() : std::span<const Event::Field>(mapped_fields);
    // Needed because the view may have been overwritten by the mapped run.
    bind(rs, fields, s);
    // Looks the field up in the set's table, then by name without regard to case for fields the
    // table does not give. The raw text is returned, so "Anna" and "anna" fall into different
    // groups; a missing field gives an empty string.
    auto valueOf = [&](const std::string& field) -> std::string {
      int id = rs.fields.Find(field);
      std::string v;
      bool found = false;
      s.view.AnyOf(id, [&](const BoundField& f) {
        v = std::string(f.raw);
        found = true;
        return true;
      });
      if (!found) {
        for (const Event::Field& f : fields) {
          if (base::ToLowerASCII(f.Name) == base::ToLowerASCII(field)) {
            return f.Value;
          }
        }
      }
      return v;
    };
    std::vector<bool> fired(rs.correlations.size(), false);
    std::vector<bool> rule_hit(rs.rules.size(), false);
    for (int r : matched) {
      rule_hit[static_cast<size_t>(r)] = true;
    }
    // Held to the end of the loop, so that one event's window updates and firings are a single
    // step for other threads.
    base::MutexLock l(state_mu_);
    if (state_->set != set.get()) {
      // A swap happened while this event was evaluated: its rules are gone.
      return out;
    }
    for (size_t ci = 0; ci < rs.correlations.size(); ci++) {
      const Correlation& c = rs.correlations[ci];
      // Which of its sources this event brings, in listed order.
      std::vector<size_t> present;
      std::string source_name;
      for (size_t k = 0; k < c.sources.size(); k++) {
        int src = c.sources[k];
        // A source of zero or more is a rule index; a negative one is a correlation, stored as its
        // complement: -1 is correlation 0, -3 is correlation 2. `fired` is already settled for it
        // because inner correlations come first.
        bool hit = src >= 0 ? rule_hit[static_cast<size_t>(src)] : fired[static_cast<size_t>(~src)];
        if (hit) {
          present.push_back(k);
          // The first present source alone decides which alias is used for the group key.
          if (source_name.empty()) {
            const RuleInfo& in = src >= 0 ? *rs.rules[static_cast<size_t>(src)].info
                                          : *rs.correlations[static_cast<size_t>(~src)].info;
            source_name = !in.Name.empty() ? in.Name : in.ID;
          }
        }
      }
      if (present.empty()) {
        continue;
      }
      std::string key;
      for (const std::string& g : c.group_by) {
        std::string field = g;
        if (auto a = c.aliases.find(g); a != c.aliases.end()) {
          auto f = a->second.find(source_name);
          if (f != a->second.end()) {
            field = f->second;
          }
        }
        key += valueOf(field);
        // The separator keeps the values apart: "a" with "bc" and "ab" with "c" would otherwise
        // share a key.
        key.push_back('\x1f');
      }
      auto& groups = state_->groups[ci];
      const base::Time horizon = now - c.timespan;
      auto git = groups.find(key);
      if (git == groups.end()) {
        // Runs only when a new key meets a full table. Expired groups hold nothing inside the
        // window, so removing them is not counted; evicting a live one is.
        if (groups.size() >= rs.limits.MaxCorrelationGroups) {
          // Drop what has expired, then the group seen longest ago.
          for (auto it = groups.begin(); it != groups.end();) {
            it = it->second.last < horizon ? groups.erase(it) : std::next(it);
          }
          if (groups.size() >= rs.limits.MaxCorrelationGroups) {
            auto oldest =
                std::min_element(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
                  return a.second.last < b.second.last;
                });
            groups.erase(oldest);
            dropped_.fetch_add(1, std::memory_order_relaxed);
          }
        }
        git = groups.emplace(key, CorrelationState::Group{}).first;
        // One slot per source; the zero time marks a source not seen yet.
        git->second.seen.assign(c.sources.size(), base::Time{});
      }
      CorrelationState::Group& g = git->second;
      g.last = now;
      bool fire = false;
      switch (c.type) {
        case Correlation::Type::kEventCount: {
          // Strictly older entries go, so an event exactly `timespan` old still counts.
          while (!g.times.empty() && g.times.front() < horizon) {
            g.times.pop_front();
          }
          // At the limit the oldest entry makes room, so the count levels off at MaxGroupEntries.
          if (g.times.size() >= rs.limits.MaxGroupEntries) {
            g.times.pop_front();
          }
          g.times.push_back(now);
          fire = holds(c, static_cast<int64_t>(g.times.size()));
          break;
        }
        case Correlation::Type::kValueCount: {
          std::string value;
          bool any = false;
          for (const std::string& f : c.value_fields) {
            std::string v = valueOf(f);
            any = any || !v.empty();
            // Several fields count as one combined value. An event is passed over only when all of
            // them are empty.
            value += v;
            value.push_back('\x1f');
          }
          if (!any) {
            break;  // the event has nothing to count
          }
          for (auto it = g.values.begin(); it != g.values.end();) {
            it = it->second < horizon ? g.values.erase(it) : std::next(it);
          }
          // A full table takes no new value but still renews the time of one it holds.
          if (g.values.size() < rs.limits.MaxGroupEntries || g.values.count(value) != 0) {
            g.values[value] = now;
          }
          fire = holds(c, static_cast<int64_t>(g.values.size()));
          break;
        }
        case Correlation::Type::kTemporal: {
          for (size_t k : present) {
            g.seen[k] = now;
          }
          int64_t n = 0;
          for (base::Time t : g.seen) {
            n += !base::IsZero(t) && t >= horizon ? 1 : 0;
          }
          // Without a condition all sources must have been seen in the window; with one, the
          // number of sources seen is compared, for example gte 2 out of three.
          fire = c.cond.empty() ? n == static_cast<int64_t>(c.sources.size()) : holds(c, n);
          break;
        }
        case Correlation::Type::kTemporalOrdered: {
          // seen[k]: start time of the latest chain that has reached step k. Steps are taken
          // last first, so one event never completes two steps.
          for (auto it = present.rbegin(); it != present.rend(); ++it) {
            size_t k = *it;
            // The start time is passed along the chain, so the window covers the whole of it. With
            // a window of 5 minutes, steps at minutes 0 and 4 leave seen[1] = 0; a third step at
            // minute 6 has horizon 1 and is refused, though it follows the second by only 2
            // minutes.
            if (k == 0) {
              g.seen[0] = now;
            } else if (!base::IsZero(g.seen[k - 1]) && g.seen[k - 1] >= horizon) {
              g.seen[k] = g.seen[k - 1];
            }
          }
          // Cannot underflow: `present` is not empty here, so there is at least one source.
          size_t last = c.sources.size() - 1;
          fire = !base::IsZero(g.seen[last]) && g.seen[last] >= horizon;
          break;
        }
      }
      if (fire) {
        // Lets outer correlations later in the loop see this one, even when it is not shown
        // itself. Erasing the group makes the next firing start from nothing, and `g` must not be
        // used after it.
        fired[ci] = true;
        groups.erase(git);
        if (c.emit) {
          out.push_back({c.info});
        }
      }
    }
  }
  matches_.fetch_add(out.size(), std::memory_order_relaxed);
  return out;
}

namespace internal {

// The yardstick for the needle pass: the same choice of lists and the same mapping as Evaluate,
// but every candidate is matched in full. A change to the choice in Evaluate has to be made here
// too. It returns rule indices, those with `emit` off included, and runs no correlations. Its own
// Scratch leaves the thread's buffers alone.
std::vector<int> MatchAllWithoutNeedles(const RuleSet& rs, const Event& event) {
  std::vector<int> out;
  std::vector<int> plain = rs.every_channel;
  const std::vector<int>* mapped = nullptr;
  if (auto it = rs.channels.find(base::ToLowerASCII(event.Channel())); it != rs.channels.end()) {
    auto ids = it->second.by_id.find(event.EventID());
    plain = ids != it->second.by_id.end() ? ids->second : it->second.any;
    if (event.EventID() == 4688 && !it->second.mapped.empty()) {
      mapped = &it->second.mapped;
    }
  }
  Scratch s;
  bind(rs, event.Fields(), s);
  for (int r : plain) {
    if (ruleMatches(rs.rules[static_cast<size_t>(r)], s.view)) {
      out.push_back(r);
    }
  }
  if (mapped != nullptr) {
    std::vector<Event::Field> fields;
    mapProcessCreation(event, fields);
    bind(rs, fields, s);
    for (int r : *mapped) {
      if (ruleMatches(rs.rules[static_cast<size_t>(r)], s.view)) {
        out.push_back(r);
      }
    }
  }
  return out;
}

}  // namespace internal

}  // namespace corvane::sigma
