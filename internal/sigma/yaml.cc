/*
 * Turns YAML text into a list of Y trees, one per document, while a node budget caps how much can
 * be built. ParseYAML makes a fresh Builder for each document and lets the parser drive it: start
 * events push a frame, end events pop it, and deliver hangs each finished node on the frame then
 * on top, or makes it the document when none is open. The budget is shared by reference across
 * documents, while anchors last for one document. The first failure sticks, and later events add
 * nothing to the tree.
 */
#include "internal/sigma/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <sstream>
#include <string>

namespace corvane::sigma::internal {

namespace {

// Counts a tree with its root. Map keys are plain strings in the tree and add nothing: {a: 1, b:
// [2, 3]} gives 1 + 1 + 3 = 5.
size_t countNodes(const Y& y) {
  size_t n = 1;
  for (const Y& i : y.items) {
    n += countNodes(i);
  }
  for (const YEntry& e : y.entries) {
    n += countNodes(e.second);
  }
  return n;
}

// Builds our tree straight from the parser's events. An alias is a copy of its anchor's tree and
// counts every node it copies, so the budget bounds what an alias bomb could make.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(size_t& budget) : budget_(budget) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    start_ = mark.pos;
    events_++;
  }
  void OnDocumentEnd() override { events_++; }
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { deliver(Y(), anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An anchor is stored only once its node is complete, so an alias inside the very collection
    // it names is not found and fails here.
    if (it == anchors_.end()) {
      fail("YAML no vàlid: àlies sense àncora");
      return;
    }
    // The whole copy is paid for before it is made, and then delivered uncounted so that its root
    // is not charged twice.
    if (!spend(it->second.second)) {
      return;
    }
    deliver(it->second.first, YAML::NullAnchor, false);
  }
  void OnScalar(const YAML::Mark&,
                const std::string& tag,
                YAML::anchor_t anchor,
                const std::string& value) override {
    Y y;
    y.kind = Y::Kind::kScalar;
    y.text = value;
    // Quoted scalars carry the non-specific tag "!"; a plain "null" or "~" or nothing is null.
    y.quoted = tag == "!";
    // An explicit tag also keeps the text: "!!str null" has neither "!" nor "?" as its tag, so it
    // stays a scalar with quoted false.
    if (!y.quoted && tag == "?" &&
        (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL")) {
      y = Y();
    }
    deliver(std::move(y), anchor);
  }
  void OnSequenceStart(const YAML::Mark&,
                       const std::string&,
                       YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Y::Kind::kSeq, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&,
                  const std::string&,
                  YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Y::Kind::kMap, anchor);
  }
  void OnMapEnd() override { close(); }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  size_t events() const { return events_; }
  size_t start() const { return start_; }
  Y Take() { return std::move(doc_); }

 private:
  struct Frame {
    Y node;
    YAML::anchor_t anchor = YAML::NullAnchor;
    bool want_key = true;  // maps: the next node is a key
    std::string key;
  };

  void fail(std::string msg) {
    if (error_.empty()) {
      error_ = std::move(msg);
    }
  }

  // Takes n nodes from the shared budget, or fails. With 5 left, an alias of 3 nodes leaves 2, and
  // a second alias of 3 fails.
  bool spend(size_t n) {
    if (failed()) {
      return false;
    }
    if (n > budget_) {
      budget_ = 0;
      // A marker, not a message: ParseYAML compares against this exact text and returns its own
      // error with the limit in it, so the two must change together.
      fail("bomba");
      return false;
    }
    budget_ -= n;
    return true;
  }

  void open(Y::Kind kind, YAML::anchor_t anchor) {
    events_++;
    if (!spend(1)) {
      return;
    }
    // Checked before the push: 256 collections may be open at once, and one more start event
    // fails.
    if (stack_.size() >= kMaxDepth) {
      fail("YAML no vàlid: massa nivells niats");
      return;
    }
    Frame f;
    f.node.kind = kind;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void close() {
    events_++;
    if (failed() || stack_.empty()) {
      return;
    }
    // The frame must leave the stack before its node is delivered, so that deliver finds the
    // parent on top. open has already paid for the node, hence the false.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    deliver(std::move(f.node), f.anchor, false);
  }

  void deliver(Y y, YAML::anchor_t anchor, bool count = true) {
    events_++;
    if (failed() || (count && !spend(1))) {
      return;
    }
    if (anchor != YAML::NullAnchor) {
      // Has to come before y is moved into its parent below. The count is kept beside the copy so
      // that each alias can be priced without walking the tree again.
      anchors_[anchor] = {y, countNodes(y)};
    }
    if (stack_.empty()) {
      doc_ = std::move(y);
      return;
    }
    Frame& parent = stack_.back();
    // A map receives keys and values as the same kind of event and want_key tells them apart: for
    // "a: 1" the first delivery stores "a", the second pushes the entry and waits for a key again.
    if (parent.node.kind == Y::Kind::kSeq) {
      parent.node.items.push_back(std::move(y));
    } else if (parent.want_key) {
      // A key that is not text cannot name anything in a rule; keep it as empty.
      parent.key = y.IsScalar() ? y.text : std::string();
      parent.want_key = false;
    } else {
      parent.node.entries.push_back(YEntry{std::move(parent.key), std::move(y)});
      parent.want_key = true;
    }
  }

  static constexpr size_t kMaxDepth = 256;
  size_t& budget_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<Y, size_t>> anchors_;
  Y doc_;
  std::string error_;
  size_t events_ = 0;
  size_t start_ = 0;
};

}  // namespace

// A linear search: with duplicate keys the first in document order wins. The pointer leads into
// this tree and lasts only while the entries are left alone.
const Y* Y::Get(std::string_view key) const {
  if (kind != Kind::kMap) {
    return nullptr;
  }
  for (const auto& [k, v] : entries) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

std::string Y::Text(std::string_view key) const {
  const Y* v = Get(key);
  return v != nullptr && v->IsScalar() ? v->text : std::string();
}

// All or nothing: an error in a later document also discards the ones already read.
base::Result<std::vector<Y>> ParseYAML(std::string_view text, size_t max_nodes) {
  std::vector<Y> out;
  size_t budget = max_nodes;
  const base::Error bomb("document YAML massa gran o massa niat (més de " +
                         std::to_string(max_nodes) +
                         " nodes, àlies inclosos): possible bomba d'àlies");
  try {
    // The parser reads from this stream as it goes, so the stream is declared first and outlives
    // it.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // No real position equals this value, so a first document starting at 0 is not taken for a
    // repeat.
    size_t last_start = static_cast<size_t>(-1);
    for (;;) {
      Builder b(budget);
      if (!parser.HandleNextDocument(b)) {
        break;
      }
      // The event methods return nothing to the parser, so a failure inside the builder is seen
      // only after the document has been handled.
      if (b.failed()) {
        return b.error() == "bomba" ? bomb : base::Error(b.error());
      }
      // Some malformed streams make the parser hand the same document again and again without
      // reading on: stop at the first repeat.
      if (b.events() == 0 || b.start() == last_start) {
        return base::Error("YAML no vàlid: el document no avança (" + std::to_string(b.start()) +
                           ")");
      }
      last_start = b.start();
      out.push_back(b.Take());
      if (budget == 0) {
        return bomb;
      }
    }
  } catch (const YAML::Exception& e) {
    return base::Error(std::string("YAML no vàlid: ") + e.what());
  } catch (const std::exception& e) {
    return base::Error(std::string("YAML no vàlid: ") + e.what());
  }
  return out;
}

}  // namespace corvane::sigma::internal
