#pragma once

#include <string>
#include <vector>

// Moves the colour of the bitmap's top-left pixel to palette index 0, in place: palette entries
// 0 and key trade places, and so do the pixel values 0 and key, so the picture looks the same.
// Anything that is not an 8-bit uncompressed bitmap, or that cannot be rewritten safely, is left
// byte-for-byte as it was. Not re-entrant: one process-wide buffer and one group of open rewrites.

// How a file came out. The first three are the ordinary ones; every other leaves the file as it
// was (or, for kNotPutBack, as near as the disk allowed) and is recorded in g_unconvertedFiles.
inline constexpr int kConverted = 0;        // converted, and on disk once its group is synced
inline constexpr int kAlreadyAtZero = 1;    // the key already sits at index 0: nothing to change
inline constexpr int kNotConvertible = 2;   // not an 8-bit uncompressed bitmap that holds together
inline constexpr int kUnreadable = 3;       // could not be opened or read
inline constexpr int kUnwritable = 4;       // could not be opened for writing
inline constexpr int kInUse = 5;            // another program has it open
inline constexpr int kTooLittleSpace = 6;   // a copy-on-write file system lacks room for the rewrite
inline constexpr int kChangedMeanwhile = 7; // replaced, resized or written by someone else
inline constexpr int kWriteFailed = 8;      // a read or write failed midway; put back as it was
inline constexpr int kNotSaved = 9;         // the disk refused the data at sync or close; put back
inline constexpr int kNotPutBack = 10;      // failed, and putting it back failed too

struct UnconvertedFile
{
    std::string name;
    int outcome;
    int error;  // the errno that caused it, 0 when none did
};

// Every file that qualified for conversion but could not be converted, in the order met.
extern std::vector<UnconvertedFile> g_unconvertedFiles;

// Converts the file and waits until it, and any rewrite still grouped, is on disk.
int MoveTransparentToZero(const std::string& path);

// Converts the file but leaves it open in a group whose data reaches the disk in one sync, which
// costs one device flush for the group instead of one per file. kConverted here means the bytes
// are rewritten; the file counts as done only after SyncGroupedRewrites. Until then other programs
// that open it wait for the group's sync (a write lease), and a failure found then is undone and
// recorded. The group syncs by itself when it grows large or another program wants one of its files.
int MoveTransparentToZeroInGroup(const std::string& path);

// Brings every grouped rewrite to disk and closes it, and lets go of the space held for undoing
// rewrites on a copy-on-write file system.
void SyncGroupedRewrites();

// A sentence for a person: what happened to a file with this outcome, with the errno's text.
std::string DescribeOutcome(int outcome, int error);
