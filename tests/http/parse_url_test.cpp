#include <gtest/gtest.h>

#include "http/ParseUrl.h"

namespace {

struct UrlCase {
  const char* url;
  bool absolute;
  UrlServiceType type;
  const char* server;
  const char* object;
  int port;
};

class ParseUrlCases : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlCases, SplitsAsExpected) {
  const UrlCase& c = GetParam();
  ParsedUrl parsed;
  parsed.strServer = "left over";
  EXPECT_EQ(ParseUrl(c.url, parsed), c.absolute);
  EXPECT_EQ(parsed.nServiceType, c.type);
  EXPECT_EQ(parsed.strServer, c.server);
  EXPECT_EQ(parsed.strObject, c.object);
  EXPECT_EQ(parsed.nPort, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Absolute, ParseUrlCases,
    ::testing::Values(
        UrlCase{"http://example.com/dir/file.zip?x=1&y=2", true, URL_SERVICE_HTTP, "example.com",
                "/dir/file.zip?x=1&y=2", 80},
        UrlCase{"http://example.com", true, URL_SERVICE_HTTP, "example.com", "/", 80},
        UrlCase{"http://10.0.0.7:8080/a", true, URL_SERVICE_HTTP, "10.0.0.7", "/a", 8080},
        UrlCase{"HTTP://Example.COM/A", true, URL_SERVICE_HTTP, "Example.COM", "/A", 80},
        UrlCase{"http://h?q=1", true, URL_SERVICE_HTTP, "h", "/?q=1", 80},
        UrlCase{"http://h/a#part", true, URL_SERVICE_HTTP, "h", "/a", 80},
        UrlCase{"http://h:/a", true, URL_SERVICE_HTTP, "h", "/a", 80},
        UrlCase{"http://user:secret@h:81/x", true, URL_SERVICE_HTTP, "h", "/x", 81},
        UrlCase{"http://[::1]:8080/x", true, URL_SERVICE_HTTP, "[::1]", "/x", 8080},
        UrlCase{"https://[2001:db8::7]/f", true, URL_SERVICE_HTTPS, "[2001:db8::7]", "/f", 443},
        UrlCase{"http://[::ffff:127.0.0.1]:81?q", true, URL_SERVICE_HTTP, "[::ffff:127.0.0.1]",
                "/?q", 81},
        UrlCase{"https://h/x", true, URL_SERVICE_HTTPS, "h", "/x", 443},
        UrlCase{"ftp://h/x", true, URL_SERVICE_FTP, "h", "/x", 21}));

INSTANTIATE_TEST_SUITE_P(
    NotAbsolute, ParseUrlCases,
    ::testing::Values(UrlCase{"/dl/file.zip", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"dl/file.zip", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"www.example.com/file", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"gopher://h/", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"http://", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"http:///path", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"http://h:0/", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"http://h:65536/", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"http://h:80a/", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      // An IPv6 address needs its brackets, and brackets need an address.
                      UrlCase{"http://::1/", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"http://[::1/", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"http://[::1]x/", false, URL_SERVICE_UNKNOWN, "", "/", 80},
                      UrlCase{"http://[example.com]:80/", false, URL_SERVICE_UNKNOWN, "", "/",
                              80}));

TEST(ParseUrl, SchemeOfAnAddress) {
  const struct {
    const char* url;
    const char* scheme;
    bool fetched;
  } cases[] = {
      {"http://h/x", "http", true},
      {"HTTPS://h/x", "https", true},
      {"ftp://h:21/x", "ftp", false},
      {"file:///etc/hosts", "file", false},
      {"svn+ssh://h/r", "svn+ssh", false},
      {"mailto:a@b", "mailto", false},
      {"/relative/path", "", false},
      {"1http://h/", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlScheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(IsFetchedScheme(c.url), c.fetched) << c.url;
  }
}

}  // namespace
