#include "host/records_export.h"

#include <cstdint>
#include <cstdio>

#include "records/RecordLayout.h"

namespace host {
namespace {

constexpr std::size_t kMaxNameBytes = 256;          // a key level: 1 to 255 bytes and a zero
constexpr std::size_t kMaxStringBytes = 64u << 20;  // far beyond any record's value

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
}

bool has_control_character(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// A key or value that a running download removes while it is read is simply left out.
bool gone(platform::RegStatus status) {
  return status == platform::RegStatus::not_found || status == platform::RegStatus::key_deleted;
}

platform::RegStatus export_values(platform::RegKey key, std::string& out) {
  for (std::uint32_t index = 0;; ++index) {
    std::string name;
    platform::RegType type{};
    const platform::RegStatus listed = platform::enum_value(key, index, &name, &type);
    if (listed == platform::RegStatus::no_more_items || gone(listed)) {
      return platform::RegStatus::ok;
    }
    if (listed != platform::RegStatus::ok) return listed;
    std::string line = export_value_name(name) + '=';
    platform::RegStatus read = platform::RegStatus::ok;
    if (type == platform::RegType::dword) {
      std::uint32_t value = 0;
      read = platform::query_dword_value(key, name, &value);
      char text[24];
      std::snprintf(text, sizeof text, "dword:%08x", value);
      line += text;
    } else {
      std::string value;
      read = platform::query_string_value(key, name, kMaxStringBytes, &value);
      line += export_string_data(value);
    }
    if (gone(read)) continue;
    if (read != platform::RegStatus::ok) return read;
    out += line;
    out += '\n';
  }
}

}  // namespace

std::string export_value_name(std::string_view name) {
  std::string out = "\"";
  append_escaped(out, name);
  out += '"';
  return out;
}

std::string export_string_data(std::string_view text) {
  if (!has_control_character(text)) {
    std::string out = "\"";
    append_escaped(out, text);
    out += '"';
    return out;
  }
  std::string out = "hex(1):";
  char byte_text[4];
  for (char c : text) {
    std::snprintf(byte_text, sizeof byte_text, "%02x,", static_cast<unsigned char>(c));
    out += byte_text;
  }
  out += "00";
  return out;
}

platform::RegStatus export_tree(platform::RegKey root, std::string_view root_name,
                                std::string_view path, std::string& out) {
  platform::RegKey key = platform::RegKey::null;
  const platform::RegStatus opened = platform::open_key(root, path, &key);
  if (gone(opened)) return platform::RegStatus::ok;
  if (opened != platform::RegStatus::ok) return opened;

  out += '[';
  out += root_name;
  if (!path.empty()) {
    out += '\\';
    out += path;
  }
  out += "]\n";
  platform::RegStatus status = export_values(key, out);
  out += '\n';

  for (std::uint32_t index = 0; status == platform::RegStatus::ok; ++index) {
    std::string name;
    const platform::RegStatus listed = platform::enum_key(key, index, kMaxNameBytes, &name);
    if (listed == platform::RegStatus::no_more_items || gone(listed)) break;
    if (listed != platform::RegStatus::ok) {
      status = listed;
      break;
    }
    std::string child(path);
    if (!child.empty()) child += '\\';
    child += name;
    status = export_tree(root, root_name, child, out);
  }
  platform::close_key(key);
  return status;
}

platform::RegStatus export_records(std::string& out) {
  out += "REGEDIT4\n\n";
  return export_tree(platform::RegKey::current_user, "HKEY_CURRENT_USER", kStoreKey, out);
}

}  // namespace host
