#pragma once

#include <signal.h>

// What a signal does in this process now. Read before a handler is installed, it tells what the
// process was started with: a signal ignored at launch (nohup, a shell's background job) is one
// the person who started it chose to ignore, and a handler must not bring it back.
enum class SignalDisposition { Default, Ignored, Caught };

inline SignalDisposition DispositionOf(int signalNumber)
{
    struct sigaction current{};
    if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) {
        return SignalDisposition::Default;
    }
    return current.sa_handler == SIG_IGN ? SignalDisposition::Ignored : SignalDisposition::Caught;
}

inline bool IsIgnoredSignal(int signalNumber)
{
    return DispositionOf(signalNumber) == SignalDisposition::Ignored;
}
