// Looks into a registry database with the `sqlite3` command, as a user would.
#pragma once

#include <string>

namespace support {

// Runs `sql` on the database at `db_path` with the sqlite3 command and returns its standard
// output without the trailing newline; "<error>" when the command fails, and a test failure
// besides when sqlite3 is missing.
std::string sqlite_command(const std::string& db_path, const std::string& sql);

}  // namespace support
