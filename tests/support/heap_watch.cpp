#include "heap_watch.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
thread_local velkor::testing::HeapWatch* active_watch = nullptr;
thread_local bool inside_watch = false;  // the watch's own work is not watched
}  // namespace

namespace velkor::testing {

HeapWatch::HeapWatch(std::string needle) : needle_(std::move(needle)), outer_(active_watch) { active_watch = this; }

HeapWatch::~HeapWatch() { active_watch = outer_; }

void HeapWatch::on_free(const void* block, std::size_t size) noexcept {
    if (needle_.empty() || block == nullptr || size < needle_.size()) return;
    if (::memmem(block, size, needle_.data(), needle_.size()) != nullptr) ++unwiped_;
}

}  // namespace velkor::testing

// The program's operator new and delete: malloc and free, reported to the thread's active watch.
// The array, nothrow and sized forms of the library go through these. Each block carries its
// size in front and starts zero-filled, so a freed block is searched only in bytes its owner
// wrote, never in what an earlier owner of the memory left there.
namespace {
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
    if (active_watch != nullptr && !inside_watch) active_watch->on_allocate(size);
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (raw == nullptr) throw std::bad_alloc();
    std::memcpy(raw, &size, sizeof size);
    std::memset(raw + kHeader, 0, size);
    return raw + kHeader;
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    auto* raw = static_cast<unsigned char*>(p) - kHeader;
    if (active_watch != nullptr && !inside_watch) {
        std::size_t size = 0;
        std::memcpy(&size, raw, sizeof size);
        inside_watch = true;
        active_watch->on_free(p, size);
        inside_watch = false;
    }
    std::free(raw);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
