#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class BitmapWalk;

// What one step of the walk left for a window to show.
struct WalkStep
{
    int more = 0;  // ConvertNextBitmap's result
    std::string name;
    std::int32_t processed = 0;
};

// Takes the walk's steps on a thread of its own, so that the next file is converted while the
// caller shows the step before. One step at most is in flight, and the walk is the stepping
// thread's until Finish returns. Where the process may use one processor only, or no
// thread can be started, a step is taken on the caller's thread when it is begun.
class StepsAhead
{
public:
    explicit StepsAhead(BitmapWalk& walk);
    ~StepsAhead();  // finishes the step in flight
    StepsAhead(const StepsAhead&) = delete;
    StepsAhead& operator=(const StepsAhead&) = delete;

    // Begins the next step; none may be in flight.
    void Begin();
    bool InFlight() const { return m_inFlight; }
    // Waits for the step in flight and returns what it left.
    WalkStep Finish();

private:
    enum State : int
    {
        kWaiting,  // for a step to be begun
        kBegun,
        kDone,
        kEnding,
    };
    void TakeSteps();
    WalkStep TakeStep();

    BitmapWalk& m_walk;

    std::atomic<int> m_state{kWaiting};
    WalkStep m_step;
    bool m_inFlight = false;
    std::thread m_thread;  // not joinable where the steps are taken on the caller's thread
};
