#pragma once
// The walk of a store's tree: every file below the root, symbolic links to directories and
// root/.metadata left out, down to MAX_STORE_DEPTH levels, sorted byte-wise by the whole path (a
// prefix first). Each directory is entered through its parent's descriptor without following a
// link, so a directory swapped for a link while the walk runs cannot take it out of the store, and
// no path the walk builds is resolved again, however long it grows.
//
// The directories are spread over J walkers (on a device, where listing a directory mostly waits
// for it, four times as many, up to 32 unless J is more): each keeps a stack of the directories it
// found, lists the last one first, and a walker whose stack is empty takes the oldest directory of
// another's, so that one deep or wide folder never leaves the others waiting. A directory stays
// open while directories it holds wait to be listed, so that they are opened through it: each of
// them lies on the way down of some walker, so a walker holds at most one open directory per level,
// and only as many as its descriptors allow; past that, a directory is opened again from the root,
// a component at a time. Each walker opens directories in a table of descriptors of its own, so
// that none waits for the others' opens; where the system keeps one table for all, each walks on a
// share of it, and only as many walk as it holds. Each walker sorts what it found, and the sorted
// lists are merged on the calling thread. Asked for, the sizes of the files (links followed, 0
// where none can be read) are summed where they are listed. When directories cannot be listed, or
// nest too deep, the error is that of the one whose path sorts first, whatever the number of
// walkers and the order of the listing. The walk is a stage of the verification's run: a fault
// anywhere in the run stops it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/fd.hpp"
#include "base/hooks.hpp"
#include "base/parallel/parallel_run.hpp"
#include "verify/file_list.hpp"
#include "verify/verify_error.hpp"

namespace kro::verify {

struct StoreWalkSettings {
    uint64_t jobs = 1;
    bool sizes = false;  // sum the files' sizes
    // The run the walk is a stage of, whose hooks it uses; none: a run of its own with `hooks`.
    const base::ParallelRun* run = nullptr;
    const base::Hooks* hooks = nullptr;
    std::function<void()> on_directory{};  // after each directory listed, from the worker that listed it
};

struct WalkedStore {
    FileList files;
    // The root's directory, opened as the walk began: the files' paths below the root start there.
    base::UniqueFd root;
    std::optional<uint64_t> bytes;  // the sum of the sizes (saturating), when asked
};

std::expected<WalkedStore, VerifyError> walk_store(const std::filesystem::path& root,
                                                   const StoreWalkSettings& settings = {});

}  // namespace kro::verify
