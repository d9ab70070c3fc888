#include "gen/shard_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "format/store_path.hpp"
#include "support/scratch_dir.hpp"

namespace kro::gen {
namespace {

namespace fs = std::filesystem;

format::FileId id_with(uint8_t last) {
    format::FileId id;
    id.bytes[0] = 0xab;
    id.bytes[1] = 0xcd;
    id.bytes[2] = 0xef;
    id.bytes[19] = last;
    return id;
}

// A leaf the run has made is opened again without being made, and still never through a link:
// one planted at any level after the first visit is refused.
TEST(StoreShardDirsTest, KnownLeavesAreReopenedWithoutFollowingLinks) {
    for (const fs::path planted : {"ab/cd/ef", "ab/cd"}) {
        SCOPED_TRACE(planted);
        testing::ScratchDir dir;
        fs::create_directory(dir / "outside");
        const base::Directory root = base::Directory::create_root(dir / "store").value();
        const fs::path leaf = dir / "store" / "ab" / "cd" / "ef";
        ShardDirs shards(root);
        ASSERT_TRUE(shards.enter(id_with(1)).has_value());

        const auto again = shards.enter(id_with(2));
        ASSERT_TRUE(again.has_value());
        struct stat opened {};
        struct stat made {};
        ASSERT_EQ(::fstat(again->get(), &opened), 0);
        ASSERT_EQ(::stat(leaf.c_str(), &made), 0);
        EXPECT_EQ(opened.st_ino, made.st_ino);

        fs::remove_all(dir / "store" / planted);
        fs::create_directory_symlink(dir / "outside", dir / "store" / planted);
        const auto refused = shards.enter(id_with(3));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ENOTDIR);
    }
}

format::FileId leaf_id(uint8_t first, uint8_t second, uint8_t third) {
    format::FileId id;
    id.bytes[0] = first;
    id.bytes[1] = second;
    id.bytes[2] = third;
    return id;
}

// Leaves that differ in one of their three bytes are told apart, those whose bits share a word
// (1, 32 or 63 apart) or a place in neighbouring words (64 apart) included, and so are the middle
// levels that hold them: each is made, and is the directory its descriptor names, whichever
// leaves were entered before it.
TEST(StoreShardDirsTest, LeavesThatDifferInOneByteAreToldApart) {
    const std::vector<format::FileId> ids = {
        leaf_id(0x00, 0x00, 0x00), leaf_id(0x00, 0x00, 0x01), leaf_id(0x00, 0x00, 0x20),
        leaf_id(0x00, 0x00, 0x3f), leaf_id(0x00, 0x00, 0x40), leaf_id(0x00, 0x00, 0x41),
        leaf_id(0x00, 0x01, 0x00), leaf_id(0x00, 0x01, 0x01), leaf_id(0x01, 0x00, 0x00),
        leaf_id(0x12, 0x34, 0x56), leaf_id(0x12, 0x34, 0x57), leaf_id(0x12, 0x35, 0x56),
        leaf_id(0xff, 0xff, 0xff),
    };
    testing::ScratchDir dir;
    const base::Directory root = base::Directory::create_root(dir / "store").value();
    ShardDirs shards(root);
    // Twice over: the second pass reopens every leaf the first one made.
    for (int pass = 0; pass < 2; ++pass) {
        for (const format::FileId& id : ids) {
            const fs::path leaf = format::store_path_of(dir / "store", id).parent_path();
            const auto entered = shards.enter(id);
            ASSERT_TRUE(entered.has_value()) << leaf << ": " << entered.error().message();
            struct stat opened {};
            struct stat made {};
            ASSERT_EQ(::fstat(entered->get(), &opened), 0);
            ASSERT_EQ(::stat(leaf.c_str(), &made), 0) << leaf;
            EXPECT_EQ(opened.st_ino, made.st_ino) << leaf << " in pass " << pass;
        }
    }
}

}  // namespace
}  // namespace kro::gen
