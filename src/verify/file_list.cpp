#include "verify/file_list.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "format/store_layout.hpp"

namespace kro::verify {

using format::FileId;

namespace {

// A block holds a hundred paths or so; a longer path gets a block of its own.
constexpr size_t BLOCK_SIZE = 8 * 1024;

// A walker's first piece of IDs, and the largest: a store of a few files costs a few KiB, a
// large one a piece per 8192 files, and no piece is ever copied to grow.
constexpr size_t FIRST_PIECE = 256;
constexpr size_t LARGEST_PIECE = 8192;

// The canonical relative path of an ID: "b0/b1/b2/" and 34 digits, all lower-case.
constexpr size_t SHARD_LEN = 2 * FileId::LEN + 3;
using ShardText = std::array<char, SHARD_LEN>;

// The first ID bytes that lead to the shard directories.
constexpr size_t SHARD_DIRS = 3;

ShardText shard_text(const FileId& id) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    ShardText text;
    size_t at = 0;
    for (size_t i = 0; i < FileId::LEN; ++i) {
        if (i >= 1 && i <= SHARD_DIRS) text[at++] = '/';
        text[at++] = DIGITS[id.bytes[i] >> 4];
        text[at++] = DIGITS[id.bytes[i] & 0xF];
    }
    return text;
}

// The value of each byte as a lower-case hex digit, -1 for any other byte: a table, since digits
// and letters come in no order a branch could learn, and every walked file is looked at.
constexpr std::array<int8_t, 256> LOWER_HEX_DIGITS = [] {
    std::array<int8_t, 256> digits{};
    digits.fill(-1);
    for (int c = '0'; c <= '9'; ++c) digits[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) digits[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
    return digits;
}();

int lower_hex_digit(char c) {
    return LOWER_HEX_DIGITS[static_cast<unsigned char>(c)];
}

// The ID whose shard path `relative` is, byte for byte; none for any other path.
std::optional<FileId> canonical_id(std::string_view relative) {
    if (relative.size() != SHARD_LEN) return std::nullopt;
    FileId id;
    size_t at = 0;
    for (size_t i = 0; i < FileId::LEN; ++i) {
        if (i >= 1 && i <= SHARD_DIRS && relative[at++] != '/') return std::nullopt;
        const int high = lower_hex_digit(relative[at++]);
        const int low = lower_hex_digit(relative[at++]);
        if ((high | low) < 0) return std::nullopt;
        id.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return id;
}

// Whether `root` has a ".metadata" component, counted as a content path's components are: then
// no path below it is a content path.
bool has_metadata_component(std::string_view root) {
    size_t at = 0;
    while (at <= root.size()) {
        const size_t end = std::min(root.find('/', at), root.size());
        if (root.substr(at, end - at) == format::METADATA_DIR) return true;
        at = end + 1;
    }
    return false;
}

bool id_less(const FileId& a, const FileId& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), FileId::LEN) < 0;
}

// strcmp compares bytes as unsigned char, and the NUL ends the shorter of two paths first.
bool path_less(const char* a, const char* b) {
    return std::strcmp(a, b) < 0;
}

// Whether the canonical path of `id` sorts before the relative path `other`. The two are never
// equal: a path equal to a shard path is canonical.
bool shard_before(const FileId& id, std::string_view other) {
    const ShardText text = shard_text(id);
    // Compares bytes as unsigned char, a prefix first.
    return std::string_view(text.data(), text.size()) < other;
}

}  // namespace

void PathBlocks::push_back(std::string_view path) {
    const size_t need = path.size() + 1;
    if (need > room_) {
        const size_t size = std::max(need, BLOCK_SIZE);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        next_ = blocks_.back().get();
        room_ = size;
    }
    std::memcpy(next_, path.data(), path.size());
    next_[path.size()] = '\0';
    paths_.push_back(next_);
    next_ += need;
    room_ -= need;
}

FileList::Part::Part(const std::filesystem::path& root)
    : content_paths_(!has_metadata_component(root.native())) {}

void FileList::Part::push_back(std::string_view relative) {
    const std::optional<FileId> id = content_paths_ ? canonical_id(relative) : std::nullopt;
    if (!id) {
        others_.push_back(relative);
        return;
    }
    if (pieces_.empty() || pieces_.back().size == pieces_.back().capacity) {
        const size_t capacity =
            pieces_.empty() ? FIRST_PIECE : std::min(2 * pieces_.back().capacity, LARGEST_PIECE);
        pieces_.push_back(Piece{std::make_unique_for_overwrite<FileId[]>(capacity), 0, capacity});
    }
    Piece& piece = pieces_.back();
    piece.ids[piece.size++] = *id;
}

void FileList::Part::sort() {
    for (Piece& piece : pieces_) std::sort(piece.ids.get(), piece.ids.get() + piece.size, id_less);
    std::sort(others_.paths_.begin(), others_.paths_.end(), path_less);
}

size_t FileList::Part::size() const {
    size_t count = others_.size();
    for (const Piece& piece : pieces_) count += piece.size;
    return count;
}

FileList FileList::merge(const std::filesystem::path& root, std::vector<Part> parts) {
    FileList list;
    list.prefix_ = root.native();
    if (!list.prefix_.empty() && list.prefix_.back() != '/') list.prefix_ += '/';

    // The IDs: every piece is sorted; the smallest next ID of any piece on top of a heap.
    struct IdHead {
        const FileId* at;
        const FileId* end;
    };
    const auto id_after = [](const IdHead& a, const IdHead& b) { return id_less(*b.at, *a.at); };
    std::vector<IdHead> id_heads;
    size_t id_count = 0;
    for (const Part& part : parts) {
        for (const Part::Piece& piece : part.pieces_) {
            if (piece.size == 0) continue;
            id_heads.push_back({piece.ids.get(), piece.ids.get() + piece.size});
            id_count += piece.size;
        }
    }
    list.ids_.reserve(id_count);
    std::make_heap(id_heads.begin(), id_heads.end(), id_after);
    while (!id_heads.empty()) {
        std::pop_heap(id_heads.begin(), id_heads.end(), id_after);
        IdHead& head = id_heads.back();
        list.ids_.push_back(*head.at);
        if (++head.at != head.end) {
            std::push_heap(id_heads.begin(), id_heads.end(), id_after);
        } else {
            id_heads.pop_back();
        }
    }
    for (Part& part : parts) part.pieces_.clear();

    // The other paths, each part's sorted: they stay where they are, their blocks move over.
    struct PathHead {
        const PathBlocks* paths;
        size_t index;
    };
    const auto path_after = [](const PathHead& a, const PathHead& b) {
        return path_less((*b.paths)[b.index], (*a.paths)[a.index]);
    };
    std::vector<PathHead> path_heads;
    size_t other_count = 0;
    for (const Part& part : parts) {
        if (part.others_.size() > 0) path_heads.push_back({&part.others_, 0});
        other_count += part.others_.size();
    }
    list.others_.paths_.reserve(other_count);
    std::make_heap(path_heads.begin(), path_heads.end(), path_after);
    while (!path_heads.empty()) {
        std::pop_heap(path_heads.begin(), path_heads.end(), path_after);
        PathHead& head = path_heads.back();
        list.others_.paths_.push_back((*head.paths)[head.index]);
        if (++head.index < head.paths->size()) {
            std::push_heap(path_heads.begin(), path_heads.end(), path_after);
        } else {
            path_heads.pop_back();
        }
    }
    for (Part& part : parts) {
        for (auto& block : part.others_.blocks_) list.others_.blocks_.push_back(std::move(block));
    }

    // Where each other path goes among the canonical ones: the count of canonical paths before
    // it, which grows with the path.
    std::vector<size_t> slots;
    slots.reserve(other_count);
    size_t low = 0;
    for (size_t j = 0; j < other_count; ++j) {
        const std::string_view other = list.others_[j];
        size_t high = list.ids_.size();
        while (low < high) {
            const size_t mid = low + (high - low) / 2;
            if (shard_before(list.ids_[mid], other)) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        slots.push_back(low);
    }
    list.size_ = id_count + other_count;
    list.index_order(slots);
    list.index_prefixes();
    return list;
}

void FileList::index_order(const std::vector<size_t>& other_slots) {
    const size_t words = (size_ + 63) / 64;
    canonical_.assign(words, 0);
    canonical_before_.assign(words, 0);
    size_t other = 0;
    size_t canonical = 0;
    for (size_t i = 0; i < size_; ++i) {
        if (i % 64 == 0) canonical_before_[i / 64] = canonical;
        if (other < other_slots.size() && other_slots[other] + other == i) {
            ++other;
        } else {
            canonical_[i / 64] |= uint64_t{1} << (i % 64);
            ++canonical;
        }
    }
}

namespace {

// The leading `bits` bits of an ID, at most 16.
size_t leading_bits(const FileId& id, unsigned bits) {
    const unsigned first_two = static_cast<unsigned>(id.bytes[0]) << 8 | id.bytes[1];
    return first_two >> (16 - bits);
}

}  // namespace

void FileList::index_prefixes() {
    // About 16 IDs per prefix, with at most 2^16 prefixes.
    const auto width = static_cast<unsigned>(std::bit_width(ids_.size()));
    prefix_bits_ = std::min(16u, width > 4 ? width - 4 : 0u);
    const size_t prefixes = size_t{1} << prefix_bits_;
    first_.assign(prefixes + 1, ids_.size());
    size_t next = 0;
    for (size_t p = 0; p < ids_.size(); ++p) {
        const size_t prefix = leading_bits(ids_[p], prefix_bits_);
        while (next <= prefix) first_[next++] = p;
    }
}

void FileList::push_back(std::string_view path) {
    if (size_ % 64 == 0) {
        canonical_.push_back(0);
        canonical_before_.push_back(0);
    }
    others_.push_back(path);
    ++size_;
}

FileList::Place FileList::place(size_t index) const {
    const size_t word = index / 64;
    const unsigned bit = index % 64;
    const uint64_t bits = canonical_[word];
    const size_t before =
        canonical_before_[word] + static_cast<size_t>(std::popcount(bits & ((uint64_t{1} << bit) - 1)));
    if (((bits >> bit) & 1) != 0) return {true, before};
    return {false, index - before};
}

const char* FileList::c_str(size_t index, std::string& buffer) const {
    buffer.assign(prefix_);
    const Place at = place(index);
    if (at.canonical) {
        const ShardText text = shard_text(ids_[at.position]);
        buffer.append(text.data(), text.size());
    } else {
        buffer.append(others_[at.position]);
    }
    return buffer.c_str();
}

std::string FileList::native(size_t index) const {
    std::string path;
    c_str(index, path);
    return path;
}

std::optional<size_t> FileList::find(const FileId& id) const {
    if (ids_.empty()) return std::nullopt;
    const size_t prefix = leading_bits(id, prefix_bits_);
    const auto begin = ids_.begin() + static_cast<ptrdiff_t>(first_[prefix]);
    const auto end = ids_.begin() + static_cast<ptrdiff_t>(first_[prefix + 1]);
    const auto found = std::lower_bound(begin, end, id, id_less);
    if (found == end || *found != id) return std::nullopt;
    return static_cast<size_t>(found - ids_.begin());
}

}  // namespace kro::verify
