#include "batch/directory_search.h"

#include <fcntl.h>
#include <fnmatch.h>

#include <cstring>

DirectorySearch DirectorySearch::FindFirstMatch(const char* pattern, SearchRecord& record)
{
    DirectorySearch search;
    search.m_listing.emplace(AT_FDCWD);
    search.m_pattern = pattern;
    if (!search.m_listing->IsOpen() || search.FindNextMatch(record) != 0) {
        return {};
    }
    return search;
}

int DirectorySearch::FindNextMatch(SearchRecord& record)
{
    if (!m_listing) {
        return -1;
    }
    while (const std::optional<std::string_view> name = m_listing->Next()) {
        // A name cut to fit would name another file; none is that long on Linux anyway. (A
        // listed name ends in its NUL.)
        if (name->size() >= record.name.size() || fnmatch(m_pattern.c_str(), name->data(), FNM_CASEFOLD) != 0) {
            continue;
        }
        std::memcpy(record.name.data(), name->data(), name->size() + 1);
        return 0;
    }
    return -1;
}
