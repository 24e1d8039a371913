/*
 * Wraps a directory stream that Next() steps through; a folder that failed to open yields no
 * names.
 */
#include "system/folder_listing.h"

#include <fcntl.h>
#include <unistd.h>

FolderListing::FolderListing(int folder)
{
    // A dup would share the caller's read offset; a fresh open has its own.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return;
    }
    m_listing.reset(::fdopendir(listed));
    // Only a successful fdopendir takes over the descriptor.
    if (!m_listing) {
        ::close(listed);
    }
}

std::optional<std::string_view> FolderListing::Next()
{
    while (m_listing) {
        const dirent* entry = ::readdir(m_listing.get());
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            return name;
        }
    }
    return std::nullopt;
}
