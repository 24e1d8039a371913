#pragma once

#include <array>
#include <cstdint>

// A wildcard search over the entries of the current working directory, one match per call.
// Case is ignored, names starting with a dot match like any other, every kind of entry matches,
// and the matches come in the order the directory lists them.

using SearchHandle = std::intptr_t;
inline constexpr SearchHandle kNoSearch = -1;

struct SearchRecord
{
    std::array<char, 260> name{};  // the entry's name as the file system holds it, NUL-terminated
};

// Returns kNoSearch when nothing matches (or the directory cannot be read); the record is then
// left as it was. Otherwise the record holds the first match.
SearchHandle FindFirstMatch(const char* pattern, SearchRecord& record);

// Returns 0 and fills the record when another entry matches; nonzero at the end or for kNoSearch.
int FindNextMatch(SearchHandle handle, SearchRecord& record);

// Ends the search. kNoSearch and handles already closed are ignored.
void CloseSearch(SearchHandle handle);
