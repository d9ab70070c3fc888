#include "verify/store_walk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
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
#include "base/parallel/parallel_stage.hpp"
#include "base/saturating.hpp"
#include "format/store_layout.hpp"
#include "verify/stage_names.hpp"

namespace kro::verify {

namespace {

constexpr int LIST_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr const char* LISTING_DIR = "listing a store directory";

// Descriptors left to the rest of the process while the walk runs.
constexpr uint64_t RESERVED_DESCRIPTORS = 128;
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

// How many walkers one table of descriptors holds: as many as the descriptors the process may
// open allow, each holding at most one open directory per level on its way down, and one listing.
uint64_t walkers_sharing_descriptors() {
    struct rlimit limit {};
    const uint64_t allowed = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                 ? static_cast<uint64_t>(limit.rlim_cur)
                                 : UINT64_MAX;
    const uint64_t room = allowed > RESERVED_DESCRIPTORS ? allowed - RESERVED_DESCRIPTORS : 0;
    return std::max<uint64_t>(room / (MAX_STORE_DEPTH + 2), 1);
}

// The last component of a path the walk built: the name to open in its parent.
const char* name_in_parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// The walk's shared state. Each worker's mutex guards its stack and the open directories given back
// to it. A directory counts in `outstanding_` (found and not yet listed) and `queued_` (found and
// not yet taken) from before it enters a stack, so that `outstanding_` reaches 0 only once every
// directory is listed. Idle walkers wait on `wake_` (under `idle_mutex_`, counted in `idle_`, which
// spares a push the wake when none waits) until a directory is queued, `outstanding_` reaches 0
// or a walker faulted (`faulted_`); the last two end the wait for good. `error_mutex_` guards the
// error kept; `failed_` tells, without the lock, that one was kept.
class StoreWalk {
  public:
    StoreWalk(const std::filesystem::path& root, const StoreWalkSettings& settings)
        : root_(root),
          settings_(settings),
          // The paths built below the root: the root, then a separator unless it ends in one.
          relative_from_(root.empty() ? 0 : root.native().size() + (root.native().back() == '/' ? 0 : 1)),
          workers_(walkers_for(root, settings.jobs)),
          shared_walkers_(walkers_sharing_descriptors()),
          stage_(settings.hooks, STORE_WALKER) {
        for (auto& worker : workers_) worker = std::make_unique<Worker>();
    }

    std::expected<WalkedStore, VerifyError> run() {
        // The root is the user's to name: a link there is followed. An empty root is the working
        // directory; the paths built from it are then the bare names. It is opened before any
        // walker starts, so that every walker has it.
        root_fd_ = base::UniqueFd(::open(root_.empty() ? "." : root_.c_str(), LIST_FLAGS));
        if (!root_fd_.valid())
            return std::unexpected(VerifyError::io(LISTING_DIR, root_, base::IoError::last_os_error()));
        push(0, Pending{nullptr, root_.native(), 0});
        const auto extra = static_cast<size_t>(workers_.size() - 1);
        stage_.run(
            extra,
            [this](size_t k) {
                // The descriptors of a walker are its own: opening and closing directories in a
                // table no other thread uses costs no wait for the others. It hands nothing it
                // opened to another walker, and whatever it leaves open goes with the thread. Where
                // the system keeps one table for all, only as many walk as that table holds.
                if (::unshare(CLONE_FILES) != 0 && k + 1 >= shared_walkers_) return;
                walk(k + 1);
            },
            [this](size_t) { walk(0); });
        if (error_) return std::unexpected(std::move(error_->second));
        WalkedStore walked;
        std::vector<FileList> lists;
        uint64_t bytes = 0;
        for (auto& worker : workers_) {
            lists.push_back(std::move(worker->files));
            bytes = base::saturating_add(bytes, worker->bytes);
        }
        walked.files = FileList::merge_sorted(std::move(lists));
        if (settings_.sizes) walked.bytes = bytes;
        return walked;
    }

  private:
    // A directory open for listing the directories found in it, until the last of them is
    // opened. Only the walker that opened it uses its descriptor and lets it go.
    struct OpenDir {
        base::UniqueFd fd;
    };

    // A directory found and not yet listed: its parent, open by the walker that found it (none
    // for the root and what lies in it, opened from the root), its path and depth.
    struct Pending {
        std::shared_ptr<const OpenDir> parent;
        std::string path;
        uint64_t depth;
    };

    struct Worker {
        std::mutex mutex;
        std::deque<Pending> stack;  // its own from the back, others take from the front
        // Open directories whose last pending directory another walker took: they go on this
        // walker's thread, where their descriptors are.
        std::vector<std::shared_ptr<const OpenDir>> given_back;
        FileList files;
        uint64_t bytes = 0;
    };

    // Counts directory `pending` before it can be taken: a walker that took, listed and counted it
    // down first would otherwise see nothing left while this one still lists.
    void push(size_t k, Pending pending) {
        const std::string path = settings_.hooks != nullptr ? pending.path : std::string();
        {
            const std::lock_guard lock(workers_[k]->mutex);
            outstanding_.fetch_add(1);
            queued_.fetch_add(1);
            workers_[k]->stack.push_back(std::move(pending));
        }
        if (idle_.load() > 0) {
            const std::lock_guard lock(idle_mutex_);
            wake_.notify_all();
        }
        base::on_found(settings_.hooks, STORE_WALKER, path);
    }

    // The last directory worker `k` found, else the oldest of another's, whose open parent goes
    // back to that walker: the directory is opened again from the root.
    std::optional<Pending> take(size_t k) {
        if (faulted_.load()) return std::nullopt;
        {
            Worker& own = *workers_[k];
            const std::lock_guard lock(own.mutex);
            own.given_back.clear();
            if (!own.stack.empty()) {
                Pending pending = std::move(own.stack.back());
                own.stack.pop_back();
                queued_.fetch_sub(1);
                return pending;
            }
        }
        for (size_t i = 1; i < workers_.size(); ++i) {
            Worker& other = *workers_[(k + i) % workers_.size()];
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

    // Worker `k`: lists directories until every one found is listed, or another worker faulted.
    void walk(size_t k) {
        // However it ends, what this walker holds open goes on its own thread: the directories
        // left in its stack, and those others gave back.
        struct Leave {
            Worker& worker;
            ~Leave() {
                const std::lock_guard lock(worker.mutex);
                worker.stack.clear();
                worker.given_back.clear();
            }
        } leave{*workers_[k]};
        try {
            while (true) {
                if (auto pending = take(k)) {
                    list(k, std::move(*pending));
                    if (outstanding_.fetch_sub(1) == 1) wake_all();
                    continue;
                }
                std::unique_lock lock(idle_mutex_);
                idle_.fetch_add(1);
                // Woken by a directory found, by the last one listed, or by a fault.
                wake_.wait(lock,
                           [&] { return outstanding_.load() == 0 || queued_.load() > 0 || faulted_.load(); });
                idle_.fetch_sub(1);
                if (outstanding_.load() == 0 || faulted_.load()) break;
            }
        } catch (...) {
            faulted_.store(true);
            wake_all();
            throw;
        }
        workers_[k]->files.sort();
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
        Worker& worker = *workers_[k];
        std::shared_ptr<const OpenDir> open;
        for (base::DirEntry& entry : *entries) {
            switch (entry.kind) {
                case base::EntryKind::Directory:
                    if (dir.depth == 0 && entry.path.filename().native() == format::METADATA_DIR) break;
                    if (dir.depth >= MAX_STORE_DEPTH) {
                        record(entry.path.native(),
                               VerifyError(VerifyErrorKind::ExcessiveNesting{entry.path}));
                        break;
                    }
                    // What lies in the root is opened from the root, which every walker has open.
                    if (!open && dir.depth > 0)
                        open = std::make_shared<const OpenDir>(OpenDir{std::move(fd)});
                    push(k, Pending{open, std::move(entry.path).native(), dir.depth + 1});
                    break;
                case base::EntryKind::Symlink:
                case base::EntryKind::Other:
                    add_file(worker, open ? open->fd.get() : fd.get(), std::move(entry));
                    break;
            }
        }
        if (settings_.on_directory) settings_.on_directory();
    }

    // A link to a directory is never followed; any other link is a file, also one that cannot be
    // resolved. Its size is that of what it names.
    void add_file(Worker& worker, int dir_fd, base::DirEntry entry) {
        const bool link = entry.kind == base::EntryKind::Symlink;
        if (link || settings_.sizes) {
            struct stat st {};
            const bool resolved = ::fstatat(dir_fd, entry.path.filename().c_str(), &st, 0) == 0;
            if (link && resolved && S_ISDIR(st.st_mode)) return;
            if (settings_.sizes && resolved)
                worker.bytes = base::saturating_add(worker.bytes, static_cast<uint64_t>(st.st_size));
        }
        worker.files.push_back(entry.path.native());
    }

    void fail(const std::string& path, base::IoError error) {
        record(path, VerifyError::io(LISTING_DIR, path, std::move(error)));
    }

    // Keeps the error of the directory whose path sorts first.
    void record(const std::string& path, VerifyError error) {
        const std::lock_guard lock(error_mutex_);
        if (error_ && error_->first <= path) return;
        error_.emplace(path, std::move(error));
        failed_.store(true);
    }

    // A directory whose path sorts after that of a failed one holds nothing that sorts before it.
    bool past_a_failure(const std::string& path) {
        if (!failed_.load()) return false;
        const std::lock_guard lock(error_mutex_);
        return error_ && path > error_->first;
    }

    const std::filesystem::path& root_;
    const StoreWalkSettings& settings_;
    const size_t relative_from_;  // where a path below the root starts
    base::UniqueFd root_fd_;
    std::vector<std::unique_ptr<Worker>> workers_;
    const uint64_t shared_walkers_;         // walkers one table of descriptors holds
    std::atomic<uint64_t> outstanding_{0};  // found and not yet listed
    std::atomic<uint64_t> queued_{0};       // found and not yet taken
    std::atomic<uint64_t> idle_{0};
    std::atomic<bool> faulted_{false};  // a walker faulted: the others stop
    std::mutex idle_mutex_;
    std::condition_variable wake_;
    std::mutex error_mutex_;
    std::optional<std::pair<std::string, VerifyError>> error_;
    std::atomic<bool> failed_{false};
    // Last: it joins the workers before the rest goes.
    base::ParallelStage<VerifyError> stage_;
};

}  // namespace

std::expected<WalkedStore, VerifyError> walk_store(const std::filesystem::path& root,
                                                   const StoreWalkSettings& settings) {
    return StoreWalk(root, settings).run();
}

}  // namespace kro::verify
