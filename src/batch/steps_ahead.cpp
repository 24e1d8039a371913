#include "batch/steps_ahead.h"

#include "batch/bitmap_walk.h"
#include "system/side_thread.h"

#include <sched.h>

#include <chrono>

namespace {

// A step of a sprite takes tens of microseconds, and so does showing one: a thread that waits for
// the other looks again for that long before it sleeps, since waking a sleeping thread costs
// about as much as a step.
constexpr auto kLookingBeforeSleep = std::chrono::microseconds(200);

void PauseBriefly()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Returns the state once it is one of those wanted.
template <typename Wanted>
int AwaitState(const std::atomic<int>& state, Wanted wanted)
{
    const auto until = std::chrono::steady_clock::now() + kLookingBeforeSleep;
    for (;;) {
        int now = state.load(std::memory_order_acquire);
        for (int i = 0; i < 64 && !wanted(now); ++i) {
            PauseBriefly();
            now = state.load(std::memory_order_acquire);
        }
        if (wanted(now)) {
            return now;
        }
        if (std::chrono::steady_clock::now() >= until) {
            state.wait(now, std::memory_order_acquire);
        }
    }
}

void Publish(std::atomic<int>& state, int value)
{
    state.store(value, std::memory_order_release);
    state.notify_one();
}

bool MayUseTwoProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
}

}  // namespace

StepsAhead::StepsAhead(BitmapWalk& walk)
    : m_walk(walk)
{
    if (!MayUseTwoProcessors()) {
        return;
    }
    m_thread = StartSideThread([this] { TakeSteps(); });
}

StepsAhead::~StepsAhead()
{
    if (m_inFlight) {
        Finish();
    }
    if (m_thread.joinable()) {
        Publish(m_state, kEnding);
        m_thread.join();
    }
}

void StepsAhead::Begin()
{
    m_inFlight = true;
    if (!m_thread.joinable()) {
        m_step = TakeStep();
        return;
    }
    Publish(m_state, kBegun);
}

WalkStep StepsAhead::Finish()
{
    m_inFlight = false;
    if (m_thread.joinable()) {
        AwaitState(m_state, [](int state) { return state == kDone; });
        m_state.store(kWaiting, std::memory_order_relaxed);
    }
    return m_step;
}

WalkStep StepsAhead::TakeStep()
{
    const int more = m_walk.ConvertNextBitmap();
    return {.more = more, .name = m_walk.CurrentName(), .processed = m_walk.ProcessedCount()};
}

void StepsAhead::TakeSteps()
{
    for (;;) {
        if (AwaitState(m_state, [](int state) { return state == kBegun || state == kEnding; }) == kEnding) {
            return;
        }
        m_step = TakeStep();
        Publish(m_state, kDone);
    }
}
