// The command's event sink: every event of the control becomes a message for the host thread,
// with exact counts for files of any size.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "host/control_client.h"
#include "platform/automation/automation.h"
#include "platform/os/message_queue.h"
#include "quenlo/com_ptr.h"
#include "quenlo/quenlo.h"

namespace {

VARIANT hyper(std::int64_t value) {
  VARIANT v;
  platform::variant_init(v);
  v.vt = 20;  // VT_I8
  std::memcpy(reinterpret_cast<unsigned char*>(&v) + offsetof(VARIANT, lVal), &value, sizeof value);
  return v;
}

class EventSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Message ignored;
    platform::peek_message(ignored, false);  // this thread's queue
  }
  // Fires event `id` with `args` given first to last, as the control does.
  HRESULT fire(DISPID id, std::vector<VARIANT> args) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()), 0};
    const HRESULT hr =
        sink_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    for (VARIANT& v : reversed) platform::variant_clear(v);
    return hr;
  }
  bool next(platform::Message& msg) { return platform::peek_message(msg, true); }

  quenlo::ComPtr<host::EventSink> sink_{new host::EventSink(platform::current_thread_id())};
};

TEST_F(EventSinkTest, DownloadProgress64CarriesExactCountsPastFourGibibytes) {
  const std::int64_t done = (5LL << 30) + 7;
  const std::int64_t total = (6LL << 30) + 1;
  ASSERT_EQ(fire(host::kEventDownloadProgress64, {hyper(done), hyper(total)}), S_OK);
  // An unknown size, as a server without a length gives it.
  ASSERT_EQ(fire(host::kEventDownloadProgress64,
                 {platform::make_variant_i4(1234), platform::make_variant_i4(0)}),
            S_OK);
  platform::Message msg;
  ASSERT_TRUE(next(msg));
  EXPECT_EQ(msg.id, host::kMsgDownloadProgress64);
  EXPECT_EQ(static_cast<std::int64_t>(msg.wparam), done);
  EXPECT_EQ(static_cast<std::int64_t>(msg.lparam), total);
  ASSERT_TRUE(next(msg));
  EXPECT_EQ(static_cast<std::int64_t>(msg.wparam), 1234);
  EXPECT_EQ(msg.lparam, 0);
  // What is no count is refused and posts nothing.
  EXPECT_EQ(fire(host::kEventDownloadProgress64,
                 {platform::make_variant_bstr("x"), platform::make_variant_i4(0)}),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(fire(host::kEventDownloadProgress64, {hyper(-1), hyper(10)}), DISP_E_TYPEMISMATCH);
  EXPECT_FALSE(next(msg));
}

TEST_F(EventSinkTest, DownloadStatesAreTakenOneAMessageInOrder) {
  // Both fire before the host thread looks: neither step may be lost.
  ASSERT_EQ(fire(quenlo::kEventDownloadState, {platform::make_variant_bstr("resolving h")}), S_OK);
  ASSERT_EQ(fire(quenlo::kEventDownloadState, {platform::make_variant_bstr("connecting to h:80")}),
            S_OK);
  platform::Message msg;
  ASSERT_TRUE(next(msg));
  EXPECT_EQ(msg.id, host::kMsgDownloadState);
  EXPECT_EQ(sink_->take_state(), "resolving h");
  ASSERT_TRUE(next(msg));
  EXPECT_EQ(msg.id, host::kMsgDownloadState);
  EXPECT_EQ(sink_->take_state(), "connecting to h:80");
  EXPECT_EQ(sink_->take_state(), "");
}

}  // namespace
