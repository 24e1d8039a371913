#pragma once

// SIGINT, SIGTERM and SIGHUP ask the batch to stop: the file in hand is finished, no other is begun,
// what was converted is synced, and the process then ends by that same signal (a second one ends
// it at once, and the next run finishes the file it cut short), so that whoever
// started it (a shell looping over folders, say) sees what ended it. The handlers only note the
// signal and write a byte to a pipe for an event loop to wake on. A signal that was ignored at
// launch (nohup, a shell's background job) stays ignored.

// Installs the handlers; call it first thing in main.
void WatchStopSignals();

// The read end of the pipe, -1 when none could be had.
int StopSignalPipe();

// The first stop signal that arrived, 0 while none has.
int StopSignal();

// Empties the pipe once an event loop saw it readable.
void DrainStopSignalPipe(int readEnd);

// Ends the process by this signal, by its default action, as if it had never been caught or
// blocked; by exit status 128 + signal if that action lets the process go on.
[[noreturn]] void EndBySignal(int signalNumber);

// Ends the process by the stop signal that arrived, as its default action would have. Returns
// only when none arrived.
void EndByStopSignal();

// Once nothing is left to finish (a box that shows what was done, say): from now on a stop signal
// takes its default action at once. One ignored at launch stays ignored.
void EndAtOnceByStopSignals();
