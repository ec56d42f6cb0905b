// Aho-Corasick over many literal needles: one pass over a text reports every needle it holds.
//
// Bytes are mapped to classes (every byte no needle uses shares one), states near the root keep a
// full transition row and deeper ones a short sorted edge list with the failure link, so memory
// stays small for thousands of needles while the usual step is one table lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sigma::internal {

class MultiPattern {
 public:
  // Builds the automaton; needle i is reported as i. Empty needles are never reported.
  void Build(const std::vector<std::string>& needles);
  bool empty() const { return states_.empty(); }

  // Calls `hit(i)` for every needle occurrence in `text` (a needle found twice is reported
  // twice).
  template <typename F>
  void Scan(std::string_view text, F&& hit) const {
    if (states_.empty()) {
      return;
    }
    uint32_t s = 0;
    for (unsigned char b : text) {
      s = step(s, classes_[b]);
      if (has_out_[s]) {
        for (uint32_t o = states_[s].out; o != kNone; o = outs_[o].next) {
          hit(outs_[o].needle);
        }
      }
    }
  }

  size_t StateCount() const { return states_.size(); }

 private:
  static constexpr uint32_t kNone = 0xffffffffu;
  // States at this depth or less get a full row.
  static constexpr int kDenseDepth = 2;

  struct State {
    uint32_t row = kNone;  // index of the first of `nclasses_` entries in `rows_`
    uint32_t fail = 0;
    uint32_t first_edge = 0;
    uint16_t nedges = 0;
    uint32_t out = kNone;  // first output in `outs_` (own needles, then the failure chain's)
  };
  struct Edge {
    uint16_t cls;
    uint32_t to;
  };
  struct Out {
    uint32_t needle;
    uint32_t next;
  };

  uint32_t child(uint32_t s, uint16_t c) const;
  uint32_t step(uint32_t s, uint16_t c) const {
    for (;;) {
      if (uint32_t row = row_[s]; row != kNone) {
        return rows_[row + c];
      }
      if (uint32_t to = child(s, c); to != kNone) {
        return to;
      }
      s = states_[s].fail;
    }
  }

  uint16_t nclasses_ = 0;
  uint16_t classes_[256] = {};
  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::vector<uint32_t> rows_;
  std::vector<Out> outs_;
  // Per state, apart from the rest so the usual step touches only these and `rows_`.
  std::vector<uint32_t> row_;
  std::vector<uint8_t> has_out_;
};

}  // namespace corvane::sigma::internal
