#pragma once

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The names in a folder as the file system lists them, one at a time, "." and ".." left out. It
// lists through a descriptor of its own, from the folder's start, so the one it was made from
// stays the caller's and keeps its place.
class FolderListing
{
public:
    // The folder the descriptor is open on (O_PATH will do); AT_FDCWD for the working directory.
    explicit FolderListing(int folder);

    bool IsOpen() const { return m_listing != nullptr; }
    // The next name, or nothing at the end; valid until the next call.
    std::optional<std::string_view> Next();

private:
    struct Closer
    {
        void operator()(DIR* listing) const { closedir(listing); }
    };
    std::unique_ptr<DIR, Closer> m_listing;
};

// The names in the folder that keep takes, sorted; none where it cannot be listed.
template <typename Keep>
std::vector<std::string> SortedNames(int folder, Keep keep)
{
    std::vector<std::string> names;
    FolderListing listing(folder);
    while (const std::optional<std::string_view> name = listing.Next()) {
        if (keep(*name)) {
            names.emplace_back(*name);
        }
    }
    std::ranges::sort(names);
    return names;
}
