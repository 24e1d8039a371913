/*
 * Offers a wildcard search by handle on top of readdir and fnmatch. FindFirstMatch registers a
 * search in g_openSearches only once it has a match; FindNextMatch resumes that directory stream,
 * and CloseSearch erases the entry, which closes it. The map and the handle counter have no lock,
 * so calls must not overlap between threads.
 */
#include "batch/directory_search.h"

#include <dirent.h>
#include <fnmatch.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

struct DirCloser
{
    void operator()(DIR* dir) const { closedir(dir); }
};

struct OpenSearch
{
    std::unique_ptr<DIR, DirCloser> dir;
    std::string pattern;
};

std::map<SearchHandle, OpenSearch> g_openSearches;
// Only counts up, so a closed handle never refers to a later search.
SearchHandle g_lastHandle = 0;

bool MatchesPattern(const std::string& pattern, const char* name)
{
    // Without FNM_PERIOD a leading dot needs no explicit match, so "*.bmp" accepts ".A.BMP".
    return fnmatch(pattern.c_str(), name, FNM_CASEFOLD) == 0;
}

bool IsDotOrDotDot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool ReadNextMatch(OpenSearch& search, SearchRecord& record)
{
    while (const dirent* entry = readdir(search.dir.get())) {
        const std::size_t length = std::strlen(entry->d_name);
        // A name cut to fit would name another file; none is that long on Linux anyway.
        if (length >= record.name.size() || IsDotOrDotDot(entry->d_name)
            || !MatchesPattern(search.pattern, entry->d_name)) {
            continue;
        }
        // The extra byte is the terminating NUL, so a name may have at most 259 bytes.
        std::memcpy(record.name.data(), entry->d_name, length + 1);
        return true;
    }
    return false;
}

}  // namespace

SearchHandle FindFirstMatch(const char* pattern, SearchRecord& record)
{
    OpenSearch search{std::unique_ptr<DIR, DirCloser>(opendir(".")), pattern};
    // On this return the local search closes its directory itself.
    if (!search.dir || !ReadNextMatch(search, record)) {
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
