// The slots' latency arithmetic on its own: which path waits for which, and by how much.

#include "hosting/SlotChain.h"

#include <gtest/gtest.h>

namespace
{
    using Slots = std::array<int, zmox::numSlots>;

    struct Case
    {
        const char* name;
        // Routing 0 is the series path, 1 is parallel. Slots a case does not list are zero:
        // series, without latency.
        Slots latencies, routings;
        int capacity;
        int total, seriesDelay;
        Slots parallelDelay;
        bool clipped;
    };
}

// The total is the larger of the series sum and the longest parallel slot; each path waits for the
// rest. With 100 in series and 500 and 200 in parallel, the total is 500, series waits 400 and the
// last slot 300.
TEST (LatencyPlan, LinesUpTheSeriesPathAndEveryParallelSlot)
{
    const Case cases[] = {
        { "series only adds up",
          { 100, 200 }, {}, 4096, 300, 0, {}, false },
        { "a shorter parallel slot waits for the series path",
          { 100, 200, 50 }, { 0, 0, 1 }, 4096, 300, 0, { 0, 0, 250 }, false },
        { "a longer parallel slot makes the series path and the other parallel slots wait",
          { 100, 500, 200 }, { 0, 1, 1 }, 4096, 500, 400, { 0, 0, 300 }, false },
        { "an empty parallel slot carries the rack input as late as the rest",
          { 0, 300 }, { 1, 0 }, 4096, 300, 0, { 300, 0 }, false },
        { "beyond the lines' capacity the delay is cut and said so",
          { 0, 5000 }, { 0, 1 }, 4096, 5000, 4095, { 0, 0 }, true },
        { "no lines yet: nothing is delayed",
          { 100, 200, 50 }, { 0, 0, 1 }, 0, 300, 0, {}, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto plan = zmox::planLatency (c.latencies, c.routings, c.capacity);
        // The total is not cut with the delays: 5000 stays 5000 although a capacity of 4096 holds
        // the series path to 4095.
        EXPECT_EQ (plan.total, c.total);
        EXPECT_EQ (plan.seriesDelay, c.seriesDelay);
        EXPECT_EQ (plan.parallelDelay, c.parallelDelay);
        EXPECT_EQ (plan.clipped, c.clipped);
    }
}
