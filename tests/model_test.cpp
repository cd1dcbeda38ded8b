// The model's generator must be the C library's, or comparing against it proves nothing.
#include "support/model.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

TEST(ModelGenerator, FirstValuesForSeedOneAreTheKnownOnes)
{
    glibc_rand draw(1);
    for (const int expected : {1804289383, 846930886, 1681692777, 1714636915, 1957747793})
        EXPECT_EQ(draw(), expected);
}

TEST(ModelGenerator, FollowsTheCLibraryForEverySortOfSeed)
{
    // 0 behaves as 1; seeds from 2^31 on are read as negative words when seeding.
    for (const std::uint32_t seed : {0U, 1U, 12345U, 1766400000U, 2147483648U, 4294967295U}) {
        glibc_rand model(seed);
        std::srand(seed);
        for (int i = 0; i < 10000; ++i)
            ASSERT_EQ(model(), std::rand()) << "seed " << seed << ", draw " << i;
    }
}

TEST(ModelSample, WorkedValues)
{
    EXPECT_EQ(model_sample(0), -0.5);
    EXPECT_EQ(model_sample(50000000), 0.0);
    EXPECT_FALSE(std::signbit(model_sample(50000000))) << "zero, not negative zero";
    EXPECT_EQ(model_sample(99999999), 0.49999999000000006);
    EXPECT_EQ(model_sample(50010000), 9.999999999998899e-05);
    EXPECT_EQ(model_sample(2147483647), model_sample(47483647));
}

// Where the compiler rounds every double operation to double (SSE2, not the
// x87), the plain expression is the definition: the model must agree with it
// for every remainder there is. A build that evaluates double expressions in
// extended precision has no such definition, and no such test.
#if FLT_EVAL_METHOD == 0
TEST(ModelSample, EqualsDoubleArithmeticForEveryRemainder)
{
    for (int remainder = 0; remainder < 100'000'000; ++remainder)
        ASSERT_EQ(model_sample(remainder), static_cast<double>(remainder) * 1e-8 - 0.5) << remainder;
}
#endif
