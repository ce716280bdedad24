#pragma once

// Descriptors held back for the event path. The kernel opens a descriptor for every fanotify event it
// hands over; when the process has none left, it refuses the event itself (the opener sees EPERM) and
// the converter can no longer read /proc. The reader keeps a few placeholders and gives them up the
// moment a read fails for want of descriptors, so that the next reads and the /proc reads have room
// while the rest of the process is short; it takes them back once descriptors are free again.

#include <cstddef>
#include <vector>

namespace harrowmet {

class DescriptorReserve {
public:
    /// Holds `count` placeholders (copies of `model`, a descriptor of ours that is cheap to copy).
    DescriptorReserve(int model, std::size_t count);
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;
    ~DescriptorReserve();

    /// Gives every placeholder up.
    void release();
    /// Takes placeholders back up to the count; true when the reserve is whole.
    bool refill();
    std::size_t held() const { return held_.size(); }
    bool isWhole() const { return held_.size() >= count_; }

    /// Raises this process's soft descriptor limit to its hard limit, and both towards `wanted` where
    /// the process may (root). Returns the soft limit in force afterwards.
    static std::size_t raiseLimit(std::size_t wanted);
    /// The soft descriptor limit in force.
    static std::size_t limit();

private:
    int model_;
    std::size_t count_;
    std::vector<int> held_;
};

}  // namespace harrowmet
