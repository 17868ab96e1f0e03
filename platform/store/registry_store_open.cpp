// The store's schema, opening (creating a missing store, keeping a corrupt one aside), closing,
// its condition and its log, and the helpers that run statements on its connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/store/registry_lock.h"
#include "platform/store/registry_store.h"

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
  statements_.clear();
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

bool Store::prepare_statements() { return kept(Kept::find_child) != nullptr; }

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
    const std::size_t lost = pending_.count();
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

}  // namespace platform::registry_detail
