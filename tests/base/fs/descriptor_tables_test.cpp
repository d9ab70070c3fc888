#include "base/fs/descriptor_tables.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <thread>
#include <vector>

namespace kro::base {
namespace {

// Where no thread may have a table of its own, seats are shares of the shared table: as many as
// it holds, each given back when it goes.
TEST(DescriptorTablesTest, SharesOfTheSharedTableAreCountedOut) {
    DescriptorTables tables(30, 5, 4);  // 30 allowed, 5 open, 4 kept for the run: 21 for seats
    EXPECT_EQ(tables.shared_room(), 21u);
    EXPECT_EQ(tables.limit_for(6), 15u);
    std::vector<DescriptorTables::Seat> seats;
    for (int k = 0; k < 3; ++k) {
        auto seat = tables.enter_shared(6);
        ASSERT_TRUE(seat.has_value()) << k;
        EXPECT_EQ(seat->room(), 6u);
        EXPECT_FALSE(seat->own_table());
        seats.push_back(std::move(*seat));
    }
    EXPECT_FALSE(tables.enter_shared(6).has_value());
    {
        // What is left still seats a smaller need, and as much of a wish as it holds.
        const auto small = tables.enter_shared(2, 10);
        ASSERT_TRUE(small.has_value());
        EXPECT_EQ(small->room(), 3u);
    }
    seats.pop_back();
    const auto again = tables.enter_shared(6, 8);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->room(), 8u);
    // A limit below what is open leaves nothing, and refuses every share.
    DescriptorTables none(8, 6, 4);
    EXPECT_EQ(none.shared_room(), 0u);
    EXPECT_EQ(none.limit_for(6), 16u);
    EXPECT_FALSE(none.enter_shared(1).has_value());
}

// A thread that takes a table of its own has the room the limit leaves beside what it copied, and
// what it opens there is not open in the table it left.
TEST(DescriptorTablesTest, AThreadsOwnTableHoldsWhatTheLimitLeaves) {
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    DescriptorTables tables(limit.rlim_cur, 3, 4);
    std::optional<bool> own;
    uint64_t room = 0;
    std::thread([&] {
        if (auto seat = tables.enter(6)) {
            own = seat->own_table();
            room = seat->room();
        }
    }).join();
    ASSERT_TRUE(own.has_value());
    if (!*own) GTEST_SKIP() << "skipped: this system refuses a thread a table of its own";
    EXPECT_GT(room, 0u);
    EXPECT_LT(room, limit.rlim_cur);
}

}  // namespace
}  // namespace kro::base
