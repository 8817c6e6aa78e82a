#pragma once
// Test support: watches what this thread does on the heap through operator new and delete while
// a watch is alive: the bytes it allocates (work that leaves no other trace), and the blocks it
// frees that still hold a given text (a secret that was released without being wiped).
//
// The program that uses it links tests/support/heap_watch.cpp, which replaces the global
// operator new and delete (malloc and free underneath). Memory that C libraries free with free()
// is not seen.

#include <cstddef>
#include <string>

namespace velkor::testing {

class HeapWatch {
public:
    // `needle`: the text to look for in freed blocks; empty to count allocations only.
    explicit HeapWatch(std::string needle = {});
    ~HeapWatch();
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    // Bytes allocated since the watch began.
    [[nodiscard]] std::size_t allocated_bytes() const noexcept { return allocated_; }
    // Freed blocks that still held the needle when they were freed.
    [[nodiscard]] std::size_t unwiped_blocks() const noexcept { return unwiped_; }

    // Used by the replaced operators.
    void on_allocate(std::size_t size) noexcept { allocated_ += size; }
    void on_free(const void* block, std::size_t size) noexcept;

private:
    std::string needle_;
    std::size_t allocated_ = 0;
    std::size_t unwiped_ = 0;
    HeapWatch* outer_ = nullptr;
};

}  // namespace velkor::testing
