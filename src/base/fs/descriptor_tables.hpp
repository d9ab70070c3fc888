#pragma once
// The descriptors a run may hold open, and who holds them. The limit of open files
// (RLIMIT_NOFILE) bounds each table of descriptors: the process starts with one, shared by every
// thread, and a thread that takes a table of its own (unshare(CLONE_FILES): a copy of the shared
// one, as it stands then) opens and closes its descriptors without waiting on the others' lock,
// and has the whole limit to itself but for what it copied. Where the system refuses a thread a
// table of its own (seccomp, some sandboxes), it works in the shared table on a share of its own,
// and only as many threads work there as the shared table holds.
//
// A run counts the descriptors its calling thread holds when it starts (the standard streams,
// what its caller left open) and gives each of its threads a seat: a table of its own, or a share
// of the shared one; a thread that gets neither does no work. Thread-safe.

#include <atomic>
#include <cstdint>
#include <optional>

namespace kro::base {

// Raises the soft limit of open files to the hard one, as many servers do: the usual soft limit
// of 1,024 is a default, the hard one the real bound. Nothing changes where that is refused.
void raise_descriptor_limit();
// The soft limit of open files; UINT64_MAX where there is none.
uint64_t descriptor_limit();

class DescriptorTables {
  public:
    // For a run whose calling thread holds `open` descriptors of a table that holds `limit`, and
    // keeps `reserved` more for itself beside its seat.
    DescriptorTables(uint64_t limit, uint64_t open, uint64_t reserved);
    // The same for the calling thread's table as it is now, with the soft limit raised first.
    static DescriptorTables for_run(uint64_t reserved);
    DescriptorTables(const DescriptorTables&) = delete;
    DescriptorTables& operator=(const DescriptorTables&) = delete;

    // The place of one thread: how many descriptors it may hold at once. A share of the shared
    // table goes back when the seat goes.
    class Seat {
      public:
        Seat(Seat&& other) noexcept;
        Seat& operator=(Seat&&) = delete;
        Seat(const Seat&) = delete;
        ~Seat();

        uint64_t room() const { return room_; }
        bool own_table() const { return tables_ == nullptr; }

      private:
        friend class DescriptorTables;
        Seat(DescriptorTables* tables, uint64_t room) : tables_(tables), room_(room) {}

        DescriptorTables* tables_;  // null for a table of its own
        uint64_t room_;
    };

    // For a thread the run started, before it opens anything: a table of its own, with the room
    // the limit leaves beside what it copied, or else a share of the shared table as
    // `enter_shared` gives it; nothing when neither.
    std::optional<Seat> enter(uint64_t need, uint64_t want = 0);
    // A share of the shared table: `want` descriptors, or as many as are left where that is fewer
    // but at least `need`; nothing when fewer than `need` are left.
    std::optional<Seat> enter_shared(uint64_t need, uint64_t want = 0);

    uint64_t limit() const { return limit_; }
    // What the shared table holds for seats before any is taken.
    uint64_t shared_room() const { return shared_room_; }
    // The limit under which the shared table would seat a thread that needs `need`.
    uint64_t limit_for(uint64_t need) const { return taken_ + need; }

  private:
    void leave(uint64_t room);

    const uint64_t limit_;
    const uint64_t taken_;  // open when the run started, and kept for the run itself
    const uint64_t shared_room_;
    std::atomic<uint64_t> shared_left_;
};

}  // namespace kro::base
