#pragma once

// The hand-over of a frame's raw precipitation plane to the next frame, which
// de-accumulates against it. Frames run concurrently, so the successor may wait
// while its predecessor is still reading; a slot therefore always ends holding
// a result, a plane or an error, so that no successor waits forever.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encode/errors.hpp"
#include "format/result.hpp"

namespace kiv {

// A finished plane shared read-only between a frame and its successor.
using SharedPlane = std::shared_ptr<const std::vector<double>>;
// What a slot holds: the plane, or the message of the error that ended its frame
// (the successor reports it as its own conversion error).
using SlotResult = format::Result<SharedPlane>;

// A one-shot rendezvous: the frame publishes, its successor waits.
class PlaneSlot {
  public:
    // Stores `result` (replacing an earlier one) and wakes every waiter.
    void publish(SlotResult result);
    // Blocks until a result is stored and returns a copy of it.
    SlotResult wait() const;
    bool published() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable ready_;
    std::optional<SlotResult> result_;
};

// The producing side of a frame's slot. Whatever way the frame ends, its
// successor is woken: a publisher destroyed without having published stores
// "the frame at hour {} published no precipitation plane". Publishes at most
// once; later calls are ignored, so an error met after the plane was handed
// over never replaces it.
class SlotPublisher {
  public:
    // `slot` may be null: a frame without a successor that depends on it.
    SlotPublisher(std::shared_ptr<PlaneSlot> slot, std::int64_t hour)
        : slot_(std::move(slot)), hour_(hour) {}
    SlotPublisher(const SlotPublisher&) = delete;
    SlotPublisher& operator=(const SlotPublisher&) = delete;
    ~SlotPublisher();

    bool holds_slot() const { return slot_ != nullptr; }
    void publish_plane(SharedPlane plane);
    void publish_error(std::string message);

  private:
    void publish(SlotResult result);

    std::shared_ptr<PlaneSlot> slot_;
    std::int64_t hour_;
    bool done_ = false;
};

// Runs one frame, `work(publisher)` returning an EncodeResult, with the
// producing side of `slot`: an error the frame ends with is published as its
// message unless the raw plane already went out, and a frame that ends
// without publishing anything publishes the publisher's own error.
template <typename Work>
auto run_with_slot(std::shared_ptr<PlaneSlot> slot, std::int64_t hour, Work&& work) {
    SlotPublisher publisher(std::move(slot), hour);
    auto result = std::forward<Work>(work)(publisher);
    if (!result) publisher.publish_error(result.error().message());
    return result;
}

}  // namespace kiv
