// Preloaded into the compilers by the build's launcher (see CMakeLists.txt):
// asks for transparent huge pages on every large anonymous mapping. g++
// takes its collected heap from mmap in 2 MB pieces, which glibc's own
// huge-page tunable does not reach; in 4 KB pages a compile spends a quarter
// of its time on page faults and TLB misses. Where the kernel has huge pages
// off, madvise does nothing and the mapping is as it was.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace {
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
}

extern "C" {

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
    // The system call itself: the next definition of mmap would be looked up
    // with dlsym, which may allocate and so map.
    auto* mapped = reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
    if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && length >= huge_page_bytes) {
        (void)madvise(mapped, length, MADV_HUGEPAGE);
    }
    return mapped;
}

void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept
    __attribute__((alias("mmap")));
}
