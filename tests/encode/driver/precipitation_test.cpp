/*
 * Tests hand_over_precipitation, which finds the frame's raw precipitation plane and renames it in
 * place to "prate", holding millimetres per hour. The raw plane can be accumulated tp, interval
 * apcp or averaged prate_ave. The function reads the previous frame's raw plane from the
 * Predecessor's PlaneSlot and publishes its own raw plane through a SlotPublisher for the next
 * frame. run_with_slot makes sure a slot always ends with a result: a plane, the job's error
 * message, or a "published no precipitation plane" error. A waiting successor therefore never
 * hangs. run_sequence chains such frames on for_each_ordered to check the hand-over under
 * concurrency.
 */
#include "encode/driver/precipitation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encode/driver/parallel.hpp"
#include "encode/driver/plane_slot.hpp"
#include "format/result.hpp"

namespace kiv {
namespace {

// A predecessor at `hour` whose slot already holds `handed`.
std::optional<Predecessor> handed_over(std::int64_t hour, SlotResult handed) {
    // The plane is published before the Predecessor is built, so a wait on this slot returns at
    // once.
    auto slot = std::make_shared<PlaneSlot>();
    slot->publish(std::move(handed));
    return Predecessor{hour, slot};
}

// SharedPlane points to a const vector, so a handed-over plane can be read by its successor
// without being changed.
SharedPlane plane(std::vector<double> values) {
    return std::make_shared<const std::vector<double>>(std::move(values));
}

// Lead hours become seconds for the call, and the bucket defaults to 6 hours. The plane list is
// changed in place and returned on success.
EncodeResult<PlaneList> rate_of(PlaneList planes, std::int64_t lead_hours,
                                const std::optional<Predecessor>& predecessor,
                                std::uint64_t bucket_hours = 6) {
    SlotPublisher publisher(nullptr, lead_hours);
    auto done =
        hand_over_precipitation(planes, lead_hours * 3600, predecessor, publisher, bucket_hours);
    if (!done) return std::unexpected(done.error());
    return planes;
}

struct RateCase {
    const char* name;
    std::string raw;
    std::vector<double> values;
    std::int64_t hour;
    std::optional<Predecessor> predecessor;
    std::vector<double> expected;
};

TEST(Precipitation, EachFormBecomesARateInMillimetresPerHour) {
    const RateCase cases[] = {
        // 10 mm at hour 6, 16 mm at hour 12: 1 mm/h; a falling total gives 0, and
        // the cell beyond the shorter previous plane is dropped.
        {"accumulated", "tp", {16, 4, 9}, 12, handed_over(6, plane({10, 5})), {1.0, 0.0}},
        {"accumulated without predecessor", "tp", {16, 4}, 12, std::nullopt, {0, 0}},
        {"accumulated, predecessor without slot",
         "tp",
         {16, 4},
         12,
         Predecessor{6, nullptr},
         {0, 0}},
        {"interval", "apcp", {6, 3}, 6, Predecessor{3, nullptr}, {2, 1}},
        {"interval ignores the handed plane", "apcp", {6}, 6, handed_over(3, plane({100})), {2}},
        // One hour into the window at 0.001 mm/s: 3.6 mm/h.
        {"averaged, first hour", "prate_ave", {0.001}, 1, std::nullopt, {3.6}},
        // 14.4 mm by hour 4, 8.64 mm by hour 3: 5.76 mm/h.
        {"averaged after a predecessor",
         "prate_ave",
         {0.001, 0.0},
         4,
         handed_over(3, plane({0.0008, 0.0001})),
         {5.76, 0.0}},
        // Without a previous plane the window start is the base: (10 - 6) h of 0.002.
        {"averaged, later window", "prate_ave", {0.002}, 10, std::nullopt, {0.002 * 3600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The precipitation plane sits between two others. Its position is kept while its name
        // changes to prate, and its neighbours are left alone.
        auto planes = rate_of({{"t2m", {1}}, {c.raw, c.values}, {"u", {2}}}, c.hour, c.predecessor);
        ASSERT_TRUE(planes) << planes.error().message();
        ASSERT_EQ(planes->size(), 3u);
        EXPECT_EQ((*planes)[0].first, "t2m");
        EXPECT_EQ((*planes)[1].first, "prate");
        EXPECT_EQ((*planes)[2].first, "u");
        ASSERT_EQ((*planes)[1].second.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR((*planes)[1].second[i], c.expected[i], 1e-9) << "cell " << i;
        }
    }
}

TEST(Precipitation, AccumulationWinsOverTheOtherForms) {
    // With all three present, only tp, at index 2, is converted. apcp and prate_ave keep their
    // names.
    auto planes = rate_of({{"apcp", {5}}, {"prate_ave", {1}}, {"tp", {3}}}, 6, std::nullopt);
    ASSERT_TRUE(planes);
    EXPECT_EQ((*planes)[0].first, "apcp");
    EXPECT_EQ((*planes)[1].first, "prate_ave");
    EXPECT_EQ((*planes)[2].first, "prate");
    // raw_precipitation returns the index of the chosen plane. Given apcp and prate_ave it picks
    // index 1, prate_ave, and with no precipitation plane it returns nullopt.
    EXPECT_EQ(raw_precipitation({{"apcp", {}}, {"prate_ave", {}}}), 1u);
    EXPECT_EQ(raw_precipitation({{"t2m", {}}}), std::nullopt);
}

TEST(Precipitation, RefusesWhatCannotBeARate) {
    struct ErrorCase {
        std::string raw;
        std::int64_t lead_seconds;
        std::optional<Predecessor> predecessor;
        std::uint64_t bucket_hours;
        std::string message;
    };
    // Each case is chosen so the rate cannot be computed: a zero-length interval or difference, a
    // predecessor outside the averaging window, a zero-hour window, or an averaged frame at half
    // an hour.
    const ErrorCase cases[] = {
        {"apcp", 0, std::nullopt, 6,
         "the interval precipitation frame at hour 0 names no interval"},
        {"apcp", 6 * 3600, Predecessor{6, nullptr}, 6,
         "an interval precipitation total spans 0 hours"},
        {"prate_ave", 1800, std::nullopt, 6, "averaged precipitation has no analysis frame"},
        // Hour 7 opens the window starting at 6: a predecessor at 6 is outside it.
        {"prate_ave", 7 * 3600, handed_over(6, plane({1})), 6,
         "previous averaged frame is outside the current averaging window"},
        {"prate_ave", 3 * 3600, handed_over(4, plane({1})), 6,
         "previous averaged frame is outside the current averaging window"},
        {"prate_ave", 3 * 3600, std::nullopt, 0,
         "averaged precipitation needs an averaging window of at least one hour"},
        {"tp", 6 * 3600, handed_over(6, plane({1})), 6,
         "an accumulated precipitation difference spans 0 hours"},
        // The predecessor's failure ends this frame with the same message.
        {"tp", 6 * 3600, handed_over(3, std::unexpected(std::string("cannot open a.grib2"))), 6,
         "cannot open a.grib2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        PlaneList planes{{c.raw, {1.0}}};
        // With a null slot and hour 0, only the returned error is checked here.
        SlotPublisher publisher(nullptr, 0);
        auto done = hand_over_precipitation(planes, c.lead_seconds, c.predecessor, publisher,
                                            c.bucket_hours);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), EncodeError(c.message));
    }
}

TEST(PlaneSlot, PublisherAlwaysLeavesAResult) {
    {
        // Published plane: kept, and a later error does not replace it.
        auto slot = std::make_shared<PlaneSlot>();
        auto result = run_with_slot(slot, 6, [](SlotPublisher& publisher) -> EncodeResult<int> {
            // Once the plane is published, the later error fails the job's result but leaves the
            // slot's plane in place.
            publisher.publish_plane(plane({1, 2}));
            return conversion_error("late failure");
        });
        EXPECT_FALSE(result);
        auto handed = slot->wait();
        ASSERT_TRUE(handed);
        EXPECT_EQ(**handed, (std::vector<double>{1, 2}));
    }
    {
        // A failure before publication is published as its message.
        auto slot = std::make_shared<PlaneSlot>();
        auto result = run_with_slot(slot, 6, [](SlotPublisher&) -> EncodeResult<int> {
            return conversion_error("extracted plane size mismatch for a.grib2");
        });
        EXPECT_FALSE(result);
        EXPECT_EQ(slot->wait(),
                  SlotResult(std::unexpected("extracted plane size mismatch for a.grib2")));
    }
    {
        // Success without a plane still wakes the successor, with an error.
        auto slot = std::make_shared<PlaneSlot>();
        // The job succeeds without publishing, so run_with_slot fills the slot with an error
        // naming hour 9.
        auto result = run_with_slot(slot, 9, [](SlotPublisher&) -> EncodeResult<int> { return 1; });
        EXPECT_TRUE(result);
        EXPECT_EQ(
            slot->wait(),
            SlotResult(std::unexpected("the frame at hour 9 published no precipitation plane")));
    }
}

// One frame of an accumulated sequence: `tp` grows by 6 mm every 6 hours, so
// every frame after the first has a rate of 1 mm/h. The frames run on the
// ordered executor with slots between neighbours; earlier frames take longer,
// so later ones wait on their slots while their predecessors still work.
struct Sequence {
    // The number of frames in the chain, at hours 0, 6, 12 and so on.
    std::size_t frames = 8;
    // The index whose job fails at the start, before it builds any plane.
    std::optional<std::size_t> failing;
    // The index whose frame carries no tp plane.
    std::optional<std::size_t> without_precipitation;
};

// Frame i sits at hour 6i and reads slot i-1. The sleep of 2 * (frames - i) ms makes earlier
// frames slower, so successors really block on their predecessors' slots.
EncodeResult<std::vector<PlaneList>> run_sequence(const Sequence& sequence, std::size_t workers) {
    std::vector<std::shared_ptr<PlaneSlot>> slots;
    for (std::size_t i = 0; i < sequence.frames; ++i)
        slots.push_back(std::make_shared<PlaneSlot>());
    return for_each_ordered(sequence.frames, workers, [&](std::size_t i) {
        const auto hour = static_cast<std::int64_t>(6 * i);
        std::optional<Predecessor> predecessor;
        if (i > 0) predecessor = Predecessor{hour - 6, slots[i - 1]};
        // The last frame has no successor, so it gets no slot.
        auto slot = i + 1 < sequence.frames ? slots[i] : nullptr;
        return run_with_slot(slot, hour, [&](SlotPublisher& publisher) -> EncodeResult<PlaneList> {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * (sequence.frames - i)));
            // Comparing an optional with i is false when the optional is empty, so no frame fails
            // by default.
            if (sequence.failing == i) return conversion_error("cannot read band 3 of frame {}", i);
            PlaneList planes{{"t2m", std::vector<double>(16, 1.0)}};
            if (sequence.without_precipitation != i) {
                // tp equals the hour in every cell, so consecutive frames differ by 6 mm over 6
                // hours: 1 mm/h.
                planes.emplace_back("tp", std::vector<double>(16, static_cast<double>(hour)));
            }
            KIV_TRY(hand_over_precipitation(planes, hour * 3600, predecessor, publisher, 6));
            return planes;
        });
    });
}

TEST(PlaneSlot, FramesInFlightHandOverTheirPlanes) {
    for (const std::size_t workers : {1u, 3u, 8u}) {
        auto frames = run_sequence({}, workers);
        ASSERT_TRUE(frames) << frames.error().message();
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const auto& rate = (*frames)[i][1];
            EXPECT_EQ(rate.first, "prate");
            // Frame 0 has no predecessor and gets a zero rate. Every later frame gets 1.
            EXPECT_EQ(rate.second, std::vector<double>(16, i == 0 ? 0.0 : 1.0)) << i;
        }
    }
}

TEST(PlaneSlot, AFailingPredecessorFailsItsSuccessorInsteadOfHangingIt) {
    auto frames =
        run_sequence({.frames = 8, .failing = 3, .without_precipitation = std::nullopt}, 4);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().message(), "cannot read band 3 of frame 3");

    // The successor alone sees the same message.
    std::vector<std::shared_ptr<PlaneSlot>> slots{std::make_shared<PlaneSlot>()};
    // This job publishes its error only after 20 ms, so hand_over_precipitation below has to wait
    // on the slot rather than find it already filled.
    std::thread failing([&] {
        run_with_slot(slots[0], 6, [](SlotPublisher&) -> EncodeResult<int> {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return conversion_error(
                "Kiv v1 requires complete planes, found non-finite values in a");
        });
    });
    PlaneList planes{{"tp", {12}}};
    SlotPublisher own(nullptr, 12);
    // This call blocks until the other thread's run_with_slot fills slots[0] with the error, and
    // then returns that message as its own error.
    auto done = hand_over_precipitation(planes, 12 * 3600, Predecessor{6, slots[0]}, own, 6);
    failing.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "Kiv v1 requires complete planes, found non-finite values in a");
}

TEST(PlaneSlot, APredecessorWithoutPrecipitationFailsItsSuccessor) {
    auto frames =
        run_sequence({.frames = 8, .failing = std::nullopt, .without_precipitation = 2}, 4);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().message(), "the frame at hour 12 published no precipitation plane");
}

}  // namespace
}  // namespace kiv
