// The one allocation path: sizes whose multiplication does not fit fail
// like refused blocks, with the caller's message or the byte count asked.
#include "core/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// A negative count, or a product past what size_t holds, must come out as SIZE_MAX, so the request
// fails like any refused block instead of asking for a small wrapped size.
TEST(Alloc, ByteCountsThatDoNotFitAskForTheImpossible)
{
    struct Case { int64_t count; size_t size; size_t want; };
    const Case cases[] = {
        {0, 8, 0},
        {3, 24, 72},
        {-1, 1, SIZE_MAX},
        {(int64_t)(SIZE_MAX / 8 / 2), 16, SIZE_MAX / 8 / 2 * 16},
        {(int64_t)1 << 61, 8, SIZE_MAX},  // 2^64 would wrap to 0
        {INT64_MAX, 3, SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
        EXPECT_EQ(bytes_of(c.count, c.size), c.want);
    }
}

TEST(Alloc, GrowthKeepsTheRecordsAndRenewalStartsZeroedWhenAsked)
{
    int32_t* a = alloc_or_die<int32_t>(3);
    for (int i = 0; i < 3; i++) a[i] = 7 * i + 1;
    // Growing from 3 to 65536 records must keep 1, 8 and 15 in the first three; renewing with the
    // zero flag set must then give back all 65536 records as 0 after they were filled with -1.
    grow_or_die(&a, 1 << 16, "aretes");
    for (int i = 0; i < 3; i++) EXPECT_EQ(a[i], 7 * i + 1);
    for (int i = 0; i < 1 << 16; i++) a[i] = -1;
    renew_or_die(&a, 1 << 16, nullptr, true);
    // ASSERT stops at the first nonzero record instead of reporting up to 65536 failures.
    for (int i = 0; i < 1 << 16; i++) ASSERT_EQ(a[i], 0) << i;
    free(a);
    // An empty table is still a live block the caller frees.
    void* empty = try_alloc(0, 8);
    EXPECT_NE(empty, nullptr);
    free(empty);
    // 2^61 records of 8 bytes make 2^64, which wraps to 0; the call must give null, not a small
    // live block.
    EXPECT_EQ(try_alloc((int64_t)1 << 61, 8), nullptr);
}

TEST(AllocDeathTest, RefusalsEndWithStatus3AndTheirMessage)
{
    // The threadsafe style runs each death statement in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* too_big = "^memoire insuffisante \\(18446744073709551615 octets\\)\n$";
    // 2^61 doubles and a count of -1 both saturate, so both messages show the largest size_t
    // value.
    EXPECT_EXIT(alloc_or_die<double>((int64_t)1 << 61), testing::ExitedWithCode(3), too_big);
    EXPECT_EXIT(alloc_or_die<double>(-1), testing::ExitedWithCode(3), too_big);
    EXPECT_EXIT(alloc_or_die<double>((int64_t)1 << 61, "CG"), testing::ExitedWithCode(3),
                "^memoire insuffisante \\(CG\\)\n$");
    // 2^59 doubles are 2^62 bytes, which fits, so the message gives the exact count while the
    // zeroed request is still refused.
    EXPECT_EXIT(alloc_or_die<double>((int64_t)1 << 59, nullptr, true), testing::ExitedWithCode(3),
                "^memoire insuffisante \\(4611686018427387904 octets\\)\n$");
    EXPECT_EXIT(
        {
            int32_t* a = alloc_or_die<int32_t>(4);
            grow_or_die(&a, INT64_MAX, "table d'aretes");
        },
        testing::ExitedWithCode(3), "^memoire insuffisante \\(table d'aretes\\)\n$");
    // 2^62 int32 records are 2^64 bytes; with no name given, the message shows the saturated count
    // rather than a wrapped one.
    EXPECT_EXIT(
        {
            int32_t* a = alloc_or_die<int32_t>(4);
            renew_or_die(&a, (int64_t)1 << 62, nullptr);
        },
        testing::ExitedWithCode(3), "^memoire insuffisante \\(18446744073709551615 octets\\)\n$");
}

}  // namespace
