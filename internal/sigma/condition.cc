// The condition grammar: or < and < not < "1 of"/"all of" < parentheses.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/sigma/internal.h"

namespace corvane::sigma::internal {

namespace {

// Whether `name` matches `pattern`, where "*" stands for any run of characters.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
  // Greedy matching with one point of return: `star` is the last "*" met and `mark` is where the
  // text it swallows ends for now. On a mismatch the star takes one more character and matching
  // resumes right after it. With "sel*_a" and "sel_x_a" the first "_" fits, "x" against "a" does
  // not, and the star grows until it holds "_x".
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      p++;
      n++;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  // Stars left over once the name is used up stand for an empty run, so "sel*" accepts "sel".
  while (p < pattern.size() && pattern[p] == '*') {
    p++;
  }
  return p == pattern.size();
}

// Recursive descent with one method per precedence level, over tokens cut in the constructor.
// `pos_` is the next unread token and is not reset, so an object serves one Parse call. `names`
// and `limits` are held by reference and must outlive it.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<std::string>& names, const Limits& limits)
      : names_(names), limits_(limits) {
    tokenize(text);
  }

  base::Error Parse(Node& out) {
    if (!err_.ok()) {
      return err_;
    }
    if (toks_.empty()) {
      return base::Error("condició buida");
    }
    if (base::Error err = orExpr(out, 0)) {
      return err;
    }
    // orExpr stops at the first token it cannot use. Without this check "a b" would pass as "a".
    if (pos_ < toks_.size()) {
      return base::Error("condició no vàlida: sobra \"" + toks_[pos_] + "\"");
    }
    return base::Error();
  }

 private:
  void tokenize(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        i++;
      } else if (c == '(' || c == ')') {
        toks_.emplace_back(1, c);
        i++;
      } else if (c == '|') {
        // A word also ends at "|", so "sel|count()" gets here with "sel" already cut. Parse looks
        // at err_ before it looks at the tokens.
        err_ = base::Error(
            "la condició fa servir una agregació amb \"|\" (format antic), que no s'admet: "
            "cal una regla de correlació");
        return;
      } else {
        size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' &&
               s[i] != '(' && s[i] != ')' && s[i] != '|') {
          i++;
        }
        toks_.emplace_back(s.substr(b, i - b));
      }
    }
  }

  // `w` must be given in lower case: only the token is folded.
  bool peekWord(std::string_view w) const {
    return pos_ < toks_.size() && base::ToLowerASCII(toks_[pos_]) == w;
  }

  base::Error deep() const {
    return base::Error("condició massa niada (més de " + std::to_string(limits_.MaxConditionDepth) +
                       " nivells)");
  }

  // A lone operand is passed up without a kOr node around it, and "a or b or c" gives one node
  // with three kids rather than nested pairs.
  base::Error orExpr(Node& out, size_t depth) {
    Node first;
    if (base::Error err = andExpr(first, depth)) {
      return err;
    }
    if (!peekWord("or")) {
      out = std::move(first);
      return base::Error();
    }
    out.kind = Node::Kind::kOr;
    out.kids.push_back(std::move(first));
    while (peekWord("or")) {
      pos_++;
      out.kids.emplace_back();
      // Parsing straight into the new last kid is sound because `out.kids` does not grow again
      // until the call returns.
      if (base::Error err = andExpr(out.kids.back(), depth)) {
        return err;
      }
    }
    return base::Error();
  }

  // Reads one operand of "or", so "a or b and c" becomes or(a, and(b, c)).
  base::Error andExpr(Node& out, size_t depth) {
    Node first;
    if (base::Error err = unary(first, depth)) {
      return err;
    }
    if (!peekWord("and")) {
      out = std::move(first);
      return base::Error();
    }
    out.kind = Node::Kind::kAnd;
    out.kids.push_back(std::move(first));
    while (peekWord("and")) {
      pos_++;
      out.kids.emplace_back();
      if (base::Error err = unary(out.kids.back(), depth)) {
        return err;
      }
    }
    return base::Error();
  }

  base::Error unary(Node& out, size_t depth) {
    if (peekWord("not")) {
      // "not" and "(" share one depth count, tested before recursing, so the limit bounds the
      // stack for a long run of either.
      if (depth + 1 > limits_.MaxConditionDepth) {
        return deep();
      }
      pos_++;
      out.kind = Node::Kind::kNot;
      out.kids.emplace_back();
      return unary(out.kids.back(), depth + 1);
    }
    return primary(out, depth);
  }

  base::Error primary(Node& out, size_t depth) {
    if (pos_ >= toks_.size()) {
      return base::Error("condició no vàlida: s'acaba abans d'hora");
    }
    const std::string& t = toks_[pos_];
    if (t == "(") {
      if (depth + 1 > limits_.MaxConditionDepth) {
        return deep();
      }
      pos_++;
      if (base::Error err = orExpr(out, depth + 1)) {
        return err;
      }
      if (pos_ >= toks_.size() || toks_[pos_] != ")") {
        return base::Error("condició no vàlida: falta un \")\"");
      }
      pos_++;
      return base::Error();
    }
    if (t == ")") {
      return base::Error("condició no vàlida: \")\" de més");
    }
    std::string low = base::ToLowerASCII(t);
    if (low == "and" || low == "or" || low == "not" || low == "of") {
      return base::Error("condició no vàlida: \"" + t + "\" fora de lloc");
    }
    // These words are quantifiers only with "of" behind them. Alone, "all" or "1" falls through to
    // the name lookup.
    if ((low == "1" || low == "all" || low == "any") && pos_ + 1 < toks_.size() &&
        base::ToLowerASCII(toks_[pos_ + 1]) == "of") {
      if (pos_ + 2 >= toks_.size()) {
        return base::Error("condició no vàlida: \"" + t + " of\" sense selecció");
      }
      const std::string& target = toks_[pos_ + 2];
      pos_ += 3;
      std::vector<int> refs;
      const bool them = base::ToLowerASCII(target) == "them";
      for (size_t i = 0; i < names_.size(); i++) {
        // "them" passes over names that begin with "_"; a pattern can still pick them.
        if (them ? !names_[i].starts_with('_') : wildcardMatch(target, names_[i])) {
          refs.push_back(static_cast<int>(i));
        }
      }
      if (refs.empty()) {
        return base::Error("la condició no nomena cap selecció: \"" + t + " of " + target + "\"");
      }
      // With the names sel_a, filter and sel_b, "1 of sel*" becomes an "or" over references 0 and
      // 2.
      out.kind = low == "all" ? Node::Kind::kAnd : Node::Kind::kOr;
      for (int r : refs) {
        Node n;
        n.kind = Node::Kind::kRef;
        n.ref = r;
        out.kids.push_back(std::move(n));
      }
      return base::Error();
    }
    // Selection names are matched exactly, case included, unlike the keywords. The reference is
    // the position in `names_`.
    auto it = std::find(names_.begin(), names_.end(), t);
    if (it == names_.end()) {
      return base::Error("la condició nomena una selecció que no existeix: \"" + t + "\"");
    }
    pos_++;
    out.kind = Node::Kind::kRef;
    out.ref = static_cast<int>(it - names_.begin());
    return base::Error();
  }

  const std::vector<std::string>& names_;
  const Limits& limits_;
  std::vector<std::string> toks_;
  size_t pos_ = 0;
  base::Error err_;
};

}  // namespace

// The length is checked before any token is cut. After an error `out` may hold a half-built tree,
// so read it only when the result is ok.
base::Error ParseCondition(std::string_view text,
                           const std::vector<std::string>& names,
                           const Limits& limits,
                           Node& out) {
  if (text.size() > limits.MaxConditionBytes) {
    return base::Error("condició massa llarga (" + std::to_string(text.size()) + " bytes)");
  }
  Parser p(text, names, limits);
  return p.Parse(out);
}

}  // namespace corvane::sigma::internal
