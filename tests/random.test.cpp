#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace vexilo {
namespace {

// Every character of the alphabet turns up and no other: 4000 draws miss one of 36 equally
// likely characters with a chance below 1e-40.
TEST(Random, DrawsFromItsAlphabetOnly) {
  const std::pair<std::string, std::string_view> cases[] = {
      {randString(4000), "abcdefghijklmnopqrstuvwxyz0123456789"},
      {randString(4000, "0123456789abcdef"), "0123456789abcdef"},
      {randString(4000, "xy"), "xy"},
  };
  for (const auto& [drawn, alphabet] : cases) {
    SCOPED_TRACE(alphabet);
    ASSERT_EQ(drawn.size(), 4000u);
    EXPECT_EQ(std::set<char>(drawn.begin(), drawn.end()), std::set<char>(alphabet.begin(), alphabet.end()));
  }
  EXPECT_EQ(randString(0), "");
  EXPECT_NE(randString(32), randString(32));
}

}  // namespace
}  // namespace vexilo
