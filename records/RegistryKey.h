// CRegistryKey: one open key of the per-user registry, with yes/no results.
//
// Every function that reads or writes the download records makes its own CRegistryKey on its
// stack and uses it on its own thread; several objects may hold the same key at once from
// different threads. Each operation returns TRUE when the store call it makes succeeds and FALSE
// otherwise; nothing throws and nothing is retried. A write or read on an object that holds no
// key fails and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/store/registry.h"
#include "quenlo/automation.h"

// Registry key handles and the two roots the system uses.
using HKEY = platform::RegKey;
inline constexpr HKEY HKEY_CURRENT_USER = platform::RegKey::current_user;
inline constexpr HKEY HKEY_CLASSES_ROOT = platform::RegKey::classes_root;

class CRegistryKey {
 public:
  // Longest string QueryStringValue reads, in bytes with the terminating zero: long URLs and
  // paths must still find their record.
  static constexpr std::size_t kMaxStringBytes = 64 * 1024;
  // Longest subkey name EnumSubkey returns, in bytes with the terminating zero.
  static constexpr std::size_t kMaxSubkeyNameBytes = 50;

  CRegistryKey() = default;
  virtual ~CRegistryKey();  // closes a key left open
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Opens the existing key at path below root; it is not created. A key already held is closed
  // first, so on FALSE the object holds no key.
  BOOL OpenKey(HKEY root, const std::string& path);
  // Opens the key at path below root, creating it and any missing parents (committed at once).
  // Whether it was new is not told. A key already held is closed first.
  BOOL CreateKey(HKEY root, const std::string& path);
  // Closes the held key, if any.
  void CloseKey();
  // Deletes the key at path below root, which must have no subkeys. Independent of the held
  // key: a key that this or another object holds may be deleted; writes through it then fail.
  BOOL DeleteKey(HKEY root, const std::string& path);

  // Stores a REG_DWORD value in the held key, creating or replacing it.
  BOOL SetDwordValue(const std::string& name, std::uint32_t value);
  // Stores a REG_SZ value in the held key: the text up to its first zero byte.
  BOOL SetStringValue(const std::string& name, const std::string& text);
  // Reads a string value of the held key of at most kMaxStringBytes (with its zero). On TRUE out
  // receives the text; when the value is missing, a number, larger than the bound, or the read
  // fails, the result is FALSE and out keeps its contents.
  BOOL QueryStringValue(const std::string& name, std::string& out);
  // The name of the held key's subkey at position index in the store's order (byte order of the
  // names). FALSE past the last subkey, on any failure, and for a name that does not fit into
  // kMaxSubkeyNameBytes (49 characters and the zero); out then keeps its contents.
  BOOL EnumSubkey(std::uint32_t index, std::string& out);

  // The held key; platform::RegKey::null when none. Owned by the object.
  HKEY m_hKey = platform::RegKey::null;
};
