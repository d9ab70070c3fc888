#include "verify/file_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/store_path.hpp"

namespace kro::verify {
namespace {

using format::FileId;
using ::testing::ElementsAreArray;

std::vector<std::string> contents(const FileList& files) {
    std::vector<std::string> out;
    for (size_t i = 0; i < files.size(); ++i) out.emplace_back(files.native(i));
    return out;
}

// A list of the paths below `root`, spread over `parts` walkers in the order given.
FileList walked(const std::string& root, const std::vector<std::string>& relative, size_t parts = 1) {
    std::vector<FileList::Part> walkers;
    for (size_t k = 0; k < parts; ++k) walkers.emplace_back(root);
    for (size_t i = 0; i < relative.size(); ++i) walkers[i % parts].push_back(relative[i]);
    for (FileList::Part& part : walkers) part.sort();
    return FileList::merge(root, std::move(walkers));
}

TEST(FileListTest, SortsByBytesWithPrefixesFirst) {
    // Byte values decide, as unsigned: '-' (0x2D) before '/' (0x2F), a UTF-8 lead byte (0xC3) and
    // 0xFF after every ASCII byte; a path that is a prefix of another comes first.
    const std::vector<std::string> sorted = {
        "r/a", "r/a-b", "r/a/b", "r/a/b/c", "r/aa", "r/\x7f", "r/\xc3\xa9", "r/\xff\xfe", "s",
    };
    std::vector<std::string> shuffled;
    for (const size_t i : {6, 2, 8, 0, 4, 7, 1, 5, 3}) shuffled.push_back(sorted[i]);
    const FileList files = walked("", shuffled);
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
    std::string buffer;
    for (size_t i = 0; i < given.size(); ++i) {
        EXPECT_EQ(files.path(i), std::filesystem::path(given[i])) << i;
        EXPECT_EQ(std::strlen(files.c_str(i, buffer)), given[i].size()) << i;  // NUL right after the bytes
    }
}

TEST(FileListTest, SortedListsMergeIntoOneOrder) {
    // Lists of several blocks each, one path longer than a block, empty lists among them.
    std::vector<std::string> all;
    for (int i = 0; i < 3000; ++i) all.push_back("r/" + std::to_string(i * 7919 % 3001));
    all.push_back("r/" + std::string(20000, 'z'));
    std::vector<FileList::Part> lists;
    for (int k = 0; k < 5; ++k) lists.emplace_back("");
    for (size_t i = 0; i < all.size(); ++i) lists[i % 3 == 0 ? 1 : i % 3 == 1 ? 3 : 4].push_back(all[i]);
    for (FileList::Part& list : lists) list.sort();
    const FileList merged = FileList::merge("", std::move(lists));
    std::sort(all.begin(), all.end());
    EXPECT_THAT(contents(merged), ElementsAreArray(all));
    EXPECT_TRUE(FileList::merge("", {}).empty());
}

std::string hex_id(char first, char rest) {
    return std::string(2, first) + "/" + std::string(2, rest) + "/" + std::string(2, rest) + "/" +
           std::string(34, rest);
}

// What a file of a store walk is: whether its relative path is the shard path of the ID that its
// whole path names, byte for byte.
bool is_canonical(const std::string& whole, const std::string& relative) {
    const auto id = format::parse_content_path(whole);
    return id && id->shard_path().native() == relative;
}

// Each file sits among the canonical or the other files as its path says, and the list holds
// them in the byte order of their whole paths, whatever the root and however the names sort
// among the canonical ones.
TEST(FileListTest, CanonicalAndOtherFilesInterleaveInPathOrder) {
    const std::string low = hex_id('0', '0');   // 00/00/00/000...
    const std::string mid = hex_id('a', 'a');   // aa/aa/aa/aaa...
    const std::string high = hex_id('f', 'f');  // ff/ff/ff/fff...
    const std::vector<std::string> relative = {
        high,
        low,
        mid,
        "aa/aa/aa-x",                              // '-' sorts before '/': before mid
        mid + "x",                                 // mid and more: right after it
        mid.substr(0, mid.size() - 1),             // a digit short: right before it
        "bb/bb/bb/" + std::string(34, 'B'),        // upper-case digits
        "AA/aa/aa/" + std::string(34, 'a'),        // upper-case directory
        "x/" + low,                                // one level too deep
        "aa/aa/aa/" + std::string(33, 'a') + "g",  // not hex
        "notes.txt",
        "00",
        "aa/.metadata/x",
        "\xff",
    };
    for (const std::string root : {"/s", "/s/", "", "rel/store", "/x/.metadata/s", "/"}) {
        const FileList files = walked(root, relative, 3);
        const std::string prefix = root.empty() || root.back() == '/' ? root : root + "/";
        std::vector<std::string> expected;
        for (const std::string& path : relative) expected.push_back(prefix + path);
        std::sort(expected.begin(), expected.end());
        ASSERT_THAT(contents(files), ElementsAreArray(expected)) << root;

        std::vector<FileId> ids;
        size_t canonical = 0;
        size_t others = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string& whole = expected[i];
            const FileList::Place at = files.place(i);
            ASSERT_EQ(at.canonical, is_canonical(whole, whole.substr(prefix.size()))) << root << " " << whole;
            EXPECT_EQ(at.position, at.canonical ? canonical++ : others++) << root << " " << whole;
            if (at.canonical) ids.push_back(*format::parse_content_path(whole));
        }
        // No content path at all under a root with a ".metadata" component.
        EXPECT_EQ(canonical, root.find(".metadata") == std::string::npos ? 3u : 0u) << root;
        EXPECT_THAT(files.canonical_ids(), ElementsAreArray(ids)) << root;
        EXPECT_EQ(files.other_count(), others) << root;
        for (size_t p = 0; p < ids.size(); ++p) EXPECT_EQ(files.find(ids[p]), p) << root;
        // The ID of the upper-case name sits at no canonical path.
        EXPECT_EQ(files.find(*format::parse_content_path("bb/bb/bb/" + std::string(34, 'B'))), std::nullopt);
    }
}

// Many IDs over several walkers, some sharing their leading bytes: each found where it sits, and
// no other ID found at all.
TEST(FileListTest, ManyIdsAreFoundWhereTheySit) {
    std::mt19937_64 rng(17);
    std::vector<FileId> ids(30000);
    for (size_t i = 0; i < ids.size(); ++i) {
        for (auto& byte : ids[i].bytes) byte = static_cast<uint8_t>(rng());
        if (i % 10 == 0) ids[i].bytes[0] = ids[i].bytes[1] = ids[i].bytes[2] = 0x42;
    }
    std::vector<std::string> relative;
    for (const FileId& id : ids) relative.push_back(id.shard_path().native());
    relative.push_back("stray");
    for (const size_t parts : {1, 4}) {
        const FileList files = walked("/r", relative, parts);
        std::vector<FileId> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_THAT(files.canonical_ids(), ElementsAreArray(sorted));
        ASSERT_EQ(files.size(), ids.size() + 1);
        EXPECT_EQ(files.native(files.size() - 1), "/r/stray");
        for (size_t p = 0; p < sorted.size(); ++p) ASSERT_EQ(files.find(sorted[p]), p);
        for (int i = 0; i < 1000; ++i) {
            FileId absent;
            for (auto& byte : absent.bytes) byte = static_cast<uint8_t>(rng());
            if (i % 2 == 0) absent.bytes[0] = absent.bytes[1] = absent.bytes[2] = 0x42;
            EXPECT_EQ(files.find(absent), std::nullopt);
        }
    }
    EXPECT_EQ(FileList().find(ids[0]), std::nullopt);
}

}  // namespace
}  // namespace kro::verify
