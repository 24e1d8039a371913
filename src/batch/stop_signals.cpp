#include "batch/stop_signals.h"

#include "system/side_thread.h"
#include "system/signal_disposition.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
int g_pipeReadEnd = -1;
int g_pipeWriteEnd = -1;  // only ever written to from the handler

extern "C" void NoteStopSignal(int signalNumber)
{
    const int savedErrno = errno;
    // A second stop ends the process at once, mid-file if need be: the record lets the next run
    // finish that file. The signal, blocked while this handler runs, is taken as it returns.
    if (g_stopSignal != 0) {
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        errno = savedErrno;
        return;
    }
    g_stopSignal = signalNumber;
    const char byte = 's';
    [[maybe_unused]] const ssize_t written = write(g_pipeWriteEnd, &byte, 1);
    errno = savedErrno;
}

}  // namespace

void WatchStopSignals()
{
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
        g_pipeReadEnd = ends[0];
        g_pipeWriteEnd = ends[1];
    }
    struct sigaction action{};
    action.sa_handler = NoteStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kStopSignals) {
        if (!IsIgnoredSignal(signalNumber)) {
            sigaction(signalNumber, &action, nullptr);
        }
    }
}

int StopSignalPipe()
{
    return g_pipeReadEnd;
}

int StopSignal()
{
    return g_stopSignal;
}

void DrainStopSignalPipe(int readEnd)
{
    std::array<char, 64> bytes{};
    while (read(readEnd, bytes.data(), bytes.size()) > 0) {
    }
}

[[noreturn]] void EndBySignal(int signalNumber)
{
    std::signal(signalNumber, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    // raise() sends to this thread, so this thread's mask is the one that matters, Qt's threads or not.
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);  // a signal whose default action is to go on
}

void EndAtOnceByStopSignals()
{
    for (const int signalNumber : kStopSignals) {
        if (!IsIgnoredSignal(signalNumber)) {
            std::signal(signalNumber, SIG_DFL);
        }
    }
}

void EndByStopSignal()
{
    const int signalNumber = g_stopSignal;
    if (signalNumber != 0) {
        EndBySignal(signalNumber);
    }
}
