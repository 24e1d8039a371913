/*
 * Judges a symbolic link by its owner and its folder's owner and mode bits.
 */
#include "bitmap/link_rule.h"

#include <unistd.h>

bool MayFollowLink(const struct stat& folder, const struct stat& link, uid_t follower)
{
    if (!S_ISLNK(link.st_mode)) {
        return true;
    }
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == follower || link.st_uid == folder.st_uid;
}

bool MayFollowLinkIn(const std::string& folder, const struct stat& link)
{
    // Tested before the folder is examined, so other entries pass even where stat would fail.
    if (!S_ISLNK(link.st_mode)) {
        return true;
    }
    struct stat status{};
    return stat(folder.c_str(), &status) == 0 && MayFollowLink(status, link, geteuid());
}
