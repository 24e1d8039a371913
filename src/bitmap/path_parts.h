#pragma once

#include <algorithm>
#include <string>

// The folder part of a path ("." for a bare name, "/" for one at the root) and the name part.
inline std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
}

inline std::string NameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path of a name in the folder, as the folder was given ("A/" and "A" alike); a path that is
// absolute already (a folder's own, for what stops it whole) stays as it is.
inline std::string PathIn(const std::string& folder, const std::string& name)
{
    if (folder == "." || folder.empty() || name.starts_with('/')) {
        return name;
    }
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}
