/*
 * Stores registry-style strings in one JSON file, an object of keys that each hold an object of
 * named values, and answers the machine GUID from a separate machine ID file. Reads and writes of
 * stored values load the file afresh under the mutex; a write changes the parsed copy and then
 * replaces the file atomically. Since no content is kept in memory, another instance on the same
 * path sees earlier writes. The mutex belongs to one instance and does not coordinate several of
 * them or other processes.
 */
#include "internal/platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"

namespace corvane::platform {

namespace {

using base::Code;
using base::Error;
using base::Errorf;

// An empty string passes, so the caller has to check the length as well.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The systemd machine ID is 32 hexadecimal digits; Windows shows its machine GUID in the
// 8-4-4-4-12 form.
std::string guidForm(std::string_view id) {
  // Text of another form is returned unchanged, not refused; the letter case of the digits is kept
  // in either form.
  if (id.size() != 32 || !isHex(id)) {
    return std::string(id);
  }
  std::string s(id);
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20, 12);
}

// Finds a member whatever its letter case.
template <typename J>
auto findFold(J& obj, std::string_view name) -> decltype(obj.begin()) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), name)) {
      return it;
    }
  }
  return obj.end();
}

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(FileRegistryOptions opt) : opt_(std::move(opt)) {}

  base::Result<std::string> GetString(std::string_view key, std::string_view name) override {
    if (isMachineGuid(key, name)) {
      auto id = base::ReadFile(opt_.MachineID);
      if (!id.ok()) {
        return id.error();
      }
      std::string_view trimmed = base::TrimSpace(*id);
      // A file with nothing but white space would otherwise yield an empty GUID that looks like a
      // valid answer.
      if (trimmed.empty()) {
        return Errorf(Code::kNotFound, "{} és buit", opt_.MachineID.string());
      }
      return guidForm(trimmed);
    }
    base::MutexLock lock(mu_);
    auto store = load();
    if (!store.ok()) {
      return store.error();
    }
    auto k = findFold(*store, key);
    // An entry of the wrong JSON type counts as absent, here and for the value below, so an oddly
    // edited file gives kNotFound and not an exception.
    if (k == store->end() || !k->is_object()) {
      return notFound(key, name);
    }
    auto v = findFold(*k, name);
    if (v == k->end() || !v->is_string()) {
      return notFound(key, name);
    }
    return v->template get<std::string>();
  }

  Error SetString(std::string_view key, std::string_view name, std::string_view value) override {
    if (isMachineGuid(key, name)) {
      return Errorf(Code::kPermissionDenied, "{}\\{} és només de lectura", key, name);
    }
    base::MutexLock lock(mu_);
    auto store = load();
    if (!store.ok()) {
      // Only content that cannot be understood leads to a fresh start. Other failures, such as a
      // denied read, are returned, because the file may hold good values that a new store would
      // wipe out.
      if (!store.error().Is(Code::kDataLoss)) {
        return store.error();
      }
      // Keep the unreadable file for whoever wants to look at it, and start afresh.
      std::filesystem::path bad = opt_.Store;
      bad += ".bad";
      // rename replaces an earlier ".bad" file, so just the latest damaged store is kept.
      if (std::rename(opt_.Store.c_str(), bad.c_str()) != 0) {
        return base::ErrnoError(errno, "rename", opt_.Store.string());
      }
      store = nlohmann::json::object();
    }
    auto k = findFold(*store, key);
    if (k == store->end() || !k->is_object()) {
      (*store)[std::string(key)] = nlohmann::json::object();
      // The insertion does not update k, so it is looked up again before use.
      k = findFold(*store, key);
    }
    // Setting "agentid" when "AgentID" exists overwrites that entry and keeps its stored spelling;
    // a new name is stored as given.
    auto v = findFold(*k, name);
    if (v != k->end()) {
      *v = std::string(value);
    } else {
      (*k)[std::string(name)] = std::string(value);
    }
    // An Error is true when it holds a failure. Modes 0700 here and 0600 below keep the stored
    // values to the owning user.
    if (Error err = base::MkdirAll(opt_.Store.parent_path(), 0700)) {
      return err;
    }
    return base::WriteFileAtomic(opt_.Store, base::json::Dump(*store, {.Indent = 2}), 0600);
  }

 private:
  static bool isMachineGuid(std::string_view key, std::string_view name) {
    return base::EqualFoldASCII(key, kCryptographyKey) &&
           base::EqualFoldASCII(name, kMachineGuidValue);
  }

  static Error notFound(std::string_view key, std::string_view name) {
    return Errorf(Code::kNotFound, "{}\\{}: el valor no existeix", key, name);
  }

  // The store's content; an empty object when the file does not exist yet, a kDataLoss error
  // when it cannot be understood.
  base::Result<nlohmann::json> load() const REQUIRES(mu_) {
    auto data = base::ReadFile(opt_.Store);
    if (!data.ok()) {
      if (data.error().Is(Code::kNotFound)) {
        return nlohmann::json::object();
      }
      return data.error();
    }
    auto parsed = base::json::Parse(*data);
    // Valid JSON whose root is an array or a number is refused too, since the lookups rely on the
    // root being an object.
    if (!parsed.ok() || !parsed->is_object()) {
      return Errorf(Code::kDataLoss,
                    "registre il·legible a {}: {}",
                    opt_.Store.string(),
                    parsed.ok() ? Error("no és un objecte JSON") : parsed.error());
    }
    return std::move(*parsed);
  }

  FileRegistryOptions opt_;
  // One read-modify-write of the store file at a time.
  mutable base::Mutex mu_;
};

}  // namespace

std::unique_ptr<Registry> NewFileRegistry(FileRegistryOptions options) {
  return std::make_unique<FileRegistry>(std::move(options));
}

}  // namespace corvane::platform
