/*
 * Turns signals into bytes on a pipe, so that the handler makes a single async-signal-safe call
 * and the real work happens wherever the read end is watched.
 */
#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

int g_writeEnd = -1;  // only ever written from the handler

extern "C" void WriteQuitByte(int)
{
    // write may change errno while the interrupted code has yet to read its own.
    const int savedErrno = errno;
    const char byte = 'q';
    [[maybe_unused]] const ssize_t written = write(g_writeEnd, &byte, 1);
    errno = savedErrno;
}

void Handle(int signalNumber, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

int RouteQuitSignalsToPipe()
{
    std::array<int, 2> ends{};
    // Non-blocking at both ends: a full pipe cannot stall the handler, and the drain loop ends
    // once the pipe is empty.
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    g_writeEnd = ends[1];
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        Handle(signalNumber, WriteQuitByte);
    }
    return ends[0];
}

void DrainQuitSignalPipe(int readEnd)
{
    std::array<char, 64> bytes{};
    while (read(readEnd, bytes.data(), bytes.size()) > 0) {
    }
}

void IgnoreFileSizeLimitSignal()
{
    Handle(SIGXFSZ, SIG_IGN);
}
