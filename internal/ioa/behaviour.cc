/*
 * Judges single log events and holds the text helpers those judgements rest on.
 * analyzeRemoteThread handles events with id 8 and analyzeProcessAccess those with id 10; each
 * reads trimmed fields through rawText, compares them in lower case, leaves with nullopt as soon
 * as a condition rules the event out, and otherwise fills in an indicator. Both use inSystemDir to
 * tell system files from others. The remaining functions normalise command lines, build indicators
 * from list entries and parse ports, access masks and times; nothing here keeps state between
 * calls.
 */
#include "internal/ioa/behaviour.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/strings.h"

namespace corvane::ioa::internal {

namespace {

constexpr int32_t kC2Ports[] = {4444, 4445, 8888, 1337, 31337, 6666, 6667};
constexpr std::string_view kSystemDirs[] = {
    R"(\windows\system32\)", R"(\windows\syswow64\)", R"(\windows\winsxs\)"};

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(
      suffixes.begin(), suffixes.end(), [&](std::string_view x) { return s.ends_with(x); });
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `prefix` (lower case) names the root of a volume: nothing, a drive ("c:") or a volume
// device, optionally behind a Win32 or NT namespace prefix.
bool isVolumeRoot(std::string_view prefix) {
  // At most one namespace prefix is removed: "\\?\c:" becomes "c:", which passes the drive test
  // below.
  for (std::string_view ns : {R"(\\?\)", R"(\??\)", R"(\\.\)"}) {
    if (prefix.starts_with(ns)) {
      prefix.remove_prefix(ns.size());
      break;
    }
  }
  if (prefix.empty()) {
    return true;
  }
  if (prefix.size() == 2 && prefix[1] == ':' && prefix[0] >= 'a' && prefix[0] <= 'z') {
    return true;
  }
  constexpr std::string_view kVolume = R"(\device\harddiskvolume)";
  // The volume number must be present and be digits to the end: "\device\harddiskvolume3" passes,
  // and the same with a folder after it does not.
  return prefix.starts_with(kVolume) && allDigits(prefix.substr(kVolume.size()));
}

}  // namespace

// Lowers only ASCII letters and leaves other bytes as they are, then replaces invalid UTF-8.
// Writing into `out` lets a caller reuse one buffer over many logs.
void lowerTextInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  const char* in = s.data();
  char* o = out.data();
  const size_t n = s.size();
  size_t i = 0;
  bool ascii = true;
#if defined(__SSE2__)
  // Sixteen bytes a round: 'A'..'Z' (compared as signed bytes, so nothing beyond ASCII falls in
  // the range) gain 0x20; any byte with its top bit set marks the text as not ASCII.
  const __m128i before_a = _mm_set1_epi8('A' - 1);
  const __m128i after_z = _mm_set1_epi8('Z' + 1);
  const __m128i bit = _mm_set1_epi8(0x20);
  int high = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Each byte of `upper` is all ones for a capital and zero otherwise, so the AND below leaves
    // 0x20 or 0 to add: 'A' (0x41) becomes 'a' (0x61).
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_add_epi8(v, _mm_and_si128(upper, bit)));
    // Gathers the top bits of the sixteen bytes; a single one over the whole text leaves `high`
    // nonzero.
    high |= _mm_movemask_epi8(v);
  }
  ascii = high == 0;
#endif
  // Takes what the vector loop left, at most 15 bytes, or the whole text without SSE2. Of 40
  // bytes, 32 go above and 8 here.
  for (; i < n; i++) {
    auto c = static_cast<unsigned char>(in[i]);
    o[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    ascii = ascii && c < 0x80;
  }
  // Pure ASCII is valid UTF-8 already, so it skips the check.
  if (!ascii && !base::ValidUTF8(out)) {
    out = base::ToValidUTF8(out);
  }
}

std::string lowerText(std::string_view s) {
  std::string out;
  lowerTextInto(s, out);
  return out;
}

std::string_view rawText(const model::Log& log, std::string_view key) {
  return base::TrimSpace(model::RawText(log, key));
}

std::string commandLineFor(const model::Log& log) {
  return lowerText(rawText(log, model::raw::kCommandLine));
}

void commandLineInto(const model::Log& log, std::string& out) {
  lowerTextInto(rawText(log, model::raw::kCommandLine), out);
}

model::IOA listIndicator(std::string_view entry,
                         std::string_view type,
                         std::string_view severity,
                         std::string_view mitre) {
  model::IOA ioa;
  ioa.Type = type;
  ioa.Severity = severity;
  ioa.Mitre = mitre;
  ioa.Tool = base::TrimSpace(entry);
  ioa.Agent = ioa.Tool;
  return ioa;
}

bool isC2Port(int32_t port) {
  return std::find(std::begin(kC2Ports), std::end(kC2Ports), port) != std::end(kC2Ports);
}

bool hasVMRead(std::string_view access) {
  constexpr uint64_t kProcessVMRead = 0x10;
  std::string s = base::ToLowerASCII(base::TrimSpace(access));
  std::string_view v = s;
  // Keeps only the first word, so "0x1010 (note)" is read as "0x1010"; without a separator the
  // whole text stays.
  v = v.substr(0, v.find_first_of(" \t("));
  if (v.starts_with("0x")) {
    // std::from_chars accepts no "0x" in base 16 and would stop at the x.
    v.remove_prefix(2);
  }
  uint64_t mask = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mask, 16);
  // The whole word must be a hexadecimal number that fits 64 bits, else the answer is no. 0x1010
  // has the 0x10 bit and gives true, 0x1400 gives false.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    return false;
  }
  return (mask & kProcessVMRead) != 0;
}

bool inSystemDir(std::string_view path) {
  std::string p = base::ToLowerASCII(path);
  for (std::string_view dir : kSystemDirs) {
    for (size_t at = p.find(dir); at != std::string::npos; at = p.find(dir, at + 1)) {
      // A folder of that name elsewhere (C:\Users\x\Windows\System32\) is not a system folder.
      if (isVolumeRoot(std::string_view(p).substr(0, at))) {
        return true;
      }
    }
  }
  return false;
}

// Reads "H:MM" or "HH:MM" as minutes after midnight: "7:05" gives 7 * 60 + 5 = 425 and "23:59"
// gives 1439, while "7:5" and "24:00" give nothing.
std::optional<int> parseHM(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) {
    return std::nullopt;
  }
  std::string_view hh = s.substr(0, colon);
  std::string_view mm = s.substr(colon + 1);
  if (!allDigits(hh) || mm.size() != 2 || !allDigits(mm)) {
    return std::nullopt;
  }
  int h = 0;
  for (char c : hh) {
    h = h * 10 + (c - '0');
  }
  int m = (mm[0] - '0') * 10 + (mm[1] - '0');
  if (h > 23 || m > 59) {
    return std::nullopt;
  }
  return h * 60 + m;
}

// The order of the checks matters: a start function that loads a library is reported whatever the
// target or module, and the later checks see only what that one let pass.
std::optional<model::IOA> analyzeRemoteThread(const model::Log& log) {
  if (rawText(log, model::raw::kEventID) != "8") {
    return std::nullopt;
  }
  std::string target = base::ToLowerASCII(rawText(log, model::raw::kTargetImage));
  std::string_view module = rawText(log, model::raw::kStartModule);
  std::string function = base::ToLowerASCII(rawText(log, model::raw::kStartFunction));

  // Console control events (Ctrl+C) arrive as a remote thread at CtrlRoutine.
  if (function == "ctrlroutine") {
    return std::nullopt;
  }
  model::IOA ioa;
  ioa.Type = "process_injection";
  ioa.Mitre = "T1055";
  if (function.find("loadlibrary") != std::string::npos ||
      function.find("ldrloaddll") != std::string::npos) {
    ioa.Severity = model::kSeverityHigh;
    ioa.Pattern = "fil remot que carrega una DLL en un altre procés (" + function + ")";
    return ioa;
  }
  // An empty module is left to the last case, since there is no path to compare with the system
  // folders.
  if (endsWithAny(target,
                  {R"(\lsass.exe)", R"(\winlogon.exe)", R"(\csrss.exe)", R"(\services.exe)"}) &&
      !module.empty() && !inSystemDir(module)) {
    ioa.Severity = model::kSeverityCritical;
    ioa.Pattern = "fil remot cap a " + target + " des d'un mòdul no de sistema";
    return ioa;
  }
  // From here on only threads whose start address belongs to no named module are of interest.
  if (!module.empty()) {
    return std::nullopt;
  }
  // Without a known target the event is not reported.
  if (target.empty() || target == "<unknown process>" ||
      target.find("unknown") != std::string::npos) {
    return std::nullopt;
  }
  ioa.Severity = model::kSeverityHigh;
  ioa.Pattern = "fil remot sense mòdul associat (possible shellcode) cap a " + target;
  return ioa;
}

std::optional<model::IOA> analyzeProcessAccess(const TrustedImageFunc& trusted,
                                               const model::Log& log) {
  if (rawText(log, model::raw::kEventID) != "10") {
    return std::nullopt;
  }
  if (!base::ToLowerASCII(rawText(log, model::raw::kTargetImage)).ends_with(R"(\lsass.exe)")) {
    return std::nullopt;
  }
  if (!hasVMRead(rawText(log, model::raw::kGrantedAccess))) {
    return std::nullopt;
  }
  // Kept in its original case for the `trusted` callback and the message; comparisons lower their
  // own copy.
  std::string src(rawText(log, model::raw::kSourceImage));
  if (!src.empty() && src != "<unknown process>") {
    // `trusted` may be an empty function, in which case only the system folders exempt a source.
    if (inSystemDir(src) || (trusted && trusted(src))) {
      return std::nullopt;
    }
  }
  if (endsWithAny(base::ToLowerASCII(src),
                  {R"(\wininit.exe)", R"(\csrss.exe)", R"(\services.exe)", R"(\lsass.exe)"})) {
    return std::nullopt;
  }
  model::IOA ioa;
  ioa.Type = "credential_access";
  ioa.Severity = model::kSeverityCritical;
  ioa.Mitre = "T1003.001";
  ioa.Pattern = "accés de lectura a la memòria de LSASS";
  // An unnamed source does not exempt the access; the message just leaves it out.
  if (!src.empty()) {
    ioa.Pattern += " des de " + src;
  }
  return ioa;
}

}  // namespace corvane::ioa::internal
