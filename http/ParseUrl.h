// The URL splitter: an absolute URL into service type, server name, object and port.
#pragma once

#include <string>
#include <string_view>

enum UrlServiceType {
  URL_SERVICE_UNKNOWN = 0,
  URL_SERVICE_HTTP,
  URL_SERVICE_HTTPS,
  URL_SERVICE_FTP,
};

struct ParsedUrl {
  UrlServiceType nServiceType = URL_SERVICE_UNKNOWN;
  std::string strServer;        // host name or address, without user information or port; an
                                // IPv6 address keeps its brackets ("[::1]"), as Host names it
  std::string strObject = "/";  // path with the query, from the first "/"; "/" when there is none
  int nPort = 80;  // the URL's port, or the service's usual one (http 80, https 443, ftp 21)
};

// Splits `strUrl` of the form scheme://[user[:password]@]host[:port][/path][?query][#fragment],
// scheme http, https or ftp in any case. The fragment is dropped (it never goes to a server);
// a query without a path gets the object "/?query".
//
// Returns true with every field set on success. Returns false, with an empty strServer and the
// other fields at their defaults, for a text that is not such an absolute URL: no or another
// scheme, a relative reference such as "/dl/file.zip", an empty host, a host in brackets that
// is no IPv6 address, a colon or bracket in a host outside brackets, or a port that is not a
// number from 1 to 65535. The text itself is not checked further; the request builder refuses
// hosts and paths it cannot send. Any thread.
bool ParseUrl(const std::string& strUrl, ParsedUrl& result);

// The scheme `url` starts with ("ftp" in "ftp://h/x", "mailto" in "mailto:a@b"), in lower case:
// a letter, then letters, digits, "+", "-" or ".", up to a colon. Empty when it starts with
// none. Any thread.
std::string UrlScheme(std::string_view url);

// True when `url` starts with a scheme that downloads fetch: http or https (in any case).
bool IsFetchedScheme(std::string_view url);
