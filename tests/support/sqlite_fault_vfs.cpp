/*
 * Wraps SQLite's default VFS in one that can refuse writes on demand and counts syncs. install()
 * copies the base VFS, puts its own functions in place of the calls that take a file name, and
 * registers the result as the default. A file opened through v_open gets g_methods, so SQLite's
 * later calls on it arrive at the f_ functions, which pass them to the base layer's file. The
 * tests and the connections meet in two atomics, g_refuse and g_syncs, whatever threads they run
 * on.
 */
#include "support/sqlite_fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace support {

namespace {

std::atomic<bool> g_refuse{false};
std::atomic<long> g_syncs{0};
// Set once by install() and only read afterwards. SQLite keeps pointers to g_vfs and g_methods, so
// these must live as long as the process.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};

// Our file: the base layer's file follows it in the same allocation.
struct FaultFile {
  // Must stay the first member: SQLite knows the file only as a sqlite3_file* and reads pMethods
  // through it, and of() casts that same pointer back.
  sqlite3_file header;
  sqlite3_file* base() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

FaultFile* of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }
sqlite3_file* base(sqlite3_file* file) { return of(file)->base(); }

int f_close(sqlite3_file* f) { return base(f)->pMethods->xClose(base(f)); }
int f_read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
  return base(f)->pMethods->xRead(base(f), p, n, o);
}
int f_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  // Refused before the base layer is asked, so none of the data reaches the file. Reads, locks and
  // syncs go on working meanwhile.
  if (g_refuse.load()) return SQLITE_FULL;
  return base(f)->pMethods->xWrite(base(f), p, n, o);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (g_refuse.load()) return SQLITE_FULL;
  return base(f)->pMethods->xTruncate(base(f), size);
}
int f_sync(sqlite3_file* f, int flags) {
  // Counted before the call, so a sync that fails is counted too.
  g_syncs.fetch_add(1);
  return base(f)->pMethods->xSync(base(f), flags);
}
int f_size(sqlite3_file* f, sqlite3_int64* size) {
  return base(f)->pMethods->xFileSize(base(f), size);
}
int f_lock(sqlite3_file* f, int l) { return base(f)->pMethods->xLock(base(f), l); }
int f_unlock(sqlite3_file* f, int l) { return base(f)->pMethods->xUnlock(base(f), l); }
int f_check(sqlite3_file* f, int* out) {
  return base(f)->pMethods->xCheckReservedLock(base(f), out);
}
int f_control(sqlite3_file* f, int op, void* arg) {
  return base(f)->pMethods->xFileControl(base(f), op, arg);
}
int f_sector(sqlite3_file* f) { return base(f)->pMethods->xSectorSize(base(f)); }
int f_device(sqlite3_file* f) { return base(f)->pMethods->xDeviceCharacteristics(base(f)); }
int f_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return base(f)->pMethods->xShmMap(base(f), region, size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return base(f)->pMethods->xShmLock(base(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) { base(f)->pMethods->xShmBarrier(base(f)); }
int f_shm_unmap(sqlite3_file* f, int del) { return base(f)->pMethods->xShmUnmap(base(f), del); }
int f_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
  return base(f)->pMethods->xFetch(base(f), o, n, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return base(f)->pMethods->xUnfetch(base(f), o, p);
}

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FaultFile* ours = of(file);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the base
  // layer's file is really open.
  ours->header.pMethods = nullptr;
  // The base layer is given its own VFS, not the wrapper, whose pAppData is cleared. The name goes
  // on as the very same pointer, since SQLite keeps URI parameters behind it.
  int rc = g_base->xOpen(g_base, name, ours->base(), flags, out_flags);
  if (rc == SQLITE_OK && ours->base()->pMethods != nullptr) ours->header.pMethods = &g_methods;
  return rc;
}
// A directory sync asked for by `sync` happens inside the base layer, so g_syncs does not see it.
int v_delete(sqlite3_vfs*, const char* name, int sync) {
  return g_base->xDelete(g_base, name, sync);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int v_full(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}

void install() {
  g_base = sqlite3_vfs_find(nullptr);
  // Version 3 tells SQLite that the shared memory and fetch calls exist. They are forwarded
  // unchecked, so the base layer's files must offer them as well.
  g_methods.iVersion = 3;
  g_methods.xClose = f_close;
  g_methods.xRead = f_read;
  g_methods.xWrite = f_write;
  g_methods.xTruncate = f_truncate;
  g_methods.xSync = f_sync;
  g_methods.xFileSize = f_size;
  g_methods.xLock = f_lock;
  g_methods.xUnlock = f_unlock;
  g_methods.xCheckReservedLock = f_check;
  g_methods.xFileControl = f_control;
  g_methods.xSectorSize = f_sector;
  g_methods.xDeviceCharacteristics = f_device;
  g_methods.xShmMap = f_shm_map;
  g_methods.xShmLock = f_shm_lock;
  g_methods.xShmBarrier = f_shm_barrier;
  g_methods.xShmUnmap = f_shm_unmap;
  g_methods.xFetch = f_fetch;
  g_methods.xUnfetch = f_unfetch;
  g_vfs = *g_base;  // time, randomness, sleeping, dynamic loading as the base layer
  // At version 1 SQLite ignores the later fields that the copy brought along from the base layer.
  g_vfs.iVersion = 1;
  // SQLite allocates this much for each file: an 8-byte header and a base file of 120 bytes make
  // 128, with the base file at offset 8.
  g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_base->szOsFile;
  g_vfs.pNext = nullptr;
  g_vfs.zName = "quenlo-test-fault";
  g_vfs.pAppData = nullptr;
  g_vfs.xOpen = v_open;
  g_vfs.xDelete = v_delete;
  g_vfs.xAccess = v_access;
  g_vfs.xFullPathname = v_full;
  // The 1 makes it the default, for connections that name no VFS. Those already open keep the
  // layer they have.
  sqlite3_vfs_register(&g_vfs, 1);
}

void install_once() {
  // A second install() would find g_vfs itself as the default and make it its own base, so that
  // each forwarded open would call itself without end.
  static std::once_flag once;
  std::call_once(once, install);
}

}  // namespace

void sqlite_refuse_writes(bool refuse) {
  install_once();
  // Read afresh at each write, so it also takes effect on files already open through the layer.
  g_refuse.store(refuse);
}

long sqlite_syncs() {
  install_once();
  return g_syncs.load();
}

}  // namespace support
