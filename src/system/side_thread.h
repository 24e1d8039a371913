#pragma once

#include <signal.h>

#include <array>
#include <functional>
#include <system_error>
#include <thread>

// SIGINT, SIGTERM and SIGHUP ask the batch to stop.
inline constexpr std::array kStopSignals{SIGTERM, SIGINT, SIGHUP};

// A thread for work beside the caller's that the stop signals never reach: they are for the
// thread that looks for them between files. Every other signal it takes as any thread does. Not
// joinable where no thread could be started.
inline std::thread StartSideThread(std::function<void()> work)
{
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (const int signalNumber : kStopSignals) {
        sigaddset(&stops, signalNumber);
    }
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::thread thread;
    try {
        thread = std::thread(std::move(work));
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}
