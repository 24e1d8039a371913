#pragma once

// SIGTERM, SIGINT and SIGHUP are turned into a byte on a pipe whose read end the event loop
// watches, so a signal becomes an ordinary close request handled between files, never in the
// middle of one. Returns the read end, or -1 when no pipe could be had (the signals then keep
// their default action).
int RouteQuitSignalsToPipe();

// Empties the pipe after the event loop saw it readable.
void DrainQuitSignalPipe(int readEnd);

// A file-size limit would otherwise kill the process in the middle of a rewrite; ignored, it
// turns into a failed write that the converter rolls back.
void IgnoreFileSizeLimitSignal();
