#include <gtest/gtest.h>

#include "control/ControlEvents.h"
#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "platform/automation/automation.h"
#include "quenlo/quenlo.h"
#include "support/event_sink.h"

namespace {

struct ControlDeleter {
  void operator()(CQuenloCtrl* c) const { c->Release(); }
};
using ControlPtr = std::unique_ptr<CQuenloCtrl, ControlDeleter>;

TEST(Control, DefaultsOfANewControl) {
  ControlPtr ctrl(new CQuenloCtrl);
  EXPECT_EQ(ctrl->m_nProxyPort, 80);
  EXPECT_EQ(ctrl->m_strProxyHost, "");
  EXPECT_EQ(ctrl->GetUseProxy(), FALSE);
  EXPECT_EQ(ctrl->GetErrorCode(), 0);
  EXPECT_FALSE(ctrl->IsModified());
}

TEST(Control, SettersStoreValuesUnchanged) {
  ControlPtr ctrl(new CQuenloCtrl);
  ctrl->SetUseProxy(5);
  EXPECT_EQ(ctrl->GetUseProxy(), 5) << "any value is stored as given";
  EXPECT_TRUE(ctrl->IsModified());
  ctrl->SetProxyInfo("", 0);
  EXPECT_EQ(ctrl->m_strProxyHost, "");
  EXPECT_EQ(ctrl->m_nProxyPort, 0);
  ctrl->SetProxyInfo("proxy.example", -7);
  EXPECT_EQ(ctrl->m_strProxyHost, "proxy.example");
  EXPECT_EQ(ctrl->m_nProxyPort, -7);
}

TEST(Control, ErrorCodeAndDescription) {
  ControlPtr ctrl(new CQuenloCtrl);
  g_nErrorCode = ERR_TIMEOUT;
  EXPECT_EQ(ctrl->GetErrorCode(), 7);
  g_nErrorCode = ERR_SUCCESS;
  BSTR text = ctrl->GetErrorDesc(7);
  EXPECT_EQ(platform::bstr_to_string(text), "Connection timed out");
  platform::free_bstr(text);
  text = ctrl->GetErrorDesc(-1);
  EXPECT_EQ(platform::bstr_to_string(text), "Error code that does not exist");
  platform::free_bstr(text);
}

TEST(Control, NewestControlIsCurrentAndDestroyedOneIsWithdrawn) {
  auto* first = new CQuenloCtrl;
  EXPECT_EQ(g_pControl.load(), first);
  auto* second = new CQuenloCtrl;
  EXPECT_EQ(g_pControl.load(), second);
  first->Release();
  EXPECT_EQ(g_pControl.load(), second) << "an older control does not withdraw the newest";
  {
    ControlRef ref = AcquireControl();
    ASSERT_TRUE(ref);
    second->Release();  // the host lets go while a download thread still holds it
    EXPECT_EQ(g_pControl.load(), second);
  }
  EXPECT_EQ(g_pControl.load(), nullptr);
  EXPECT_FALSE(AcquireControl());
}

TEST(Control, DownloadReportsSetTheOutcomeAndFireToTheControlThatStarted) {
  ControlPtr ctrl(new CQuenloCtrl);
  auto sink = support::EventSink::create();
  std::uint32_t cookie = 0;
  ASSERT_EQ(ctrl->Advise(sink.get(), &cookie), S_OK);
  const std::shared_ptr<DownloadEvents> events = ControlDownloadEvents(ctrl->Link());
  ASSERT_TRUE(events);
  // A newer control hears nothing of the older one's download.
  ControlPtr newer(new CQuenloCtrl);
  auto newer_sink = support::EventSink::create();
  std::uint32_t newer_cookie = 0;
  ASSERT_EQ(newer->Advise(newer_sink.get(), &newer_cookie), S_OK);

  events->Progress(10, 20);
  events->State("resolving example.test");
  events->Outcome(ERR_FILE_OPEN, "a worker failed");
  EXPECT_EQ(g_nErrorCode.load(), ERR_FILE_OPEN);
  EXPECT_EQ(ErrorDetail(), "a worker failed");
  EXPECT_EQ(ctrl->GetErrorCode(), ERR_FILE_OPEN);
  EXPECT_EQ(sink->events().size(), 2u) << "an outcome alone fires nothing";
  events->Finished(ERR_SUCCESS, "");
  EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
  EXPECT_EQ(ErrorDetail(), "");
  EXPECT_EQ(ctrl->GetErrorCode(), ERR_SUCCESS);
  const auto fired = sink->events();
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].dispid, quenlo::kEventDownloadProgress);
  EXPECT_EQ(fired[0].args, (std::vector<support::EventArg>{10, 20}));
  EXPECT_EQ(fired[1].dispid, quenlo::kEventDownloadState);
  EXPECT_EQ(fired[1].args, (std::vector<support::EventArg>{"resolving example.test"}));
  EXPECT_EQ(fired[2].dispid, quenlo::kEventDownloadFinished);
  EXPECT_EQ(fired[2].args, (std::vector<support::EventArg>{true}));
  EXPECT_TRUE(newer_sink->events().empty());
  // The newer control has no outcome of its own: it answers with the process's.
  EXPECT_EQ(newer->GetErrorCode(), ERR_SUCCESS);

  // Once the control is gone, only the process's outcome is kept.
  ctrl->Unadvise(cookie);
  ctrl.reset();
  events->Finished(ERR_CONNECT, "nobody is there");
  EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
  EXPECT_EQ(ErrorDetail(), "nobody is there");
  EXPECT_EQ(sink->events().size(), 3u);
  EXPECT_TRUE(newer_sink->events().empty());
  newer->Unadvise(newer_cookie);
  g_nErrorCode = ERR_SUCCESS;
}

}  // namespace
