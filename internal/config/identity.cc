/*
 * Decides which identifier the agent uses on this machine and makes sure a local API key file
 * exists. EnsureAgentID reads agent.json, compares the fingerprint stored there with the current
 * one, and then keeps the identifier, takes over the registry copy or has newAgentID make another.
 * The file is the reference and the registry a second copy, whose write errors are ignored.
 * EnsureLocalAPIKey is independent of this: it leaves an existing key in place, otherwise copies
 * the legacy file or generates a key. Both need the file system, and EnsureAgentID also needs
 * agent.json to exist already.
 */
#include "internal/config/identity.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/platform/fileops.h"
#include "internal/platform/group.h"

namespace corvane::config {

namespace {

using base::Error;
using base::Errorf;

constexpr size_t kIDRandomBytes = 32;
// Half of the 64 hex digits of a SHA-256 digest, so 128 bits remain in the identifier.
constexpr size_t kIDHexDigits = 32;
constexpr size_t kLocalKeyBytes = 32;

// A missing member and one of another type both give an empty string, so an agent_id written as a
// number is treated as no identifier at all.
std::string textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parts are hashed in order as one stream, without separators between them. Each step runs
// only while ok still holds, so a failed allocation or call skips the rest and ends in the one
// error below.
base::Result<std::string> sha256Hex(const std::vector<std::string_view>& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (std::string_view p : parts) {
    ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1;
  if (!ok) {
    return Error("SHA-256 ha fallat");
  }
  return base::HexLower(digest, len);
}

// A new identifier from secure random bytes and the fingerprint, stored in agent.json (with the
// fingerprint) and copied to the registry.
// The identifier, its fingerprint and, when it replaces another, the reason are stored in one
// write: a half-done write would pair the new identifier with the old fingerprint, and the next
// start would replace it again.
base::Result<std::string> newAgentID(const IdentitySources& src,
                                     const std::filesystem::path& path,
                                     const AgentIdentity& current,
                                     const base::Clock& clock,
                                     std::string_view rotated_reason = {}) {
  auto random = base::SecureRandomBytes(kIDRandomBytes);
  if (!random.ok()) {
    return Errorf("generant identificador d'agent: {}", random.error());
  }
  std::string now = std::to_string(clock.Now().time_since_epoch().count());
  // These are views, not copies: random, current and now must stay alive and unchanged until the
  // digest is computed. The random bytes make the result unique, so two machines with the same
  // name and GUID still differ.
  std::vector<std::string_view> parts{
      std::string_view(reinterpret_cast<const char*>(random->data()), random->size()),
      current.MachineGUID,
      current.Hostname};
  for (const std::string& mac : current.MACs) {
    parts.push_back(mac);
  }
  parts.push_back(now);
  auto digest = sha256Hex(parts);
  if (!digest.ok()) {
    return Errorf("generant identificador d'agent: {}", digest.error());
  }
  std::string id = std::string(kAgentIDPrefix) + digest->substr(0, kIDHexDigits);

  ConfigFields fields{{"agent_id", id}, {"identity", identityToJSON(current)}};
  if (!rotated_reason.empty()) {
    fields.emplace_back("agent_id_rotated_reason", std::string(rotated_reason));
  }
  // If the write fails, the new identifier is dropped before it reaches the registry, so the two
  // places do not disagree about it.
  if (Error err = setConfigFieldsAt(*src.fs, path, fields)) {
    return err;
  }
  // The registry copy is a convenience; agent.json stays the reference.
  (void)src.registry->SetString(kAgentRegistryKey, kAgentRegistryValue, id);
  return id;
}

}  // namespace

// Returns nothing only when the value is not an object, which EnsureAgentID handles like a missing
// fingerprint. Missing members give empty fields instead, and compareIdentity takes those as
// unknown rather than different.
std::optional<AgentIdentity> identityFromJSON(const nlohmann::json& v) {
  if (!v.is_object()) {
    return std::nullopt;
  }
  AgentIdentity id;
  id.MachineGUID = base::ToLowerASCII(base::TrimSpace(textMember(v, "machine_guid")));
  id.Hostname = std::string(base::TrimSpace(textMember(v, "hostname")));
  if (auto macs = v.find("macs"); macs != v.end() && macs->is_array()) {
    for (const auto& m : *macs) {
      // The view points into the JSON value and is copied on insertion. Entries that are blank or
      // not strings are skipped, so they cannot count as an address.
      std::string_view mac =
          m.is_string() ? base::TrimSpace(m.get_ref<const std::string&>()) : std::string_view();
      if (!mac.empty()) {
        id.MACs.emplace_back(mac);
      }
    }
  }
  return id;
}

// The member names must stay the same as those read by identityFromJSON, or a stored fingerprint
// would come back empty.
nlohmann::json identityToJSON(const AgentIdentity& id) {
  return nlohmann::json{
      {"machine_guid", id.MachineGUID}, {"hostname", id.Hostname}, {"macs", id.MACs}};
}

// Two known but different GUIDs are enough to replace the identifier. Otherwise both the host name
// and all the addresses must have changed. With host A and addresses 1 and 2 stored, host B with
// address 2 keeps the identifier, while host B with only address 3 loses it, even if the GUID is
// equal, as on a cloned disk. Letter case is ignored throughout.
IdentityCheck compareIdentity(const AgentIdentity& stored, const AgentIdentity& current) {
  if (!stored.MachineGUID.empty() && !current.MachineGUID.empty() &&
      !base::EqualFoldASCII(stored.MachineGUID, current.MachineGUID)) {
    return {true, "el MachineGuid ha canviat (sistema reinstal·lat o màquina diferent)"};
  }
  if (stored.MACs.empty() || current.MACs.empty() ||
      base::EqualFoldASCII(stored.Hostname, current.Hostname)) {
    return {};
  }
  for (const std::string& s : stored.MACs) {
    for (const std::string& c : current.MACs) {
      if (!s.empty() && base::EqualFoldASCII(s, c)) {
        return {};
      }
    }
  }
  return {
      true,
      fmt::format("nom i adreces MAC canviats alhora ({} -> {}): probable clonatge de la imatge",
                  stored.Hostname,
                  current.Hostname)};
}

// The identifier and the error can both be set: when a stored identifier should be replaced but
// that fails, the old one is returned with the cause. With nothing stored, a failure gives an
// empty identifier.
std::pair<std::string, Error> EnsureAgentID(const IdentitySources& src) {
  std::filesystem::path path = src.config_path.empty() ? Path() : src.config_path;
  if (src.clock == nullptr) {
    return {"", base::Errorf("EnsureAgentID: cap rellotge indicat")};
  }
  if (src.fs == nullptr) {
    return {"", base::Errorf("EnsureAgentID: cap sistema de fitxers indicat")};
  }
  const base::Clock& clock = *src.clock;

  auto data = platform::ReadWholeFile(*src.fs, path, kMaxFileBytes);
  if (!data.ok()) {
    return {"", Errorf("llegint {}: {}", path.string(), data.error())};
  }
  auto root = base::json::Parse(*data);
  if (!root.ok()) {
    return {"", Errorf("interpretant {}: {}", path.string(), root.error())};
  }
  // The loader accepts a document that is just null, but here it is an error, because there is no
  // object to hold the identifier.
  if (!root->is_object()) {
    return {"",
            Errorf("interpretant {}: {}",
                   path.string(),
                   Error("el fitxer no conté un objecte JSON", base::Code::kInvalidArgument))};
  }
  std::string stored = std::string(base::TrimSpace(textMember(*root, "agent_id")));
  std::optional<AgentIdentity> stored_fp;
  if (auto it = root->find("identity"); it != root->end()) {
    stored_fp = identityFromJSON(*it);
  }
  AgentIdentity current = src.fingerprint();

  if (stored.empty()) {
    auto copy = src.registry->GetString(kAgentRegistryKey, kAgentRegistryValue);
    if (copy.ok()) {
      std::string adopted(base::TrimSpace(*copy));
      // The registry copy has no fingerprint to compare, so the prefix is the one check before it
      // is adopted. The result of the write is ignored: if it fails, the next start finds agent_id
      // still empty and adopts the same copy again.
      if (adopted.starts_with(kAgentIDPrefix)) {
        (void)setConfigFieldsAt(
            *src.fs, path, {{"agent_id", adopted}, {"identity", identityToJSON(current)}});
        return {adopted, Error()};
      }
    }
    auto id = newAgentID(src, path, current, clock);
    return id.ok() ? std::pair{std::move(*id), Error()} : std::pair{std::string(), id.error()};
  }

  if (!stored_fp) {
    // Made before fingerprints were kept: nothing proves it belongs to this machine.
    auto id = newAgentID(src, path, current, clock);
    return id.ok() ? std::pair{std::move(*id), Error()} : std::pair{stored, id.error()};
  }

  IdentityCheck check = compareIdentity(*stored_fp, current);
  // The reason is stored together with the new identifier, so the file itself explains why it
  // changed.
  if (check.replace) {
    auto id = newAgentID(src, path, current, clock, check.reason);
    if (!id.ok()) {
      return {stored, id.error()};
    }
    return {std::move(*id), Error()};
  }

  // Restores a copy that is missing or differs, and skips the write when it already matches. A
  // failure here does not affect the result.
  auto copy = src.registry->GetString(kAgentRegistryKey, kAgentRegistryValue);
  if (!copy.ok() || *copy != stored) {
    (void)src.registry->SetString(kAgentRegistryKey, kAgentRegistryValue, stored);
  }
  return {stored, Error()};
}

std::filesystem::path StateDir() { return InstallDir() / "state"; }

std::unique_ptr<platform::Registry> OpenRegistry() {
  return platform::NewFileRegistry({.Store = StateDir() / "registry.json"});
}

std::filesystem::path LegacyLocalKeyPath() { return ConfigDir() / "api_keys.json"; }

// Success means that something exists at the key path, either from before or created here. An
// existing file keeps its content and gets at most new permissions.
Error EnsureLocalAPIKey(platform::FileSystem& fs) {
  std::filesystem::path path = LocalKeyPath();
  std::filesystem::path dir = path.parent_path();
  // The key is for the agent and the tray's users; what an older version left readable by
  // everyone is narrowed the same way.
  auto share = [&] {
    (void)platform::ShareWithGroup(dir, kTrayGroup, 0750);
    (void)platform::ShareWithGroup(path, kTrayGroup, 0640);
  };
  if (auto st = fs.Lstat(path); st.ok()) {
    // Something other than a regular file at this path is left as it is, permissions included, and
    // still counts as present.
    if (st->is_regular) {
      share();
    }
    return Error();
  } else if (!st.error().Is(base::Code::kNotFound)) {
    // Cannot tell whether it exists: leave it alone.
    return Errorf("comprovant {}: {}", path.string(), st.error());
  }
  // Directory and file start out readable by the owner only, and share() opens them to the group
  // afterwards. In between, nobody else can read the key.
  if (Error err = fs.MkdirAll(dir, 0700)) {
    return Errorf("creant {}: {}", dir.string(), err);
  }

  // The old content is copied byte for byte, so clients that already hold the key keep working. If
  // the file is missing, unreadable or empty, or the copy fails, a new key is generated instead.
  auto legacy = platform::ReadWholeFile(fs, LegacyLocalKeyPath(), kMaxFileBytes);
  if (legacy.ok() && !legacy->empty()) {
    Error err = platform::CreateFileOnce(fs, path, *legacy, 0600);
    // An existing file here means that another process created it after the check above; its key
    // stands and this one is discarded. The same holds for the generated key below.
    if (err.ok() || err.Is(base::Code::kAlreadyExists)) {
      share();
      return Error();
    }
  }

  auto random = base::SecureRandomBytes(kLocalKeyBytes);
  if (!random.ok()) {
    return Errorf("generant clau aleatòria: {}", random.error());
  }
  std::string encoded;
  try {
    nlohmann::json doc = nlohmann::json::object();
    // The 32 random bytes become 64 hex digits, stored as the single entry of the list "keys".
    doc["keys"] = nlohmann::json::array({base::HexLower(random->data(), random->size())});
    encoded = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("serialitzant api_keys.json: {}", Error(e.what()));
  }
  Error err = platform::CreateFileOnce(fs, path, encoded, 0600);
  if (err && !err.Is(base::Code::kAlreadyExists)) {
    return Errorf("escrivint {}: {}", path.string(), err);
  }
  share();
  return Error();
}

}  // namespace corvane::config
