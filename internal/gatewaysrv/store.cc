/*
 * Keeps batches and their entries in an SQLite database and turns a stored entry into a line of
 * JSON. The table, the insert and the select are all built by walking LogEntry's descriptor in the
 * same order, so positions agree without a list kept by hand. Insert writes a batch whole or not
 * at all and recognizes one it already has by its id; ForEach rebuilds the messages in insertion
 * order. All methods share one connection, guarded by mu_, and a read-only Open relies on an
 * earlier writable one having made the tables.
 */
#include "internal/gatewaysrv/store.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/timefmt.h"

namespace corvane::gatewaysrv {

namespace {

using google::protobuf::FieldDescriptor;
using zoze::logs::v1::LogEntry;

const google::protobuf::Descriptor& entryDescriptor() { return *LogEntry::descriptor(); }

// The entries table has one column per LogEntry field, named after it, in field order; the
// repeated ioas_json becomes a JSON array of its texts. Built from the compiled descriptor, so a
// field can never be left out.
std::string entryColumns() {
  std::string cols;
  const auto& d = entryDescriptor();
  for (int i = 0; i < d.field_count(); i++) {
    const FieldDescriptor* f = d.field(i);
    cols += ", \"" + f->name() + "\" ";
    // Fields are expected to be int32, string or repeated string. Another type needs its own
    // branch here, in Insert, in ForEach and in EntryJSONLine.
    cols += f->cpp_type() == FieldDescriptor::CPPTYPE_INT32 ? "INTEGER NOT NULL" : "TEXT NOT NULL";
  }
  return cols;
}

std::string insertEntrySQL() {
  std::string names = "batch_seq, batch_id";
  std::string params = "?, ?";
  const auto& d = entryDescriptor();
  for (int i = 0; i < d.field_count(); i++) {
    names += ", \"" + d.field(i)->name() + "\"";
    params += ", ?";
  }
  return "INSERT INTO entries (" + names + ") VALUES (" + params + ")";
}

// Three columns come before the fields, so field i is read at column i + 3. The insert has only
// two before them but counts its parameters from 1, which gives the same i + 3.
std::string selectEntriesSQL() {
  std::string names = "e.batch_id, b.agent_id, b.sent_at";
  const auto& d = entryDescriptor();
  for (int i = 0; i < d.field_count(); i++) {
    names += ", e.\"" + d.field(i)->name() + "\"";
  }
  return "SELECT " + names + " FROM entries e JOIN batches b ON b.seq = e.batch_seq ORDER BY e.seq";
}

// Owns one prepared statement for the length of a scope. Check ok() before binding or stepping.
// Parameters count from 1, result columns from 0.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }
  void text(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary string can be bound.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  int step() { return sqlite3_step(stmt_); }
  // A stepped statement must be reset before it can be bound again. The reset keeps the old
  // values, so they are cleared separately.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string columnText(int i) const {
    // The text is fetched before its length, because fetching may convert the value and the length
    // must be that of the result. A NULL column reads as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt_, i));
  }
  int64_t columnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path,
                                                 bool read_only) {
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // NOMUTEX turns off SQLite's own locking of the connection, so every use of it after opening has
  // to hold mu_.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. It holds the message, which is
    // copied before the close, and it has to be closed too.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return base::Errorf("obrint la base de dades {}: {}", path.string(), msg);
  }
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to five seconds for another connection's lock before giving up with a busy error.
  sqlite3_busy_timeout(db, 5000);
  if (read_only) {
    return store;
  }
  // WAL lets dump read while the server writes; NORMAL keeps every committed batch across a crash
  // of this program (only a power loss can take the last ones back).
  std::string schema =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS batches ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      " batch_id TEXT NOT NULL,"
      " agent_id TEXT NOT NULL,"
      " sent_at INTEGER NOT NULL,"
      " received_at TEXT NOT NULL,"
      " peer TEXT NOT NULL,"
      " entries INTEGER NOT NULL);"
      "CREATE UNIQUE INDEX IF NOT EXISTS batches_batch_id ON batches(batch_id)"
      " WHERE batch_id <> '';"
      "CREATE TABLE IF NOT EXISTS entries ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      " batch_seq INTEGER NOT NULL REFERENCES batches(seq),"
      " batch_id TEXT NOT NULL" +
      entryColumns() + ");";
  // Declared after store, so on an error the mutex is released before the Store that contains it
  // is destroyed.
  base::MutexLock lock(store->mu_);
  if (base::Error err = store->exec(schema.c_str())) {
    return base::Errorf("preparant la base de dades {}: {}", path.string(), err);
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

// Reads the connection's latest error, so it must be called before any further SQL runs. In
// fail(sqliteError(...)) the argument is evaluated first, ahead of the ROLLBACK.
base::Error Store::sqliteError(std::string_view what) const {
  return base::Errorf(base::Code::kInternal, "{}: {}", what, sqlite3_errmsg(db_));
}

base::Error Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error err(msg != nullptr ? msg : "sqlite", base::Code::kInternal);
    sqlite3_free(msg);
    return err;
  }
  return base::Ok();
}

base::Result<InsertResult> Store::Insert(const zoze::logs::v1::LogBatch& batch,
                                         std::string_view peer) {
  base::MutexLock lock(mu_);
  // IMMEDIATE takes the write lock at the start, so no other connection can add the same batch id
  // between the lookup and the insert.
  if (base::Error err = exec("BEGIN IMMEDIATE")) {
    return err;
  }
  // Drops an error of the ROLLBACK itself, so the caller gets the one that came first.
  auto fail = [&](base::Error err) REQUIRES(mu_) {
    [[maybe_unused]] base::Error ignored = exec("ROLLBACK");
    return err;
  };

  // Batches without an id are never taken for duplicates; the unique index leaves them out in the
  // same way.
  if (!batch.batch_id().empty()) {
    Statement seen(db_, "SELECT entries FROM batches WHERE batch_id = ?");
    if (!seen.ok()) {
      return fail(sqliteError("consultant el batch"));
    }
    seen.text(1, batch.batch_id());
    if (seen.step() == SQLITE_ROW) {
      // Read before the ROLLBACK, while the row is still current. The count is that of the first
      // delivery, whatever this one holds.
      int64_t stored = seen.columnInt(0);
      [[maybe_unused]] base::Error ignored = exec("ROLLBACK");
      return InsertResult{stored, true};
    }
  }

  Statement add_batch(db_,
                      "INSERT INTO batches (batch_id, agent_id, sent_at, received_at, peer, "
                      "entries) VALUES (?, ?, ?, ?, ?, ?)");
  if (!add_batch.ok()) {
    return fail(sqliteError("desant el batch"));
  }
  add_batch.text(1, batch.batch_id());
  add_batch.text(2, batch.agent_id());
  add_batch.integer(3, batch.sent_at());
  add_batch.text(4, base::FormatRFC3339Nano(base::Now()));
  add_batch.text(5, peer);
  add_batch.integer(6, batch.logs_size());
  if (add_batch.step() != SQLITE_DONE) {
    return fail(sqliteError("desant el batch"));
  }
  // Has to be read now, since each entry inserted below changes the last row id.
  int64_t batch_seq = sqlite3_last_insert_rowid(db_);

  Statement add_entry(db_, insertEntrySQL());
  if (!add_entry.ok()) {
    return fail(sqliteError("desant les entrades"));
  }
  const auto& d = entryDescriptor();
  for (const LogEntry& e : batch.logs()) {
    const auto* refl = e.GetReflection();
    add_entry.integer(1, batch_seq);
    add_entry.text(2, batch.batch_id());
    for (int i = 0; i < d.field_count(); i++) {
      const FieldDescriptor* f = d.field(i);
      // Parameters 1 and 2 are batch_seq and batch_id, so the first field (i = 0) goes to 3.
      int col = i + 3;
      // Must be tested first: the single-value getters below may not be used on a repeated field.
      // An empty list is stored as "[]".
      if (f->is_repeated()) {
        nlohmann::json list = nlohmann::json::array();
        for (int j = 0; j < refl->FieldSize(e, f); j++) {
          list.push_back(refl->GetRepeatedString(e, f, j));
        }
        add_entry.text(col, base::json::Dump(list));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        add_entry.integer(col, refl->GetInt32(e, f));
      } else {
        add_entry.text(col, refl->GetString(e, f));
      }
    }
    if (add_entry.step() != SQLITE_DONE) {
      return fail(sqliteError("desant una entrada"));
    }
    add_entry.reset();
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
  // rolled back too.
  if (base::Error err = exec("COMMIT")) {
    return fail(err);
  }
  return InsertResult{batch.logs_size(), false};
}

// Calls fn for one row at a time with mu_ held, so inserts wait for it and fn must not call back
// into the Store. If reading fails midway, the rows already handed over stay handed over.
base::Error Store::ForEach(const std::function<void(const StoredEntry&)>& fn) {
  base::MutexLock lock(mu_);
  Statement rows(db_, selectEntriesSQL());
  if (!rows.ok()) {
    return sqliteError("llegint les entrades");
  }
  const auto& d = entryDescriptor();
  for (;;) {
    int rc = rows.step();
    if (rc == SQLITE_DONE) {
      return base::Ok();
    }
    if (rc != SQLITE_ROW) {
      return sqliteError("llegint les entrades");
    }
    StoredEntry out;
    out.BatchID = rows.columnText(0);
    out.BatchAgentID = rows.columnText(1);
    out.SentAt = rows.columnInt(2);
    const auto* refl = out.Entry.GetReflection();
    for (int i = 0; i < d.field_count(); i++) {
      const FieldDescriptor* f = d.field(i);
      int col = i + 3;
      if (f->is_repeated()) {
        // Undoes what Insert wrote. Text that isn't a JSON array gives an empty list, and items
        // that aren't strings are skipped, rather than failing the whole read.
        auto list = base::json::Parse(rows.columnText(col));
        if (list.ok() && list->is_array()) {
          for (const auto& item : *list) {
            if (item.is_string()) {
              refl->AddString(&out.Entry, f, item.get<std::string>());
            }
          }
        }
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        refl->SetInt32(&out.Entry, f, static_cast<int32_t>(rows.columnInt(col)));
      } else {
        refl->SetString(&out.Entry, f, rows.columnText(col));
      }
    }
    fn(out);
  }
}

base::Result<std::vector<StoredEntry>> Store::Entries() {
  std::vector<StoredEntry> out;
  if (base::Error err = ForEach([&](const StoredEntry& e) { out.push_back(e); })) {
    return err;
  }
  return out;
}

base::Result<int64_t> Store::EntryCount() {
  base::MutexLock lock(mu_);
  Statement count(db_, "SELECT COUNT(*) FROM entries");
  // COUNT(*) gives one row even for an empty table, so no row means an error.
  if (!count.ok() || count.step() != SQLITE_ROW) {
    return sqliteError("comptant les entrades");
  }
  return count.columnInt(0);
}

std::string EntryJSONLine(const StoredEntry& stored) {
  // The ordered type keeps keys in the order they are added; the plain json type would sort them
  // by name.
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  const LogEntry& e = stored.Entry;
  const auto* refl = e.GetReflection();
  const auto& d = entryDescriptor();
  for (int i = 0; i < d.field_count(); i++) {
    const FieldDescriptor* f = d.field(i);
    if (f->is_repeated()) {
      auto list = nlohmann::ordered_json::array();
      for (int j = 0; j < refl->FieldSize(e, f); j++) {
        list.push_back(refl->GetRepeatedString(e, f, j));
      }
      obj[f->name()] = std::move(list);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
      obj[f->name()] = refl->GetInt32(e, f);
    } else if (f->name() == "raw_data_json") {
      // Checked on arrival, so it decodes; an empty text is a record without raw data.
      auto raw = base::json::ParseOrdered(e.raw_data_json());
      obj[f->name()] = raw.ok() ? std::move(*raw) : nlohmann::ordered_json(e.raw_data_json());
      // Empty text is not valid JSON, so the line above would have put "" here; null tells it
      // apart from real text.
      if (e.raw_data_json().empty()) {
        obj[f->name()] = nullptr;
      }
    } else {
      obj[f->name()] = refl->GetString(e, f);
    }
  }
  obj["batch_id"] = stored.BatchID;
  return base::json::Dump(obj);
}

}  // namespace corvane::gatewaysrv
