#include "base/huge_page_area.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

namespace kro::base {
namespace {

TEST(HugePageAreaTest, WholeHugePagesOnAHugePageBoundary) {
    for (const size_t length : {size_t{1}, HUGE_PAGE_SIZE, HUGE_PAGE_SIZE + 1}) {
        auto area = HugePageArea::allocate(length);
        ASSERT_TRUE(area.has_value()) << length;
        const auto bytes = area->span();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % HUGE_PAGE_SIZE, 0u) << length;
        EXPECT_EQ(bytes.size(), (length + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE) << length;
        // Every byte is there to be written and read back.
        bytes.front() = 1;
        bytes.back() = 2;
        EXPECT_EQ(bytes.front() + bytes.back(), 3);
    }
    auto none = HugePageArea::allocate(0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(HugePageAreaTest, AMovedAreaKeepsItsPages) {
    auto area = HugePageArea::allocate(HUGE_PAGE_SIZE).value();
    area.span()[5] = 42;
    HugePageArea moved = std::move(area);
    EXPECT_TRUE(area.empty());
    EXPECT_EQ(moved.span()[5], 42);
    HugePageArea assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.span()[5], 42);
    EXPECT_TRUE(moved.empty());
}

// The kernel shows every choice and brackets the one in force; the first two lend huge pages to an
// area that asks for them, the last lends none.
TEST(HugePageAreaTest, SettingsThatLendHugePages) {
    struct Case {
        std::string_view setting;
        bool lends;
    };
    const Case cases[] = {
        {"[always] madvise never", true},
        {"always [madvise] never", true},
        {"always madvise [never]", false},
        {"", false},  // a file that cannot be read
    };
    for (const Case& c : cases) EXPECT_EQ(setting_lends_huge_pages(c.setting), c.lends) << c.setting;
}

TEST(HugePageAreaTest, TheSystemIsAskedThroughItsSetting) {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string setting;
    if (!std::getline(file, setting)) GTEST_SKIP() << "skipped: this kernel has no transparent huge pages";
    EXPECT_EQ(lends_huge_pages(), setting_lends_huge_pages(setting)) << setting;
}

}  // namespace
}  // namespace kro::base
