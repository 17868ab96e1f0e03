// The download records below HKEY_CURRENT_USER\Software\Kovo, and the four operations that
// starting a download uses to prepare the store and to find or create the record of a download.
//
// The layout of the store and its value names are in records/RecordLayout.h.
//
// All four operations run on the thread that starts downloads; they take no lock themselves. A
// caller that creates a record holds a platform::StoreLock across NextRecordNumber and
// CreateRecord, so that two processes (or threads) never pick the same number.
#pragma once

#include <cstdint>
#include <string>

#include "quenlo/automation.h"
#include "records/RecordLayout.h"

class CRegistryKey;

// Makes sure the three fixed keys exist, giving new keys their first values: a new "Dir" gets
// "DownLoadDir" = "c:\KovoDown"; a new "DownLoad" makes "Dir" get "Number" = 0 and "Rename" = 0.
// Existing keys and values are left untouched; failures are ignored.
void PrepareStore();

// Finds the record of url and dest (both compared exactly, byte for byte) among the subkeys of
// "DownLoad", in enumeration order; the first record whose "FileName" and "URL" both match
// decides. keyName becomes that record's key name, or empty when none matches. TRUE when the
// match is unfinished ("Percent" present and not "100%").
BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName);

// FindRecord and, when it finds no unfinished record, NextRecordNumber: *nextNumber is the number
// for a new record, or -1 when the result is TRUE. Reads the records of url and dest and the
// names of the others, never every record's values.
BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName,
                std::int32_t* nextNumber);

// The smallest record number n whose key "Down<n>" is not in use.
std::int32_t NextRecordNumber();

// The smallest record number n above `after` whose key "Down<n>" is not in use: for a start
// that cannot have a free number (its download, finished and its record gone, still holds it).
// -1 when there is none below 2^31.
std::int32_t NextRecordNumberAfter(std::int32_t after);

// Creates the record key at path (a full path below HKEY_CURRENT_USER, committed at once) and
// stores n as "Number" in "Dir". Failures are ignored. With `record`, it holds the new key
// afterwards (no key when it could not be made).
void CreateRecord(const std::string& path, std::int32_t n, CRegistryKey* record = nullptr);

// Empty when the record at path (a full path below HKEY_CURRENT_USER) can be kept; otherwise one
// line saying that the download cannot be resumed and why, naming the store and its reason:
// "this download cannot be resumed: the store PATH cannot be written: REASON". A store that has
// not yet failed a write is tried by storing the record's "Percent" again as it stands. Call it
// after FindRecord or CreateRecord, on the same thread, without the store lock.
std::string RecordNotKeptNotice(const std::string& path);
