#include "verify/store_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/fs/dir_entries.hpp"
#include "base/fs/page_cache.hpp"
#include "base/parallel/parallel_run.hpp"
#include "base/parallel/parallel_stage.hpp"
#include "base/parallel/stoppable_wait.hpp"
#include "base/saturating.hpp"
#include "format/store_layout.hpp"
#include "verify/stage_names.hpp"
#include "verify/verify_run.hpp"

namespace kro::verify {

namespace {

constexpr int LIST_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr const char* LISTING_DIR = "listing a store directory";

// Walkers on a device, unless the budget is more: listing a directory there mostly waits for the
// device, which serves many reads at once.
constexpr uint64_t DEVICE_WALKERS = 32;

// The walkers for the store at `root` with a budget of `jobs`: on a device four times as many, up
// to DEVICE_WALKERS.
uint64_t walkers_for(const std::filesystem::path& root, uint64_t jobs) {
    jobs = std::max<uint64_t>(jobs, 1);
    if (jobs >= 2 && !base::memory_is_storage_at(root.empty() ? "." : root.c_str()))
        return std::max(jobs, std::min(4 * jobs, DEVICE_WALKERS));
    return jobs;
}

// The last component of a path the walk built: the name to open in its parent.
const char* name_in_parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// The walk's shared state. Each walker's mutex guards its stack and the open directories given
// back to it. A directory counts in `outstanding_` (found and not yet listed) and `queued_` (found
// and not yet taken) from before it enters a stack, so that `outstanding_` reaches 0 only once
// every directory is listed. Idle walkers wait on `wake_` (under `idle_mutex_`, counted in
// `idle_`, which spares a push the wake when none waits) until a directory is queued,
// `outstanding_` reaches 0 or the run stops (the stage's stop token: a fault anywhere in the
// run); the last two end the wait for good. The stage keeps the error of the directory whose path
// sorts first.
class StoreWalk {
  public:
    StoreWalk(const base::ParallelRun& run, const std::filesystem::path& root,
              const StoreWalkSettings& settings)
        : run_(run),
          root_(root),
          settings_(settings),
          // The paths built below the root: the root, then a separator unless it ends in one.
          relative_from_(root.empty() ? 0 : root.native().size() + (root.native().back() == '/' ? 0 : 1)),
          walkers_(walkers_for(root, settings.jobs)),
          stage_(run, STORE_WALKER) {
        for (auto& walker : walkers_) walker = std::make_unique<Walker>(root);
    }

    std::expected<WalkedStore, VerifyError> run() {
        // The root is the user's to name: a link there is followed. An empty root is the working
        // directory; the paths built from it are then the bare names. It is opened before any
        // walker starts, so that every walker has it.
        root_fd_ = base::UniqueFd(::open(root_.empty() ? "." : root_.c_str(), LIST_FLAGS));
        if (!root_fd_.valid())
            return std::unexpected(VerifyError::io(LISTING_DIR, root_, base::IoError::last_os_error()));
        push(0, Pending{nullptr, root_.native(), 0});
        const auto extra = static_cast<size_t>(walkers_.size() - 1);
        stage_.run(
            extra,
            [this](size_t k) {
                // The descriptors of a walker are its own: opening and closing directories in a
                // table no other thread uses costs no wait for the others. It hands nothing it
                // opened to another walker, and whatever it leaves open goes with the thread. Where
                // the system keeps one table for all, only as many walk as that table holds.
                if (const auto seat = run_.descriptors().enter(WALKER_DESCRIPTORS, WALKER_MOST))
                    walk(k + 1, seat->room());
            },
            [this](size_t) {
                // The calling thread walks in the shared table, on what it holds for its run and
                // what is left there.
                const auto share = run_.descriptors().enter_shared(0, WALKER_MOST);
                walk(0, std::max(WALKER_DESCRIPTORS, share ? share->room() : 0));
            });
        if (auto error = stage_.take_error()) return std::unexpected(std::move(*error));
        WalkedStore walked;
        std::vector<FileList::Part> parts;
        uint64_t bytes = 0;
        for (auto& walker : walkers_) {
            parts.push_back(std::move(walker->files));
            bytes = base::saturating_add(bytes, walker->bytes);
        }
        walked.files = FileList::merge(root_, std::move(parts));
        if (settings_.sizes) walked.bytes = bytes;
        walked.root = std::move(root_fd_);
        return walked;
    }

  private:
    struct Walker;

    // A directory open for listing the directories found in it, until the last of them is
    // opened. Only the walker that opened it uses its descriptor and lets it go, and counts it.
    struct OpenDir {
        OpenDir(base::UniqueFd fd, Walker& walker) : fd(std::move(fd)), walker(walker) { ++walker.open_dirs; }
        OpenDir(const OpenDir&) = delete;
        OpenDir& operator=(const OpenDir&) = delete;
        ~OpenDir() { --walker.open_dirs; }

        base::UniqueFd fd;
        Walker& walker;
    };

    // A directory found and not yet listed: its parent, open by the walker that found it (none
    // for the root and what lies in it, opened from the root), its path and depth.
    struct Pending {
        std::shared_ptr<const OpenDir> parent;
        std::string path;
        uint64_t depth;
    };

    struct Walker {
        explicit Walker(const std::filesystem::path& root) : files(root) {}

        std::mutex mutex;
        std::deque<Pending> stack;  // its own from the back, others take from the front
        // Open directories whose last pending directory another walker took: they go on this
        // walker's thread, where their descriptors are.
        std::vector<std::shared_ptr<const OpenDir>> given_back;
        FileList::Part files;  // relative to the root
        uint64_t bytes = 0;
        // Its own thread's: the descriptors it may hold, and the directories it holds open for
        // the directories found in them.
        uint64_t room = 0;
        uint64_t open_dirs = 0;
    };

    // Counts directory `pending` before it can be taken: a walker that took, listed and counted it
    // down first would otherwise see nothing left while this one still lists.
    void push(size_t k, Pending pending) {
        const std::string path = stage_.hooks() != nullptr ? pending.path : std::string();
        {
            const std::lock_guard lock(walkers_[k]->mutex);
            outstanding_.fetch_add(1);
            queued_.fetch_add(1);
            walkers_[k]->stack.push_back(std::move(pending));
        }
        if (idle_.load() > 0) {
            const std::lock_guard lock(idle_mutex_);
            wake_.notify_all();
        }
        base::on_found(stage_.hooks(), STORE_WALKER, path);
    }

    // The last directory walker `k` found, else the oldest of another's, whose open parent goes
    // back to that walker: the directory is opened again from the root.
    std::optional<Pending> take(size_t k) {
        if (stage_.cancelled()) return std::nullopt;
        {
            Walker& own = *walkers_[k];
            const std::lock_guard lock(own.mutex);
            own.given_back.clear();
            if (!own.stack.empty()) {
                Pending pending = std::move(own.stack.back());
                own.stack.pop_back();
                queued_.fetch_sub(1);
                return pending;
            }
        }
        for (size_t i = 1; i < walkers_.size(); ++i) {
            Walker& other = *walkers_[(k + i) % walkers_.size()];
            const std::lock_guard lock(other.mutex);
            if (other.stack.empty()) continue;
            Pending pending = std::move(other.stack.front());
            other.stack.pop_front();
            queued_.fetch_sub(1);
            if (pending.parent) other.given_back.push_back(std::move(pending.parent));
            return pending;
        }
        return std::nullopt;
    }

    // Walker `k`, which may hold `room` descriptors: lists directories until every one found is
    // listed, or the run stopped.
    void walk(size_t k, uint64_t room) {
        Walker& walker = *walkers_[k];
        walker.room = room;
        // However it ends, what this walker holds open goes on its own thread: the directories
        // left in its stack, and those others gave back.
        struct Leave {
            Walker& walker;
            ~Leave() {
                const std::lock_guard lock(walker.mutex);
                walker.stack.clear();
                walker.given_back.clear();
            }
        } leave{walker};
        while (true) {
            if (auto pending = take(k)) {
                list(k, std::move(*pending));
                if (outstanding_.fetch_sub(1) == 1) wake_all();
                continue;
            }
            std::unique_lock lock(idle_mutex_);
            idle_.fetch_add(1);
            // Woken by a directory found, by the last one listed, or by the run's stop.
            const bool woken = base::wait_unless_stopped(wake_, lock, stage_.stop_token(), [&] {
                return outstanding_.load() == 0 || queued_.load() > 0;
            });
            idle_.fetch_sub(1);
            if (!woken || outstanding_.load() == 0) break;
        }
        walker.files.sort();
    }

    void wake_all() {
        const std::lock_guard lock(idle_mutex_);
        wake_.notify_all();
    }

    // Opens directory `dir` for listing: through its parent where the parent is open, else from
    // the root, a component at a time, never following a link.
    base::UniqueFd open_dir(const Pending& dir) const {
        if (dir.parent)
            return base::UniqueFd(
                ::openat(dir.parent->fd.get(), name_in_parent(dir.path), LIST_FLAGS | O_NOFOLLOW));
        if (dir.depth == 0) return base::UniqueFd(::openat(root_fd_.get(), ".", LIST_FLAGS));
        base::UniqueFd at;
        std::string_view rest = std::string_view(dir.path).substr(relative_from_);
        while (true) {
            const size_t slash = rest.find('/');
            const std::string name(rest.substr(0, slash));
            base::UniqueFd next(
                ::openat(at.valid() ? at.get() : root_fd_.get(), name.c_str(), LIST_FLAGS | O_NOFOLLOW));
            if (!next.valid() || slash == std::string_view::npos) return next;
            at = std::move(next);
            rest.remove_prefix(slash + 1);
        }
    }

    void list(size_t k, Pending dir) {
        if (past_a_failure(dir.path)) return;
        base::UniqueFd fd = open_dir(dir);
        dir.parent.reset();  // the parent may close once its last directory is open
        if (!fd.valid()) return fail(dir.path, base::IoError::last_os_error());
        auto entries = base::read_open_dir_entries(fd.get(), dir.path);
        if (!entries) return fail(dir.path, std::move(entries.error()));
        Walker& walker = *walkers_[k];
        std::shared_ptr<const OpenDir> open;
        // What lies in the root is opened from the root, which every walker has open; the
        // directories found deeper are opened through this one while the walker has room to keep
        // it open, else again from the root.
        const bool keep_open = dir.depth > 0 && walker.open_dirs + WALKER_DESCRIPTORS < walker.room;
        for (base::DirEntry& entry : *entries) {
            switch (entry.kind) {
                case base::EntryKind::Directory:
                    if (dir.depth == 0 && entry.path.filename().native() == format::METADATA_DIR) break;
                    if (dir.depth >= MAX_STORE_DEPTH) {
                        record(entry.path.native(),
                               VerifyError(VerifyErrorKind::ExcessiveNesting{entry.path}));
                        break;
                    }
                    if (!open && keep_open) open = std::make_shared<const OpenDir>(std::move(fd), walker);
                    push(k, Pending{open, std::move(entry.path).native(), dir.depth + 1});
                    break;
                case base::EntryKind::Symlink:
                case base::EntryKind::Other:
                    add_file(walker, open ? open->fd.get() : fd.get(), std::move(entry));
                    break;
            }
        }
        if (settings_.on_directory) settings_.on_directory();
    }

    // A link to a directory is never followed; any other link is a file, also one that cannot be
    // resolved. Its size is that of what it names.
    void add_file(Walker& walker, int dir_fd, base::DirEntry entry) {
        const bool link = entry.kind == base::EntryKind::Symlink;
        if (link || settings_.sizes) {
            struct stat st {};
            const bool resolved = ::fstatat(dir_fd, entry.path.filename().c_str(), &st, 0) == 0;
            if (link && resolved && S_ISDIR(st.st_mode)) return;
            if (settings_.sizes && resolved)
                walker.bytes = base::saturating_add(walker.bytes, static_cast<uint64_t>(st.st_size));
        }
        walker.files.push_back(std::string_view(entry.path.native()).substr(relative_from_));
    }

    void fail(const std::string& path, base::IoError error) {
        record(path, VerifyError::io(LISTING_DIR, path, std::move(error)));
    }

    // Keeps the error of the directory whose path sorts first; the others go on.
    void record(const std::string& path, VerifyError error) { stage_.record(path, std::move(error)); }

    // A directory whose path sorts after that of a failed one holds nothing that sorts before it.
    bool past_a_failure(const std::string& path) const { return stage_.fails_at_or_below(path); }

    const base::ParallelRun& run_;
    const std::filesystem::path& root_;
    const StoreWalkSettings& settings_;
    const size_t relative_from_;  // where a path below the root starts
    base::UniqueFd root_fd_;
    std::vector<std::unique_ptr<Walker>> walkers_;
    std::atomic<uint64_t> outstanding_{0};  // found and not yet listed
    std::atomic<uint64_t> queued_{0};       // found and not yet taken
    std::atomic<uint64_t> idle_{0};
    std::mutex idle_mutex_;
    std::condition_variable wake_;
    // Last: it joins the walkers before the rest goes. Its errors are keyed by path.
    base::ParallelStage<VerifyError, std::string> stage_;
};

}  // namespace

std::expected<WalkedStore, VerifyError> walk_store(const std::filesystem::path& root,
                                                   const StoreWalkSettings& settings) {
    if (settings.run != nullptr) return StoreWalk(*settings.run, root, settings).run();
    const base::ParallelRun run(settings.hooks);
    return StoreWalk(run, root, settings).run();
}

}  // namespace kro::verify
