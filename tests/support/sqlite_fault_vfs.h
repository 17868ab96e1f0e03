// An SQLite file layer for tests that fails writes on demand, as a full disk does: installed as
// the process's default, it passes everything to the system's layer and, while writes are
// refused, answers every write and truncation with SQLITE_FULL (the disk-full error).
#pragma once

namespace support {

// Installs the layer as the default for connections opened from now on (once per process) and
// sets whether writes are refused. Any thread.
void sqlite_refuse_writes(bool refuse);

}  // namespace support
