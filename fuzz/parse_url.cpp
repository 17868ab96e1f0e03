// An absolute URL as a user, a page or a redirect names it, split into service, server, object
// and port.
#include <cstdint>
#include <string>

#include "engine/ResolveThread.h"
#include "fuzz/fuzz_check.h"
#include "http/ParseUrl.h"

namespace {

const char* SchemeOf(UrlServiceType type) {
  switch (type) {
    case URL_SERVICE_HTTP: return "http";
    case URL_SERVICE_HTTPS: return "https";
    case URL_SERVICE_FTP: return "ftp";
    default: return nullptr;
  }
}

}  // namespace

// A URL as a detail line shows it: no user or password left in its authority, and the same
// server, port and object.
void CheckDetail(const std::string& url, const ParsedUrl& parsed, bool valid) {
  const std::string shown = UrlForDetail(url);
  const std::size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const std::size_t host = scheme + 3;
    const std::string authority = shown.substr(host, shown.find_first_of("/?#", host) - host);
    FUZZ_CHECK(authority.find('@') == std::string::npos);
  }
  if (!valid) return;
  ParsedUrl again;
  FUZZ_CHECK(ParseUrl(shown, again));
  FUZZ_CHECK(again.strServer == parsed.strServer && again.nPort == parsed.nPort &&
             again.strObject == parsed.strObject && again.nServiceType == parsed.nServiceType);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  ParsedUrl parsed;
  parsed.strServer = "stale";
  if (!ParseUrl(url, parsed)) {
    FUZZ_CHECK(parsed.strServer.empty() && parsed.strObject == "/" && parsed.nPort == 80 &&
               parsed.nServiceType == URL_SERVICE_UNKNOWN);
    CheckDetail(url, parsed, false);
    return 0;
  }
  const char* scheme = SchemeOf(parsed.nServiceType);
  FUZZ_CHECK(scheme != nullptr);
  FUZZ_CHECK(!parsed.strServer.empty());
  FUZZ_CHECK(parsed.nPort >= 1 && parsed.nPort <= 65535);
  FUZZ_CHECK(!parsed.strObject.empty() && parsed.strObject.front() == '/');
  FUZZ_CHECK(parsed.strObject.find('#') == std::string::npos);
  FUZZ_CHECK(parsed.strServer.find_first_of("/?#@") == std::string::npos);
  if (parsed.strServer.front() == '[') {
    FUZZ_CHECK(parsed.strServer.back() == ']');
  } else {
    FUZZ_CHECK(parsed.strServer.find_first_of(":[]") == std::string::npos);
  }

  CheckDetail(url, parsed, true);

  // The parts joined again name the same thing.
  const std::string joined = std::string(scheme) + "://" + parsed.strServer + ":" +
                             std::to_string(parsed.nPort) + parsed.strObject;
  ParsedUrl again;
  FUZZ_CHECK(ParseUrl(joined, again));
  FUZZ_CHECK(again.nServiceType == parsed.nServiceType);
  FUZZ_CHECK(again.strServer == parsed.strServer);
  FUZZ_CHECK(again.strObject == parsed.strObject);
  FUZZ_CHECK(again.nPort == parsed.nPort);
  return 0;
}
