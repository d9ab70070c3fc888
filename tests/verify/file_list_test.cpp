#include "verify/file_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kro::verify {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> contents(const FileList& files) {
    std::vector<std::string> out;
    for (size_t i = 0; i < files.size(); ++i) out.emplace_back(files.native(i));
    return out;
}

TEST(FileListTest, SortsByBytesWithPrefixesFirst) {
    // Byte values decide, as unsigned: '-' (0x2D) before '/' (0x2F), a UTF-8 lead byte (0xC3) and
    // 0xFF after every ASCII byte; a path that is a prefix of another comes first.
    const std::vector<std::string> sorted = {
        "r/a", "r/a-b", "r/a/b", "r/a/b/c", "r/aa", "r/\x7f", "r/\xc3\xa9", "r/\xff\xfe", "s",
    };
    FileList files;
    for (const size_t i : {6, 2, 8, 0, 4, 7, 1, 5, 3}) files.push_back(sorted[i]);
    files.sort();
    EXPECT_THAT(contents(files), ElementsAreArray(sorted));
}

TEST(FileListTest, EachPathComesBackAsItWasGiven) {
    // Every form a walk can hand over: a relative root, repeated and trailing separators, a
    // root of "/" and names with bytes that are not UTF-8.
    const std::vector<std::string> given = {"store/ab/cd/ef/0123", "/x", "a//b/", "./.metadata/x", "\xff"};
    FileList files;
    EXPECT_TRUE(files.empty());
    for (const auto& path : given) files.push_back(path);
    ASSERT_EQ(files.size(), given.size());
    EXPECT_THAT(contents(files), ElementsAreArray(given));
    for (size_t i = 0; i < given.size(); ++i) {
        EXPECT_EQ(files.path(i), std::filesystem::path(given[i])) << i;
        EXPECT_EQ(std::strlen(files.c_str(i)), given[i].size()) << i;  // NUL right after the bytes
    }
}

TEST(FileListTest, SortedListsMergeIntoOneOrder) {
    // Lists of several blocks each, one path longer than a block, empty lists among them.
    std::vector<std::string> all;
    for (int i = 0; i < 3000; ++i) all.push_back("r/" + std::to_string(i * 7919 % 3001));
    all.push_back("r/" + std::string(20000, 'z'));
    std::vector<FileList> lists(5);
    for (size_t i = 0; i < all.size(); ++i) lists[i % 3 == 0 ? 1 : i % 3 == 1 ? 3 : 4].push_back(all[i]);
    for (FileList& list : lists) list.sort();
    const FileList merged = FileList::merge_sorted(std::move(lists));
    std::sort(all.begin(), all.end());
    EXPECT_THAT(contents(merged), ElementsAreArray(all));
    EXPECT_TRUE(FileList::merge_sorted({}).empty());
}

}  // namespace
}  // namespace kro::verify
