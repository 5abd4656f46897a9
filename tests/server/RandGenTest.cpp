#include <gtest/gtest.h>

#include "code/KelvaraErrors.h"
#include "server/RandGen.h"

using namespace kelvara;

// The values published with the generator: seeds 1802 and 9373, after 20000 draws the next six
// times 4096 * 4096. A wrong constant, lag or table fill changes every one of them.
TEST(RandGen, ReproducesThePublishedTestValues) {
  TRandGen g;
  g.Init(1802, 9373);
  for (int i = 0; i < 20000; ++i) g.Random();
  const double expected[] = {6533892.0, 14220222.0, 7275067.0, 6172232.0, 8354498.0, 10633180.0};
  for (double e : expected) EXPECT_DOUBLE_EQ(g.Random() * 4096.0 * 4096.0, e);
}

TEST(RandGen, SeedsOutsideTheirRangesAreRefusedAndTheBoundsAccepted) {
  struct Case {
    int32_t s1, s2;
    bool ok;
  } cases[] = {{0, 0, true},        {31328, 30081, true}, {31329, 0, false},
               {0, 30082, false},   {-1, 0, false},       {0, -1, false}};
  for (const Case& c : cases) {
    TRandGen g;
    if (c.ok) {
      EXPECT_NO_THROW(g.Init(c.s1, c.s2)) << c.s1 << "," << c.s2;
      for (int i = 0; i < 1000; ++i) {
        const double v = g.Random();
        ASSERT_TRUE(v >= 0.0 && v < 1.0) << v;
      }
      continue;
    }
    try {
      g.Init(c.s1, c.s2);
      ADD_FAILURE() << c.s1 << "," << c.s2;
    } catch (const EKelvaraException& e) {
      EXPECT_EQ(e.Code(), kErrGeneral);
      EXPECT_STREQ(e.what(), "Random generator seed not within the valid range!");
    }
  }
}
