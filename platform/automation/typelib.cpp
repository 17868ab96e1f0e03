#include "platform/automation/typelib.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/automation/guid.h"
#include "platform/module/module_resources.h"
#include "platform/module/resource_text.h"
#include "platform/os/ascii.h"
#include "platform/store/registry_tree.h"
#include "platform/testing/faults.h"

namespace platform QUENLO_PLATFORM_API {

namespace {

std::atomic<bool> g_fail_registration{false};

constexpr std::uint32_t kTypeLibResourceId = 1;

// The first of `items` that `match` accepts; null when none does.
template <typename T, typename Match>
const T* find_first(const std::vector<T>& items, Match match) {
  const auto it = std::find_if(items.begin(), items.end(), match);
  return it == items.end() ? nullptr : &*it;
}

// ---- parsing ----

class Parser {
 public:
  explicit Parser(std::string* error) : error_(error) {}

  std::shared_ptr<const TypeLib> run(std::string_view text) {
    std::vector<TextLine> lines;
    if (!tokenize_lines(text, &lines, error_)) return nullptr;
    auto lib = std::make_shared<TypeLib>();
    lib_ = lib.get();
    for (const TextLine& line : lines) {
      line_ = &line;
      if (!parse_line()) return nullptr;
    }
    if (!have_library_) return fail_at(0, "no library line");
    if (!check_coclasses()) return nullptr;
    return lib;
  }

 private:
  enum class Block { none, library, interface, coclass };

  std::nullptr_t fail_at(int line, const std::string& what) {
    *error_ = "line " + std::to_string(line) + ": " + what;
    return nullptr;
  }
  bool fail(const std::string& what) {
    fail_at(line_->number, what);
    return false;
  }

  const std::vector<Token>& tokens() const { return line_->tokens; }
  bool word_at(std::size_t i) const {
    return i < tokens().size() && tokens()[i].kind == Token::Kind::word;
  }

  bool parse_line() {
    const Token& head = tokens()[0];
    if (head.kind != Token::Kind::word) return fail("expected a keyword");
    const std::string& key = head.text;
    if (key == "library") return parse_library();
    if (!have_library_) return fail("the library line must come first");
    if (key == "dispinterface") return parse_block_head(Block::interface);
    if (key == "coclass") return parse_block_head(Block::coclass);
    if (key == "helpstring") return parse_help_string();
    if (key == "flags") return parse_flags();
    if (block_ == Block::library && key == "lcid") return parse_lcid();
    if (block_ == Block::library && key == "helpfile") return parse_help_file();
    if (block_ == Block::interface && key == "property") return parse_property();
    if (block_ == Block::interface && key == "method") return parse_method();
    if (block_ == Block::coclass && key == "interface") return parse_coclass_interface();
    return fail("unexpected keyword '" + key + "'");
  }

  bool parse_library() {
    if (have_library_) return fail("a second library line");
    if (tokens().size() != 4 || !word_at(1) || !word_at(2) || !word_at(3)) {
      return fail("expected: library NAME GUID MAJOR.MINOR");
    }
    lib_->name = tokens()[1].text;
    if (!parse_guid(tokens()[2].text, &lib_->guid)) return fail("bad GUID");
    if (!parse_version(tokens()[3].text)) return fail("bad version");
    have_library_ = true;
    block_ = Block::library;
    return true;
  }

  bool parse_version(const std::string& text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    std::int64_t major = 0, minor = 0;
    if (!parse_integer(std::string_view(text).substr(0, dot), &major) ||
        !parse_integer(std::string_view(text).substr(dot + 1), &minor) || major < 0 ||
        major > 0xFFFF || minor < 0 || minor > 0xFFFF) {
      return false;
    }
    lib_->major = static_cast<std::uint16_t>(major);
    lib_->minor = static_cast<std::uint16_t>(minor);
    return true;
  }

  bool parse_block_head(Block block) {
    if (tokens().size() != 3 || !word_at(1) || !word_at(2)) {
      return fail("expected: " + tokens()[0].text + " NAME GUID");
    }
    GUID guid{};
    if (!parse_guid(tokens()[2].text, &guid)) return fail("bad GUID");
    const std::string& name = tokens()[1].text;
    if (lib_->find_interface(name) != nullptr || find_coclass(name) != nullptr) {
      return fail("name '" + name + "' used twice");
    }
    block_ = block;
    if (block == Block::interface) {
      lib_->interfaces.push_back(InterfaceDesc{name, guid, {}, false, {}});
    } else {
      lib_->coclasses.push_back(CoclassDesc{name, guid, {}, false, false, {}, {}});
    }
    return true;
  }

  const CoclassDesc* find_coclass(std::string_view name) const {
    for (const CoclassDesc& c : lib_->coclasses) {
      if (names_equal(c.name, name)) return &c;
    }
    return nullptr;
  }

  bool single_string(std::string* out) {
    if (tokens().size() != 2 || tokens()[1].kind != Token::Kind::string) {
      return fail("expected: " + tokens()[0].text + " \"text\"");
    }
    *out = tokens()[1].text;
    return true;
  }

  bool parse_help_string() {
    switch (block_) {
      case Block::library: return single_string(&lib_->help_string);
      case Block::interface: return single_string(&lib_->interfaces.back().help_string);
      case Block::coclass: return single_string(&lib_->coclasses.back().help_string);
      case Block::none: break;
    }
    return fail("helpstring outside a block");
  }

  bool parse_help_file() { return single_string(&lib_->help_file); }

  bool parse_lcid() {
    std::int64_t value = 0;
    if (tokens().size() != 2 || !word_at(1) || !parse_integer(tokens()[1].text, &value) ||
        value < 0 || value > 0xFFFFFFFF) {
      return fail("expected: lcid NUMBER");
    }
    lib_->lcid = static_cast<LCID>(value);
    return true;
  }

  // Sets the flag `name` of the current block; false when the block has no such flag.
  bool set_flag(const std::string& name) {
    switch (block_) {
      case Block::library: {
        static constexpr std::pair<std::string_view, std::uint16_t> kFlags[] = {
            {"restricted", kLibFlagRestricted},
            {"control", kLibFlagControl},
            {"hidden", kLibFlagHidden}};
        for (const auto& [flag_name, bit] : kFlags) {
          if (name == flag_name) {
            lib_->flags = static_cast<std::uint16_t>(lib_->flags | bit);
            return true;
          }
        }
        return false;
      }
      case Block::interface:
        if (name != "hidden") return false;
        lib_->interfaces.back().hidden = true;
        return true;
      case Block::coclass:
        if (name == "creatable") {
          lib_->coclasses.back().creatable = true;
        } else if (name == "control") {
          lib_->coclasses.back().control = true;
        } else {
          return false;
        }
        return true;
      case Block::none: break;
    }
    return false;
  }

  bool parse_flags() {
    for (std::size_t i = 1; i < tokens().size(); ++i) {
      if (!word_at(i)) return fail("expected flag names");
      if (!set_flag(tokens()[i].text)) return fail("unknown flag '" + tokens()[i].text + "'");
    }
    return true;
  }

  bool parse_type(std::size_t i, bool allow_void, VARTYPE* out) {
    if (!word_at(i)) return false;
    const std::string& t = tokens()[i].text;
    if (t == "BOOL" || t == "boolean" || t == "VARIANT_BOOL") {
      *out = VT_BOOL;
    } else if (t == "long") {
      *out = VT_I4;
    } else if (t == "hyper") {
      *out = VT_I8;
    } else if (t == "BSTR") {
      *out = VT_BSTR;
    } else if (allow_void && t == "void") {
      *out = VT_EMPTY;
    } else {
      return false;
    }
    return true;
  }

  // Reads "DISPID NAME" at tokens 1 and 2 into `member` and checks both are new.
  bool member_head(MemberDesc* member) {
    std::int64_t id = 0;
    if (!word_at(1) || !parse_integer(tokens()[1].text, &id) || id < INT32_MIN || id > INT32_MAX) {
      return fail("expected a DISPID");
    }
    if (!word_at(2)) return fail("expected a member name");
    member->id = static_cast<DISPID>(id);
    member->name = tokens()[2].text;
    const InterfaceDesc& iface = lib_->interfaces.back();
    if (iface.find_member(member->id) != nullptr) return fail("DISPID used twice");
    if (iface.find_member(member->name) != nullptr) return fail("member name used twice");
    return true;
  }

  bool parse_property() {
    MemberDesc member;
    member.kind = MemberKind::property;
    if (!member_head(&member)) return false;
    if (tokens().size() != 5 || !tokens()[3].is_punct(':') || !parse_type(4, false, &member.type)) {
      return fail("expected: property DISPID NAME : TYPE");
    }
    lib_->interfaces.back().members.push_back(std::move(member));
    return true;
  }

  bool parse_method() {
    MemberDesc member;
    member.kind = MemberKind::method;
    if (!member_head(&member)) return false;
    const char* shape = "expected: method DISPID NAME(TYPE NAME, ...) : TYPE";
    std::size_t i = 3;
    if (i >= tokens().size() || !tokens()[i].is_punct('(')) return fail(shape);
    ++i;
    if (i < tokens().size() && tokens()[i].is_punct(')')) {
      ++i;
    } else {
      while (true) {
        ParamDesc param;
        if (!parse_type(i, false, &param.type) || !word_at(i + 1)) return fail(shape);
        param.name = tokens()[i + 1].text;
        if (member.find_param(param.name) >= 0) return fail("parameter name used twice");
        member.params.push_back(std::move(param));
        i += 2;
        if (i < tokens().size() && tokens()[i].is_punct(',')) {
          ++i;
          continue;
        }
        if (i < tokens().size() && tokens()[i].is_punct(')')) {
          ++i;
          break;
        }
        return fail(shape);
      }
    }
    if (i + 2 != tokens().size() || !tokens()[i].is_punct(':') ||
        !parse_type(i + 1, true, &member.type)) {
      return fail(shape);
    }
    lib_->interfaces.back().members.push_back(std::move(member));
    return true;
  }

  bool parse_coclass_interface() {
    bool is_default = false, is_source = false;
    std::size_t i = 1;
    for (; i + 1 < tokens().size(); ++i) {
      if (tokens()[i].is_word("default")) {
        is_default = true;
      } else if (tokens()[i].is_word("source")) {
        is_source = true;
      } else {
        break;
      }
    }
    if (i + 1 != tokens().size() || !word_at(i)) {
      return fail("expected: interface [default] [source] NAME");
    }
    CoclassDesc& coclass = lib_->coclasses.back();
    std::string& slot = is_source ? coclass.default_source : coclass.default_interface;
    if (is_default) {
      if (!slot.empty()) return fail("a second default interface");
      slot = tokens()[i].text;
    }
    referenced_.emplace_back(line_->number, tokens()[i].text);
    return true;
  }

  bool check_coclasses() {
    for (const auto& [line, name] : referenced_) {
      if (lib_->find_interface(name) == nullptr) {
        fail_at(line, "unknown interface '" + name + "'");
        return false;
      }
    }
    return true;
  }

  std::string* error_;
  TypeLib* lib_ = nullptr;
  const TextLine* line_ = nullptr;
  bool have_library_ = false;
  Block block_ = Block::none;
  std::vector<std::pair<int, std::string>> referenced_;
};

// ---- registry ----

std::string version_text(std::uint16_t major, std::uint16_t minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%x", unsigned{major}, unsigned{minor});
  return text;
}

std::string lcid_text(LCID lcid) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", lcid);
  return text;
}

std::string version_key(const GUID& guid, std::uint16_t major, std::uint16_t minor) {
  return "TypeLib\\" + guid_to_string(guid) + "\\" + version_text(major, minor);
}

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The module path registered for a locale of `version_path`, trying the locales in the order
// load_reg_type_lib documents.
bool registered_path(const std::string& version_path, LCID lcid, std::string* out) {
  std::vector<std::string> candidates = {lcid_text(lcid), lcid_text(lcid & 0x3FF), "0"};
  RegKey key = RegKey::null;
  if (open_key(RegKey::classes_root, version_path, &key) == RegStatus::ok) {
    for (std::uint32_t i = 0;; ++i) {
      std::string name;
      if (enum_key(key, i, 256, &name) != RegStatus::ok) break;
      if (name != "FLAGS" && name != "HELPDIR") candidates.push_back(name);
    }
    close_key(key);
  }
  for (const std::string& locale : candidates) {
    if (query_key_string(RegKey::classes_root, version_path + "\\" + locale + "\\linux", "", out) ==
        RegStatus::ok) {
      return true;
    }
  }
  return false;
}

}  // namespace

int MemberDesc::find_param(std::string_view param) const {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (names_equal(params[i].name, param)) return static_cast<int>(i);
  }
  return -1;
}

const MemberDesc* InterfaceDesc::find_member(DISPID id) const {
  return find_first(members, [id](const MemberDesc& m) { return m.id == id; });
}

const MemberDesc* InterfaceDesc::find_member(std::string_view member) const {
  return find_first(members, [member](const MemberDesc& m) { return names_equal(m.name, member); });
}

const InterfaceDesc* TypeLib::find_interface(const IID& iid) const {
  return find_first(interfaces, [&iid](const InterfaceDesc& i) { return i.iid == iid; });
}

const InterfaceDesc* TypeLib::find_interface(std::string_view iface) const {
  return find_first(interfaces,
                    [iface](const InterfaceDesc& i) { return names_equal(i.name, iface); });
}

const CoclassDesc* TypeLib::find_coclass(const CLSID& clsid) const {
  return find_first(coclasses, [&clsid](const CoclassDesc& c) { return c.clsid == clsid; });
}

bool names_equal(std::string_view a, std::string_view b) { return ascii::equals_no_case(a, b); }

std::shared_ptr<const TypeLib> parse_type_lib(std::string_view text, std::string* error) {
  std::string ignored;
  return Parser(error != nullptr ? error : &ignored).run(text);
}

HRESULT register_type_lib(const TypeLib& lib, const std::string& module_path) {
  if (!is_absolute(module_path)) return E_INVALIDARG;
  if (g_fail_registration.load()) return TYPE_E_REGISTRYACCESS;
  const RegKey root = RegKey::classes_root;
  const std::string lib_id = guid_to_string(lib.guid);
  const std::string version = version_text(lib.major, lib.minor);
  const std::string base = version_key(lib.guid, lib.major, lib.minor);
  bool ok =
      set_key_string(root, base, "", lib.help_string.empty() ? lib.name : lib.help_string) ==
          RegStatus::ok &&
      set_key_string(root, base + "\\FLAGS", "", std::to_string(lib.flags)) == RegStatus::ok &&
      set_key_string(root, base + "\\HELPDIR", "", directory_of(module_path)) == RegStatus::ok &&
      set_key_string(root, base + "\\" + lcid_text(lib.lcid) + "\\linux", "", module_path) ==
          RegStatus::ok;
  for (const InterfaceDesc& iface : lib.interfaces) {
    if (!ok) break;
    const std::string key = "Interface\\" + guid_to_string(iface.iid);
    ok = set_key_string(root, key, "", iface.name) == RegStatus::ok &&
         set_key_string(root, key + "\\TypeLib", "", lib_id) == RegStatus::ok &&
         set_key_string(root, key + "\\TypeLib", "Version", version) == RegStatus::ok;
  }
  if (flush_registry() != RegStatus::ok) ok = false;
  return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT unregister_type_lib(const GUID& guid, std::uint16_t major, std::uint16_t minor, LCID) {
  const RegKey root = RegKey::classes_root;
  const std::string lib_id = guid_to_string(guid);
  const std::string version = version_text(major, minor);
  bool ok = true;

  // Interface keys that name this library and version.
  std::vector<std::string> interfaces;
  RegKey key = RegKey::null;
  if (open_key(root, "Interface", &key) == RegStatus::ok) {
    for (std::uint32_t i = 0;; ++i) {
      std::string name;
      const RegStatus status = enum_key(key, i, 256, &name);
      if (status == RegStatus::no_more_items) break;
      if (status != RegStatus::ok) {
        ok = false;
        break;
      }
      std::string owner, owner_version;
      const std::string sub = "Interface\\" + name + "\\TypeLib";
      if (query_key_string(root, sub, "", &owner) == RegStatus::ok && owner == lib_id &&
          query_key_string(root, sub, "Version", &owner_version) == RegStatus::ok &&
          owner_version == version) {
        interfaces.push_back("Interface\\" + name);
      }
    }
    close_key(key);
  }
  for (const std::string& path : interfaces) {
    const RegStatus status = delete_key_tree(root, path);
    if (status != RegStatus::ok && status != RegStatus::not_found) ok = false;
  }

  RegStatus status = delete_key_tree(root, version_key(guid, major, minor));
  if (status != RegStatus::ok && status != RegStatus::not_found) ok = false;
  // The library's own key goes once it holds no version.
  status = delete_key(root, "TypeLib\\" + lib_id);
  if (status != RegStatus::ok && status != RegStatus::not_found &&
      status != RegStatus::has_subkeys) {
    ok = false;
  }
  // The shared container keys go too once empty, so a store is left as it was found.
  for (const char* container : {"TypeLib", "Interface"}) {
    status = delete_key(root, container);
    if (status != RegStatus::ok && status != RegStatus::not_found &&
        status != RegStatus::has_subkeys) {
      ok = false;
    }
  }
  if (flush_registry() != RegStatus::ok) ok = false;
  return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT load_type_lib_from_module(const std::string& path, std::shared_ptr<const TypeLib>* out) {
  out->reset();
  if (!is_absolute(path)) return TYPE_E_CANTLOADLIBRARY;
  std::vector<std::uint8_t> directory;
  if (!read_module_resources(path, &directory)) return TYPE_E_CANTLOADLIBRARY;
  const ResourceBytes text = find_resource(directory, kResTypeLib, kTypeLibResourceId);
  if (text.empty()) return TYPE_E_CANTLOADLIBRARY;
  std::string error;
  auto lib = parse_type_lib(as_text(text), &error);
  if (lib == nullptr) return TYPE_E_INVDATAREAD;
  *out = std::move(lib);
  return S_OK;
}

HRESULT load_reg_type_lib(const GUID& guid, std::uint16_t major, std::uint16_t minor, LCID lcid,
                          std::shared_ptr<const TypeLib>* out) {
  out->reset();
  std::string path;
  if (!registered_path(version_key(guid, major, minor), lcid, &path)) {
    return TYPE_E_LIBNOTREGISTERED;
  }
  std::shared_ptr<const TypeLib> lib;
  const HRESULT hr = load_type_lib_from_module(path, &lib);
  if (FAILED(hr)) return hr;
  if (!(lib->guid == guid) || lib->major != major || lib->minor != minor) {
    return TYPE_E_CANTLOADLIBRARY;
  }
  *out = std::move(lib);
  return S_OK;
}

void testing::set_type_lib_registration_failure(bool fail) { g_fail_registration.store(fail); }

}  // namespace QUENLO_PLATFORM_API
