// The Properties verb and the control's property page.
#include <gtest/gtest.h>

#include "control/QuenloCtrl.h"
#include "control/QuenloPropPage.h"
#include "platform/automation/automation.h"
#include "platform/drawing/property_frame.h"
#include "quenlo/com_ptr.h"
#include "quenlo/quenlo.h"
#include "quenlo/verbs.h"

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

TEST_F(PropertiesVerb, VerbListNamesPropertiesFromTheStringTable) {
  quenlo::ComPtr<IOleVerbs> verbs;
  ASSERT_EQ(ctrl_->QueryInterface(IID_IOleVerbs, verbs.put_void()), S_OK);
  std::uint32_t count = 0;
  ASSERT_EQ(verbs->GetVerbCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  OLEVERB verb{};
  ASSERT_EQ(verbs->GetVerb(0, &verb), S_OK);
  EXPECT_EQ(verb.lVerb, OLEIVERB_PROPERTIES);
  EXPECT_EQ(platform::bstr_to_string(verb.lpszVerbName), "&Properties...");
  EXPECT_EQ(verb.fuFlags, MF_STRING);
  EXPECT_EQ(verb.grfAttribs, OLEVERBATTRIB_ONCONTAINERMENU);
  platform::free_bstr(verb.lpszVerbName);
  verb.lVerb = 99;
  EXPECT_EQ(verbs->GetVerb(1, &verb), S_FALSE);
  EXPECT_EQ(verb.lVerb, 0);
  EXPECT_EQ(verb.lpszVerbName, nullptr);
  EXPECT_EQ(verbs->GetVerb(0, nullptr), E_POINTER);
  EXPECT_EQ(verbs->GetVerbCount(nullptr), E_POINTER);
}

TEST_F(PropertiesVerb, DoVerbShowsTheFrameOnlyForTheVerbItOffers) {
  quenlo::ComPtr<IOleVerbs> verbs;
  ASSERT_EQ(ctrl_->QueryInterface(IID_IOleVerbs, verbs.put_void()), S_OK);
  EXPECT_EQ(verbs->DoVerb(OLEIVERB_PROPERTIES), S_FALSE) << "no frame handler installed";
  std::vector<std::string> shown;
  platform::set_property_frame_handler([&](platform::PropertyFrame& frame) {
    shown.push_back(frame.page_count() == 1 ? frame.page(0).caption() : "?");
  });
  const struct {
    std::int32_t verb;
    HRESULT result;
    std::size_t frames;
  } cases[] = {
      {OLEIVERB_PROPERTIES, S_OK, 1},
      {OLEIVERB_PRIMARY, OLEOBJ_E_INVALIDVERB, 0},
      {-1, OLEOBJ_E_INVALIDVERB, 0},  // show
      {1, OLEOBJ_E_INVALIDVERB, 0},
  };
  for (const auto& c : cases) {
    shown.clear();
    EXPECT_EQ(verbs->DoVerb(c.verb), c.result) << "verb " << c.verb;
    EXPECT_EQ(shown.size(), c.frames) << "verb " << c.verb;
  }
  EXPECT_EQ(shown, std::vector<std::string>{});
  EXPECT_EQ(verbs->DoVerb(OLEIVERB_PROPERTIES), S_OK);
  EXPECT_EQ(shown, std::vector<std::string>{"General"});
}

}  // namespace
