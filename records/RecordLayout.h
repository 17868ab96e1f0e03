// The one home of the download store's layout: its key paths, the record key names, every value
// name, how numbers are written and read, and which "Percent" marks a finished record. Header
// only, so that any layer that reads or writes the store (the host's export too) spells it from
// here.
//
// Layout (all below HKEY_CURRENT_USER):
//   Software\Kovo                 no values
//   Software\Kovo\Dir             "DownLoadDir" (REG_SZ), "Number" and "Rename" (REG_DWORD)
//   Software\Kovo\DownLoad        one subkey per record
//   Software\Kovo\DownLoad\Down<n>  the values of one record ("Down%d", n from 0)
// A record's values: "Image" (REG_DWORD), "FileName", "Comment", "URL", "Percent",
// "FileLength", "BreakLength<k>", "ToLength<k>", "bps0" (all REG_SZ); numbers as decimal text.
// A record is unfinished when its "Percent" exists and is not "100%".
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/os/ascii.h"

// Key paths.
inline constexpr const char kStoreKey[] = "Software\\Kovo";
inline constexpr const char kDirKey[] = "Software\\Kovo\\Dir";
inline constexpr const char kDownLoadKey[] = "Software\\Kovo\\DownLoad";
// A record's path is this prefix followed by its key name ("Down%d").
inline constexpr const char kRecordPathPrefix[] = "Software\\Kovo\\DownLoad\\";

// Values of "Dir".
inline constexpr const char kValueDownLoadDir[] = "DownLoadDir";
inline constexpr const char kValueNumber[] = "Number";
inline constexpr const char kValueRename[] = "Rename";
// The first "DownLoadDir" of a new store.
inline constexpr const char kDefaultDownLoadDir[] = "c:\\KovoDown";

// Values of a record.
inline constexpr const char kValueImage[] = "Image";
inline constexpr const char kValueFileName[] = "FileName";
inline constexpr const char kValueComment[] = "Comment";
inline constexpr const char kValueUrl[] = "URL";
inline constexpr const char kValuePercent[] = "Percent";
inline constexpr const char kValueFileLength[] = "FileLength";
inline constexpr const char kValueBps0[] = "bps0";
// What the record describes, so that a resume can tell a changed file (all optional: a record
// without them resumes as before). The server's validators as its first 2xx answer sent them:
inline constexpr const char kValueETag[] = "ETag";
inline constexpr const char kValueLastModified[] = "LastModified";
// The destination as this download made it: device and inode numbers, and its modification
// time (nanoseconds since the epoch) as the record last saw it; decimal text.
inline constexpr const char kValueFileDevice[] = "FileDevice";
inline constexpr const char kValueFileInode[] = "FileInode";
inline constexpr const char kValueFileTime[] = "FileTime";
// Segment k's saved position and end: "BreakLength<k>", "ToLength<k>".
inline constexpr const char kValueBreakLengthPrefix[] = "BreakLength";
inline constexpr const char kValueToLengthPrefix[] = "ToLength";

// The "Percent" of a finished record, and of a record just created.
inline constexpr const char kPercentFinished[] = "100%";
inline constexpr const char kPercentNew[] = "0%";

// `prefix` followed by `n` in decimal ("Down%d", "BreakLength%d").
inline std::string IndexedName(const char* prefix, int n) {
  char name[48];
  std::snprintf(name, sizeof name, "%s%d", prefix, n);
  return name;
}

// The key name of record n: "Down<n>".
inline constexpr const char kRecordKeyPrefix[] = "Down";
inline std::string RecordKeyName(std::int32_t n) { return IndexedName(kRecordKeyPrefix, n); }
// The full path of a record from its key name, or from its number.
inline std::string RecordPath(std::string_view keyName) {
  return std::string(kRecordPathPrefix).append(keyName);
}
inline std::string RecordPath(std::int32_t n) { return RecordPath(RecordKeyName(n)); }

inline std::string BreakLengthName(int k) { return IndexedName(kValueBreakLengthPrefix, k); }
inline std::string ToLengthName(int k) { return IndexedName(kValueToLengthPrefix, k); }

// True when a record whose "Percent" is `percent` is finished.
inline bool IsFinishedPercent(std::string_view percent) { return percent == kPercentFinished; }

// Formats a number as the record stores it: decimal text, as "%ld" writes it ("-1", "1003"),
// for any 64-bit value.
inline std::string FormatLong(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return text;
}

// A "Percent" value: the number followed by "%".
inline std::string PercentText(std::int64_t percent) { return FormatLong(percent) + "%"; }

// Reads a number as the record and the probe do: leading white space, an optional sign, decimal
// digits up to the first other character; 0 when no digit comes. A value beyond the 64-bit range
// reads as INT64_MAX (INT64_MIN when negative).
inline std::int64_t ParseLong(std::string_view text) {
  const auto [negative, d] = platform::ascii::read_signed_decimal(text, INT64_MAX);
  if (d.overflow) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -d.value : d.value;
}

// Reads a stored size or offset as ParseLong does, but only when it is one: false when no digit
// comes or the value lies beyond the 64-bit range. A record holding such a value cannot say
// where a download stands.
inline bool ParseRecordNumber(std::string_view text, std::int64_t* value) {
  const auto [negative, d] = platform::ascii::read_signed_decimal(text, INT64_MAX);
  if (d.length == 0 || d.overflow) return false;
  *value = negative ? -d.value : d.value;
  return true;
}
