/*
 * Runs a bitmap walk through StepsAhead and checks what the caller sees of each step. The fixture
 * writes three bitmaps and a ten-byte file, then begins the walk over them. The tests pair Begin
 * with Finish, hold a step inside its first open to see it run beside the caller, or narrow the
 * thread to one processor, where the step is done once Begin returns.
 */
#include "batch/steps_ahead.h"

#include "batch/bitmap_walk.h"
#include "support/file_call_hooks.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"
#include "system/file_calls.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

class StepsAheadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
            WriteFileBytes(name, m_input);
        }
        // Ten bytes cannot hold a bitmap's headers, yet the file still counts as a step, so the
        // walk has four.
        WriteFileBytes("notes.bmp", Bytes(10, 'x'));
        m_walk.BeginBitmapWalk();
    }
    void TearDown() override { g_fileCalls = g_realFileCalls; }

    TempFolder m_state;
    TempFolder m_folder;
    // Built from m_folder's path, so it must stay declared after it; it is then also destroyed
    // first.
    WorkingDirectory m_inFolder{m_folder.Path()};
    BitmapWalk m_walk{m_state.Path()};
    const TestBitmap m_bitmap{.topLeft = 7};
    const Bytes m_input = Encode(m_bitmap);
};

// The steps as the work loop takes them: the next one begun before the one back is looked at.
TEST_F(StepsAheadTest, TakesEveryStepOfTheWalkInTurn)
{
    std::vector<WalkStep> steps;
    {
        StepsAhead ahead(m_walk);
        ahead.Begin();
        for (;;) {
            const WalkStep step = ahead.Finish();
            // The fourth step reports 0, so Begin and Finish are each called four times and no
            // step is left over.
            if (step.more != 0) {
                ahead.Begin();
            }
            steps.push_back(step);
            if (step.more == 0) {
                break;
            }
        }
    }

    ASSERT_EQ(steps.size(), 4U);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].processed, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(steps[i].more, i + 1 < steps.size() ? 1 : 0);
        names.push_back(steps[i].name);
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp", "notes.bmp"}));
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        EXPECT_EQ(ReadFileBytes(name), ConvertedRows(m_bitmap, m_input)) << name;
    }
}

std::promise<void> s_release;
std::shared_future<void> s_released;
std::atomic<int> s_opens{0};
std::atomic<bool> s_heldUp{false};

// Every open waits until the test lets it go: a step in hand can be seen from the caller's side.
int HeldOpen(const char* path, int flags)
{
    // The open that finds the count at 0 is the one that waits; later opens go straight through.
    const bool first = s_opens++ == 0;
    s_opens.notify_all();
    if (first) {
        // If the step ran on the caller's thread, nobody could release it; the time limit turns
        // that hang into s_heldUp.
        s_heldUp = s_released.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    }
    return g_realFileCalls.openFile(path, flags);
}

TEST_F(StepsAheadTest, AStepRunsBesideTheCallerAndIsFinishedWhenItEnds)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) {
        GTEST_SKIP() << "one processor: the steps run in turn";
    }
    // A promise can be set just once, so each run needs a new one.
    s_release = {};
    s_released = s_release.get_future().share();
    s_opens = 0;
    s_heldUp = false;
    g_fileCalls.openFile = HeldOpen;
    {
        StepsAhead ahead(m_walk);
        ahead.Begin();
        EXPECT_TRUE(ahead.InFlight());
        for (int seen = s_opens; seen == 0; seen = s_opens) {
            s_opens.wait(seen);
        }
        EXPECT_EQ(m_walk.ProcessedCount(), 0) << "the step was done before Begin returned";
        s_release.set_value();
    }  // ends with the step in flight

    EXPECT_FALSE(s_heldUp) << "the step ran on the caller's thread";
    // Finish was never called, so leaving the scope must have waited for the step.
    EXPECT_EQ(m_walk.ProcessedCount(), 1);
}

TEST_F(StepsAheadTest, OnOneProcessorEachStepIsTakenWhenBegun)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    {
        StepsAhead ahead(m_walk);
        ahead.Begin();
        EXPECT_EQ(m_walk.ProcessedCount(), 1);
        EXPECT_EQ(ahead.Finish().processed, 1);
    }
    // Left narrowed, the mask would make the test above skip if it ran later on this thread.
    sched_setaffinity(0, sizeof all, &all);
}

}  // namespace
