// The trust evaluation of critical matches on files: whether a validly signed file from a trusted
// publisher or a known installer location makes the match a likely false positive.
#include "internal/scanqueue/trust.h"

#include <chrono>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace corvane::scanqueue {

namespace {

// Simple case folding to lower case for the scripts publisher names and Windows paths are
// written in: Latin (with Latin-1 and Latin Extended-A), Greek and Cyrillic.
char32_t foldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') {
    return c + 32;
  }
  if (c < 0x80) {
    return c;
  }
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) {
    return c + 80;
  }
  if (c == 0x178) {
    return 0xFF;
  }
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c | 1;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    return (c & 1) != 0 ? c + 1 : c;
  }
  return c;
}

std::u32string foldedRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    size_t n = 0;
    out += foldRune(base::DecodeRune(s, n));
    s.remove_prefix(n);
  }
  return out;
}

// Lower-cased runes with every backslash written as "/".
std::u32string normalisePath(std::string_view s) {
  std::u32string out = foldedRunes(s);
  for (char32_t& c : out) {
    if (c == '\\') {
      c = '/';
    }
  }
  return out;
}

struct Token {
  enum Kind { kLiteral, kAnyOne, kAnyRun, kSet } kind = kLiteral;
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool Matches(char32_t r) const {
    switch (kind) {
      case kLiteral:
        return r == c;
      case kAnyOne:
        return true;
      case kSet: {
        bool in = false;
        for (auto [lo, hi] : ranges) {
          in = in || (lo <= r && r <= hi);
        }
        return in != negated;
      }
      case kAnyRun:
        return false;
    }
    return false;
  }
};

// The pattern's tokens; nullopt when it is malformed (an unclosed or empty set, a range with
// no end).
std::optional<std::vector<Token>> compile(const std::u32string& p) {
  std::vector<Token> out;
  for (size_t i = 0; i < p.size(); i++) {
    Token t;
    if (p[i] == '*') {
      t.kind = Token::kAnyRun;
    } else if (p[i] == '?') {
      t.kind = Token::kAnyOne;
    } else if (p[i] == '[') {
      t.kind = Token::kSet;
      i++;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        i++;
      }
      for (;;) {
        if (i >= p.size()) {
          return std::nullopt;
        }
        if (p[i] == ']' && !t.ranges.empty()) {
          break;
        }
        if (p[i] == '-' || p[i] == ']') {
          return std::nullopt;
        }
        char32_t lo = p[i++];
        char32_t hi = lo;
        if (i < p.size() && p[i] == '-') {
          i++;
          if (i >= p.size() || p[i] == '-' || p[i] == ']') {
            return std::nullopt;
          }
          hi = p[i++];
        }
        t.ranges.emplace_back(lo, hi);
      }
    } else {
      t.c = p[i];
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Whole-string wildcard match; a run wildcard backtracks to the last one seen only.
bool matchTokens(const std::vector<Token>& tokens, const std::u32string& s) {
  size_t i = 0, j = 0;
  std::optional<size_t> star;
  size_t star_i = 0;
  while (i < s.size()) {
    if (j < tokens.size() && tokens[j].kind == Token::kAnyRun) {
      star = j++;
      star_i = i;
    } else if (j < tokens.size() && tokens[j].Matches(s[i])) {
      i++;
      j++;
    } else if (star) {
      j = *star + 1;
      i = ++star_i;
    } else {
      return false;
    }
  }
  while (j < tokens.size() && tokens[j].kind == Token::kAnyRun) {
    j++;
  }
  return j == tokens.size();
}

}  // namespace

bool matchInstallerPattern(std::string_view pattern, std::string_view path) {
  std::u32string p = normalisePath(base::TrimSpace(pattern));
  if (p.empty()) {
    return false;
  }
  auto tokens = compile(p);
  return tokens && matchTokens(*tokens, normalisePath(path));
}

bool publisherMatches(std::string_view listed, std::string_view subject) {
  return foldedRunes(base::TrimSpace(listed)) == foldedRunes(base::TrimSpace(subject));
}

TrustDecision EvaluateTrust(const Options& opts,
                            platform::FileSystem& fs,
                            const std::string& path) {
  if (!opts.VerifySignature) {
    return {false, "verificació de signatura no disponible", false, ""};
  }
  if (opts.InstallerPathPatterns.empty() && opts.TrustedPublishers.empty()) {
    return {false, "cap patró ni editor de confiança configurat", false, ""};
  }
  auto st = fs.Stat(path);
  if (!st.ok()) {
    return {false, "fitxer no llegible: " + st.error().Message(), false, ""};
  }
  const int64_t mtime =
      std::chrono::floor<std::chrono::seconds>(st->mtime.time_since_epoch()).count();
  SignatureVerdict v = opts.VerifySignature(path, st->size, mtime);
  if (v.Signed && !base::TrimSpace(v.Subject).empty()) {
    for (const std::string& p : opts.TrustedPublishers) {
      if (publisherMatches(p, v.Subject)) {
        return {true, "signat per un editor de confiança: " + v.Subject, true, v.Subject};
      }
    }
  }
  if (v.Signed) {
    for (const std::string& p : opts.InstallerPathPatterns) {
      if (matchInstallerPattern(p, path)) {
        return {true, "signat i en ruta d'instal·lador coneguda (" + p + ")", true, v.Subject};
      }
    }
    return {false, "signat però no coincideix cap patró ni editor de confiança", true, v.Subject};
  }
  return {false, "signatura no vàlida (" + v.Detail + ")", false, v.Subject};
}

// Every critical match on a file gets a decision, even when no signature check is configured:
// the record then says why nothing was trusted.
std::optional<TrustDecision> Queue::evaluateTrust(const std::string& path) {
  return EvaluateTrust(opts_, fs_, path);
}

}  // namespace corvane::scanqueue
