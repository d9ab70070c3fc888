/*
 * Allocates anonymous memory aligned to HUGE_PAGE_SIZE by mapping one huge page more than needed
 * and unmapping the ends outside the aligned part, then advises huge pages for what is left. The
 * area owns that range and unmaps it when destroyed or assigned over. It also reads the system's
 * transparent huge page setting.
 */
#include "base/huge_page_area.hpp"

#include <sys/mman.h>

#include <fstream>
#include <string>

namespace kro::base {

std::expected<HugePageArea, IoError> HugePageArea::allocate(size_t length) {
    // No mapping is made, and data_ stays null, so the destructor unmaps nothing.
    if (length == 0) return HugePageArea();
    // This bound keeps both the rounding up and the extra page in `mapped` from overflowing.
    if (length > SIZE_MAX - 2 * HUGE_PAGE_SIZE) return std::unexpected(IoError::out_of_memory());
    // Example: a length of 3 MiB gives a size of 4 MiB and maps 6 MiB.
    const size_t size = (length + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    // A mapping one huge page larger, trimmed to the huge page boundaries inside it.
    const size_t mapped = size + HUGE_PAGE_SIZE;
    void* start = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return std::unexpected(IoError::out_of_memory());
    const auto address = reinterpret_cast<uintptr_t>(start);
    // Example: address 0x201000 aligns to 0x400000, so 0x1ff000 bytes are cut from the head; the
    // end is 0x801000 and aligned + size is 0x800000, so 0x1000 bytes are cut from the tail.
    const uintptr_t aligned = (address + HUGE_PAGE_SIZE - 1) & ~uintptr_t{HUGE_PAGE_SIZE - 1};
    if (aligned > address) (void)::munmap(start, aligned - address);
    if (const uintptr_t end = address + mapped; end > aligned + size)
        (void)::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    // Advice only: without huge pages the area is plain memory.
    (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return HugePageArea(reinterpret_cast<uint8_t*>(aligned), size);
}

HugePageArea& HugePageArea::operator=(HugePageArea&& other) noexcept {
    if (this != &other) {
        // The area's own pages are unmapped before it takes over the other area's pages.
        if (data_ != nullptr) (void)::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

HugePageArea::~HugePageArea() {
    if (data_ != nullptr) (void)::munmap(data_, size_);
}

bool lends_huge_pages() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(setting, text);
    return setting_lends_huge_pages(text);
}

// Example: "always [madvise] never" gives true, while "always madvise [never]" or the empty text
// of an unreadable file gives false.
bool setting_lends_huge_pages(std::string_view setting) {
    return setting.find("[always]") != std::string_view::npos ||
           setting.find("[madvise]") != std::string_view::npos;
}

}  // namespace kro::base
