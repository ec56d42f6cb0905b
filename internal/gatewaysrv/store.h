// The test gateway's storage: every received entry as one SQLite row, with its batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "proto/logs.pb.h"

struct sqlite3;

namespace corvane::gatewaysrv {

// One stored entry and the batch it came in.
struct StoredEntry {
  std::string BatchID;
  std::string BatchAgentID;
  int64_t SentAt = 0;  // the batch's sent_at
  zoze::logs::v1::LogEntry Entry;
};

struct InsertResult {
  int64_t Stored = 0;      // entries of the batch now in the store
  bool Duplicate = false;  // the batch id was stored before; nothing new was written
};

// Thread-safe; one connection serialised by a mutex (SQLite has one writer at a time anyway).
class Store {
 public:
  // Opens or creates the database at `path`. Read-only stores (dump) never create or change it.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path,
                                                   bool read_only = false);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores the whole batch in one transaction, or nothing. A batch whose non-empty id is already
  // stored (a client retrying after a lost answer) is not stored twice.
  base::Result<InsertResult> Insert(const zoze::logs::v1::LogBatch& batch, std::string_view peer);

  // Calls `fn` for every stored entry in arrival order.
  base::Error ForEach(const std::function<void(const StoredEntry&)>& fn);
  base::Result<std::vector<StoredEntry>> Entries();
  base::Result<int64_t> EntryCount();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Error exec(const char* sql) REQUIRES(mu_);
  base::Error sqliteError(std::string_view what) const REQUIRES(mu_);

  // One connection, used by one caller at a time.
  mutable base::Mutex mu_;
  sqlite3* const db_ GUARDED_BY(mu_);
};

// One entry as a JSON object on one line (no line end): the LogEntry field names in field order
// with raw_data_json decoded, then "batch_id".
std::string EntryJSONLine(const StoredEntry& entry);

}  // namespace corvane::gatewaysrv
