#include "verify/work_board.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/panic.hpp"
#include "base/parallel/thread_scope.hpp"
#include "parallel_fixture.hpp"
#include "verify/shared_file_work.hpp"
#include "verify/worker_scratch.hpp"

namespace kro::verify {
namespace {

using namespace kro::parallel_testing;

// Pieces handed out from one counter; each piece takes a little while, and records its thread.
struct Pieces final : SharedWork {
    explicit Pieces(uint64_t count, std::chrono::milliseconds each = std::chrono::milliseconds(1))
        : count(count), each(each) {}

    void work(WorkerScratch&) override {
        while (true) {
            const uint64_t piece = next.fetch_add(1);
            if (piece >= count) return;
            std::this_thread::sleep_for(each);
            const std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++done;
        }
    }

    const uint64_t count;
    const std::chrono::milliseconds each;
    std::atomic<uint64_t> next{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    uint64_t done = 0;
};

// `helpers` threads that retire at once and help until the board is done.
class Helpers {
  public:
    Helpers(WorkBoard& board, int helpers) {
        for (int k = 0; k < helpers; ++k) {
            EXPECT_TRUE(scope_.spawn([&board] {
                WorkerScratch scratch;
                board.retire();
                board.help_until_done(scratch);
            }));
        }
    }
    void join() { scope_.join_and_rethrow(); }

  private:
    base::ThreadScope scope_;
};

TEST(VerifyWorkBoardTest, IdleWorkersHelpWithPostedWorkUpToItsRoom) {
    struct Case {
        uint64_t helpers_allowed;
        uint64_t most_threads;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{100, 6}}) {
        WorkBoard board(6);
        Helpers helpers(board, 5);
        WorkerScratch scratch;
        Pieces pieces(200);
        {
            const auto posted = board.post(pieces, c.helpers_allowed);
            pieces.work(scratch);
        }
        // Every piece was done once the posting ended: nobody is still on it.
        EXPECT_EQ(pieces.done, 200u) << c.helpers_allowed;
        EXPECT_LE(pieces.threads.size(), c.most_threads) << c.helpers_allowed;
        if (c.helpers_allowed > 0) {
            EXPECT_GE(pieces.threads.size(), 2u) << c.helpers_allowed;
        }
        board.retire();
        helpers.join();
    }
}

// A helper joins the oldest posting first: the file posted first is the one that has waited
// longest for help, and it would otherwise be left to its owner.
TEST(VerifyWorkBoardTest, HelpersJoinTheOldestPostingFirst) {
    // Records, in one log, the postings a helper joined, in the order it joined them.
    struct Named final : SharedWork {
        Named(char name, std::mutex& mutex, std::string& joined) : name(name), mutex(mutex), joined(joined) {}
        void work(WorkerScratch&) override {
            const std::lock_guard lock(mutex);
            joined += name;
        }
        const char name;
        std::mutex& mutex;
        std::string& joined;
    };
    std::mutex mutex;
    std::string joined;
    Named older('1', mutex, joined);
    Named newer('2', mutex, joined);
    Named newest('3', mutex, joined);
    WorkBoard board(2);
    {
        // All three wait when the helper comes; each, drained, takes nobody else.
        const auto first = board.post(older, 1);
        const auto second = board.post(newer, 1);
        const auto third = board.post(newest, 1);
        Helpers helper(board, 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard lock(mutex);
                if (joined.size() == 3) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        board.retire();
        helper.join();
    }
    EXPECT_EQ(joined, "123");
}

TEST(VerifyWorkBoardTest, HelpersWaitForBusyWorkersAndLeaveWhenNoneIsLeft) {
    WorkBoard board(3);
    std::atomic<int> left{0};
    base::ThreadScope scope;
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(scope.spawn([&] {
            WorkerScratch scratch;
            board.retire();
            board.help_until_done(scratch);
            ++left;
        }));
    }
    // One worker is still busy: the helpers wait for what it may post.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(left.load(), 0);
    WorkerScratch scratch;
    Pieces later(20);
    {
        const auto posted = board.post(later, 2);
        later.work(scratch);
    }
    EXPECT_EQ(later.done, 20u);
    EXPECT_EQ(left.load(), 0);
    board.retire();
    scope.join_and_rethrow();
    EXPECT_EQ(left.load(), 2);
}

TEST(VerifyWorkBoardTest, AWorkerAloneOrWithNoRoomPostsNothing) {
    WorkBoard alone(1);
    EXPECT_FALSE(alone.has_helpers());
    WorkBoard many(4);
    EXPECT_TRUE(many.has_helpers());
    WorkerScratch scratch;
    Pieces pieces(3);
    {
        const auto posted = alone.post(pieces, 8);
        pieces.work(scratch);
    }
    EXPECT_EQ(pieces.done, 3u);
    alone.retire();
    alone.help_until_done(scratch);  // nothing to wait for
}

// A helper that faults leaves its posting: the owner's wait for its helpers ends, and the fault
// goes on up the helper's own thread.
TEST(VerifyWorkBoardTest, AHelperThatFaultsStillLeavesThePosting) {
    struct FaultOnOtherThreads final : SharedWork {
        void work(WorkerScratch&) override {
            if (std::this_thread::get_id() != owner) {
                helped = true;
                base::panic("injected fault");
            }
            EXPECT_TRUE(wait_for(helped));
        }
        std::thread::id owner = std::this_thread::get_id();
        std::atomic<bool> helped{false};
    };
    WorkBoard board(2);
    Helpers helpers(board, 1);
    WorkerScratch scratch;
    FaultOnOtherThreads work;
    {
        const auto posted = board.post(work, 1);
        work.work(scratch);
    }
    board.retire();
    expect_injected_fault([&] { helpers.join(); });
}

TEST(VerifyWorkBoardTest, WorkersForAFileAndTheirHelpers) {
    constexpr uint64_t MIB = 1048576;
    EXPECT_EQ(workers_for_file(0), 1u);
    EXPECT_EQ(workers_for_file(4 * MIB - 1), 1u);
    EXPECT_EQ(workers_for_file(4 * MIB), 2u);
    EXPECT_EQ(workers_for_file(1024 * MIB), 512u);
    EXPECT_EQ(helpers_for(100 * MIB, 3), 2u);  // no more workers than pieces
    EXPECT_EQ(helpers_for(5 * MIB, 5), 1u);
    EXPECT_EQ(helpers_for(3 * MIB, 3), 0u);
    EXPECT_EQ(helpers_for(100 * MIB, 0), 0u);
}

}  // namespace
}  // namespace kro::verify
