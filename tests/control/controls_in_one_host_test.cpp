// Several controls in one host: each download reports to the control that started it, each
// control keeps its own outcome and stops its own download, and a control released while its
// download runs is never reached again.
#include <gtest/gtest.h>

#include <memory>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/automation/automation.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"
#include "support/download_fixture.h"
#include "support/event_sink.h"

namespace {

using support::Reply;
using Controls = support::DownloadTest;

std::string detail_of(CQuenloCtrl& control) {
  BSTR text = control.GetErrorDetail();
  std::string out = platform::bstr_to_string(text);
  platform::free_bstr(text);
  return out;
}

TEST_F(Controls, EachDownloadReportsToItsOwnControl) {
  // Three controls: `host` made first, `b` and `c` later, so that the newest is the one that
  // starts nothing until last.
  support::DownloadHost b;
  support::DownloadHost c;
  const std::string data = support::pattern_bytes(3000, 2);
  server.route("/ok", Reply::ok(data));
  server.route("/fails", Reply::status_only(500));
  server.route("/held", Reply::ok(data).stall(support::Stall::kBeforeHeader));

  ASSERT_EQ(host.download(server.url("/ok"), dir.file("a.bin")), 1);
  EXPECT_EQ(host.control().GetErrorCode(), ERR_SUCCESS);
  ASSERT_EQ(b.download(server.url("/fails"), dir.file("b.bin")), 0);
  EXPECT_EQ(b.control().GetErrorCode(), ERR_CONNECT);
  EXPECT_EQ(detail_of(b.control()), "HTTP 500 Internal Server Error from " + server.url("/fails"));
  c.start(server.url("/held"), dir.file("c.bin"));
  ASSERT_TRUE(server.wait_for_requests(3));

  // Every control heard its own download's events, and only those.
  EXPECT_EQ(host.count(quenlo::kEventDownloadStarted), 1);
  EXPECT_EQ(host.count(quenlo::kEventDownloadFinished), 1);
  EXPECT_FALSE(host.progress64().empty());
  EXPECT_EQ(b.count(quenlo::kEventDownloadStarted), 1);
  EXPECT_EQ(b.count(quenlo::kEventDownloadFinished), 1);
  EXPECT_TRUE(b.progress64().empty());
  EXPECT_EQ(c.count(quenlo::kEventDownloadStarted), 1);
  EXPECT_EQ(c.count(quenlo::kEventDownloadFinished), 0);
  // The outcomes stay each control's own: a later one elsewhere changes none of them.
  EXPECT_EQ(host.control().GetErrorCode(), ERR_SUCCESS);
  EXPECT_EQ(detail_of(host.control()), "");
  EXPECT_EQ(b.control().GetErrorCode(), ERR_CONNECT);

  // Stops reach only the control's own download.
  host.control().StopDownload();
  b.control().StopDownload();
  c.pump_for(100);
  EXPECT_EQ(c.count(quenlo::kEventDownloadFinished), 0) << "another control's stop ended it";
  c.control().StopDownload();
  ASSERT_TRUE(c.wait_finished());
  EXPECT_FALSE(c.finished_ok());
  EXPECT_EQ(c.control().GetErrorCode(), ERR_FORCE_QUIT);
  EXPECT_EQ(host.control().GetErrorCode(), ERR_SUCCESS);
  EXPECT_EQ(b.control().GetErrorCode(), ERR_CONNECT);
  EXPECT_EQ(host.count(quenlo::kEventDownloadFinished), 1);
  EXPECT_EQ(b.count(quenlo::kEventDownloadFinished), 1);
}

TEST_F(Controls, AnOlderControlStillHearsItsDownloadOnceANewerOneIsReleased) {
  { support::DownloadHost newer; }
  server.route("/f", Reply::ok(support::pattern_bytes(2000, 3)));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_EQ(host.control().GetErrorCode(), ERR_SUCCESS);
}

TEST_F(Controls, AControlReleasedWhileItsDownloadRunsIsNeverReached) {
  // A control of its own, released while its download is held in the middle of the body: the
  // download's later events (progress, the end) go nowhere, and `host` hears none of them.
  const std::string data = support::pattern_bytes(200000, 4);
  server.route("/held",
               Reply::ok(data).stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 1000));
  const quenlo::ComPtr<support::EventSink> sink = support::EventSink::create();
  auto* control = new CQuenloCtrl;
  std::uint32_t cookie = 0;
  ASSERT_EQ(control->Advise(sink.get(), &cookie), S_OK);
  control->StartDownload(server.url("/held"), dest(), "", "");
  const std::shared_ptr<CDownloadJob> job = g_pJob;
  ASSERT_TRUE(server.wait_for_requests(1));
  host.pump_for(100);
  control->Release();  // the sink goes with the control
  const std::size_t heard = sink->events().size();
  server.release();
  ASSERT_TRUE(job->WaitForThreads(60000 * platform::testing::clock_speedup()));
  host.pump_for(50);
  EXPECT_EQ(sink->events().size(), heard) << "an event reached a released control";
  EXPECT_EQ(sink->count(quenlo::kEventDownloadFinished), 0u);
  EXPECT_TRUE(host.events().empty()) << "another control heard the download";
  EXPECT_TRUE(support::read_file(dest()) == data) << "the download itself ran to its end";
}

}  // namespace
