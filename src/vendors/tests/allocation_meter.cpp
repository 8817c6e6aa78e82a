#include "allocation_meter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t* active_meter = nullptr;
}  // namespace

// This test program's operator new and delete: malloc and free, with the bytes counted on the
// thread's active meter. The array, nothrow and sized forms of the library go through these.
void* operator new(std::size_t size) {
    if (active_meter != nullptr) *active_meter += size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velkor::vendors::testing {

AllocationMeter::AllocationMeter() : outer_(active_meter) { active_meter = &bytes_; }

AllocationMeter::~AllocationMeter() { active_meter = outer_; }

}  // namespace velkor::vendors::testing
