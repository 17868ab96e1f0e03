#include "platform/store/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace platform::registry_detail {

namespace {

// The database schema. The CREATE statements keep their comments, so `sqlite3 registry.db
// .schema` shows this description too.
//
// Keys form a tree in reg_key; the two roots have fixed ids and parent 0. Values live in
// reg_value, one row per (key, name). A value write reaches these tables up to one flush
// interval after it was made; keys are written at once. AUTOINCREMENT keeps the id of a deleted
// key from ever being given to a new one, so a late write meant for the old key cannot land on
// the new key.
constexpr const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS reg_key (
  id     INTEGER PRIMARY KEY AUTOINCREMENT, -- 1 HKEY_CURRENT_USER, 2 HKEY_CLASSES_ROOT
  parent INTEGER NOT NULL,                  -- reg_key.id of the parent; 0 for the roots
  name   TEXT NOT NULL,                     -- one level of the path; compared byte for byte
  UNIQUE (parent, name)                     -- also the index for lookups and name order
);
CREATE TABLE IF NOT EXISTS reg_value (
  key  INTEGER NOT NULL,                    -- reg_key.id
  name TEXT NOT NULL,                       -- value name; may be empty
  type INTEGER NOT NULL,                    -- 1 REG_SZ (data is TEXT), 4 REG_DWORD (INTEGER)
  data NOT NULL,
  PRIMARY KEY (key, name)
) WITHOUT ROWID;
-- Finds the keys whose "FileName" is a given text (the records of a destination) without
-- reading every key; only that value is indexed, so other writes cost no more.
CREATE INDEX IF NOT EXISTS reg_value_file_name ON reg_value (data) WHERE name = 'FileName';
-- Every value with the full path of its key, e.g.
--   SELECT * FROM reg_entries WHERE path LIKE 'HKEY_CURRENT_USER\Software\Kovo%';
CREATE VIEW IF NOT EXISTS reg_entries (path, name, type, data) AS
  WITH RECURSIVE tree (id, path) AS (
    SELECT id, name FROM reg_key WHERE parent = 0
    UNION ALL
    SELECT k.id, tree.path || '\' || k.name FROM reg_key AS k JOIN tree ON k.parent = tree.id
  )
  SELECT tree.path, v.name, CASE v.type WHEN 1 THEN 'REG_SZ' ELSE 'REG_DWORD' END, v.data
  FROM reg_value AS v JOIN tree ON v.key = tree.id ORDER BY tree.path, v.name;
INSERT OR IGNORE INTO reg_key (id, parent, name) VALUES (1, 0, 'HKEY_CURRENT_USER'),
                                                      (2, 0, 'HKEY_CLASSES_ROOT');
PRAGMA user_version = 1;
)sql";

// The index of "FileName" values, for a store made before it was part of the schema: made with
// the store's first write, since opening a store writes nothing. An index of every value by name
// and data, which a few builds made, goes: it made every write of a value cost more.
constexpr const char kValueIndex[] =
    "DROP INDEX IF EXISTS reg_value_by_data; "
    "CREATE INDEX IF NOT EXISTS reg_value_file_name ON reg_value (data) WHERE name = 'FileName'";
static_assert(std::string_view(kIndexedValueName) == "FileName");

constexpr std::int64_t kCurrentUserId = 1;
constexpr std::int64_t kClassesRootId = 2;
constexpr std::size_t kMaxKeyNameBytes = 255;
constexpr std::size_t kMaxValueNameBytes = 16383;

// Handles are unique within the process, across reopened stores too.
std::atomic<std::uint64_t> g_next_handle{16};

bool is_root(RegKey key) { return key == RegKey::current_user || key == RegKey::classes_root; }

bool valid_value_name(std::string_view name) {
  return name.size() <= kMaxValueNameBytes && name.find('\0') == std::string_view::npos;
}

// Splits a key path into its levels; false when it breaks the path rules.
bool split_path(std::string_view path, std::vector<std::string_view>* levels) {
  levels->clear();
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('\\', start);
    std::string_view level =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.empty() || level.size() > kMaxKeyNameBytes ||
        level.find('\0') != std::string_view::npos) {
      return false;
    }
    levels->push_back(level);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Creates the file with mode 0600 when absent. False with errno set when it cannot.
bool create_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool is_busy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

bool is_corrupt(int rc) { return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB; }

// How long opening steps retry a busy database before they give up.
constexpr auto kBusyRetryFor = std::chrono::seconds(10);
constexpr auto kBusyRetryPause = std::chrono::milliseconds(10);
// The busy time-out of ordinary statements.
constexpr int kBusyTimeoutMs = 10000;
// The log is folded into the database once it holds this many pages (of 4 KiB).
constexpr int kLongLogPages = 128;
constexpr std::int64_t kLongLogBytes = std::int64_t{kLongLogPages} * 4096;

// "file:" URI for `path`, read-only and immutable: for a store in a directory we cannot write,
// where SQLite cannot make the files its shared log needs.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += hex;
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

// True when the file starts as every SQLite database does, or is empty (a store not made yet).
// Checked before SQLite opens the file: SQLite would remove the log files of a damaged store
// on the way, and they belong with it.
bool looks_like_database(const std::string& path) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its zero byte: 16 bytes
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // SQLite will say why it cannot open it
  char head[sizeof kMagic] = {};
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got == 0) return true;
  return got == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kMagic, sizeof head) == 0;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

Store::Stmt& Store::Stmt::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Store::Stmt& Store::Stmt::bind(int index, std::string_view text) {
  // SQLITE_STATIC: the text outlives the step that reads it.
  sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                    SQLITE_STATIC);
  return *this;
}

Store::~Store() {
  MutexLock lock(db_mutex_);
  close_db();
}

std::string Store::db_reason() const {
  if (db_ == nullptr) return "cannot be opened";
  std::string reason = sqlite3_errmsg(db_);
  const int system = sqlite3_system_errno(db_);
  if (system != 0 &&
      (sqlite3_errcode(db_) == SQLITE_IOERR || sqlite3_errcode(db_) == SQLITE_CANTOPEN ||
       sqlite3_errcode(db_) == SQLITE_FULL)) {
    reason += std::string(" (") + std::strerror(system) + ")";
  }
  return reason;
}

void Store::close_db() {
  for (sqlite3_stmt*& stmt : kept_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  for (auto& query : kept_queries_) sqlite3_finalize(query.second);
  kept_queries_.clear();
  child_ids_.clear();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

void Store::configure() {
  // Settings of this connection only: nothing is written. A log that is folded into the
  // database and removed at every exit costs each command a fresh log, with a sync of the log
  // and of the directory: the log is folded by length instead (at a commit that leaves it past
  // kLongLogPages, and at exit when it still is), and kept at close, so a start reads at most a
  // short log, and a short command writes only the log.
  exec("PRAGMA synchronous=NORMAL");
  // In place of SQLite's automatic checkpoint, which folds at the same length but keeps the
  // length to itself.
  sqlite3_wal_hook(db_, &Store::on_log_commit, this);
  // A plan that does not depend on the texts bound: a statement kept for its next use is not
  // prepared again at each binding of a value name, as it would be for the partial index.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  exec(("PRAGMA journal_size_limit=" + std::to_string(kLongLogBytes)).c_str());
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Store::Attach Store::attach(bool alone) {
  close_db();
  read_only_ = false;
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      open_problem_ = std::string("cannot be opened: ") + std::strerror(errno);
      return Attach::failed;
    }
    if (!alone) return Attach::needs_schema;
    if (!create_file(path_)) {
      open_problem_ = std::string("cannot be created: ") + std::strerror(errno);
      return Attach::failed;
    }
  } else {
    if ((info.st_mode & 07777) != 0600 && info.st_uid == ::getuid()) {
      ::chmod(path_.c_str(), 0600);  // records hold URLs: private to the user
    }
    if (!looks_like_database(path_)) {
      open_problem_ = "file is not a database";
      return Attach::corrupt;
    }
  }
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    open_problem_ = db_reason();
    return Attach::failed;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  read_only_ = sqlite3_db_readonly(db_, "main") == 1;
  if (read_only_) {
    // SQLite opened the file read-only: name the system's reason.
    open_problem_ = ::access(path_.c_str(), W_OK) != 0
                        ? std::string("opened read-only: ") + std::strerror(errno)
                        : std::string("opened read-only");
  }

  std::int64_t version = -1;
  for (auto deadline = std::chrono::steady_clock::now() + kBusyRetryFor;;) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        version = sqlite3_column_int64(stmt, 0);
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
    if (!is_busy(rc) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kBusyRetryPause);
  }
  if ((rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY) && read_only_) {
    // A read-only directory without the shared log files: read the file as it is.
    close_db();
    rc = sqlite3_open_v2(immutable_uri(path_).c_str(), &db_,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    read_only_ = true;
    if (rc == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &stmt, nullptr);
      if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        version = sqlite3_column_int64(stmt, 0);
        rc = SQLITE_OK;
      }
      sqlite3_finalize(stmt);
    }
  }
  if (is_corrupt(rc)) {
    open_problem_ = db_reason();
    return Attach::corrupt;
  }
  if (rc != SQLITE_OK) {
    open_problem_ = db_reason();
    return Attach::failed;
  }
  if (version < 1) {
    if (!alone) return Attach::needs_schema;
    if (read_only_) return Attach::failed;  // open_problem_ says why
    return Attach::needs_schema;
  }
  // Before the statements are prepared: a change of the connection's settings makes SQLite
  // prepare every statement again at its next use.
  configure();
  // Preparing reads the schema: a damaged one shows here.
  if (!prepare_statements()) {
    const bool corrupt = is_corrupt(sqlite3_errcode(db_));
    open_problem_ = db_reason();
    return corrupt ? Attach::corrupt : Attach::failed;
  }
  value_index_ = has_value_index();
  return Attach::ready;
}

bool Store::create_schema() {
  // WAL with synchronous=NORMAL: a killed process loses no committed transaction and never
  // leaves a corrupt file; a power loss may drop the last commits, never a part of one. Turning
  // WAL on does not wait for a reader of the new file, so a busy answer is tried again.
  const auto deadline = std::chrono::steady_clock::now() + kBusyRetryFor;
  for (const char* step : {"PRAGMA journal_mode=WAL", static_cast<const char*>(nullptr)}) {
    for (;;) {
      int rc = SQLITE_OK;
      if (step != nullptr) {
        rc = exec_rc(step);
      } else {
        rc = exec_rc("BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) rc = exec_rc(kSchema);
        if (rc == SQLITE_OK) rc = exec_rc("COMMIT");
        if (rc != SQLITE_OK) rollback();
      }
      if (rc == SQLITE_OK) break;
      if (!is_busy(rc) || std::chrono::steady_clock::now() >= deadline) {
        open_problem_ = "cannot be created: " + db_reason();
        return false;
      }
      std::this_thread::sleep_for(kBusyRetryPause);
    }
  }
  return true;
}

namespace {

// The text of each kept statement, in the order of Store::Kept.
constexpr const char* kKeptSql[] = {
    // find_child
    "SELECT id FROM reg_key WHERE parent = ?1 AND name = ?2",
    // key_row
    "SELECT parent, name FROM reg_key WHERE id = ?1",
    // insert_key
    "INSERT INTO reg_key (parent, name) VALUES (?1, ?2)",
    // has_children
    "SELECT 1 FROM reg_key WHERE parent = ?1 LIMIT 1",
    // delete_key
    "DELETE FROM reg_key WHERE id = ?1",
    // delete_key_values
    "DELETE FROM reg_value WHERE key = ?1",
    // enum_key
    "SELECT name FROM reg_key WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
    // get_value
    "SELECT type, data FROM reg_value WHERE key = ?1 AND name = ?2",
    // put_value
    "INSERT OR REPLACE INTO reg_value (key, name, type, data) SELECT ?1, ?2, ?3, ?4 "
    "WHERE EXISTS (SELECT 1 FROM reg_key WHERE id = ?1)",
    // delete_value
    "DELETE FROM reg_value WHERE key = ?1 AND name = ?2",
    // enum_value
    "SELECT name, type FROM reg_value WHERE key = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
    // subkey_numbers: the names of a prefix followed by a digit, straight from the index of
    // names; no value is read.
    "SELECT name FROM reg_key WHERE parent = ?1 AND name >= ?2 AND name < ?3",
    // first_long_name: the first name of at least ?3 bytes up to ?2.
    "SELECT name FROM reg_key WHERE parent = ?1 AND name <= ?2 AND "
    "length(CAST(name AS BLOB)) >= ?3 ORDER BY name LIMIT 1",
    // indexed_holders: the keys whose indexed value has the text ?1, from the index. It cannot
    // be prepared in a store without the index.
    "SELECT key FROM reg_value INDEXED BY reg_value_file_name "
    "WHERE name = 'FileName' AND data = ?1 AND type = 1",
    // begin
    "BEGIN IMMEDIATE",
    // begin_read: a transaction that reads one snapshot, written to by nothing.
    "BEGIN",
    // commit
    "COMMIT",
    // rollback
    "ROLLBACK",
};

}  // namespace

bool Store::prepare_statements() { return kept(Kept::find_child) != nullptr; }

sqlite3_stmt* Store::kept(Kept which) {
  static_assert(std::size(kKeptSql) == kKeptCount);
  sqlite3_stmt*& stmt = kept_[static_cast<std::size_t>(which)];
  if (stmt == nullptr && db_ != nullptr) {
    if (sqlite3_prepare_v3(db_, kKeptSql[static_cast<std::size_t>(which)], -1,
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
  }
  return stmt;
}

sqlite3_stmt* Store::kept_query(const std::string& sql) {
  if (const auto it = kept_queries_.find(sql); it != kept_queries_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  if (kept_queries_.size() >= kMaxKeptQueries) {
    // Callers ask a few shapes; one asking many more gets no more kept than this.
    for (auto& query : kept_queries_) sqlite3_finalize(query.second);
    kept_queries_.clear();
  }
  kept_queries_.emplace(sql, stmt);
  return stmt;
}

Store::ReadScope::ReadScope(Store* store) : store_(store) {
  if (store_->db_ != nullptr && sqlite3_get_autocommit(store_->db_) != 0) {
    began_ = store_->run(Kept::begin_read) == SQLITE_DONE;
  }
}

Store::ReadScope::~ReadScope() {
  // Ends the reading; a read transaction has nothing to commit.
  if (began_) store_->run(Kept::commit);
}

int Store::run(Kept which) {
  Stmt stmt(kept(which));
  return stmt.step();
}

bool Store::set_aside() {
  close_db();
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string target = path_ + ".corrupt-" + stamp;
  for (int n = 1; file_exists(target); ++n) {
    target = path_ + ".corrupt-" + stamp + "-" + std::to_string(n);
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    open_problem_ += std::string("; cannot be moved aside: ") + std::strerror(errno);
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (file_exists(path_ + suffix)) ::rename((path_ + suffix).c_str(), (target + suffix).c_str());
  }
  std::fprintf(stderr,
               "quenlo: the store %s was corrupt (%s); kept it as %s and started a new one\n",
               path_.c_str(), open_problem_.c_str(), target.c_str());
  open_problem_.clear();
  return true;
}

bool Store::open(const std::string& dir) {
  path_ = dir + "/registry.db";
  MutexLock db_lock(db_mutex_);
  Attach result = attach(false);
  if (result != Attach::ready) {
    // Creating, or replacing a corrupt store, is done by one process at a time; the others find
    // the store made when they get the lock.
    close_db();
    const int lock = lock_store_directory(dir);
    result = attach(true);
    if (result == Attach::corrupt && set_aside()) result = attach(true);
    if (result == Attach::needs_schema) {
      configure();
      result = create_schema() && prepare_statements() ? Attach::ready : Attach::failed;
      value_index_ = result == Attach::ready;
      if (result != Attach::ready && open_problem_.empty()) {
        open_problem_ = db_reason();
      }
    }
    unlock_store_directory(lock);
  }
  if (result != Attach::ready) {
    close_db();
    return false;
  }
  if (!read_only_) open_problem_.clear();
  roots_[0] = std::make_shared<KeyNode>(kCurrentUserId);
  roots_[1] = std::make_shared<KeyNode>(kClassesRootId);
  db_lock.unlock();
  flusher_ = std::thread([this] { flusher_main(); });
  open_ = true;
  return true;
}

RegistryCondition Store::condition() {
  RegistryCondition c;
  c.path = path_;
  c.readable = open_;
  MutexLock lock(condition_mutex_);
  c.writable = open_ && !read_only_ && write_problem_.empty();
  if (!open_ || read_only_) {
    c.reason = open_problem_;
  } else {
    c.reason = write_problem_;
  }
  return c;
}

RegStatus Store::write_failed() {
  std::string reason = db_reason();
  MutexLock lock(condition_mutex_);
  write_problem_ = std::move(reason);
  return RegStatus::failed;
}

void Store::write_succeeded() {
  MutexLock lock(condition_mutex_);
  write_problem_.clear();
}

void Store::shutdown() {
  write_through_.store(true);
  {
    MutexLock lock(flush_mutex_);
    stop_ = true;
  }
  flush_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  MutexLock run(flush_run_mutex_);
  {
    MutexLock lock(db_mutex_);
    if (db_ == nullptr) return;
  }
  // A write that failed may succeed a moment later (a lock held by another process, space
  // freed); what still fails is said, not lost in silence.
  RegStatus status = flush_run();
  for (int attempt = 1; attempt < 3 && status != RegStatus::ok; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = flush_run();
  }
  MutexLock lock(db_mutex_);
  if (status != RegStatus::ok) {
    std::size_t lost = 0;
    for (ValueShard& shard : value_shards_) {
      MutexLock shard_lock(shard.mutex);
      for (const auto& entry : shard.keys) lost += entry.second.size();
    }
    std::string reason;
    {
      MutexLock condition_lock(condition_mutex_);
      reason = write_problem_;
    }
    std::fprintf(stderr, "quenlo: %zu record value%s could not be saved in the store %s: %s\n",
                 lost, lost == 1 ? "" : "s", path_.c_str(), reason.c_str());
  }
  fold_long_log();
  close_db();
}

int Store::on_log_commit(void* self, sqlite3* db, const char* name, int pages) {
  // Called inside each commit of the connection, which its caller makes with db_mutex_ held.
  static_cast<Store*>(self)->log_pages_ = pages;
  // Without waiting for anyone: what other processes still read stays for the next fold.
  if (pages >= kLongLogPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

void Store::fold_long_log() {
  // The log's length as of this connection's last commit. The file's size tells nothing: it
  // keeps its length when the log starts again from its beginning. A connection that committed
  // nothing leaves the log to one that does.
  if (read_only_ || log_pages_ < kLongLogPages) return;
  // Without waiting for anyone: what other processes still read stays for the next fold.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

RegStatus Store::checkpoint() {
  const RegStatus status = flush();
  MutexLock lock(db_mutex_);
  if (db_ == nullptr) return RegStatus::failed;
  fold_long_log();
  return status;
}

// --- database helpers (db_mutex_ held) -------------------------------------------------------

bool Store::exec(const char* sql) { return exec_rc(sql) == SQLITE_OK; }

int Store::exec_rc(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

bool Store::begin() {
  // In a transaction of its own, so that a failure to make it (a full disk) leaves the write
  // that follows as it would be without it; lookups work without it, only slower.
  if (!value_index_ && !read_only_) value_index_ = exec(kValueIndex);
  return run(Kept::begin) == SQLITE_DONE;
}

bool Store::has_value_index() {
  // The statement that reads the index can be prepared only when the schema has the index.
  return kept(Kept::indexed_holders) != nullptr;
}

bool Store::commit() { return run(Kept::commit) == SQLITE_DONE; }

void Store::rollback() {
  if (db_ != nullptr && !sqlite3_get_autocommit(db_)) run(Kept::rollback);
}

std::int64_t Store::find_child(std::int64_t parent, std::string_view name) {
  Stmt stmt(kept(Kept::find_child));
  stmt.bind(1, parent).bind(2, name);
  int rc = stmt.step();
  if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt.get(), 0);
  return rc == SQLITE_DONE ? 0 : -1;
}

int Store::key_exists(std::int64_t id) {
  Stmt stmt(kept(Kept::key_row));
  stmt.bind(1, id);
  int rc = stmt.step();
  if (rc == SQLITE_ROW) return 1;
  return rc == SQLITE_DONE ? 0 : -1;
}

std::string Store::child_key(std::int64_t parent, std::string_view name) {
  std::string key(sizeof parent, '\0');
  std::memcpy(key.data(), &parent, sizeof parent);
  key.append(name);
  return key;
}

void Store::remember_child(std::int64_t parent, std::string_view name, std::int64_t child) {
  if (child_ids_.size() >= kMaxKnownChildren) child_ids_.clear();
  child_ids_[child_key(parent, name)] = child;
}

std::int64_t Store::known_path(std::int64_t parent, const std::vector<std::string_view>& levels) {
  std::int64_t id = parent;
  for (std::string_view level : levels) {
    const auto it = child_ids_.find(child_key(id, level));
    if (it == child_ids_.end()) return 0;
    id = it->second;
  }
  return id;
}

void Store::forget_path(std::int64_t parent, const std::vector<std::string_view>& levels) {
  std::int64_t id = parent;
  for (std::string_view level : levels) {
    const auto it = child_ids_.find(child_key(id, level));
    if (it == child_ids_.end()) return;
    id = it->second;
    child_ids_.erase(it);
  }
}

RegStatus Store::check_alive(KeyNode& node) {
  if (node.deleted.load()) return RegStatus::key_deleted;
  if (node.id == kCurrentUserId || node.id == kClassesRootId) return RegStatus::ok;
  int exists = key_exists(node.id);
  if (exists < 0) return RegStatus::failed;
  if (exists == 0) {
    node.deleted.store(true);
    drop_pending(node.id);
    return RegStatus::key_deleted;
  }
  return RegStatus::ok;
}

void Store::mark_deleted(std::int64_t id) {
  MutexLock lock(nodes_mutex_);
  auto it = nodes_.find(id);
  if (it != nodes_.end()) it->second.node->deleted.store(true);
}

void Store::drop_pending(std::int64_t id) {
  for (ValueShard& shard : value_shards_) {
    MutexLock lock(shard.mutex);
    shard.keys.erase(id);
  }
}

RegKey Store::new_handle(std::int64_t id) {
  RegKey handle = static_cast<RegKey>(g_next_handle.fetch_add(1));
  std::shared_ptr<KeyNode> node;
  {
    MutexLock lock(nodes_mutex_);
    NodeSlot& slot = nodes_[id];
    if (!slot.node) slot.node = std::make_shared<KeyNode>(id);
    ++slot.open_handles;
    node = slot.node;
  }
  HandleShard& shard = handle_shard(handle);
  MutexLock lock(shard.mutex);
  shard.map.emplace(static_cast<std::uint64_t>(handle), HandleEntry{std::move(node)});
  return handle;
}

std::shared_ptr<KeyNode> Store::resolve(RegKey key, RegStatus* status) {
  std::shared_ptr<KeyNode> node;
  if (key == RegKey::current_user) {
    node = roots_[0];
  } else if (key == RegKey::classes_root) {
    node = roots_[1];
  } else {
    HandleShard& shard = handle_shard(key);
    MutexLock lock(shard.mutex);
    auto it = shard.map.find(static_cast<std::uint64_t>(key));
    if (it != shard.map.end()) node = it->second.node;
  }
  if (!node) {
    *status = RegStatus::invalid_handle;
  } else if (node->deleted.load()) {
    *status = RegStatus::key_deleted;
    node.reset();
  } else {
    *status = RegStatus::ok;
  }
  return node;
}

RegStatus Store::resolve_id(RegKey key, std::int64_t* id) {
  if (key == RegKey::current_user) {
    *id = kCurrentUserId;
    return RegStatus::ok;
  }
  if (key == RegKey::classes_root) {
    *id = kClassesRootId;
    return RegStatus::ok;
  }
  HandleShard& shard = handle_shard(key);
  MutexLock lock(shard.mutex);
  auto it = shard.map.find(static_cast<std::uint64_t>(key));
  if (it == shard.map.end()) return RegStatus::invalid_handle;
  const KeyNode& node = *it->second.node;
  if (node.deleted.load(std::memory_order_acquire)) return RegStatus::key_deleted;
  *id = node.id;
  return RegStatus::ok;
}

std::pair<Store::ValueMap*, Store::ValueMap::iterator> Store::find_pending(PendingMap& keys,
                                                                           std::int64_t id,
                                                                           std::string_view name) {
  const auto values = keys.find(id);
  if (values == keys.end()) return {nullptr, {}};
  const auto it = values->second.find(name);
  if (it == values->second.end()) return {nullptr, {}};
  return {&values->second, it};
}

// --- keys --------------------------------------------------------------------------------------

Store::KeyAccess Store::access(RegKey key, bool alive) {
  KeyAccess a;
  a.node = resolve(key, &a.status);
  if (!a.node) return a;
  if (db_ == nullptr) {
    a.status = RegStatus::failed;
  } else if (alive) {
    a.status = check_alive(*a.node);  // another process may have deleted the key
  }
  if (a.status != RegStatus::ok) a.node.reset();
  return a;
}

RegStatus Store::open_key(RegKey parent, std::string_view path, bool create, RegKey* out,
                          bool* created) {
  std::vector<std::string_view> levels;
  if (!split_path(path, &levels)) return RegStatus::bad_path;
  MutexLock lock(db_mutex_);
  KeyAccess a = access(parent, false);
  if (!a.node) return a.status;
  if (!levels.empty() && !(create && read_only_)) {
    // A path looked up before: one read tells whether its key is still there.
    const std::int64_t known = known_path(a.node->id, levels);
    if (known > 0) {
      const int exists = key_exists(known);
      if (exists < 0) return RegStatus::failed;
      if (exists > 0) {
        *out = new_handle(known);
        if (created != nullptr) *created = false;
        return RegStatus::ok;
      }
      forget_path(a.node->id, levels);
    }
  }
  // Creating reads and writes in one write transaction, so two processes creating the same
  // path end with one key; opening reads its levels in one read transaction.
  std::optional<ReadScope> reading;
  if (!create && levels.size() > 1) reading.emplace(this);
  if (create && (read_only_ || !begin())) return write_failed();
  RegStatus status = check_alive(*a.node);
  std::int64_t id = a.node->id;
  bool made = false;
  // The levels found or made, remembered once they are committed.
  std::vector<std::pair<std::int64_t, std::int64_t>> steps;  // parent, child
  for (std::string_view level : levels) {
    if (status != RegStatus::ok) break;
    std::int64_t child = find_child(id, level);
    if (child < 0) {
      status = RegStatus::failed;
    } else if (child > 0) {
      steps.emplace_back(id, child);
      id = child;
    } else if (!create) {
      status = RegStatus::not_found;
    } else {
      Stmt stmt(kept(Kept::insert_key));
      stmt.bind(1, id).bind(2, level);
      if (stmt.step() != SQLITE_DONE) {
        status = write_failed();
      } else {
        const std::int64_t made_id = sqlite3_last_insert_rowid(db_);
        steps.emplace_back(id, made_id);
        id = made_id;
        made = true;
      }
    }
  }
  if (create) {
    if (status == RegStatus::ok) {
      if (commit()) {
        write_succeeded();
      } else {
        status = write_failed();
      }
    }
    if (status != RegStatus::ok) rollback();
  }
  if (status != RegStatus::ok) return status;
  // Only committed keys: the id of a key made in a transaction rolled back may be given again.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    remember_child(steps[i].first, levels[i], steps[i].second);
  }
  *out = new_handle(id);
  if (created != nullptr) *created = made;
  return RegStatus::ok;
}

void Store::close_key(RegKey key) {
  if (is_root(key) || key == RegKey::null) return;
  bool hooked = false;
  {
    MutexLock lock(hooks_mutex_);
    hooked = hooked_handles_.count(static_cast<std::uint64_t>(key)) != 0;
  }
  if (hooked) set_pre_commit_hook(key, {});
  std::shared_ptr<KeyNode> node;
  {
    HandleShard& shard = handle_shard(key);
    MutexLock lock(shard.mutex);
    auto it = shard.map.find(static_cast<std::uint64_t>(key));
    if (it == shard.map.end()) return;
    node = std::move(it->second.node);
    shard.map.erase(it);
  }
  MutexLock lock(nodes_mutex_);
  auto slot = nodes_.find(node->id);
  if (slot != nodes_.end() && --slot->second.open_handles == 0) nodes_.erase(slot);
}

RegStatus Store::delete_key(RegKey parent, std::string_view path) {
  std::vector<std::string_view> levels;
  if (!split_path(path, &levels)) return RegStatus::bad_path;
  MutexLock lock(db_mutex_);
  KeyAccess a = access(parent, false);
  if (!a.node) return a.status;
  if (read_only_ || !begin()) return write_failed();
  RegStatus status = check_alive(*a.node);
  std::int64_t id = a.node->id;
  std::int64_t parent_id = 0;
  for (std::string_view level : levels) {
    if (status != RegStatus::ok) break;
    std::int64_t child = find_child(id, level);
    if (child < 0) status = RegStatus::failed;
    if (child == 0) status = RegStatus::not_found;
    parent_id = id;
    id = child;
  }
  if (status == RegStatus::ok && (id == kCurrentUserId || id == kClassesRootId)) {
    status = RegStatus::has_subkeys;
  }
  if (status == RegStatus::ok) {
    Stmt children(kept(Kept::has_children));
    children.bind(1, id);
    int rc = children.step();
    if (rc == SQLITE_ROW) status = RegStatus::has_subkeys;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) status = RegStatus::failed;
  }
  if (status == RegStatus::ok) {
    Stmt values(kept(Kept::delete_key_values));
    values.bind(1, id);
    Stmt key(kept(Kept::delete_key));
    key.bind(1, id);
    if (values.step() != SQLITE_DONE || key.step() != SQLITE_DONE) status = write_failed();
  }
  if (status == RegStatus::ok) {
    if (commit()) {
      write_succeeded();
    } else {
      status = write_failed();
    }
  }
  if (status != RegStatus::ok) {
    rollback();
    return status;
  }
  // Handles learn of it before this returns; writes already pending for it are dropped.
  if (!levels.empty()) child_ids_.erase(child_key(parent_id, levels.back()));
  mark_deleted(id);
  drop_pending(id);
  return RegStatus::ok;
}

RegStatus Store::enum_key(RegKey key, std::uint32_t index, std::string* out) {
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, false);
  if (!a.node) return a.status;
  Stmt stmt(kept(Kept::enum_key));
  stmt.bind(1, a.node->id).bind(2, static_cast<std::int64_t>(index));
  int rc = stmt.step();
  if (rc == SQLITE_ROW) {
    *out = column_text(stmt.get(), 0);
    return RegStatus::ok;
  }
  if (rc != SQLITE_DONE) return RegStatus::failed;
  RegStatus status = check_alive(*a.node);
  return status == RegStatus::ok ? RegStatus::no_more_items : status;
}

// --- values ------------------------------------------------------------------------------------

RegStatus Store::set_value(RegKey key, std::string_view name, RegType type, std::uint32_t dword,
                           std::string_view text) {
  if (!valid_value_name(name)) return RegStatus::bad_path;
  std::int64_t id = 0;
  RegStatus status = resolve_id(key, &id);
  if (status != RegStatus::ok) return status;
  if (read_only_) return RegStatus::failed;  // nothing could ever save it
  {
    std::shared_lock<WriterFirstLock> cut(cut_mutex_);
    ValueShard& shard = value_shard(id, name);
    MutexLock lock(shard.mutex);
    ValueMap& values = shard.keys[id];
    auto it = values.find(name);
    if (it == values.end()) it = values.emplace(std::string(name), PendingValue{}).first;
    PendingValue& value = it->second;
    value.seq = ++shard.next_seq;
    value.type = type;
    value.dword = dword;
    value.text.assign(text);
  }
  note_dirty();
  if (write_through_.load()) return flush();
  return RegStatus::ok;
}

RegStatus Store::query_value(RegKey key, std::string_view name, PendingValue* out) {
  if (!valid_value_name(name)) return RegStatus::bad_path;
  // With db_mutex_ held no flush is half done: a write is either pending or committed.
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, false);
  if (!a.node) return a.status;
  bool pending = false;
  {
    ValueShard& shard = value_shard(a.node->id, name);
    MutexLock shard_lock(shard.mutex);
    if (const auto [values, it] = find_pending(shard.keys, a.node->id, name); values != nullptr) {
      *out = it->second;
      pending = true;
    }
  }
  // Another process may have deleted the key. A value found in the database needs no check:
  // a key's values go in the same transaction as the key.
  if (pending) return check_alive(*a.node);
  Stmt stmt(kept(Kept::get_value));
  stmt.bind(1, a.node->id).bind(2, name);
  int rc = stmt.step();
  if (rc == SQLITE_ROW) {
    out->type = sqlite3_column_int64(stmt.get(), 0) == static_cast<std::int64_t>(RegType::dword)
                    ? RegType::dword
                    : RegType::string;
    if (out->type == RegType::dword) {
      out->dword = static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 1));
      out->text.clear();
    } else {
      out->dword = 0;
      out->text = column_text(stmt.get(), 1);
    }
    return RegStatus::ok;
  }
  if (rc != SQLITE_DONE) return RegStatus::failed;
  const RegStatus status = check_alive(*a.node);
  return status == RegStatus::ok ? RegStatus::not_found : status;
}

RegStatus Store::enum_value(RegKey key, std::uint32_t index, std::string* name, RegType* type) {
  RegStatus status = RegStatus::ok;
  if (!resolve(key, &status)) return status;
  // Rare: write what is pending, then the database alone has the answer.
  status = flush();
  if (status != RegStatus::ok) return status;
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, false);
  if (!a.node) return a.status;
  Stmt stmt(kept(Kept::enum_value));
  stmt.bind(1, a.node->id).bind(2, static_cast<std::int64_t>(index));
  int rc = stmt.step();
  if (rc == SQLITE_ROW) {
    *name = column_text(stmt.get(), 0);
    *type = sqlite3_column_int64(stmt.get(), 1) == static_cast<std::int64_t>(RegType::dword)
                ? RegType::dword
                : RegType::string;
    return RegStatus::ok;
  }
  if (rc != SQLITE_DONE) return RegStatus::failed;
  status = check_alive(*a.node);
  return status == RegStatus::ok ? RegStatus::no_more_items : status;
}

RegStatus Store::ready_for_query(RegKey key, const std::vector<std::string>& value_names) {
  for (const std::string& name : value_names) {
    if (!valid_value_name(name)) return RegStatus::bad_path;
  }
  RegStatus status = RegStatus::ok;
  if (!resolve(key, &status)) return status;
  // What is pending is written first: then the database alone has the answer.
  return flush();
}

RegStatus Store::query_subkey_strings(RegKey key, const std::vector<std::string>& value_names,
                                      std::size_t max_bytes, std::vector<SubkeyStrings>* out) {
  if (const RegStatus status = ready_for_query(key, value_names); status != RegStatus::ok) {
    return status;
  }
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, true);
  if (!a.node) return a.status;
  std::string sql =
      "SELECT k.name, v.name, v.type, v.data FROM reg_key AS k LEFT JOIN reg_value AS v "
      "ON v.key = k.id AND v.name IN (";
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    sql += std::to_string(i + 2);
  }
  if (value_names.empty()) sql += "NULL";
  sql += ") WHERE k.parent = ?1 ORDER BY k.name";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return RegStatus::failed;
  }
  // Owned here, not one of the persistent statements: finalized, not reset.
  sqlite3_bind_int64(raw, 1, a.node->id);
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    sqlite3_bind_text(raw, static_cast<int>(i + 2), value_names[i].c_str(),
                      static_cast<int>(value_names[i].size()), SQLITE_STATIC);
  }
  std::vector<SubkeyStrings> list;
  const int rc = collect_subkey_strings(raw, value_names, max_bytes, &list);
  sqlite3_finalize(raw);
  if (rc != SQLITE_DONE) return RegStatus::failed;
  *out = std::move(list);
  return RegStatus::ok;
}

int Store::collect_subkey_strings(sqlite3_stmt* stmt, const std::vector<std::string>& value_names,
                                  std::size_t max_bytes, std::vector<SubkeyStrings>* list) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string name = column_text(stmt, 0);
    if (list->empty() || list->back().name != name) {
      list->push_back(
          {std::move(name), std::vector<std::optional<std::string>>(value_names.size())});
    }
    if (sqlite3_column_type(stmt, 1) == SQLITE_NULL ||
        sqlite3_column_int64(stmt, 2) != static_cast<std::int64_t>(RegType::string)) {
      continue;
    }
    const std::string value_name = column_text(stmt, 1);
    std::string text = column_text(stmt, 3);
    if (text.size() + 1 > max_bytes) continue;
    for (std::size_t i = 0; i < value_names.size(); ++i) {
      if (value_names[i] == value_name) list->back().values[i] = text;
    }
  }
  return rc;
}

RegStatus Store::query_matching_subkeys(
    RegKey key, const std::vector<std::pair<std::string, std::string>>& match,
    const std::vector<std::string>& value_names, std::size_t max_bytes, std::size_t name_bytes,
    std::vector<SubkeyStrings>* out) {
  for (const auto& [name, text] : match) {
    if (!valid_value_name(name)) return RegStatus::bad_path;
  }
  if (const RegStatus status = ready_for_query(key, value_names); status != RegStatus::ok) {
    return status;
  }
  MutexLock lock(db_mutex_);
  // One snapshot for every read below.
  ReadScope reading(this);
  KeyAccess a = access(key, true);
  if (!a.node) return a.status;
  // Without the index (a store that has not been written since it was made without it), every
  // subkey is looked at.
  const bool indexed = !match.empty() && match.front().first == kIndexedValueName &&
                       kept(Kept::indexed_holders) != nullptr;
  std::vector<SubkeyStrings> list;
  const int rc = indexed ? indexed_matches(a.node->id, match, value_names, max_bytes, &list)
                         : scanned_matches(a.node->id, match, value_names, max_bytes, &list);
  bool ok = rc == SQLITE_DONE;
  if (ok && name_bytes > 0 && !list.empty()) {
    // The first name that does not fit, among those up to the last match, ends the list.
    Stmt names(kept(Kept::first_long_name));
    names.bind(1, a.node->id)
        .bind(2, std::string_view(list.back().name))
        .bind(3, static_cast<std::int64_t>(name_bytes));
    const int found = names.step();
    if (found == SQLITE_ROW) {
      const std::string end = column_text(names.get(), 0);
      std::erase_if(list, [&end](const SubkeyStrings& entry) { return entry.name >= end; });
    }
    ok = found == SQLITE_ROW || found == SQLITE_DONE;
  }
  if (!ok) return RegStatus::failed;
  *out = std::move(list);
  return RegStatus::ok;
}

int Store::string_value(std::int64_t id, std::string_view name, std::string* text) {
  Stmt stmt(kept(Kept::get_value));
  stmt.bind(1, id).bind(2, name);
  const int rc = stmt.step();
  if (rc != SQLITE_ROW) return rc;
  if (sqlite3_column_int64(stmt.get(), 0) != static_cast<std::int64_t>(RegType::string)) {
    return SQLITE_DONE;
  }
  *text = column_text(stmt.get(), 1);
  return SQLITE_ROW;
}

int Store::indexed_matches(std::int64_t parent,
                           const std::vector<std::pair<std::string, std::string>>& match,
                           const std::vector<std::string>& value_names, std::size_t max_bytes,
                           std::vector<SubkeyStrings>* list) {
  // The keys that hold the indexed value's text, from its index: few, whatever the store holds.
  std::vector<std::int64_t> holders;
  {
    Stmt stmt(kept(Kept::indexed_holders));
    stmt.bind(1, std::string_view(match.front().second));
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) holders.push_back(sqlite3_column_int64(stmt.get(), 0));
    if (rc != SQLITE_DONE) return rc;
  }

  std::string text;
  for (const std::int64_t id : holders) {
    std::string name;
    {
      Stmt row(kept(Kept::key_row));
      row.bind(1, id);
      const int rc = row.step();
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return rc;
      if (sqlite3_column_int64(row.get(), 0) != parent) continue;
      name = column_text(row.get(), 1);
    }
    bool matches = true;
    for (std::size_t i = 1; i < match.size() && matches; ++i) {
      const int rc = string_value(id, match[i].first, &text);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
      matches = rc == SQLITE_ROW && text == match[i].second;
    }
    if (!matches) continue;
    SubkeyStrings entry{std::move(name),
                        std::vector<std::optional<std::string>>(value_names.size())};
    for (std::size_t i = 0; i < value_names.size(); ++i) {
      const int rc = string_value(id, value_names[i], &text);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
      if (rc == SQLITE_ROW && text.size() + 1 <= max_bytes) entry.values[i] = text;
    }
    list->push_back(std::move(entry));
  }
  // In enumeration order: byte order of the names, as SQLite orders them.
  std::sort(list->begin(), list->end(),
            [](const SubkeyStrings& a, const SubkeyStrings& b) { return a.name < b.name; });
  return SQLITE_DONE;
}

int Store::scanned_matches(std::int64_t parent,
                           const std::vector<std::pair<std::string, std::string>>& match,
                           const std::vector<std::string>& value_names, std::size_t max_bytes,
                           std::vector<SubkeyStrings>* list) {
  // Parameters: ?1 the key, then each match's name and text, then the value names.
  int next = 2;
  std::string sql = "SELECT k.name, v.name, v.type, v.data FROM ";
  std::string conditions;
  for (std::size_t i = 0; i < match.size(); ++i) {
    const std::string m = "m" + std::to_string(i);
    sql += "reg_value AS " + m + (i == 0 ? ", reg_key AS k" : "") + ", ";
    conditions += " AND " + m + ".key = k.id AND " + m + ".name = ?" + std::to_string(next) +
                  " AND " + m + ".data = ?" + std::to_string(next + 1) + " AND " + m +
                  ".type = " + std::to_string(static_cast<int>(RegType::string));
    next += 2;
  }
  if (match.empty()) {
    sql += "reg_key AS k ";
  } else {
    sql.resize(sql.size() - std::string_view(", ").size());
    sql += ' ';
  }
  sql += "LEFT JOIN reg_value AS v ON v.key = k.id AND v.name IN (";
  const int first_value_name = next;
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    sql += std::to_string(next++);
  }
  if (value_names.empty()) sql += "NULL";
  sql += ") WHERE k.parent = ?1" + conditions + " ORDER BY k.name";
  // Kept for the next query of the same shape: the text depends only on how many names there
  // are.
  Stmt query(kept_query(sql));
  if (query.get() == nullptr) return SQLITE_ERROR;
  query.bind(1, parent);
  for (std::size_t i = 0; i < match.size(); ++i) {
    const int at = 2 + 2 * static_cast<int>(i);
    query.bind(at, std::string_view(match[i].first));
    query.bind(at + 1, std::string_view(match[i].second));
  }
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    query.bind(first_value_name + static_cast<int>(i), std::string_view(value_names[i]));
  }
  return collect_subkey_strings(query.get(), value_names, max_bytes, list);
}

RegStatus Store::first_unused_subkey_number(RegKey key, std::string_view prefix,
                                            std::int32_t* out) {
  MutexLock lock(db_mutex_);
  ReadScope reading(this);
  KeyAccess a = access(key, true);
  if (!a.node) return a.status;
  const std::string low = std::string(prefix) + '0';
  const std::string high = std::string(prefix) + static_cast<char>('9' + 1);
  Stmt names(kept(Kept::subkey_numbers));
  names.bind(1, a.node->id).bind(2, std::string_view(low)).bind(3, std::string_view(high));
  sqlite3_stmt* raw = names.get();
  // Of m names, the smallest unused number is at most m: only those below m + 1 count.
  std::vector<std::int64_t> numbers;
  int rc;
  while ((rc = names.step()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const std::string_view digits =
        std::string_view(text != nullptr ? text : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)))
            .substr(prefix.size());
    // Only the name as the number is written: no sign, no leading zero, nothing after it.
    if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1) ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    std::int64_t value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    numbers.push_back(value);
  }
  if (rc != SQLITE_DONE) return RegStatus::failed;
  std::vector<bool> used(numbers.size() + 1, false);
  for (const std::int64_t value : numbers) {
    if (value < static_cast<std::int64_t>(used.size()))
      used[static_cast<std::size_t>(value)] = true;
  }
  std::int64_t n = 0;
  while (used[static_cast<std::size_t>(n)]) ++n;
  *out = static_cast<std::int32_t>(n);
  return RegStatus::ok;
}

RegStatus Store::delete_value(RegKey key, std::string_view name) {
  if (!valid_value_name(name)) return RegStatus::bad_path;
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, false);
  if (!a.node) return a.status;
  if (read_only_) return RegStatus::failed;
  bool was_pending = false;
  {
    ValueShard& shard = value_shard(a.node->id, name);
    MutexLock shard_lock(shard.mutex);
    if (const auto [values, it] = find_pending(shard.keys, a.node->id, name); values != nullptr) {
      values->erase(it);
      was_pending = true;
    }
  }
  Stmt stmt(kept(Kept::delete_value));
  stmt.bind(1, a.node->id).bind(2, name);
  if (stmt.step() != SQLITE_DONE) return write_failed();
  write_succeeded();
  if (was_pending || sqlite3_changes(db_) > 0) return RegStatus::ok;
  RegStatus status = check_alive(*a.node);
  return status == RegStatus::ok ? RegStatus::not_found : status;
}

// --- flushing ----------------------------------------------------------------------------------

void Store::note_dirty() {
  if (dirty_.load(std::memory_order_relaxed) || dirty_.exchange(true)) return;
  // First write since the last flush: wake the flusher. Taking its mutex orders this against
  // its check of dirty_, so the wake-up is not lost.
  { MutexLock lock(flush_mutex_); }
  flush_cv_.notify_one();
}

RegStatus Store::flush() {
  MutexLock run(flush_run_mutex_);
  return flush_run();
}

RegStatus Store::set_pre_commit_hook(RegKey key, PreCommitHook hook) {
  if (!hook) {
    // Detaching works on a closed key's handle too, as close_key needs. Hooks are called with
    // flush_run_mutex_ held: taking it waits for a call in progress.
    MutexLock run(flush_run_mutex_);
    MutexLock lock(hooks_mutex_);
    auto it = hooked_handles_.find(static_cast<std::uint64_t>(key));
    if (it == hooked_handles_.end()) return RegStatus::ok;
    auto per_key = hooks_.find(it->second);
    if (per_key != hooks_.end()) {
      per_key->second.erase(it->first);
      if (per_key->second.empty()) hooks_.erase(per_key);
    }
    hooked_handles_.erase(it);
    return RegStatus::ok;
  }
  std::int64_t id = 0;
  RegStatus status = resolve_id(key, &id);
  if (status != RegStatus::ok) return status;
  if (!open_) return RegStatus::failed;
  auto shared = std::make_shared<PreCommitHook>(std::move(hook));
  MutexLock lock(hooks_mutex_);
  hooks_[id][static_cast<std::uint64_t>(key)] = std::move(shared);
  hooked_handles_[static_cast<std::uint64_t>(key)] = id;
  return RegStatus::ok;
}

void Store::retry_later() {
  // The flusher may be asleep if a flush of another thread failed.
  dirty_.store(true);
  { MutexLock lock(flush_mutex_); }
  flush_cv_.notify_one();
}

std::vector<Store::HookCall> Store::hooks_for(const std::vector<PendingMap>& batches) {
  std::vector<HookCall> calls;
  MutexLock lock(hooks_mutex_);
  if (hooks_.empty()) return calls;
  // A key's values lie in several shards: its hooks run once per flush, not once per shard.
  std::vector<std::int64_t> keys;
  for (const PendingMap& batch : batches) {
    for (const auto& entry : batch) keys.push_back(entry.first);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::int64_t id : keys) {
    auto it = hooks_.find(id);
    if (it == hooks_.end()) continue;
    for (const auto& hook : it->second) calls.push_back({id, hook.second});
  }
  return calls;
}

bool Store::set_synchronous_full(bool full) {
  if (synchronous_full_ == full) return true;
  if (!exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) return false;
  synchronous_full_ = full;
  return true;
}

std::vector<Store::PendingMap> Store::copy_all_pending() {
  // No write is under way while the writes are copied, so they are copied as of one instant: of
  // two writes made one after the other, never the later without the earlier.
  std::unique_lock<WriterFirstLock> cut(cut_mutex_);
  std::vector<PendingMap> batches;
  for (ValueShard& shard : value_shards_) {
    MutexLock lock(shard.mutex);
    if (shard.keys.empty()) continue;
    batches.push_back(shard.keys);
  }
  return batches;
}

RegStatus Store::flush_run() {
  dirty_.store(false);
  MutexLock lock(db_mutex_);
  if (!db_) return RegStatus::failed;
  const std::vector<PendingMap> batches = copy_all_pending();
  if (batches.empty()) return RegStatus::ok;
  const std::vector<HookCall> calls = hooks_for(batches);
  std::vector<std::int64_t> failed;
  if (!calls.empty()) {
    // What the hooks make durable covers the copies, as they were written before the hooks
    // ran. The hooks may take long (a sync of gigabytes): the store serves everyone else
    // meanwhile. A failed hook's key is left pending for the next flush.
    lock.unlock();
    for (const HookCall& call : calls) {
      if (!(*call.hook)()) failed.push_back(call.key_id);
    }
    lock.lock();
    if (!db_) return RegStatus::failed;
    if (!failed.empty()) retry_later();
  }
  // A transaction carrying hooked values is synced too, so neither side can be lost without
  // the other.
  return commit_copies(batches, failed, !calls.empty());
}

RegStatus Store::commit_copies(const std::vector<PendingMap>& batches,
                               const std::vector<std::int64_t>& failed, bool durable) {
  auto skipped = [&failed](std::int64_t id) {
    return std::find(failed.begin(), failed.end(), id) != failed.end();
  };
  // Whether the write copied is still pending in any version: a value deleted since (or a key
  // deleted since) is not brought back.
  auto still_pending = [this](std::int64_t id, const std::string& name) {
    ValueShard& shard = value_shard(id, name);
    MutexLock lock(shard.mutex);
    return find_pending(shard.keys, id, name).first != nullptr;
  };
  std::vector<std::int64_t> gone;
  bool ok = set_synchronous_full(durable) && begin();
  for (const PendingMap& batch : batches) {
    for (const auto& [id, values] : batch) {
      if (skipped(id)) continue;
      for (const auto& [name, value] : values) {
        if (!ok) break;
        if (!still_pending(id, name)) continue;
        Stmt stmt(kept(Kept::put_value));
        stmt.bind(1, id).bind(2, name).bind(3, static_cast<std::int64_t>(value.type));
        if (value.type == RegType::dword) {
          stmt.bind(4, static_cast<std::int64_t>(value.dword));
        } else {
          stmt.bind(4, std::string_view(value.text));
        }
        if (stmt.step() != SQLITE_DONE) {
          ok = false;
        } else if (sqlite3_changes(db_) == 0) {
          gone.push_back(id);  // its key was deleted, perhaps by another process
        }
      }
    }
  }
  if (ok) ok = commit();
  if (!ok) {
    write_failed();
    rollback();
    // The writes are still pending: the next attempt commits them.
    retry_later();
    return RegStatus::failed;
  }
  write_succeeded();
  // Committed: a write not made again since is no longer pending. Readers hold db_mutex_, so
  // they see each value either here or in the database.
  for (const PendingMap& batch : batches) {
    for (const auto& [id, values] : batch) {
      if (skipped(id)) continue;
      for (const auto& [name, value] : values) {
        ValueShard& shard = value_shard(id, name);
        MutexLock shard_lock(shard.mutex);
        const auto [pending, it] = find_pending(shard.keys, id, name);
        if (pending == nullptr || it->second.seq != value.seq) continue;
        pending->erase(it);
        if (pending->empty()) shard.keys.erase(id);
      }
    }
  }
  for (std::int64_t id : gone) mark_deleted(id);
  // Only such a transaction must reach the disk before it returns: a key made or deleted next
  // waits for no sync (the log keeps commits in order either way).
  if (durable) set_synchronous_full(false);
  return RegStatus::ok;
}

void Store::flusher_main() {
  MutexLock lock(flush_mutex_);
  while (!stop_) {
    while (!stop_ && !dirty_.load()) flush_cv_.wait(flush_mutex_);
    if (stop_) break;
    // Let writes gather for one interval, then write them in one transaction.
    const auto gathered =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushIntervalMs);
    while (!stop_ && flush_cv_.wait_until(flush_mutex_, gathered)) {
    }
    if (stop_) break;
    lock.unlock();
    // On failure the writes stay pending and dirty_ set: the next round tries again.
    flush();
    lock.lock();
  }
}

}  // namespace platform::registry_detail
