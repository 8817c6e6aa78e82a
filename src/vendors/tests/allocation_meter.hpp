#pragma once
// Counts the bytes this thread allocates through operator new while a meter is alive: work a
// stream task does after its receiver is gone leaves no other trace.

#include <cstddef>

namespace velkor::vendors::testing {

class AllocationMeter {
public:
    AllocationMeter();
    ~AllocationMeter();
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_ = 0;
    std::size_t* outer_ = nullptr;
};

}  // namespace velkor::vendors::testing
