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

bool MayFollowEntry(const std::string& name)
{
    struct stat link{};
    if (lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return true;
    }
    struct stat folder{};
    return stat(".", &folder) == 0 && MayFollowLink(folder, link, geteuid());
}
