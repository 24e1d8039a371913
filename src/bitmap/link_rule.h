#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The kernel's rule for symbolic links in shared folders (fs.protected_symlinks), kept by the tool
// itself for where that setting is off: in a folder that is sticky and writable by everyone (/tmp,
// a shared drop folder), a link is followed only when it belongs to whoever follows it or to the
// folder's owner. Anyone may create entries there, so another user could plant a link to a file
// only the follower may write, named like a bitmap, and have the follower rewrite that file.

// Whether a process whose effective user is FOLLOWER may follow LINK, an entry of FOLDER, as
// lstat and stat describe them. Anything but a symbolic link may be followed.
bool MayFollowLink(const struct stat& folder, const struct stat& link, uid_t follower);

// The same for LINK, as lstat describes it, an entry of the folder at FOLDER, by this process. A
// link in a folder that cannot be examined is not followed.
bool MayFollowLinkIn(const std::string& folder, const struct stat& link);
