// Every failed download says why: the code as always, and a detail naming the cause (status and
// address, name resolution, refused connection, refused tunnel, unusable reply, file path and
// the system's reason, a transfer cut short).
#include <gtest/gtest.h>

#include <string>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "platform/automation/automation.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"
#include "support/connect_proxy.h"
#include "support/download_fixture.h"
#include "support/nginx.h"
#include "support/server_process.h"

namespace {

using support::Reply;

// Tests here read an outcome in two places, the global g_nErrorCode and the control's detail text.
// A 404 and a refused port both give ERR_CONNECT, so it takes the text to tell them apart.
class ErrorDetail : public support::DownloadTest {
 protected:
  // The control hands out a BSTR that the caller must free, so it is copied into a std::string
  // first. Each call asks the control again, which lets an expectation use detail() both as the
  // value and in its failure message.
  std::string detail() {
    BSTR text = host.control().GetErrorDetail();
    std::string out = platform::bstr_to_string(text);
    platform::free_bstr(text);
    return out;
  }
};

TEST_F(ErrorDetail, ServerTextIsEscapedAndBounded) {
  // 3 KB of a first line that is no status line, with C1 controls, an escape and bytes of
  // UTF-8 in it; a proxy's or a redirect's text comes the same way.
  std::string first_line =
      "junk 000 \x9b"
      "2J\x1b]0;owned\x07 caf\xc3\xa9 ";
  while (first_line.size() < 3000) first_line += "garbage ";
  server.route("/nostatus", Reply::raw(first_line + "\r\n\r\n", "body"));
  server.route("/weird", Reply::raw("HTTP/1.1 503 Busy \x85\x9b" + std::string(3000, 'z') +
                                    "\r\nContent-Length: 0\r\n\r\n"));
  server.route("/moved", Reply::redirect(302, "gopher://h/\x9b" + std::string(3000, 'y')));
  for (const char* path : {"/nostatus", "/weird", "/moved"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(host.download(server.url(path), dest()), 0);
    const std::string text = detail();
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      ASSERT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << int(byte) << " in " << text;
    }
    // 200 bytes of the server's text at most, each escaped byte taking four.
    EXPECT_LT(text.size(), 1000u) << text;
    EXPECT_NE(text.find("\\x9b"), std::string::npos) << text;
  }
}

// The rows run one after another on the same control, so a detail left over from the row before
// would show up as a missing fragment.
TEST_F(ErrorDetail, EachCauseIsNamed) {
  const std::string data = support::pattern_bytes(5000);
  server.route("/missing", Reply::status_only(404));
  server.route("/broken", Reply::status_only(500));
  // The address redirects to itself, so no final reply ever comes; the download has to give up and
  // report the 302 it kept getting.
  server.route("/loop", Reply::redirect(302, "/loop"));
  // A lenient number parser would read "3x" as 3, which is exactly the length of "abc", and the
  // download would succeed. The row passes when the whole value has to be a number.
  server.route("/badlen", Reply::raw("HTTP/1.0 200 OK\r\nContent-Length: 3x\r\n\r\n", "abc"));
  // The body is 5000 bytes long and so agrees with the second length. A client that simply took
  // the last header would succeed; the conflict itself must be the error.
  server.route(
      "/twolen",
      Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Length: 5000\r\n\r\n", data));
  // The probe learns the size; every answer breaks off early, the probe's included.
  server.route("/short", Reply::ok(data).drop_after(10));
  server.route("/f", Reply::ok(data));
  const int refused = support::free_port();
  // 300 characters exceed the 255 bytes that common Linux file systems allow for one name, so
  // creating the file fails although its directory exists.
  const std::string long_name(300, 'n');

  const struct {
    std::string url;
    std::string dest;
    std::int32_t code;
    std::string detail;  // a part of the detail
  } cases[] = {
      {server.url("/missing"), dest(), ERR_CONNECT,
       "HTTP 404 Not Found from " + server.url("/missing")},
      {server.url("/broken"), dest(), ERR_CONNECT, "HTTP 500 Internal Server Error from"},
      {server.url("/loop"), dest(), ERR_CONNECT, "HTTP 302 Found from " + server.url("/loop")},
      {"http://no-such-host.invalid/f", dest(), ERR_CONNECT,
       "could not resolve host no-such-host.invalid"},
      {"http://127.0.0.1:" + std::to_string(refused) + "/f", dest(), ERR_CONNECT,
       "connection refused: 127.0.0.1:" + std::to_string(refused)},
      {server.url("/badlen"), dest(), ERR_CONNECT, "invalid Content-Length"},
      {server.url("/twolen"), dest(), ERR_CONNECT, "two different Content-Length values"},
      {server.url("/f"), dir.file("no/such/dir/out.bin"), ERR_FILE_CREATE,
       "cannot create " + dir.file("no/such/dir/out.bin") + ": No such file or directory"},
      {server.url("/f"), dir.file(long_name), ERR_FILE_CREATE, "File name too long"},
      {server.url("/short"), dest(), ERR_TIMEOUT, "of 5000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.dest);
    ASSERT_EQ(host.download(c.url, c.dest, 60000), 0);
    EXPECT_EQ(g_nErrorCode.load(), c.code);
    // A substring search, because a row holds just the part of the text that is fixed: "of 5000
    // bytes" leaves out what stands before it.
    EXPECT_NE(detail().find(c.detail), std::string::npos) << "detail: " << detail();
  }
}

// Without a length or chunks, the closing of the connection is the one sign of the end, and a
// complete body looks the same as one cut short. The download still counts as a success, with a
// detail that says so. The chunked download then has to leave the detail empty, which also shows
// that the earlier text was cleared.
TEST_F(ErrorDetail, ASuccessReadToTheCloseSaysItsSizeIsUnverified) {
  server.route("/close", Reply::raw("HTTP/1.0 200 OK\r\n\r\n", "abc"));
  server.route("/chunked", Reply::ok("abc").chunked(2));
  ASSERT_EQ(host.download(server.url("/close"), dest(), 60000), 1);
  EXPECT_EQ(detail(),
            "size unverified: the server gave no size and closed the connection after 3 "
            "bytes");
  ASSERT_EQ(host.download(server.url("/chunked"), dir.file("chunked"), 60000), 1);
  EXPECT_EQ(detail(), "") << "the last chunk tells the end";
}

// The server would answer /f with "abc", so a download that went around the proxy would return 1
// and stop at the first assertion. The detail has to carry the proxy's own status line and the
// proxy's address, not the server's.
TEST_F(ErrorDetail, AProxyThatRefusesTheTunnelIsQuoted) {
  support::ConnectProxy proxy("HTTP/1.1 403 Forbidden\r\n\r\n", support::ConnectProxy::kNoTunnel);
  ASSERT_TRUE(proxy.ok());
  server.route("/f", Reply::ok("abc"));
  host.control().SetUseProxy(TRUE);
  host.control().SetProxyInfo("127.0.0.1", proxy.port());
  ASSERT_EQ(host.download(server.url("/f"), dest(), 60000), 0);
  EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
  EXPECT_NE(detail().find("HTTP/1.1 403 Forbidden"), std::string::npos) << detail();
  EXPECT_NE(detail().find("127.0.0.1:" + std::to_string(proxy.port())), std::string::npos)
      << detail();
}

TEST_F(ErrorDetail, ASilentPeerIsNamedWithWhatTheProbeWaitedFor) {
  support::BlackholePort blackhole;
  ASSERT_TRUE(blackhole.ok());
  server.route("/silent", Reply::ok("abc").stall(support::Stall::kBeforeHeader));
  const std::string hole = "127.0.0.1:" + std::to_string(blackhole.port());
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    std::string url;
    std::string detail;
  } cases[] = {
      {"http://" + hole + "/f", "timed out connecting to " + hole},
      {server.url("/silent"), "timed out waiting for reply from " + peer},
  };
  // Ten attempts wait out their bounds, 100 s in all at real speed.
  platform::testing::set_clock_speedup(100);
  for (const auto& c : cases) {
    ASSERT_EQ(host.download(c.url, dest(), 60000), 0) << c.url;
    EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
    EXPECT_NE(detail().find(c.detail), std::string::npos) << c.url << ": " << detail();
  }
}

TEST_F(ErrorDetail, ARealServersStatusAndASuccessWithoutDetail) {
  support::TempDir files;
  ASSERT_TRUE(support::write_file(files.file("here.bin"), support::pattern_bytes(3000)));
  support::Nginx nginx(files.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  ASSERT_EQ(host.download(nginx.url("/gone.bin"), dest(), 60000), 0);
  EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
  EXPECT_NE(detail().find("HTTP 404 Not Found from " + nginx.url("/gone.bin")), std::string::npos)
      << detail();

  ASSERT_EQ(host.download(nginx.url("/here.bin"), dest(), 60000), 1);
  EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
  EXPECT_EQ(detail(), "") << "a success leaves no cause behind";
}

TEST_F(ErrorDetail, TheProbeSaysWhatItDoesBeforeTheFirstByte) {
  server.route("/old", Reply::redirect(302, "/new"));
  server.route("/new", Reply::ok(support::pattern_bytes(100)));
  ASSERT_EQ(host.download(server.url("/old"), dest()), 1);
  std::vector<std::string> states;
  for (const auto& e : host.events()) {
    // The size is checked before args[0] is read, and other events of the download are passed
    // over.
    if (e.dispid == quenlo::kEventDownloadState && e.args.size() == 1) {
      states.push_back(std::get<std::string>(e.args[0]));
    }
  }
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  // The whole list is compared, so order and number count too. Following the redirect uses up an
  // attempt, hence "attempt 2 of 10", and the second attempt connects anew although the peer is
  // the same.
  EXPECT_EQ(states, (std::vector<std::string>{
                        "connecting to " + peer, "waiting for reply from " + peer,
                        "following redirect to " + server.url("/new"), "attempt 2 of 10",
                        "connecting to " + peer, "waiting for reply from " + peer}));
}

// Resolving an address reports through the detail alone and must leave g_nErrorCode as it was.
TEST_F(ErrorDetail, ResolvingSaysWhyAnAddressDidNotResolve) {
  server.route("/missing", Reply::status_only(404));
  server.route("/empty", Reply::status_only(200));
  server.route("/f", Reply::ok("abc"));
  const struct {
    std::string path;
    std::string detail;  // empty: resolved
  } cases[] = {
      {"/f", ""},
      {"/empty", ""},  // an empty file is a file
      {"/missing", "HTTP 404 Not Found from " + server.url("/missing")},
  };
  for (const auto& c : cases) {
    // A marker set anew for each row: neither a resolved address nor a 404 would produce
    // ERR_TIMEOUT, so finding it afterwards means nothing wrote to the code.
    g_nErrorCode = ERR_TIMEOUT;
    // The returned address is freed unread; this test looks at the detail.
    BSTR url = host.control().GetRealDownloadUrl(server.url(c.path), "", "");
    platform::free_bstr(url);
    EXPECT_EQ(g_nErrorCode.load(), ERR_TIMEOUT) << "the code stays";
    if (c.detail.empty()) {
      EXPECT_EQ(detail(), "") << c.path;
    } else {
      EXPECT_NE(detail().find(c.detail), std::string::npos) << c.path << ": " << detail();
    }
  }
  // The code is global and would carry the marker into later tests. The loop uses EXPECT, which
  // does not leave the function, so this line is reached after a failed check as well.
  g_nErrorCode = ERR_SUCCESS;
}

}  // namespace
