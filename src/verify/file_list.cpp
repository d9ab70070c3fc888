#include "verify/file_list.hpp"

#include <algorithm>
#include <cstring>

namespace kro::verify {

namespace {

// A block holds a hundred paths or so; a longer path gets a block of its own.
constexpr size_t BLOCK_SIZE = 8 * 1024;

// strcmp compares bytes as unsigned char, and the NUL ends the shorter of two paths first.
bool before(const char* a, const char* b) {
    return std::strcmp(a, b) < 0;
}

}  // namespace

void FileList::push_back(std::string_view path) {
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

void FileList::sort() {
    std::sort(paths_.begin(), paths_.end(), before);
}

FileList FileList::merge_sorted(std::vector<FileList> lists) {
    FileList merged;
    size_t count = 0;
    for (const FileList& list : lists) count += list.size();
    merged.paths_.reserve(count);
    // The next path of each list, smallest on top.
    struct Head {
        const FileList* list;
        size_t index;
    };
    const auto after = [](const Head& a, const Head& b) {
        return before(b.list->c_str(b.index), a.list->c_str(a.index));
    };
    std::vector<Head> heads;
    for (const FileList& list : lists) {
        if (!list.empty()) heads.push_back({&list, 0});
    }
    std::make_heap(heads.begin(), heads.end(), after);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), after);
        Head& head = heads.back();
        merged.paths_.push_back(head.list->c_str(head.index));
        if (++head.index < head.list->size()) {
            std::push_heap(heads.begin(), heads.end(), after);
        } else {
            heads.pop_back();
        }
    }
    // The paths stay where they are: their blocks move over.
    for (FileList& list : lists) {
        for (auto& block : list.blocks_) merged.blocks_.push_back(std::move(block));
    }
    return merged;
}

}  // namespace kro::verify
