#include "batch/directory_search.h"

#include "system/folder_listing.h"

#include <fcntl.h>
#include <fnmatch.h>

#include <cstring>
#include <map>
#include <string>

namespace {

struct OpenSearch
{
    FolderListing listing;
    std::string pattern;
};

std::map<SearchHandle, OpenSearch> g_openSearches;
SearchHandle g_lastHandle = 0;

bool MatchesPattern(const std::string& pattern, const char* name)
{
    return fnmatch(pattern.c_str(), name, FNM_CASEFOLD) == 0;
}

bool ReadNextMatch(OpenSearch& search, SearchRecord& record)
{
    while (const std::optional<std::string_view> name = search.listing.Next()) {
        // A name cut to fit would name another file; none is that long on Linux anyway. (A
        // listed name ends in its NUL.)
        if (name->size() >= record.name.size() || !MatchesPattern(search.pattern, name->data())) {
            continue;
        }
        std::memcpy(record.name.data(), name->data(), name->size() + 1);
        return true;
    }
    return false;
}

}  // namespace

SearchHandle FindFirstMatch(const char* pattern, SearchRecord& record)
{
    OpenSearch search{FolderListing(AT_FDCWD), pattern};
    if (!search.listing.IsOpen() || !ReadNextMatch(search, record)) {
        return kNoSearch;
    }
    const SearchHandle handle = ++g_lastHandle;
    g_openSearches.emplace(handle, std::move(search));
    return handle;
}

int FindNextMatch(SearchHandle handle, SearchRecord& record)
{
    const auto found = g_openSearches.find(handle);
    if (found == g_openSearches.end()) {
        return -1;
    }
    return ReadNextMatch(found->second, record) ? 0 : -1;
}

void CloseSearch(SearchHandle handle)
{
    g_openSearches.erase(handle);
}
