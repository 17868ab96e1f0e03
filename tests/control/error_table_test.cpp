#include <gtest/gtest.h>

#include "control/ErrorTable.h"

namespace {

struct Case {
  std::int32_t code;
  const char* message;
};

TEST(ErrorTable, MessagesOfEveryCode) {
  const Case cases[] = {
      {0, "Success"},
      {1, "Connection fails, please check the URL or proxy settings"},
      {2, "Open the Registry fails"},
      {3, "Force Quit"},
      {4, "Memory allocation failure"},
      {5, "Open the file failed"},
      {6, "Failed to create file"},
      {7, "Connection timed out"},
      {-1, "Error code that does not exist"},
      {8, "Error code that does not exist"},
      {9, "The file does not match its checksum"},
      {10, "A download setting cannot be used"},
      {11, "Error code that does not exist"},
      {1000000, "Error code that does not exist"},
      {INT32_MAX, "Error code that does not exist"},
      {INT32_MIN, "Error code that does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage(c.code), c.message) << "code " << c.code;
  }
}

}  // namespace
