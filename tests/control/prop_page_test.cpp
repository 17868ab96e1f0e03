// The Properties verb and the control's property page.
#include <gtest/gtest.h>

#include "control/QuenloCtrl.h"
#include "control/QuenloPropPage.h"
#include "platform/property_frame.h"
#include "quenlo/quenlo.h"

namespace {

struct ControlDeleter {
  void operator()(CQuenloCtrl* c) const { c->Release(); }
};

class PropertiesVerb : public ::testing::Test {
 protected:
  void TearDown() override { platform::set_property_frame_handler({}); }
  std::unique_ptr<CQuenloCtrl, ControlDeleter> ctrl_{new CQuenloCtrl};
};

TEST_F(PropertiesVerb, ShowsThePageWithItsOneLineAndApplyChangesNothing) {
  ctrl_->SetProxyInfo("proxy.local", 3128);
  int shown = 0;
  platform::set_property_frame_handler([&](platform::PropertyFrame& frame) {
    ++shown;
    EXPECT_EQ(frame.caption(), "Quenlo Control Properties");
    ASSERT_EQ(frame.page_count(), 1u);
    platform::PropertyPage& page = frame.page(0);
    EXPECT_EQ(page.caption(), "General");
    EXPECT_EQ(page.dialog().id, 200u);
    ASSERT_EQ(page.dialog().items.size(), 1u);
    EXPECT_EQ(page.dialog().items[0].text,
              "TODO: Place controls to manipulate properties of Quenlo Control on this dialog.");
    EXPECT_FALSE(page.is_dirty());
    EXPECT_EQ(frame.apply(), S_OK);
    EXPECT_FALSE(page.is_dirty());
  });
  EXPECT_EQ(ctrl_->OnProperties(), S_OK);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(ctrl_->GetUseProxy(), FALSE);
  EXPECT_EQ(ctrl_->m_strProxyHost, "proxy.local");
  EXPECT_EQ(ctrl_->m_nProxyPort, 3128);
  EXPECT_FALSE(ctrl_->IsModified());
}

TEST_F(PropertiesVerb, WithoutAFrameHandlerNothingIsShown) {
  EXPECT_EQ(ctrl_->OnProperties(), S_FALSE);
}

TEST_F(PropertiesVerb, ClassLevelAnswers) {
  EXPECT_EQ(CQuenloCtrl::GetMiscStatus(), 0x20191u);
  const std::vector<CLSID> pages = CQuenloCtrl::GetPropPageIDs();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0] == quenlo::kPropPageClsid);
}

}  // namespace
