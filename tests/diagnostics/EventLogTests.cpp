/*
 * Checks the event log through what its readers see: events go in with logEvent and come back,
 * oldest first, through forEachEvent, while getTotalCount goes on counting past the 2048 that are
 * kept. Arguments are narrowed on the way in, two threads may write at once, and event codes turn
 * into the names used in reports.
 */
#include "diagnostics/EventLog.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using zmox::EventCode;
using zmox::EventLog;

TEST (EventLog, ArgumentsKeepTheirLowSixteenBitsAsSignedNumbers)
{
    EventLog log;
    log.logEvent (EventCode::nanDetected, 0xFFFE, 70000, 0.5f);

    std::vector<zmox::DiagnosticEvent> seen;
    log.forEachEvent ([&] (const auto& e) { seen.push_back (e); });

    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].code, 50);
    EXPECT_EQ (seen[0].a, -2);
    // 70000 does not fit sixteen bits and wraps to 4464, just as 0xFFFE turns into -2.
    EXPECT_EQ (seen[0].b, 70000 - 65536);
    EXPECT_FLOAT_EQ (seen[0].f, 0.5f);
}

TEST (EventLog, KeepsTheLast2048EventsInOrder)
{
    auto log = std::make_unique<EventLog>();
    for (int i = 1; i <= 3000; ++i)
        log->logEvent (EventCode::prepared, i, 0);

    EXPECT_EQ (log->getTotalCount(), 3000u);

    std::vector<int> order;
    log->forEachEvent ([&] (const auto& e) { order.push_back (e.a); });

    ASSERT_EQ (order.size(), 2048u);
    // 3000 - 2048 = 952 events were overwritten, so 953 is the oldest left.
    EXPECT_EQ (order.front(), 953);
    EXPECT_EQ (order.back(), 3000);
    for (size_t k = 1; k < order.size(); ++k)
        ASSERT_EQ (order[k], order[k - 1] + 1);
}

TEST (EventLog, ConcurrentWritersGetDistinctEntries)
{
    auto log = std::make_unique<EventLog>();
    // Two threads write 2000 events together, fewer than the 2048 kept, so a missing pair means a
    // lost or torn entry and not an overwritten one.
    constexpr int perThread = 1000;

    auto writer = [&] (int thread) {
        for (int i = 0; i < perThread; ++i)
            log->logEvent (EventCode::prepared, thread, i);
    };

    std::thread t1 (writer, 1), t2 (writer, 2);
    t1.join();
    t2.join();

    std::set<std::pair<int, int>> unique;
    log->forEachEvent ([&] (const auto& e) { unique.insert ({ e.a, e.b }); });
    EXPECT_EQ (log->getTotalCount(), 2u * perThread);
    EXPECT_EQ (unique.size(), 2u * perThread);
}

TEST (EventLog, NamesCodesAndUnknown)
{
    const std::pair<int, const char*> cases[] = {
        { 1, "APP_STARTED" }, { 18, "BLOCK_SIZE_GROWN" }, { 52, "NAN_NUCLEAR_RESET" },
        { 91, "OS_INIT" }, { 131, "PATCH_LOADED" }, { 99, "UNKNOWN" }, { 0, "UNKNOWN" },
        { 32, "SCAN_CRASHED" }, { 33, "SCAN_TIMED_OUT" }, { 34, "SCAN_IN_PROCESS" },
        { 35, "KNOWN_LIST_DAMAGED" }, { 36, "UNKNOWN" },
        { 132, "SAVE_FAILED" }, { 133, "UNKNOWN" },
    };
    for (auto [code, name] : cases)
        EXPECT_STREQ (zmox::eventName ((std::uint16_t) code), name) << code;
}
