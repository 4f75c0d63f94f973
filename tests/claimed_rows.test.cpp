#include "pipeline/claimed_rows.h"

#include <gtest/gtest.h>

namespace vexilo {
namespace {

TEST(ClaimedRows, RowHeldOrLetGoSinceTheSnapshotIsNotClaimedAgain) {
  ClaimedRows rows;
  {
    ClaimedRows::Snapshot earlier(rows);
    EXPECT_TRUE(earlier.TryClaim(1));
    EXPECT_TRUE(earlier.TryClaim(2));
    EXPECT_FALSE(earlier.TryClaim(1));

    ClaimedRows::Snapshot later(rows);
    EXPECT_FALSE(later.TryClaim(1));
    rows.Release(1);
    // Row 1's worker may have written it after both runs read it as pending.
    EXPECT_FALSE(later.TryClaim(1));
    EXPECT_FALSE(rows.Held(1));
  }
  ClaimedRows::Snapshot fresh(rows);
  EXPECT_TRUE(fresh.TryClaim(1));
  EXPECT_FALSE(fresh.TryClaim(2));
}

}  // namespace
}  // namespace vexilo
