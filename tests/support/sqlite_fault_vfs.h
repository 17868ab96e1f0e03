// An SQLite file layer for tests that fails writes on demand, as a full disk does: installed as
// the process's default, it passes everything to the system's layer and, while writes are
// refused, answers every write and truncation with SQLITE_FULL (the disk-full error). It also
// counts the syncs asked of the files.
#pragma once

namespace support {

// Installs the layer as the default for connections opened from now on (once per process) and
// sets whether writes are refused. Any thread.
void sqlite_refuse_writes(bool refuse);

// Installs the layer as sqlite_refuse_writes does and returns how many syncs its files (a
// database, its log, the directory excepted) have had since. Any thread.
long sqlite_syncs();

}  // namespace support
