/*
 * Checks the process table through its public methods, with a fake clock that moves only when a
 * test advances it. The fixture's tests cover the walk to the ancestors and the timed sweep, using
 * a table too large to fill. The TreeEviction tests build small tables of their own to reach the
 * capacity limit.
 */
#include "internal/proctree/proctree.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace corvane::proctree {
namespace {

using namespace std::chrono_literals;

// clock_ is declared before tree_ because the tree keeps a reference to it: members are built in
// this order and destroyed in reverse.
class TreeTest : public ::testing::Test {
 protected:
  // About 50 years past the clock's zero, so the first Observe finds the last sweep long ago and
  // sweeps.
  testing::FakeClock clock_{base::Time(std::chrono::hours(24 * 365 * 50))};
  Tree tree_{30min, 8192, clock_};
};

TEST_F(TreeTest, ChainStopsAtUnknownParent) {
  tree_.Observe("A", "B", "C:\\a.exe");
  tree_.Observe("B", "C", "C:\\b.exe");
  EXPECT_EQ(tree_.Chain("A", 4),
            (std::vector<Ancestor>{{"B", "C:\\b.exe"}, {"C", std::string(kUnknownImage)}}));
}

TEST_F(TreeTest, ChainIsCutAtDepth) {
  for (int i = 0; i < 8; i++) {
    tree_.Observe("P" + std::to_string(i), "P" + std::to_string(i + 1), "img" + std::to_string(i));
  }
  // P0 to P7 are known, so the chain could go on past P4: only the depth of 4 ends it.
  auto chain = tree_.Chain("P0", 4);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain.front(), (Ancestor{"P1", "img1"}));
  EXPECT_EQ(chain.back(), (Ancestor{"P4", "img4"}));
}

TEST_F(TreeTest, ChainStopsAtLoop) {
  tree_.Observe("A", "B", "a");
  tree_.Observe("B", "A", "b");
  EXPECT_EQ(tree_.Chain("A", 4), (std::vector<Ancestor>{{"B", "b"}, {"A", "a"}}));
}

TEST_F(TreeTest, NothingForUnknownRootlessOrZeroDepth) {
  tree_.Observe("A", "", "a");
  EXPECT_TRUE(tree_.Chain("A", 4).empty());
  EXPECT_TRUE(tree_.Chain("X", 4).empty());
  tree_.Observe("C", "A", "c");
  EXPECT_TRUE(tree_.Chain("C", 0).empty());
  EXPECT_TRUE(tree_.Chain("", 4).empty());
}

TEST_F(TreeTest, EmptyGUIDChangesNothing) {
  tree_.Observe("", "B", "x");
  EXPECT_EQ(tree_.Size(), 0u);
}

TEST_F(TreeTest, EntriesExpireAfterTheirLifetimeOnceASweepRuns) {
  tree_.Observe("A", "B", "a");
  tree_.Observe("B", "", "b");
  clock_.Advance(20min);
  tree_.Observe("B", "", "b");  // refreshed: lives on
  clock_.Advance(11min);
  // A was seen 31 minutes ago; the sweep of the next observation removes it.
  tree_.Observe("Z", "", "z");
  // Chain is empty because A's own entry is gone. The two entries left are B, seen 11 minutes ago,
  // and Z.
  EXPECT_TRUE(tree_.Chain("A", 4).empty());
  EXPECT_EQ(tree_.Size(), 2u);
}

TEST_F(TreeTest, SweepRunsAtMostOncePerMinute) {
  tree_.Observe("A", "B", "a");  // first sweep here
  clock_.Advance(31min);
  tree_.Observe("B", "", "b");  // sweeps: A expires
  EXPECT_EQ(tree_.Size(), 1u);
  tree_.Observe("A", "B", "a");
  clock_.Advance(29min + 30s);
  tree_.Observe("C", "", "c");  // sweeps (a minute passed): nothing older than 30 min yet
  clock_.Advance(40s);          // A is now 30m10s old, but the last sweep was 40 s ago
  tree_.Observe("D", "", "d");
  EXPECT_EQ(tree_.Chain("A", 1), (std::vector<Ancestor>{{"B", "b"}})) << "no sweep within 60 s";
}

TEST(TreeEviction, FullTableEvictsTheOldestAndKnownGUIDsOnlyRefresh) {
  testing::FakeClock clock(base::Time(std::chrono::hours(1000)));
  Tree tree(30min, 3, clock);
  tree.Observe("A", "", "a");
  clock.Advance(1s);
  tree.Observe("B", "", "b");
  clock.Advance(1s);
  tree.Observe("C", "", "c");
  clock.Advance(1s);
  tree.Observe("A", "", "a2");  // known: refresh only, B is now the oldest
  EXPECT_EQ(tree.Size(), 3u);
  // The eviction comes before D is stored, so D's parent B is already unknown when the chain is
  // read.
  tree.Observe("D", "B", "d");  // evicts B
  EXPECT_EQ(tree.Size(), 3u);
  EXPECT_EQ(tree.Chain("D", 4), (std::vector<Ancestor>{{"B", std::string(kUnknownImage)}}));
  // Last seen at 2 s, C is older than A (refreshed at 3 s) and D (stored at 3 s).
  tree.Observe("X", "A", "x");  // evicts C (oldest now)
  EXPECT_EQ(tree.Chain("X", 4), (std::vector<Ancestor>{{"A", "a2"}}));
}

TEST(TreeEviction, ZeroCapacityDropsObservations) {
  testing::FakeClock clock(base::Time(std::chrono::hours(1000)));
  Tree tree(30min, 0, clock);
  tree.Observe("A", "", "a");
  EXPECT_EQ(tree.Size(), 0u);
}

}  // namespace
}  // namespace corvane::proctree
