#pragma once
// The paths of the files that a store walk found, in file order. A store of millions of files
// holds this list for the whole run, so each path is kept once and compactly: its bytes, followed
// by a NUL so that it goes to the system as it is, in blocks of 8 KiB that never move, plus a
// pointer to its first byte. That is the path's length plus nine bytes, where a
// std::filesystem::path costs hundreds in separate allocations for its components. Lists filled
// by several walkers merge without copying a path. Filled and sorted by one thread; afterwards
// read-only, and then safe to read from any number of threads.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace kro::verify {

class FileList {
  public:
    // Appends a path; the list keeps the order of the calls until `sort`.
    void push_back(std::string_view path);
    // Orders the paths by their bytes, as unsigned values; a path that is a prefix of another
    // comes first.
    void sort();
    // One list in that order of every path of `lists`, each of them sorted; their blocks move
    // over as they are.
    static FileList merge_sorted(std::vector<FileList> lists);

    size_t size() const { return paths_.size(); }
    bool empty() const { return paths_.empty(); }
    // The bytes of path `index`, NUL-terminated.
    const char* c_str(size_t index) const { return paths_[index]; }
    std::string_view native(size_t index) const { return c_str(index); }
    // Path `index` as a path value, made anew on every call.
    std::filesystem::path path(size_t index) const { return native(index); }

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;  // where the next path goes in the last block
    size_t room_ = 0;       // bytes left there
    std::vector<const char*> paths_;
};

}  // namespace kro::verify
