// The resources the module carries: what hosts, installers and the registration read from them.
#include "resources/Resources.h"

#include <gtest/gtest.h>

#include "control/QuenloApp.h"
#include "platform/automation/typelib.h"
#include "platform/drawing/drawing.h"
#include "platform/drawing/property_frame.h"
#include "platform/module/version_info.h"
#include "quenlo/quenlo.h"

namespace {

TEST(Resources, StringTable) {
  EXPECT_EQ(resources::load_string(IDS_QUENLO), "Quenlo Control");
  EXPECT_EQ(resources::load_string(IDS_QUENLO_PPG), "Quenlo Property Page");
  EXPECT_EQ(resources::load_string(IDS_QUENLO_PPG_CAPTION), "General");
  EXPECT_EQ(resources::load_string(3), "");
}

TEST(Resources, BitmapsAre24BitAtTheirSizes) {
  const struct {
    std::uint32_t id;
    int side;
  } cases[] = {{IDB_QUENLO, 16}, {IDB_QUENLO_FACE, 93}};
  for (const auto& c : cases) {
    const platform::ResourceBytes bytes = resources::find(platform::kResBitmap, c.id);
    ASSERT_GT(bytes.size(), 54u) << c.id;
    EXPECT_EQ(bytes[28], 24) << "bits per pixel of bitmap " << c.id;
    const platform::Bitmap bitmap = platform::load_bitmap(bytes);
    ASSERT_NE(bitmap, nullptr) << c.id;
    EXPECT_EQ(bitmap->width(), c.side);
    EXPECT_EQ(bitmap->height(), c.side);
  }
}

TEST(Resources, PropertyPageDialog) {
  platform::DialogTemplate dialog;
  std::string error;
  ASSERT_TRUE(platform::parse_dialog(
      platform::as_text(resources::find(platform::kResDialog, IDD_PROPPAGE_QUENLO)), &dialog,
      &error))
      << error;
  EXPECT_EQ(dialog.id, 200u);
  EXPECT_EQ(dialog.style, platform::kWsChild | platform::kDsSetFont);
  EXPECT_EQ(dialog.caption, "");
  EXPECT_EQ(dialog.cx, 250);
  EXPECT_EQ(dialog.cy, 62);
  EXPECT_EQ(dialog.font, "MS Sans Serif");
  EXPECT_EQ(dialog.point_size, 8);
  ASSERT_EQ(dialog.items.size(), 1u);
  const platform::DialogItem& text = dialog.items[0];
  EXPECT_EQ(text.kind, "static");
  EXPECT_EQ(text.id, -1);
  EXPECT_EQ((std::vector<int>{text.x, text.y, text.cx, text.cy}),
            (std::vector<int>{7, 25, 229, 16}));
  EXPECT_EQ(text.style, platform::kWsChild | platform::kWsVisible | platform::kWsGroup);
  EXPECT_EQ(text.text,
            "TODO: Place controls to manipulate properties of Quenlo Control on this dialog.");
}

TEST(Resources, VersionBlock) {
  platform::VersionInfo info;
  std::string error;
  ASSERT_TRUE(platform::parse_version_info(
      platform::as_text(resources::find(platform::kResVersion, VS_VERSION_INFO)), &info, &error))
      << error;
  const std::array<std::uint16_t, 4> version{2, 3, 0, 0};
  EXPECT_EQ(info.file_version, version);
  EXPECT_EQ(info.product_version, version);
  EXPECT_EQ(info.language, 0x0409);
  EXPECT_EQ(info.code_page, 0x04B0);
  EXPECT_EQ(info.values.count("OLESelfRegister"), 1u);
  for (const char* name : {"CompanyName", "FileDescription", "ProductName"}) {
    EXPECT_FALSE(info.values[name].empty()) << name;
  }
}

TEST(Resources, TypeLibraryMatchesThePublishedInterface) {
  const auto lib = AfxGetModuleTypeLib();
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->name, "QUENLOLib");
  EXPECT_TRUE(lib->guid == quenlo::kTypeLibId);
  EXPECT_EQ(lib->major, quenlo::kTypeLibMajor);
  EXPECT_EQ(lib->minor, quenlo::kTypeLibMinor);
  EXPECT_EQ(lib->lcid, 0x409u);
  EXPECT_EQ(lib->flags, platform::kLibFlagControl);
  EXPECT_EQ(lib->help_string, "Quenlo ActiveX Control module");
  EXPECT_EQ(lib->help_file, "Quenlo.hlp");

  const platform::InterfaceDesc* disp = lib->find_interface(quenlo::kDispatchIid);
  ASSERT_NE(disp, nullptr);
  EXPECT_EQ(disp->name, "_DQuenlo");
  EXPECT_TRUE(disp->hidden);
  EXPECT_EQ(disp->help_string, "Dispatch interface for Quenlo Control");
  using Params = std::vector<std::pair<std::string, VARTYPE>>;
  const struct {
    DISPID id;
    const char* name;
    platform::MemberKind kind;
    VARTYPE type;
    Params params;
  } members[] = {
      {quenlo::kDispUseProxy, "UseProxy", platform::MemberKind::property, VT_BOOL, {}},
      {quenlo::kDispStartDownload,
       "StartDownload",
       platform::MemberKind::method,
       VT_EMPTY,
       {{"sUrl", VT_BSTR}, {"sDest", VT_BSTR}, {"sUser", VT_BSTR}, {"sPwd", VT_BSTR}}},
      {quenlo::kDispStopDownload, "StopDownload", platform::MemberKind::method, VT_EMPTY, {}},
      {quenlo::kDispGetRealDownloadUrl,
       "GetRealDownloadUrl",
       platform::MemberKind::method,
       VT_BSTR,
       {{"sUrl", VT_BSTR}, {"sUserName", VT_BSTR}, {"sPwd", VT_BSTR}}},
      {quenlo::kDispSetProxyInfo,
       "SetProxyInfo",
       platform::MemberKind::method,
       VT_EMPTY,
       {{"sHost", VT_BSTR}, {"nPort", VT_I4}}},
      {quenlo::kDispGetErrorCode, "GetErrorCode", platform::MemberKind::method, VT_I4, {}},
      {quenlo::kDispGetErrorDesc,
       "GetErrorDesc",
       platform::MemberKind::method,
       VT_BSTR,
       {{"nErrorCode", VT_I4}}},
      {quenlo::kDispGetErrorDetail, "GetErrorDetail", platform::MemberKind::method, VT_BSTR, {}},
      {quenlo::kDispSetCaFile,
       "SetCaFile",
       platform::MemberKind::method,
       VT_EMPTY,
       {{"sFile", VT_BSTR}}},
      {quenlo::kDispSetChecksum,
       "SetChecksum",
       platform::MemberKind::method,
       VT_EMPTY,
       {{"sChecksum", VT_BSTR}}},
  };
  EXPECT_EQ(disp->members.size(), std::size(members));
  for (const auto& m : members) {
    const platform::MemberDesc* d = disp->find_member(m.id);
    ASSERT_NE(d, nullptr) << m.name;
    EXPECT_EQ(d->name, m.name);
    EXPECT_EQ(d->kind, m.kind) << m.name;
    EXPECT_EQ(d->type, m.type) << m.name;
    Params params;
    for (const auto& p : d->params) params.emplace_back(p.name, p.type);
    EXPECT_EQ(params, m.params) << m.name;
  }

  const platform::InterfaceDesc* events = lib->find_interface(quenlo::kEventsIid);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->name, "_DQuenloEvents");
  EXPECT_FALSE(events->hidden);
  EXPECT_EQ(events->help_string, "Event interface for Quenlo Control");
  ASSERT_EQ(events->members.size(), 5u);
  EXPECT_EQ(events->find_member(quenlo::kEventDownloadStarted)->name, "DownloadStarted");
  EXPECT_TRUE(events->find_member(quenlo::kEventDownloadStarted)->params.empty());
  const platform::MemberDesc* finished = events->find_member(quenlo::kEventDownloadFinished);
  ASSERT_EQ(finished->params.size(), 1u);
  EXPECT_EQ(finished->params[0].name, "bFinished");
  EXPECT_EQ(finished->params[0].type, VT_BOOL);
  const platform::MemberDesc* progress = events->find_member(quenlo::kEventDownloadProgress);
  ASSERT_EQ(progress->params.size(), 2u);
  EXPECT_EQ(progress->params[0].name, "lDownSize");
  EXPECT_EQ(progress->params[1].name, "lTotalSize");
  EXPECT_EQ(progress->params[1].type, VT_I4);
  const platform::MemberDesc* progress64 = events->find_member(quenlo::kEventDownloadProgress64);
  ASSERT_NE(progress64, nullptr);
  EXPECT_EQ(progress64->name, "DownloadProgress64");
  ASSERT_EQ(progress64->params.size(), 2u);
  EXPECT_EQ(progress64->params[0].name, "lDownSize");
  EXPECT_EQ(progress64->params[0].type, VT_I8);
  EXPECT_EQ(progress64->params[1].name, "lTotalSize");
  EXPECT_EQ(progress64->params[1].type, VT_I8);
  const platform::MemberDesc* state = events->find_member(quenlo::kEventDownloadState);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->name, "DownloadState");
  ASSERT_EQ(state->params.size(), 1u);
  EXPECT_EQ(state->params[0].type, VT_BSTR);

  const platform::CoclassDesc* coclass = lib->find_coclass(quenlo::kControlClsid);
  ASSERT_NE(coclass, nullptr);
  EXPECT_EQ(coclass->name, "Quenlo");
  EXPECT_EQ(coclass->help_string, "Quenlo Control");
  EXPECT_TRUE(coclass->creatable);
  EXPECT_TRUE(coclass->control);
  EXPECT_EQ(coclass->default_interface, "_DQuenlo");
  EXPECT_EQ(coclass->default_source, "_DQuenloEvents");
}

}  // namespace
