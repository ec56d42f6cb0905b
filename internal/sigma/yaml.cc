#include "internal/sigma/yaml.h"

#include <yaml-cpp/yaml.h>

#include <string>

namespace corvane::sigma::internal {

namespace {

class Converter {
 public:
  explicit Converter(size_t budget) : budget_(budget) {}

  // False when the budget ran out; `out` is then partial.
  bool Convert(const YAML::Node& n, Y& out, int depth) {
    if (used_++ >= budget_ || depth > kMaxDepth) {
      return false;
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = Y::Kind::kNull;
        return true;
      case YAML::NodeType::Scalar:
        out.kind = Y::Kind::kScalar;
        out.text = n.Scalar();
        // yaml-cpp tags quoted (non-plain) scalars with "!".
        out.quoted = n.Tag() == "!";
        return true;
      case YAML::NodeType::Sequence:
        out.kind = Y::Kind::kSeq;
        out.items.reserve(std::min<size_t>(n.size(), budget_ - std::min(budget_, used_)));
        for (const YAML::Node& item : n) {
          out.items.emplace_back();
          if (!Convert(item, out.items.back(), depth + 1)) {
            return false;
          }
        }
        return true;
      case YAML::NodeType::Map:
        out.kind = Y::Kind::kMap;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) {
            // A key that is not text cannot name anything in a rule; keep it as empty.
            out.entries.push_back(YEntry{std::string(), Y()});
          } else {
            out.entries.push_back(YEntry{kv.first.Scalar(), Y()});
          }
          if (!Convert(kv.second, out.entries.back().second, depth + 1)) {
            return false;
          }
        }
        return true;
    }
    return true;
  }

 private:
  // yaml-cpp itself refuses deeper nesting while parsing; this only guards our own recursion.
  static constexpr int kMaxDepth = 256;
  size_t budget_;
  size_t used_ = 0;
};

}  // namespace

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

base::Result<std::vector<Y>> ParseYAML(std::string_view text, size_t max_nodes) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Error("YAML no vàlid: " + std::string(e.what()));
  } catch (const std::exception& e) {
    return base::Error(std::string("YAML no vàlid: ") + e.what());
  }
  std::vector<Y> out;
  out.reserve(docs.size());
  Converter conv(max_nodes);
  for (const YAML::Node& d : docs) {
    out.emplace_back();
    if (!conv.Convert(d, out.back(), 0)) {
      return base::Error("document YAML massa gran o massa niat (més de " +
                         std::to_string(max_nodes) +
                         " nodes, àlies inclosos): possible bomba d'àlies");
    }
  }
  return out;
}

}  // namespace corvane::sigma::internal
