#pragma once

#include "system/folder_listing.h"

#include <array>
#include <optional>
#include <string>

// A wildcard search over the entries of the current working directory, one match per call.
// Case is ignored, names starting with a dot match like any other, every kind of entry matches,
// and the matches come in the order the directory lists them.

struct SearchRecord
{
    std::array<char, 260> name{};  // the entry's name as the file system holds it, NUL-terminated
};

// An open search; the listing closes with it. One that found nothing is not open and finds no more.
class DirectorySearch
{
public:
    DirectorySearch() = default;

    // Fills the record with the first match, or leaves it as it was when nothing matches (or the
    // directory cannot be read), and the search is then not open.
    static DirectorySearch FindFirstMatch(const char* pattern, SearchRecord& record);

    bool IsOpen() const { return m_listing.has_value(); }

    // Returns 0 and fills the record when another entry matches; nonzero at the end, or where the
    // search is not open.
    int FindNextMatch(SearchRecord& record);

private:
    std::optional<FolderListing> m_listing;
    std::string m_pattern;
};
