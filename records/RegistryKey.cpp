#include "records/RegistryKey.h"

namespace {

// Writes pending in the registry reach the database, and its log is folded into it, when this
// module is unloaded, even if the process (and the platform library) lives on.
struct FlushAtUnload {
  ~FlushAtUnload() { platform::checkpoint_registry(); }
} g_flush_at_unload;

BOOL to_bool(platform::RegStatus status) {
  return status == platform::RegStatus::ok ? TRUE : FALSE;
}

}  // namespace

CRegistryKey::~CRegistryKey() { CloseKey(); }

BOOL CRegistryKey::OpenKey(HKEY root, const std::string& path) {
  CloseKey();
  return to_bool(platform::open_key(root, path, &m_hKey));
}

BOOL CRegistryKey::CreateKey(HKEY root, const std::string& path) {
  CloseKey();
  return to_bool(platform::create_key(root, path, &m_hKey));
}

void CRegistryKey::CloseKey() {
  if (m_hKey == platform::RegKey::null) return;
  platform::close_key(m_hKey);
  m_hKey = platform::RegKey::null;
}

BOOL CRegistryKey::DeleteKey(HKEY root, const std::string& path) {
  return to_bool(platform::delete_key(root, path));
}

BOOL CRegistryKey::SetDwordValue(const std::string& name, std::uint32_t value) {
  if (m_hKey == platform::RegKey::null) return FALSE;
  return to_bool(platform::set_dword_value(m_hKey, name, value));
}

BOOL CRegistryKey::SetStringValue(const std::string& name, const std::string& text) {
  if (m_hKey == platform::RegKey::null) return FALSE;
  return to_bool(platform::set_string_value(m_hKey, name, text));
}

BOOL CRegistryKey::QueryStringValue(const std::string& name, std::string& out) {
  if (m_hKey == platform::RegKey::null) return FALSE;
  return to_bool(platform::query_string_value(m_hKey, name, kMaxStringBytes, &out));
}

BOOL CRegistryKey::EnumSubkey(std::uint32_t index, std::string& out) {
  if (m_hKey == platform::RegKey::null) return FALSE;
  return to_bool(platform::enum_key(m_hKey, index, kMaxSubkeyNameBytes, &out));
}
