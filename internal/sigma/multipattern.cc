/*
 * Builds an Aho-Corasick automaton from a list of needles and looks up its sparse edges. Build
 * maps bytes to classes, grows a trie, links each state to its longest proper suffix in the trie,
 * then lays out output chains and dense rows breadth first, since both borrow from the failure
 * target. The header's step reads a dense row where there is one, otherwise calls child and
 * follows failure links, at the latest to the root, whose row has an answer for every class. Build
 * takes no lock, so it must not overlap a Scan.
 */
#include "internal/sigma/multipattern.h"

#include <algorithm>
#include <map>

namespace corvane::sigma::internal {

uint32_t MultiPattern::child(uint32_t s, uint16_t c) const {
  const State& st = states_[s];
  const Edge* b = edges_.data() + st.first_edge;
  const Edge* e = b + st.nedges;
  // Short lists are scanned in order; the binary search for longer ones needs edges sorted by
  // class, as Build lays them out.
  if (st.nedges <= 8) {
    for (const Edge* p = b; p != e; ++p) {
      if (p->cls == c) {
        return p->to;
      }
    }
    return kNone;
  }
  const Edge* p = std::lower_bound(b, e, c, [](const Edge& x, uint16_t v) { return x.cls < v; });
  return p != e && p->cls == c ? p->to : kNone;
}

void MultiPattern::Build(const std::vector<std::string>& needles) {
  states_.clear();
  edges_.clear();
  rows_.clear();
  outs_.clear();
  row_.clear();
  has_out_.clear();
  std::fill(std::begin(classes_), std::end(classes_), 0);

  bool used[256] = {};
  bool any = false;
  for (const std::string& n : needles) {
    for (unsigned char b : n) {
      used[b] = true;
    }
    any = any || !n.empty();
  }
  // With states_ left empty, Scan returns at once and empty() is true.
  if (!any) {
    return;
  }
  nclasses_ = 1;  // class 0: bytes no needle holds
  for (int b = 0; b < 256; b++) {
    if (used[b]) {
      classes_[b] = nclasses_++;
    }
  }

  // The trie, with children in maps while it grows.
  std::vector<std::map<uint16_t, uint32_t>> kids(1);
  std::vector<std::vector<uint32_t>> own(1);
  std::vector<int> depth(1, 0);
  for (uint32_t i = 0; i < needles.size(); i++) {
    if (needles[i].empty()) {
      continue;
    }
    uint32_t s = 0;
    for (unsigned char b : needles[i]) {
      uint16_t c = classes_[b];
      auto it = kids[s].find(c);
      if (it == kids[s].end()) {
        uint32_t n = static_cast<uint32_t>(kids.size());
        kids[s].emplace(c, n);
        kids.emplace_back();
        own.emplace_back();
        depth.push_back(depth[s] + 1);
        s = n;
      } else {
        s = it->second;
      }
    }
    own[s].push_back(i);
  }

  const size_t n = kids.size();
  states_.resize(n);
  for (uint32_t s = 0; s < n; s++) {
    states_[s].first_edge = static_cast<uint32_t>(edges_.size());
    states_[s].nedges = static_cast<uint16_t>(kids[s].size());
    // std::map yields classes in ascending order, the order child's binary search relies on.
    for (const auto& [c, to] : kids[s]) {
      edges_.push_back({c, to});
    }
  }

  // Breadth first: a state's failure target is shallower, so it is complete when needed.
  std::vector<uint32_t> order;
  order.reserve(n);
  order.push_back(0);
  for (size_t i = 0; i < order.size(); i++) {
    uint32_t u = order[i];
    for (const auto& [c, v] : kids[u]) {
      order.push_back(v);
      if (u == 0) {
        states_[v].fail = 0;
      } else {
        // For needles "he" and "she", state "sh" fails to "h", which has a child on e, so "she"
        // fails to "he".
        uint32_t f = states_[u].fail;
        uint32_t to = kNone;
        for (;;) {
          auto it = kids[f].find(c);
          if (it != kids[f].end()) {
            to = it->second;
            break;
          }
          if (f == 0) {
            break;
          }
          f = states_[f].fail;
        }
        states_[v].fail = to == kNone ? 0 : to;
      }
    }
  }
  for (uint32_t s : order) {
    State& st = states_[s];
    uint32_t inherited = s == 0 ? kNone : states_[st.fail].out;
    st.out = inherited;
    // Reversed, so that prepending leaves equal needles in index order: 3 and 5 give 3, 5, then
    // the chain shared with the failure target.
    for (auto it = own[s].rbegin(); it != own[s].rend(); ++it) {
      outs_.push_back({*it, st.out});
      st.out = static_cast<uint32_t>(outs_.size() - 1);
    }
    if (depth[s] <= kDenseDepth) {
      st.row = static_cast<uint32_t>(rows_.size());
      rows_.resize(rows_.size() + nclasses_);
      for (uint16_t c = 0; c < nclasses_; c++) {
        auto it = kids[s].find(c);
        uint32_t to;
        if (it != kids[s].end()) {
          to = it->second;
        } else if (s == 0) {
          to = 0;
        } else {
          // The failure target is shallower, so it is dense too and its row is already filled.
          to = rows_[states_[st.fail].row + c];
        }
        rows_[st.row + c] = to;
      }
    }
  }
  row_.resize(n);
  has_out_.resize(n);
  for (uint32_t s = 0; s < n; s++) {
    row_[s] = states_[s].row;
    has_out_[s] = states_[s].out != kNone ? 1 : 0;
  }
}

}  // namespace corvane::sigma::internal
