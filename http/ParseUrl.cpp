#include "http/ParseUrl.h"

#include <arpa/inet.h>

#include <string_view>

#include "platform/os/ascii.h"

namespace {

struct Scheme {
  std::string_view name;
  UrlServiceType type;
  int port;
};

constexpr Scheme kSchemes[] = {
    {"http", URL_SERVICE_HTTP, 80},
    {"https", URL_SERVICE_HTTPS, 443},
    {"ftp", URL_SERVICE_FTP, 21},
};

// A port of 1 to 65535 written in decimal digits only; 0 when it is not one.
int ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  const platform::ascii::Decimal port = platform::ascii::read_decimal(text, 65535);
  if (port.length != text.size() || port.overflow) return 0;
  return static_cast<int>(port.value);
}

// A host as a URL may name it: an IPv6 address in brackets, or a name or IPv4 address without
// colons or brackets (a colon there would be taken for the port's).
bool IsHostText(std::string_view host) {
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string address(host.substr(1, host.size() - 2));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
  }
  return host.find_first_of(":[]") == std::string_view::npos;
}

}  // namespace

bool ParseUrl(const std::string& strUrl, ParsedUrl& result) {
  result = ParsedUrl{};
  const std::string_view url(strUrl);

  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (platform::ascii::equals_no_case(url.substr(0, scheme_end), s.name)) scheme = &s;
  }
  if (scheme == nullptr) return false;

  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);

  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view object =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority;
  int port = scheme->port;
  // A port follows the last colon, unless that colon is inside a bracketed IPv6 literal.
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    if (!digits.empty()) {
      port = ParsePort(digits);
      if (port == 0) return false;
    }
  }
  if (host.empty() || !IsHostText(host)) return false;

  result.nServiceType = scheme->type;
  result.strServer.assign(host);
  if (object.empty()) {
    result.strObject = "/";
  } else if (object.front() == '?') {
    result.strObject = "/";
    result.strObject.append(object);
  } else {
    result.strObject.assign(object);
  }
  result.nPort = port;
  return true;
}

std::string UrlScheme(std::string_view url) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_scheme_char = [&](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (url.empty() || !is_alpha(url.front())) return {};
  std::size_t i = 1;
  while (i < url.size() && is_scheme_char(url[i])) ++i;
  if (i >= url.size() || url[i] != ':') return {};
  std::string scheme(url.substr(0, i));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

bool IsFetchedScheme(std::string_view url) {
  const std::string scheme = UrlScheme(url);
  return scheme == "http" || scheme == "https";
}
