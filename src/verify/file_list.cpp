#include "verify/file_list.hpp"

#include <algorithm>
#include <cstring>

namespace kro::verify {

void FileList::push_back(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    starts_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    bytes_.push_back('\0');
}

void FileList::sort() {
    // strcmp compares bytes as unsigned char, and the NUL ends the shorter of two paths first.
    std::sort(starts_.begin(), starts_.end(),
              [this](size_t a, size_t b) { return std::strcmp(bytes_.data() + a, bytes_.data() + b) < 0; });
}

FileList FileList::merge_sorted(std::vector<FileList> lists) {
    lists.erase(std::remove_if(lists.begin(), lists.end(), [](const FileList& list) { return list.empty(); }),
                lists.end());
    if (lists.size() == 1) return std::move(lists.front());
    FileList merged;
    size_t bytes = 0;
    size_t count = 0;
    for (const FileList& list : lists) {
        bytes += list.bytes_.size();
        count += list.size();
    }
    merged.bytes_.reserve(bytes);
    merged.starts_.reserve(count);
    // The next path of each list, smallest on top.
    struct Head {
        const FileList* list;
        size_t index;
    };
    const auto after = [](const Head& a, const Head& b) {
        return std::strcmp(a.list->c_str(a.index), b.list->c_str(b.index)) > 0;
    };
    std::vector<Head> heads;
    for (const FileList& list : lists) heads.push_back({&list, 0});
    std::make_heap(heads.begin(), heads.end(), after);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), after);
        Head& head = heads.back();
        const char* path = head.list->c_str(head.index);
        merged.starts_.push_back(merged.bytes_.size());
        merged.bytes_.insert(merged.bytes_.end(), path, path + std::strlen(path) + 1);
        if (++head.index < head.list->size()) {
            std::push_heap(heads.begin(), heads.end(), after);
        } else {
            heads.pop_back();
        }
    }
    return merged;
}

}  // namespace kro::verify
