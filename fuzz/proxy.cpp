// Proxy settings as the command line and the environment give them: --proxy values and proxy
// variables, no_proxy lists, and the choice among them for a URL.
//
// The input is NUL-separated: a proxy text, a no_proxy list, a host, a URL, then the values of
// the variables that are read.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/proxy_env.h"

namespace {

bool IsPlainName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    (c == '.' && host[i - 1] != '.');
    if (!ok) return false;
  }
  return true;
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void CheckParseProxy(const std::string& text) {
  host::ProxySetting setting;
  const std::string reason = host::parse_proxy(text, setting);
  if (!reason.empty()) {
    // A reason never quotes a password the text gives in its URL form.
    const std::size_t scheme = text.find("://");
    const std::size_t at = text.rfind('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
      const std::string userinfo = text.substr(scheme + 3, at - scheme - 3);
      const std::size_t colon = userinfo.find(':');
      const std::string password = colon == std::string::npos ? "" : userinfo.substr(colon + 1);
      // Only a password the text holds nowhere else could have come from there, and one with a
      // sign no reason's own words have.
      if (password.find_first_of("!#$%&*+=?^_~") != std::string::npos &&
          text.find(password) == scheme + 4 + colon && text.rfind(password) == scheme + 4 + colon) {
        FUZZ_CHECK(reason.find(password) == std::string::npos);
      }
    }
    return;
  }
  FUZZ_CHECK(!setting.host.empty());
  FUZZ_CHECK(setting.port >= 1 && setting.port <= 65535);
  FUZZ_CHECK(setting.host.find('@') == std::string::npos);
  if (setting.password) FUZZ_CHECK(setting.user.has_value());

  // The setting written again as a URL, credentials escaped, reads back the same.
  std::string url = "http://";
  if (setting.user) {
    url += PercentEncode(*setting.user);
    if (setting.password) url += ":" + PercentEncode(*setting.password);
    url += "@";
  }
  // A host with a "/" has no URL form (a proxy URL has no path).
  if (setting.host.find('/') != std::string::npos) return;
  const bool bracket = setting.host.find(':') != std::string::npos || setting.host.front() == '[';
  url += bracket ? "[" + setting.host + "]" : setting.host;
  url += ":" + std::to_string(setting.port);
  host::ProxySetting again;
  FUZZ_CHECK(host::parse_proxy(url, again).empty());
  FUZZ_CHECK(again.host == setting.host && again.port == setting.port);
  FUZZ_CHECK(again.user == setting.user && again.password == setting.password);
}

void CheckNoProxy(const std::string& list, const std::string& other, const std::string& host,
                  std::int32_t port) {
  const bool first = host::no_proxy_matches(list, host, port);
  const bool second = host::no_proxy_matches(other, host, port);
  // Entries stand alone: a joined list exempts what either part does.
  FUZZ_CHECK(host::no_proxy_matches(list + "," + other, host, port) == (first || second));
  FUZZ_CHECK(host::no_proxy_matches(list + " " + other, host, port) == (first || second));
  FUZZ_CHECK(host::no_proxy_matches("*", host, port));
  if (IsPlainName(host)) {
    // A name exempts itself and the names below it, in any letter case, and no other name.
    FUZZ_CHECK(host::no_proxy_matches(host, host, port));
    FUZZ_CHECK(host::no_proxy_matches("." + host, "a." + host, port));
    FUZZ_CHECK(!host::no_proxy_matches("a." + host, host, port));
    std::string upper = host;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    FUZZ_CHECK(host::no_proxy_matches(upper, host, port));
    FUZZ_CHECK(host::no_proxy_matches(host + ":" + std::to_string(port), host, port));
  }
}

void CheckChoice(const std::string& url, const std::optional<std::string>& cli_proxy,
                 const std::optional<std::string>& cli_noproxy, fuzz::Input& values) {
  std::set<std::string> asked;
  std::string storage[8];
  int used = 0;
  const host::EnvLookup env = [&](const char* name) -> const char* {
    asked.insert(name);
    if (used == 8 || values.empty()) return nullptr;
    std::string& value = storage[used++];
    value = values.text('\0');
    return value.c_str();
  };
  const host::ProxyChoice choice = host::choose_proxy(url, cli_proxy, cli_noproxy, env);
  // HTTP_PROXY may come from a request's "Proxy:" field: it is never read.
  FUZZ_CHECK(asked.count("HTTP_PROXY") == 0);
  if (cli_proxy) FUZZ_CHECK(asked.count("http_proxy") == 0 && asked.count("all_proxy") == 0);
  if (cli_noproxy) FUZZ_CHECK(asked.count("no_proxy") == 0 && asked.count("NO_PROXY") == 0);
  if (choice.proxy) FUZZ_CHECK(choice.error.empty() && !choice.source.empty());
  if (!choice.error.empty()) FUZZ_CHECK(!choice.proxy && !choice.source.empty());
  if (cli_proxy && !choice.source.empty()) FUZZ_CHECK(choice.source == "--proxy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t flags = input.byte();
  const std::string proxy(input.text('\0'));
  const std::string list(input.text('\0'));
  const std::string other(input.text('\0'));
  const std::string host(input.text('\0'));
  const std::string url(input.text('\0'));
  const std::int32_t port = 1 + flags * 251 % 65535;

  CheckParseProxy(proxy);
  CheckNoProxy(list, other, host, port);
  std::string user;
  std::optional<std::string> password;
  host::split_user_password(proxy, user, password);
  FUZZ_CHECK(user.size() + (password ? password->size() + 1 : 0) == proxy.size());

  const std::optional<std::string> cli_proxy =
      (flags & 1) ? std::optional<std::string>(proxy) : std::nullopt;
  const std::optional<std::string> cli_noproxy =
      (flags & 2) ? std::optional<std::string>(list) : std::nullopt;
  CheckChoice(url, cli_proxy, cli_noproxy, input);
  return 0;
}
