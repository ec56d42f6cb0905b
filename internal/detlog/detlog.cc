/*
 * Passes each detection entry first to an optional hook and then to a text log file, and picks the
 * kind word that labels a detection. Write takes a snapshot of the hook under hook_mu_ and calls
 * it after the lock is released. KindFor is independent of the log: it searches the constant
 * tables, the IOA table first.
 */
#include "internal/detlog/detlog.h"

#include "internal/base/mutex.h"

namespace corvane::detlog {

namespace {

struct KindEntry {
  std::string_view key;
  std::string_view kind;
};

// Several types may share one word, such as malware_yara and malware_yara_quarantined. Keys are
// matched exactly, including case.
constexpr KindEntry kKindByIOA[] = {
    {"impact", "IMPACTE"},
    {"ransomware", "IMPACTE"},
    {"agent_gap", "BUIT"},
    {"discovery", "RECONEIX"},
    {"web_shell", "WEBSHELL"},
    {"brute_force", "FORÇA-BRUTA"},
    {"persistence", "PERSIST"},
    {"lolbin_abuse", "LOLBIN"},
    {"malware_yara", "MALWARE"},
    {"malware_yara_quarantined", "MALWARE"},
    {"dns_tunneling", "DNS-TÚNEL"},
    {"agent_shutdown", "APAGADA"},
    {"defense_evasion", "EVASIÓ"},
    {"c2_communication", "C2"},
    {"c2_suspicious_port", "C2"},
    {"lateral_movement", "LATERAL"},
    {"powershell_abuse", "POWERSHELL"},
    {"powershell_policy_bypass", "POWERSHELL"},
    {"credential_access", "CREDENCIALS"},
    {"data_exfiltration", "EXFILTRACIÓ"},
    {"process_injection", "INJECCIÓ"},
    {"suspicious_process", "PROCÉS"},
    {"privilege_escalation", "PRIVILEGIS"},
    {"usb_suspicious_device", "USB"},
    {"detection_capability_degraded", "CAPACITAT"},
    {"sigma", "SIGMA"},
};

constexpr KindEntry kKindByEvent[] = {
    {"quarantine_action", "MALWARE"},
    {"network_connection", "C2"},
};

constexpr std::string_view kDefaultKind = "DETECCIÓ";

// N is deduced from the array, so one function serves tables of different lengths. An empty result
// means no match, so no entry may have an empty kind.
template <size_t N>
std::string_view lookup(const KindEntry (&table)[N], std::string_view key) {
  if (key.empty()) {
    return {};
  }
  for (const KindEntry& e : table) {
    if (e.key == key) {
      return e.kind;
    }
  }
  return {};
}

}  // namespace

std::string FileName(std::string_view prefix) {
  return "DETECCIONS_" + std::string(prefix) + ".txt";
}

void Log::Init(const std::filesystem::path& dir,
               std::string_view prefix,
               const base::Clock& clock) {
  file_.Open(dir / FileName(prefix),
             {.max_size_bytes = kMaxSizeBytes, .max_backups = kMaxBackups, .max_age = kMaxAge},
             clock);
}

void Log::SetHook(Hook hook) {
  // Stays null for an empty function, so Write only has to test the pointer.
  std::shared_ptr<const Hook> h;
  if (hook) {
    h = std::make_shared<const Hook>(std::move(hook));
  }
  base::MutexLock lock(hook_mu_);
  hook_ = std::move(h);
}

void Log::Write(std::string_view kind, std::string_view message) {
  std::shared_ptr<const Hook> hook;
  {
    base::MutexLock lock(hook_mu_);
    // The copied pointer keeps the function alive if SetHook replaces it during the call. A Write
    // that already holds its copy can still call the old hook after SetHook returns.
    hook = hook_;
  }
  // The hook takes the statistics history's lock: call it outside ours.
  if (hook) {
    (*hook)(kind);
  }
  file_.Line(kind, message);
}

void Log::Close() {
  SetHook(nullptr);
  file_.Close();
}

Log& Global() {
  // Constructed on the first call, and the language makes that safe when several threads arrive at
  // once.
  static Log log;
  return log;
}

std::string_view KindFor(std::string_view ioa_type, std::string_view event_type) {
  if (std::string_view k = lookup(kKindByIOA, ioa_type); !k.empty()) {
    return k;
  }
  if (std::string_view k = lookup(kKindByEvent, event_type); !k.empty()) {
    return k;
  }
  return kDefaultKind;
}

}  // namespace corvane::detlog
