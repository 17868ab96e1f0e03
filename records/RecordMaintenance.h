// Removing download records the user no longer wants: every record of one destination, or the
// records that can never be resumed.
//
// Both operations hold a platform::StoreLock while they read and delete, so a download started
// at the same moment in another process gets a record number of its own. A record deleted while
// its download runs makes that download's later record writes fail; the download itself goes on
// and cannot be resumed. Run them on any thread that is not holding a StoreLock.
#pragma once

#include <string>
#include <vector>

#include "platform/store/registry.h"

// Why a record was removed.
enum class RecordRemoval {
  forgotten,            // its destination was the one asked for
  destination_missing,  // its destination file no longer exists (or it names none)
  nothing_fetched,      // its download failed before any byte reached the file
};

// "forgotten", "destination missing", "nothing fetched".
const char* RecordRemovalText(RecordRemoval why);

struct RemovedRecord {
  std::string keyName;   // "Down<n>"
  std::string fileName;  // its "FileName" value; empty when it had none
  std::string url;       // its "URL" value; empty when it had none
  RecordRemoval why = RecordRemoval::forgotten;
};

// Deletes every record whose "FileName" is dest (compared byte for byte, as a download finds its
// record). *removed receives the records deleted, in store order. ok also when none matched;
// failed when the store cannot be read or a matching record cannot be deleted (the records
// deleted before that are still listed).
platform::RegStatus ForgetRecords(const std::string& dest, std::vector<RemovedRecord>* removed);

// Deletes every record whose destination file no longer exists (or that names no destination),
// and every record of a download that failed before any byte was written: no "BreakLength<k>"
// value. *removed and the result as for ForgetRecords.
platform::RegStatus PruneRecords(std::vector<RemovedRecord>* removed);
