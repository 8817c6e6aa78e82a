#include "util/memory.hpp"

#include <malloc.h>

namespace velkor::util {

void return_large_blocks_to_system() {
    constexpr int kLargeBlock = 128 * 1024;
    // Setting either bound by hand also turns off glibc's raising of it.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

}  // namespace velkor::util
