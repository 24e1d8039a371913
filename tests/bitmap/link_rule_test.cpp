/*
 * Checks MayFollowLink on filled-in stat records, so neither real links nor root rights are
 * needed. The folder belongs to kOwner throughout. The answer is no when three things meet: the
 * folder is sticky and writable by everyone, the entry is a symbolic link, and its owner is
 * neither the follower nor the folder's owner.
 */
#include "bitmap/link_rule.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kOwner = 1000;  // the folder's owner
constexpr uid_t kOther = 1001;  // anyone else with write access to the folder

struct LinkCase
{
    const char* what;
    mode_t folderMode;
    mode_t entryType;
    uid_t entryOwner;
    uid_t follower;
    bool mayFollow;
};

std::ostream& operator<<(std::ostream& out, const LinkCase& c) { return out << c.what; }

class MayFollowLinkTest : public ::testing::TestWithParam<LinkCase>
{
};

TEST_P(MayFollowLinkTest, FollowsOnlyLinksNobodyElseCouldPlant)
{
    const LinkCase& row = GetParam();
    // The braces zero the fields that the row does not set.
    struct stat folder{};
    folder.st_mode = S_IFDIR | row.folderMode;
    folder.st_uid = kOwner;
    struct stat entry{};
    entry.st_mode = row.entryType | 0777;
    entry.st_uid = row.entryOwner;
    EXPECT_EQ(MayFollowLink(folder, entry, row.follower), row.mayFollow);
}

// The rows after the first each change one field of it, so a failure points at one condition:
// 01775 takes away writing by everyone, 00777 the sticky bit.
INSTANTIATE_TEST_SUITE_P(
    Rows, MayFollowLinkTest,
    ::testing::Values(
        LinkCase{"AnotherUsersLinkInASharedFolder", 01777, S_IFLNK, kOther, kRoot, false},
        LinkCase{"AnotherUsersLinkInASharedFolderForItsOwner", 01777, S_IFLNK, kOther, kOwner, false},
        LinkCase{"TheFollowersOwnLink", 01777, S_IFLNK, kRoot, kRoot, true},
        LinkCase{"TheFolderOwnersLink", 01777, S_IFLNK, kOwner, kRoot, true},
        LinkCase{"AnotherUsersFileInASharedFolder", 01777, S_IFREG, kOther, kRoot, true},
        LinkCase{"StickyButWritableOnlyByTheGroup", 01775, S_IFLNK, kOther, kRoot, true},
        LinkCase{"WritableByEveryoneButNotSticky", 00777, S_IFLNK, kOther, kRoot, true},
        LinkCase{"AnotherUsersLinkInAPrivateFolder", 00755, S_IFLNK, kOther, kRoot, true}),
    [](const auto& row) { return std::string(row.param.what); });

}  // namespace
