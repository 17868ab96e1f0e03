#include "host/proxy_env.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "platform/os/ascii.h"

namespace host {
namespace {

using platform::ascii::has_space_or_control;
using platform::ascii::starts_with_no_case;

char lower(char c) { return platform::ascii::to_lower(c); }

std::string to_lower(std::string text) {
  for (char& c : text) c = lower(c);
  return text;
}

// A decimal port from 1 to 65535, or 0.
std::int32_t parse_port(const std::string& digits) {
  if (digits.empty() || digits.size() > 5) return 0;
  std::int32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool percent_decode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// Splits "HOST[:PORT]" or "[V6][:PORT]" into a host (without brackets) and the port text.
bool split_authority(const std::string& text, std::string& host, std::string& port,
                     bool& has_port) {
  has_port = false;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    has_port = true;
    port = rest.substr(1);
    return true;
  }
  const auto colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') != colon) {
    host = text;  // an IPv6 address without brackets and without a port
    return true;
  }
  host = text.substr(0, colon);
  if (colon != std::string::npos) {
    has_port = true;
    port = text.substr(colon + 1);
  }
  return true;
}

bool is_ipv4(const std::string& text, in_addr* out = nullptr) {
  in_addr addr{};
  const bool ok = ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
  if (ok && out != nullptr) *out = addr;
  return ok;
}

bool is_ipv6(const std::string& text, in6_addr* out = nullptr) {
  in6_addr addr{};
  const bool ok = ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
  if (ok && out != nullptr) *out = addr;
  return ok;
}

// Whether the first `bits` bits of two addresses of `size` bytes agree.
bool same_prefix(const unsigned char* a, const unsigned char* b, std::size_t size, long bits) {
  for (std::size_t i = 0; i < size && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// An entry that names an address or a network (ADDRESS/BITS) against an address host.
bool address_matches(const std::string& entry, const std::string& host) {
  std::string address = entry;
  long bits = -1;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    address = entry.substr(0, slash);
    const std::string digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    bits = std::stol(digits);
  }
  in_addr host4{};
  in_addr entry4{};
  if (is_ipv4(host, &host4) && is_ipv4(address, &entry4)) {
    if (bits > 32) return false;
    return same_prefix(reinterpret_cast<const unsigned char*>(&host4),
                       reinterpret_cast<const unsigned char*>(&entry4), 4, bits < 0 ? 32 : bits);
  }
  in6_addr host6{};
  in6_addr entry6{};
  if (is_ipv6(host, &host6) && is_ipv6(address, &entry6)) {
    if (bits > 128) return false;
    return same_prefix(host6.s6_addr, entry6.s6_addr, 16, bits < 0 ? 128 : bits);
  }
  return false;
}

bool entry_matches(std::string entry, const std::string& host, std::int32_t port) {
  if (entry == "*") return true;
  std::string name;
  std::string port_text;
  bool has_port = false;
  if (!split_authority(entry, name, port_text, has_port)) return false;
  if (has_port && parse_port(port_text) != port) return false;
  if (is_ipv4(host) || is_ipv6(host)) return address_matches(name, host);
  name = to_lower(name);
  if (!name.empty() && name[0] == '.') name.erase(0, 1);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() &&
         host.compare(host.size() - name.size(), name.size(), name) == 0 &&
         host[host.size() - name.size() - 1] == '.';
}

// The host (lower case, without brackets or a trailing dot) and port of an http or https URL.
bool url_host_port(const std::string& url, std::string& host, std::int32_t& port, bool& https) {
  https = starts_with_no_case(url, "https://");
  if (!https && !starts_with_no_case(url, "http://")) return false;
  std::string rest = url.substr(https ? 8 : 7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string port_text;
  bool has_port = false;
  if (!split_authority(rest, host, port_text, has_port)) return false;
  host = to_lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  port = has_port && !port_text.empty() ? parse_port(port_text) : (https ? 443 : 80);
  return !host.empty();
}

}  // namespace

std::string parse_proxy(const std::string& text, ProxySetting& out) {
  out = ProxySetting{};
  if (has_space_or_control(text)) return "holds a space or a control character";
  std::string rest = text;
  bool url_form = false;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) {
    if (to_lower(rest.substr(0, scheme)) != "http") {
      return "only http:// proxies are supported, not " + rest.substr(0, scheme) + "://";
    }
    rest = rest.substr(scheme + 3);
    url_form = true;
  }
  if (url_form) {
    const auto end = rest.find('/');
    if (end != std::string::npos) {
      if (end + 1 != rest.size()) return "a proxy URL has no path";
      rest.erase(end);
    }
  }
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    if (!url_form) return "give credentials in the http://USER:PASSWORD@HOST:PORT form";
    const std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string user;
    std::optional<std::string> password;
    split_user_password(userinfo, user, password);
    std::string decoded;
    if (!percent_decode(user, decoded)) return "a bad percent-escape in the proxy's user name";
    out.user = decoded;
    if (password) {
      if (!percent_decode(*password, decoded))
        return "a bad percent-escape in the proxy's password";
      out.password = decoded;
    }
  }
  std::string port_text;
  bool has_port = false;
  if (!split_authority(rest, out.host, port_text, has_port) || out.host.empty()) {
    return "no proxy host";
  }
  if (has_port) {
    out.port = parse_port(port_text);
    if (out.port == 0) return "the port must be from 1 to 65535";
  } else if (url_form) {
    out.port = 1080;
  } else {
    return "wants HOST:PORT or http://HOST:PORT";
  }
  if (out.host.find(':') != std::string::npos && !is_ipv6(out.host)) return "no proxy host";
  return {};
}

bool no_proxy_matches(const std::string& list, const std::string& host, std::int32_t port) {
  std::string name = to_lower(host);
  if (!name.empty() && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t\r\n", at);
    const std::string entry =
        list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!entry.empty() && entry_matches(entry, name, port)) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

ProxyChoice choose_proxy(const std::string& url, const std::optional<std::string>& cli_proxy,
                         const std::optional<std::string>& cli_noproxy, const EnvLookup& env) {
  ProxyChoice choice;
  std::string host;
  std::int32_t port = 0;
  bool https = false;
  if (!url_host_port(url, host, port, https)) return choice;
  auto read = [&](const char* name) -> std::optional<std::string> {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };

  std::optional<std::string> text;
  if (cli_proxy) {
    text = cli_proxy;
    choice.source = "--proxy";
  } else {
    // Lower case first; http has no upper-case variable (see the header).
    std::vector<const char*> names;
    if (https) {
      names = {"https_proxy", "HTTPS_PROXY"};
    } else {
      names = {"http_proxy"};
    }
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (const char* name : names) {
      text = read(name);
      if (text) {
        choice.source = name;
        break;
      }
    }
  }
  if (!text) return choice;

  std::optional<std::string> exempt = cli_noproxy;
  if (!exempt) exempt = read("no_proxy");
  if (!exempt) exempt = read("NO_PROXY");
  if (exempt && no_proxy_matches(*exempt, host, port)) {
    choice.source.clear();
    return choice;
  }
  ProxySetting setting;
  choice.error = parse_proxy(*text, setting);
  if (choice.error.empty()) choice.proxy = setting;
  return choice;
}

void split_user_password(const std::string& text, std::string& user,
                         std::optional<std::string>& password) {
  const auto colon = text.find(':');
  user = text.substr(0, colon);
  password.reset();
  if (colon != std::string::npos) password = text.substr(colon + 1);
}

}  // namespace host
