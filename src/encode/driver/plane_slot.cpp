/*
 * Shares one raw plane or error per frame: a SlotPublisher stores it once in a PlaneSlot, whose
 * wait() blocks the successor until then.
 */
#include "encode/driver/plane_slot.hpp"

#include <fmt/format.h>

#include <utility>

namespace kiv {

void PlaneSlot::publish(SlotResult result) {
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    // Notified after the lock is released, so woken waiters need not block on it again.
    ready_.notify_all();
}

SlotResult PlaneSlot::wait() const {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
}

bool PlaneSlot::published() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
}

SlotPublisher::~SlotPublisher() {
    if (slot_ != nullptr && !done_) {
        slot_->publish(std::unexpected(
            fmt::format("the frame at hour {} published no precipitation plane", hour_)));
    }
}

void SlotPublisher::publish_plane(SharedPlane plane) {
    publish(std::move(plane));
}

void SlotPublisher::publish_error(std::string message) {
    publish(std::unexpected(std::move(message)));
}

void SlotPublisher::publish(SlotResult result) {
    if (slot_ == nullptr || done_) return;
    // Set before publishing, so the destructor never stores its own error over this result.
    done_ = true;
    slot_->publish(std::move(result));
}

}  // namespace kiv
