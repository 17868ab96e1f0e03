// Which proxy `quenlo get` uses for a URL: --proxy, else the environment as curl reads it
// (http_proxy for http; https_proxy, then HTTPS_PROXY for https; then all_proxy, ALL_PROXY),
// unless --noproxy, else no_proxy / NO_PROXY, exempts the URL's host.
//
// HTTP_PROXY in upper case is never read: a CGI program gets the request's "Proxy:" header in
// it, so it is not the user's to trust.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace host {

// A proxy to connect through. The password is a secret: never printed or logged.
struct ProxySetting {
  std::string host;  // a name or an address (an IPv6 address without brackets)
  std::int32_t port = 0;
  std::optional<std::string> user;  // set when the proxy URL names one
  std::optional<std::string> password;
};

// Parses a proxy as "HOST:PORT" or "[http://][USER[:PASSWORD]@]HOST[:PORT][/]" (an IPv6
// address in brackets; percent-escapes in USER and PASSWORD decoded; port 1080 when a URL
// names none, as curl assumes). Empty on success, else a reason that never holds the password.
std::string parse_proxy(const std::string& text, ProxySetting& out);

// True when `list` (entries separated by commas or white space) exempts `host` at `port`:
// "*" exempts every host; a name exempts itself and every name below it (a leading dot is
// optional: ".example.com" and "example.com" both exempt "a.example.com"); an IP address
// exempts that address, and ADDRESS/BITS a network; an entry "NAME:PORT" or "[V6]:PORT"
// exempts only that port. Names compare without regard to case.
bool no_proxy_matches(const std::string& list, const std::string& host, std::int32_t port);

// Reads one environment variable: its value, or null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

struct ProxyChoice {
  std::optional<ProxySetting> proxy;  // none: connect directly
  std::string source;                 // "--proxy", "http_proxy", ...: where it came from
  std::string error;                  // not empty: the setting named by `source` is unusable
};

// The proxy for `url` (an http:// or https:// URL). `cli_proxy` is --proxy's value,
// `cli_noproxy` --noproxy's; either takes precedence over the environment. An empty variable
// counts as unset.
ProxyChoice choose_proxy(const std::string& url, const std::optional<std::string>& cli_proxy,
                         const std::optional<std::string>& cli_noproxy, const EnvLookup& env);

// Splits "USER[:PASSWORD]" (as --proxy-user takes it) at its first colon.
void split_user_password(const std::string& text, std::string& user,
                         std::optional<std::string>& password);

}  // namespace host
