// CRegistryKey: yes/no results, the bounds of its reads, and what an object without a key does.
#include <gtest/gtest.h>

#include <string>

#include "records/RegistryKey.h"
#include "support/registry_fixture.h"

namespace {

// gtest builds a new fixture object for each test, so each body starts with its own registry_.
// That lets several tests create a key named "K", and lets the first one expect its key to be
// missing.
class RegistryKeyTest : public ::testing::Test {
 protected:
  support::ScopedRegistry registry_;
};

TEST_F(RegistryKeyTest, OpenFailsOnAMissingKeyAndCreateMakesItWithParents) {
  CRegistryKey key;
  EXPECT_EQ(key.OpenKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad"), FALSE);
  EXPECT_EQ(key.m_hKey, platform::RegKey::null);
  EXPECT_EQ(key.CreateKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad"), TRUE);
  EXPECT_NE(key.m_hKey, platform::RegKey::null);
  key.CloseKey();
  EXPECT_EQ(key.OpenKey(HKEY_CURRENT_USER, "Software\\Kovo"), TRUE);
  key.CloseKey();
  EXPECT_EQ(key.OpenKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad"), TRUE);
}

TEST_F(RegistryKeyTest, AnObjectWithoutAKeyFailsAndChangesNothing) {
  CRegistryKey empty;
  std::string out = "unchanged";
  EXPECT_EQ(empty.SetStringValue("v", "x"), FALSE);
  EXPECT_EQ(empty.SetDwordValue("v", 1), FALSE);
  EXPECT_EQ(empty.QueryStringValue("v", out), FALSE);
  EXPECT_EQ(empty.EnumSubkey(0, out), FALSE);
  EXPECT_EQ(out, "unchanged");
  empty.CloseKey();  // on a new object, and twice, does nothing
  empty.CloseKey();

  // Nor does a closed one write into the key it held.
  CRegistryKey key;
  ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, "K"), TRUE);
  key.CloseKey();
  EXPECT_EQ(key.SetStringValue("v", "x"), FALSE);
  // The return value alone would not show what reached the registry. Opening "K" again and finding
  // no "v" shows that the refused write stored nothing.
  ASSERT_EQ(key.OpenKey(HKEY_CURRENT_USER, "K"), TRUE);
  EXPECT_EQ(key.QueryStringValue("v", out), FALSE);
}

TEST_F(RegistryKeyTest, OpeningAgainReleasesTheKeyHeldBefore) {
  CRegistryKey key;
  ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, "A"), TRUE);
  // A copy of the handle outlives the change to m_hKey, so the platform can be asked directly
  // whether the old handle is still open.
  platform::RegKey first = key.m_hKey;
  // Even a failed open gives up the key held before: m_hKey ends null rather than staying on "A".
  EXPECT_EQ(key.OpenKey(HKEY_CURRENT_USER, "Missing"), FALSE);
  EXPECT_EQ(key.m_hKey, platform::RegKey::null);
  EXPECT_EQ(platform::set_string_value(first, "v", "x"), platform::RegStatus::invalid_handle);
}

TEST_F(RegistryKeyTest, DestructorClosesTheKey) {
  platform::RegKey handle;
  {
    CRegistryKey key;
    ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, "K"), TRUE);
    handle = key.m_hKey;
    EXPECT_EQ(platform::set_string_value(handle, "v", "x"), platform::RegStatus::ok);
  }
  EXPECT_EQ(platform::set_string_value(handle, "v", "x"), platform::RegStatus::invalid_handle);
}

TEST_F(RegistryKeyTest, StringsAreReadBackUpToTheBound) {
  CRegistryKey key;
  ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad\\Down0"), TRUE);
  const std::size_t fits = CRegistryKey::kMaxStringBytes - 1;  // with its zero, exactly the bound
  static_assert(CRegistryKey::kMaxStringBytes >= 32 * 1024);
  struct Case {
    std::string text;
    BOOL readable;
  } cases[] = {
      {"", TRUE},  // one zero byte
      {std::string(199, 'u'), TRUE},
      {std::string(200, 'u'), TRUE},  // a long URL still finds its record
      {"http://host/" + std::string(fits - 12, 'p'), TRUE},
      {std::string(fits + 1, 'p'), FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    // Writing succeeds for the overlong text too; the bound shows when it is read.
    ASSERT_EQ(key.SetStringValue("URL", c.text), TRUE);
    for (int round = 0; round < 2; ++round) {  // pending, then read back from the database
      std::string out = "unchanged";
      EXPECT_EQ(key.QueryStringValue("URL", out), c.readable);
      EXPECT_EQ(out, c.readable ? c.text : "unchanged");
      platform::flush_registry();
    }
  }
  std::string out = "unchanged";
  EXPECT_EQ(key.QueryStringValue("Missing", out), FALSE);
  ASSERT_EQ(key.SetDwordValue("Image", 1), TRUE);
  EXPECT_EQ(key.QueryStringValue("Image", out), FALSE);  // a number is not read as text
  EXPECT_EQ(out, "unchanged");
}

TEST_F(RegistryKeyTest, EnumSubkeyStopsAtANameThatDoesNotFitFiftyBytes) {
  CRegistryKey key;
  ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, "P"), TRUE);
  // With the ending zero, 49 characters fill the fifty bytes and 50 need 51. The first letters
  // follow the order of creation, so indexes 0, 1 and 2 mean the same names whether sorted or in
  // creation order.
  const std::string fits = "a" + std::string(48, 'x');      // 49 characters
  const std::string too_long = "b" + std::string(49, 'x');  // 50
  for (const std::string& name : {fits, too_long, std::string("c")}) {
    CRegistryKey child;
    ASSERT_EQ(child.CreateKey(HKEY_CURRENT_USER, "P\\" + name), TRUE);
  }
  std::string out = "unchanged";
  EXPECT_EQ(key.EnumSubkey(0, out), TRUE);
  EXPECT_EQ(out, fits);
  out = "unchanged";
  EXPECT_EQ(key.EnumSubkey(1, out), FALSE);
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(key.EnumSubkey(2, out), TRUE);  // each index is read on its own
  EXPECT_EQ(out, "c");
  // Index 3 is past the three children. It gives the same FALSE as the name that did not fit, so a
  // loop that ends at the first FALSE would stop at index 1 and not reach "c".
  EXPECT_EQ(key.EnumSubkey(3, out), FALSE);

  CRegistryKey leaf;
  ASSERT_EQ(leaf.OpenKey(HKEY_CURRENT_USER, "P\\c"), TRUE);
  EXPECT_EQ(leaf.EnumSubkey(0, out), FALSE);
}

TEST_F(RegistryKeyTest, DeletingAHeldKeyMakesLaterWritesFail) {
  CRegistryKey worker;
  ASSERT_EQ(worker.CreateKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad\\Down0"), TRUE);
  ASSERT_EQ(worker.SetStringValue("BreakLength0", "1024"), TRUE);

  CRegistryKey main_thread;
  // Refused while Down0 exists below it. Down0 has no subkeys and goes even though worker holds it
  // open; the second attempt fails because it is already gone.
  EXPECT_EQ(main_thread.DeleteKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad"), FALSE);
  EXPECT_EQ(main_thread.DeleteKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad\\Down0"), TRUE);
  EXPECT_EQ(main_thread.DeleteKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad\\Down0"), FALSE);

  EXPECT_EQ(worker.SetStringValue("BreakLength0", "2048"), FALSE);
  EXPECT_EQ(worker.SetDwordValue("Image", 0), FALSE);
  worker.CloseKey();
  // Opening after reopen() checks that the two refused writes did not bring the key back.
  registry_.reopen();
  EXPECT_EQ(worker.OpenKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad\\Down0"), FALSE);
}

TEST_F(RegistryKeyTest, DwordAndStringValuesAreStoredWithTheirTypes) {
  CRegistryKey key;
  ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, "Software\\Kovo\\Dir"), TRUE);
  ASSERT_EQ(key.SetDwordValue("Number", 12), TRUE);
  ASSERT_EQ(key.SetStringValue("DownLoadDir", "c:\\KovoDown"), TRUE);
  registry_.reopen();
  ASSERT_EQ(key.OpenKey(HKEY_CURRENT_USER, "Software\\Kovo\\Dir"), TRUE);
  std::uint32_t number = 0;
  // The number and the text are both read after reopen() through a newly opened key, the number by
  // way of the raw handle.
  EXPECT_EQ(platform::query_dword_value(key.m_hKey, "Number", &number), platform::RegStatus::ok);
  EXPECT_EQ(number, 12u);
  std::string text;
  EXPECT_EQ(key.QueryStringValue("DownLoadDir", text), TRUE);
  EXPECT_EQ(text, "c:\\KovoDown");
}

}  // namespace
