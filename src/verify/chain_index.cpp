/*
 * Builds, once after every file is verified, bit arrays that tell which files a header names as a
 * parent and whose parent link is broken, then answers lookups from them. The constructor gathers
 * the IDs of files outside their canonical path, sorts them, and has the run's workers follow
 * every file's parent in pieces of canonical files followed by pieces of other files. `follow`
 * looks up each parent both among canonical files and among the sorted other IDs, marking what it
 * finds. The query methods only read the arrays, so they must be called after construction.
 */
#include "verify/chain_index.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/parallel/for_each_index.hpp"
#include "verify/stage_names.hpp"

namespace kro::verify {

using format::FileId;

namespace {

// Files looked at by one worker at a time. A multiple of 64, so that the words of the broken
// links of a piece are its own.
constexpr uint64_t FILES_PER_PIECE = 4096;

// Rounds up to whole words: 65 bits take 2 words.
size_t words_for(size_t bits) {
    return (bits + 63) / 64;
}

uint64_t bit_of(size_t position) {
    return uint64_t{1} << (position % 64);
}

bool is_set(const std::vector<uint64_t>& bits, size_t position) {
    return (bits[position / 64] & bit_of(position)) != 0;
}

// Two files may name one parent: several workers mark one word.
void mark(std::vector<uint64_t>& bits, size_t position) {
    // An atomic OR, because a plain read-modify-write from two workers could lose one of the bits.
    std::atomic_ref<uint64_t>(bits[position / 64]).fetch_or(bit_of(position), std::memory_order_relaxed);
}

// Rounds up: 4097 files make 2 pieces.
uint64_t pieces_for(size_t files) {
    return (files + FILES_PER_PIECE - 1) / FILES_PER_PIECE;
}

}  // namespace

ChainIndex::ChainIndex(const FileList& files, const ReportCollector& reports, uint64_t jobs,
                       const base::ParallelRun& run)
    : files_(files), reports_(reports) {
    const std::vector<ReportCollector::Other>& others = reports.others();
    for (size_t q = 0; q < others.size(); ++q) {
        if (const auto id = others[q].id()) other_ids_.push_back(OtherId{*id, q});
    }
    // Ties on ID keep position order, so the lower bound in `find_other` lands on the first of
    // equal IDs.
    std::sort(other_ids_.begin(), other_ids_.end(), [](const OtherId& a, const OtherId& b) {
        const int order = std::memcmp(a.id.bytes.data(), b.id.bytes.data(), FileId::LEN);
        return order < 0 || (order == 0 && a.position < b.position);
    });
    const size_t canonical = files.canonical_ids().size();
    referenced_.assign(words_for(canonical), 0);
    // Sized by the sorted other IDs, since marks go by their place in `other_ids_`;
    // `other_broken_` goes by position among all other files.
    other_referenced_.assign(words_for(other_ids_.size()), 0);
    broken_.assign(words_for(canonical), 0);
    other_broken_.assign(words_for(others.size()), 0);

    const uint64_t canonical_pieces = pieces_for(canonical);
    const uint64_t other_pieces = pieces_for(others.size());
    // Piece numbers below `canonical_pieces` cover canonical files; the rest cover other files.
    base::for_each_index(run, CHAIN_LINKS, jobs, canonical_pieces + other_pieces, [&](uint64_t piece) {
        if (piece < canonical_pieces) {
            const size_t end = std::min<size_t>(canonical, (piece + 1) * FILES_PER_PIECE);
            for (size_t p = piece * FILES_PER_PIECE; p < end; ++p) {
                const FileId& parent = reports.canonical_parent(p);
                // An all-zero parent names no parent, so it is neither followed nor broken.
                if (!parent.is_zero() && follow(parent, reports.canonical_version(p)))
                    broken_[p / 64] |= bit_of(p);
            }
            return;
        }
        const uint64_t other_piece = piece - canonical_pieces;
        const size_t end = std::min<size_t>(others.size(), (other_piece + 1) * FILES_PER_PIECE);
        for (size_t q = other_piece * FILES_PER_PIECE; q < end; ++q) {
            const ReportCollector::Other& other = others[q];
            if (!other.parent.is_zero() && follow(other.parent, ReportCollector::version_of(other.state)))
                other_broken_[q / 64] |= bit_of(q);
        }
    });
}

bool ChainIndex::follow(const FileId& parent, std::optional<format::FormatVersion> version) {
    // A parent at no canonical path stays broken even if another file carries its ID.
    bool broken = true;
    if (const auto found = files_.find(parent)) {
        mark(referenced_, *found);
        const auto parent_version = reports_.canonical_version(*found);
        // Only two known, differing versions break the link; a missing version on either side does
        // not.
        broken = version && parent_version && *version != *parent_version;
    }
    // Any other file with the parent's ID is also marked as referenced, through the first of its
    // equal IDs.
    if (const auto first = find_other(parent)) mark(other_referenced_, *first);
    return broken;
}

std::optional<size_t> ChainIndex::find_other(const FileId& id) const {
    if (other_ids_.empty()) return std::nullopt;
    const auto found = std::lower_bound(
        other_ids_.begin(), other_ids_.end(), id, [](const OtherId& other, const FileId& wanted) {
            return std::memcmp(other.id.bytes.data(), wanted.bytes.data(), FileId::LEN) < 0;
        });
    // The lower bound only orders by ID, so equality is checked before the place is returned.
    if (found == other_ids_.end() || found->id != id) return std::nullopt;
    return static_cast<size_t>(found - other_ids_.begin());
}

bool ChainIndex::is_referenced(const FileId& id) const {
    if (const auto found = files_.find(id)) return is_set(referenced_, *found);
    if (const auto first = find_other(id)) return is_set(other_referenced_, *first);
    return false;
}

bool ChainIndex::is_orphan(size_t index, std::span<const FileId> chain_tips) const {
    const FileList::Place at = files_.place(index);
    bool referenced = false;
    std::optional<FileId> id;
    if (at.canonical) {
        id = files_.canonical_ids()[at.position];
        referenced = is_set(referenced_, at.position);
    } else {
        id = reports_.others()[at.position].id();
        // An other file whose path names no ID is always an orphan.
        if (!id) return true;
        const auto first = find_other(*id);
        referenced = first && is_set(other_referenced_, *first);
    }
    // Requires `chain_tips` to be ascending for the binary search.
    return !referenced && !std::binary_search(chain_tips.begin(), chain_tips.end(), *id);
}

bool ChainIndex::link_is_broken(size_t index) const {
    const FileList::Place at = files_.place(index);
    return is_set(at.canonical ? broken_ : other_broken_, at.position);
}

// The outer empty optional means no file at the canonical path; the inner one is the file's
// version, possibly none.
std::optional<std::optional<format::FormatVersion>> ChainIndex::canonical_version(const FileId& id) const {
    const auto found = files_.find(id);
    if (!found) return std::nullopt;
    return std::make_optional(reports_.canonical_version(*found));
}

bool is_missing_tip(const FileList& files, const FileId& id) {
    return !id.is_zero() && !files.find(id);
}

}  // namespace kro::verify
