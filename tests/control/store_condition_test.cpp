// A download on a store that cannot keep its record: it runs to the end, resumes what the store
// still shows, and the host is told once that it cannot be resumed and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "quenlo/quenlo.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/download_fixture.h"
#include "support/registry_sqlite.h"
#include "support/sqlite_fault_vfs.h"

namespace {

using support::Reply;

class FullStore : public support::DownloadTest {
 protected:
  void SetUp() override {
    support::DownloadTest::SetUp();
    support::sqlite_refuse_writes(false);
    registry.reopen();  // opened again through the layer that can refuse writes
  }
  void TearDown() override {
    support::sqlite_refuse_writes(false);
    support::DownloadTest::TearDown();
  }

  std::vector<std::string> states() const {
    std::vector<std::string> texts;
    for (const support::RecordedEvent& e : host.events()) {
      if (e.dispid == quenlo::kEventDownloadState && !e.args.empty()) {
        if (const auto* text = std::get_if<std::string>(&e.args[0])) texts.push_back(*text);
      }
    }
    return texts;
  }

  // The notices among the states: exactly one, naming the store and its reason.
  void ExpectOneNotice() {
    std::vector<std::string> notices;
    for (const std::string& s : states()) {
      if (s.find("cannot be resumed") != std::string::npos) notices.push_back(s);
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(registry.database_path()), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("full"), std::string::npos) << notices[0];
  }

  const std::string data = support::pattern_bytes(1000, 5);
};

TEST_F(FullStore, ANewDownloadRunsToTheEndAndSaysItCannotBeResumed) {
  PrepareStore();
  support::sqlite_refuse_writes(true);
  server.route("/f", Reply::ok(data));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
  ExpectOneNotice();
}

TEST_F(FullStore, AnUnfinishedRecordIsResumedWithoutSavingProgress) {
  ASSERT_TRUE(support::write_record(0, server.url("/f"), dest(), "40%", true));
  std::string partial(1000, '\0');
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const auto at = static_cast<std::size_t>(i * 200);
    partial.replace(at, 100, data.substr(at, 100));
  }
  ASSERT_TRUE(support::write_file(dest(), partial));
  registry.reopen();
  support::sqlite_refuse_writes(true);

  server.route("/f", Reply::ok(data));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_EQ(g_pJob->m_task.m_bResume, TRUE);
  EXPECT_TRUE(support::read_file(dest()) == data);
  ExpectOneNotice();
  // The file still holds the old progress; the newer is kept in memory for when there is room.
  EXPECT_EQ(support::sqlite_command(registry.database_path(),
                                    "SELECT data FROM reg_entries WHERE name = 'BreakLength0'"),
            "100");
}

}  // namespace
