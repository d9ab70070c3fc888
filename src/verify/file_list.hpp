#pragma once
// The files that a store walk found, in file order: by the bytes of their paths, which all begin
// with the root, so by the bytes of the paths relative to it. A store of millions of files holds
// this list for the whole run, so the root is kept once and each file compactly:
//
// - a file at its canonical place (its relative path is the shard path "b0/b1/b2/{34 digits}" of
//   the ID it names) as that ID alone, 20 bytes. Those paths sort in ID order, so these files form
//   a sorted array of IDs, which is also where the file of a given ID is looked up;
// - any other file (a stray name, upper-case digits, a level too deep, a damaged name) as the
//   bytes of its relative path and a NUL, in blocks of 8 KiB that never move, plus a pointer;
// - the file order as one bit per file (canonical or not) and a count of the canonical files
//   before every 64, so that file i maps to its place among either kind at once.
//
// A walk fills one Part per walker, each sorted by its walker; merging them gives the list.
// Whole paths are made anew when asked for. A root with a ".metadata" component holds no content
// path at all, so under it every file is kept by its name. Read-only once made, and then safe to
// read from any number of threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/file_id.hpp"

namespace kro::verify {

// Paths as NUL-terminated bytes in blocks that never move, each reached through a pointer.
class PathBlocks {
  public:
    void push_back(std::string_view path);
    size_t size() const { return paths_.size(); }
    const char* operator[](size_t index) const { return paths_[index]; }

  private:
    friend class FileList;

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;  // where the next path goes in the last block
    size_t room_ = 0;       // bytes left there
    std::vector<const char*> paths_;
};

class FileList {
  public:
    // The files one walker found below a root: the canonical ones as IDs, in pieces that grow
    // with the count and never move, the others as their relative paths.
    class Part {
      public:
        explicit Part(const std::filesystem::path& root);

        // Adds the file at `relative`, the path below the root as the walk built it.
        void push_back(std::string_view relative);
        // Orders each kind: the IDs piece by piece, the other paths by their bytes.
        void sort();
        size_t size() const;

      private:
        friend class FileList;

        struct Piece {
            std::unique_ptr<format::FileId[]> ids;
            size_t size = 0;
            size_t capacity = 0;
        };

        bool content_paths_;  // the root holds content paths
        std::vector<Piece> pieces_;
        PathBlocks others_;
    };

    // Where a file sits: its position among the canonical IDs, or among the other paths.
    struct Place {
        bool canonical;
        size_t position;
    };

    // An empty list.
    FileList() = default;

    // The list of the files of `parts`, each found below `root` and sorted; the paths move
    // over as they are.
    static FileList merge(const std::filesystem::path& root, std::vector<Part> parts);

    // Appends a whole path to a list made by hand, in the order of the calls. Nothing of such a
    // list counts as canonical: it has no root.
    void push_back(std::string_view path);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The whole path of file `index` (the root joined with its relative path), written into
    // `buffer`, NUL-terminated.
    const char* c_str(size_t index, std::string& buffer) const;
    std::string native(size_t index) const;
    std::filesystem::path path(size_t index) const { return native(index); }

    Place place(size_t index) const;
    // Where the path below the root starts in a whole path (0 in a list made by hand).
    size_t relative_from() const { return prefix_.size(); }
    // The ID of file `index` when it sits at the canonical path of that ID.
    std::optional<format::FileId> canonical_id_of(size_t index) const {
        const Place at = place(index);
        if (!at.canonical) return std::nullopt;
        return ids_[at.position];
    }
    // The IDs of the files at their canonical paths, ascending.
    std::span<const format::FileId> canonical_ids() const { return ids_; }
    size_t other_count() const { return others_.size(); }
    // The position among the canonical IDs of the file at the canonical path of `id`, if any.
    std::optional<size_t> find(const format::FileId& id) const;

  private:
    void index_order(const std::vector<size_t>& other_slots);
    void index_prefixes();

    std::string prefix_;  // the root and the separator before a relative path
    std::vector<format::FileId> ids_;
    PathBlocks others_;
    size_t size_ = 0;
    // Bit i % 64 of word i / 64: file i is canonical. Per word, the canonical files before it.
    std::vector<uint64_t> canonical_;
    std::vector<uint64_t> canonical_before_;
    // The IDs fall evenly over their leading bits: first_[k] is the position of the first ID
    // whose leading `prefix_bits_` bits are at least k, so a lookup searches a few IDs.
    std::vector<size_t> first_;
    unsigned prefix_bits_ = 0;
};

}  // namespace kro::verify
