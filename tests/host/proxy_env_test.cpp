// The proxy `quenlo get` takes for a URL: --proxy, the environment as curl reads it, and the
// hosts that no_proxy or --noproxy exempt.
#include "host/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Env = std::map<std::string, std::string>;

struct Case {
  const char* what;
  Env env;
  std::string url;
  std::optional<std::string> cli_proxy;
  std::optional<std::string> cli_noproxy;
  const char* expected;  // "host:port", or "" for a direct connection
  const char* source;
};

std::string chosen(const host::ProxyChoice& c) {
  if (!c.proxy) return "";
  return c.proxy->host + ":" + std::to_string(c.proxy->port);
}

TEST(ProxyEnvironment, ChoosesAsCurlDoes) {
  const Case cases[] = {
      {"nothing set", {}, "http://h.test/f", {}, {}, "", ""},
      {"http_proxy for http",
       {{"http_proxy", "http://p:3128"}},
       "http://h.test/f",
       {},
       {},
       "p:3128",
       "http_proxy"},
      {"HTTP_PROXY is never read",
       {{"HTTP_PROXY", "http://p:3128"}},
       "http://h.test/f",
       {},
       {},
       "",
       ""},
      {"http_proxy is not for https",
       {{"http_proxy", "http://p:3128"}},
       "https://h.test/f",
       {},
       {},
       "",
       ""},
      {"https_proxy for https",
       {{"https_proxy", "p:1"}, {"http_proxy", "q:2"}},
       "https://h.test/f",
       {},
       {},
       "p:1",
       "https_proxy"},
      {"lower case first",
       {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}},
       "https://h.test/",
       {},
       {},
       "low:1",
       "https_proxy"},
      {"HTTPS_PROXY upper case",
       {{"HTTPS_PROXY", "up:2"}},
       "https://h.test/",
       {},
       {},
       "up:2",
       "HTTPS_PROXY"},
      {"https_proxy is not for http", {{"https_proxy", "p:1"}}, "http://h.test/", {}, {}, "", ""},
      {"all_proxy for any scheme",
       {{"all_proxy", "a:9"}},
       "http://h.test/",
       {},
       {},
       "a:9",
       "all_proxy"},
      {"ALL_PROXY", {{"ALL_PROXY", "A:9"}}, "https://h.test/", {}, {}, "A:9", "ALL_PROXY"},
      {"the scheme's own variable before all_proxy",
       {{"http_proxy", "p:1"}, {"all_proxy", "a:9"}},
       "http://h.test/",
       {},
       {},
       "p:1",
       "http_proxy"},
      {"an empty variable is unset",
       {{"http_proxy", ""}, {"all_proxy", "a:9"}},
       "http://h.test/",
       {},
       {},
       "a:9",
       "all_proxy"},
      {"a URL without a port: 1080",
       {{"http_proxy", "http://p"}},
       "http://h.test/",
       {},
       {},
       "p:1080",
       "http_proxy"},
      {"scheme in any case",
       {{"HTTPS://H.TEST/", ""}, {"https_proxy", "HTTP://P:5/"}},
       "HTTPS://H.TEST/",
       {},
       {},
       "P:5",
       "https_proxy"},
      {"--proxy first", {{"http_proxy", "p:1"}}, "http://h.test/", "cli:7", {}, "cli:7", "--proxy"},
      {"no_proxy exempts",
       {{"http_proxy", "p:1"}, {"no_proxy", "h.test"}},
       "http://h.test/",
       {},
       {},
       "",
       ""},
      {"NO_PROXY exempts",
       {{"http_proxy", "p:1"}, {"NO_PROXY", "h.test"}},
       "http://h.test/",
       {},
       {},
       "",
       ""},
      {"no_proxy before NO_PROXY",
       {{"http_proxy", "p:1"}, {"no_proxy", "x.test"}, {"NO_PROXY", "h.test"}},
       "http://h.test/",
       {},
       {},
       "p:1",
       "http_proxy"},
      {"no_proxy exempts from --proxy too",
       {{"no_proxy", "h.test"}},
       "http://h.test/",
       "cli:7",
       {},
       "",
       ""},
      {"--noproxy over no_proxy",
       {{"http_proxy", "p:1"}, {"no_proxy", "h.test"}},
       "http://h.test/",
       {},
       "other.test",
       "p:1",
       "http_proxy"},
      {"--noproxy '*'", {{"http_proxy", "p:1"}}, "http://h.test/", "cli:7", "*", "", ""},
      {"the URL's credentials are no host",
       {{"http_proxy", "p:1"}, {"no_proxy", "h.test"}},
       "http://u:pw@h.test:8080/f",
       {},
       {},
       "",
       ""},
      {"an IPv6 literal",
       {{"http_proxy", "http://[::1]:3128"}},
       "http://h.test/",
       {},
       {},
       "::1:3128",
       "http_proxy"},
  };
  for (const Case& c : cases) {
    const host::ProxyChoice choice =
        host::choose_proxy(c.url, c.cli_proxy, c.cli_noproxy, [&](const char* name) -> const char* {
          const auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        });
    EXPECT_EQ(choice.error, "") << c.what;
    EXPECT_EQ(chosen(choice), c.expected) << c.what;
    EXPECT_EQ(choice.source, c.source) << c.what;
  }
}

TEST(ProxyEnvironment, AnUnusableVariableIsNamed) {
  const host::ProxyChoice choice =
      host::choose_proxy("http://h.test/", {}, {}, [](const char* name) -> const char* {
        return std::string(name) == "http_proxy" ? "socks5://p:1080" : nullptr;
      });
  EXPECT_FALSE(choice.proxy);
  EXPECT_EQ(choice.source, "http_proxy");
  EXPECT_NE(choice.error.find("socks5://"), std::string::npos) << choice.error;
}

TEST(ProxyEnvironment, NoProxyEntries) {
  const struct {
    const char* list;
    const char* host;
    std::int32_t port;
    bool exempt;
  } cases[] = {
      {"*", "anything.test", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "www.example.com", 80, true},
      {".example.com", "www.example.com", 80, true},
      {".example.com", "example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.evil.test", 80, false},
      {"EXAMPLE.com", "www.Example.COM", 80, true},
      {"example.com.", "example.com", 80, true},
      {"a.test, b.test", "b.test", 80, true},
      {"a.test b.test", "b.test", 80, true},
      {"a.test,,b.test", "c.test", 80, false},
      {"192.168.1.10", "192.168.1.10", 80, true},
      {"192.168.1.10", "192.168.1.11", 80, false},
      {"192.168.0.0/16", "192.168.7.7", 80, true},
      {"192.168.0.0/16", "192.169.0.1", 80, false},
      {"10.0.0.0/8", "h10.0.0.1", 80, false},
      {"::1", "::1", 80, true},
      {"::1", "[::1]", 80, true},
      {"[::1]", "::1", 80, true},
      {"fd00::/8", "fd12:3456::1", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"127.0.0.1", "localhost", 80, false},  // no name resolution: an address is no name
      {"h.test:8080", "h.test", 8080, true},
      {"h.test:8080", "h.test", 80, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 80, false},
      {"127.0.0.1:9", "127.0.0.1", 9, true},
      {"", "h.test", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::no_proxy_matches(c.list, c.host, c.port), c.exempt)
        << "'" << c.list << "' for " << c.host << ":" << c.port;
  }
}

TEST(ProxyEnvironment, ProxyValues) {
  const struct {
    const char* text;
    const char* host;  // null: an error
    std::int32_t port;
    const char* user;  // null: none
    const char* password;
  } cases[] = {
      {"proxy:3128", "proxy", 3128, nullptr, nullptr},
      {"http://proxy:3128", "proxy", 3128, nullptr, nullptr},
      {"http://proxy:3128/", "proxy", 3128, nullptr, nullptr},
      {"http://proxy", "proxy", 1080, nullptr, nullptr},
      {"http://user:pass@proxy:3128", "proxy", 3128, "user", "pass"},
      {"http://user@proxy:3128", "proxy", 3128, "user", nullptr},
      {"http://us%40er:p%3Ass@proxy:3128", "proxy", 3128, "us@er", "p:ss"},
      {"http://user:pa:ss@proxy:1", "proxy", 1, "user", "pa:ss"},
      {"http://user:p@ss@proxy:1", "proxy", 1, "user", "p@ss"},  // the last @ ends them
      {"http://[::1]:3128", "::1", 3128, nullptr, nullptr},
      {"[::1]:3128", "::1", 3128, nullptr, nullptr},
      {"proxy", nullptr, 0, nullptr, nullptr},
      {"proxy:0", nullptr, 0, nullptr, nullptr},
      {"proxy:65536", nullptr, 0, nullptr, nullptr},
      {"https://proxy:443", nullptr, 0, nullptr, nullptr},
      {"socks5://proxy:1080", nullptr, 0, nullptr, nullptr},
      {"http://proxy:3128/path", nullptr, 0, nullptr, nullptr},
      {"http://:3128", nullptr, 0, nullptr, nullptr},
      {"user:pass@proxy:3128", nullptr, 0, nullptr, nullptr},
      {"http://user:%zz@proxy:1", nullptr, 0, nullptr, nullptr},
      {"pro xy:1", nullptr, 0, nullptr, nullptr},
      {"http://a:b:c", nullptr, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    host::ProxySetting s;
    const std::string reason = host::parse_proxy(c.text, s);
    if (c.host == nullptr) {
      EXPECT_NE(reason, "") << c.text;
      // The reason never repeats the value, which may hold a password.
      EXPECT_EQ(reason.find(c.text), std::string::npos) << reason;
      EXPECT_EQ(reason.find("%zz"), std::string::npos) << reason;
      continue;
    }
    ASSERT_EQ(reason, "") << c.text;
    EXPECT_EQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.user.value_or("(none)"), c.user != nullptr ? c.user : "(none)") << c.text;
    EXPECT_EQ(s.password.value_or("(none)"), c.password != nullptr ? c.password : "(none)")
        << c.text;
  }
}

}  // namespace
