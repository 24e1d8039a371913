/*
 * Checks which names a DirectorySearch pattern picks in a real folder, in what order they come and
 * how a search ends. FindFirstMatch fills the record with the first match and returns an open
 * search, or a closed one if nothing matches; FindNextMatch then refills the record and returns 0
 * until the matches run out. The fixture makes a temporary folder the working directory, because
 * the patterns carry no folder of their own.
 */
#include "batch/directory_search.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<std::string> AllMatches(const char* pattern)
{
    std::vector<std::string> names;
    SearchRecord record;
    DirectorySearch search = DirectorySearch::FindFirstMatch(pattern, record);
    if (search.IsOpen()) {
        // The first match is already in the record when the loop starts, so it is copied before
        // FindNextMatch overwrites it.
        do {
            names.emplace_back(record.name.data());
        } while (search.FindNextMatch(record) == 0);
    }
    return names;
}

std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::ranges::sort(names);
    return names;
}

class DirectorySearchTest : public ::testing::Test
{
protected:
    void Touch(const std::string& name) { WriteFileBytes(m_folder / name, {}); }

    TempFolder m_folder;
    WorkingDirectory m_inFolder{m_folder.Path()};
};

TEST_F(DirectorySearchTest, NothingMatchingGivesNoSearchAndLeavesTheRecord)
{
    Touch("notes.txt");
    SearchRecord record;
    // A marker that must survive, showing that a search without a match does not write to the
    // record.
    record.name[0] = 'x';

    DirectorySearch search = DirectorySearch::FindFirstMatch("*.bmp", record);
    EXPECT_FALSE(search.IsOpen());
    EXPECT_EQ(record.name[0], 'x');
    EXPECT_NE(search.FindNextMatch(record), 0);
    EXPECT_NE(DirectorySearch().FindNextMatch(record), 0);
}

TEST_F(DirectorySearchTest, MatchesEveryKindOfEntryInAnyCaseButNotLookalikes)
{
    // ".bmp" matches because the star may stand for nothing; "fbmp" lacks the dot, and the last
    // letters of the others are wrong.
    for (const char* name : {"a.bmp", "B.BMP", "c.Bmp", ".hidden.bmp", ".bmp", "d.bmp.txt", "e.bm", "fbmp", "g.bmpx"}) {
        Touch(name);
    }
    ASSERT_EQ(mkdir("folder.bmp", 0755), 0);
    ASSERT_EQ(mkfifo("pipe.bmp", 0644), 0);
    std::filesystem::create_symlink("a.bmp", "link.bmp");
    // The link's own name is matched, so a missing target does not keep it out.
    std::filesystem::create_symlink("nowhere", "dangling.bmp");

    EXPECT_EQ(Sorted(AllMatches("*.bmp")),
              (std::vector<std::string>{".bmp", ".hidden.bmp", "B.BMP", "a.bmp", "c.Bmp", "dangling.bmp", "folder.bmp",
                                        "link.bmp", "pipe.bmp"}));
}

TEST_F(DirectorySearchTest, NamesAreTheFileSystemsBytesInAnyLocale)
{
    const std::string latin1 = "caf\xe9.bmp";  // not valid UTF-8
    Touch(latin1);
    Touch("\xc3\xa9t\xc3\xa9.BMP");
    // A null locale only asks for the current one. The answer is copied into a string because a
    // later setlocale call may overwrite it.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C.UTF-8");

    const std::vector<std::string> matches = Sorted(AllMatches("*.bmp"));

    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(matches, (std::vector<std::string>{latin1, "\xc3\xa9t\xc3\xa9.BMP"}));
}

TEST_F(DirectorySearchTest, MatchesComeInListingOrder)
{
    for (int i = 0; i < 40; ++i) {
        Touch("sprite" + std::to_string(i) + ".bmp");
    }
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        listed.push_back(entry.path().filename().string());
    }

    // Left unsorted on purpose: every file here matches, so the matches must equal the plain
    // listing, order included.
    EXPECT_EQ(AllMatches("*.bmp"), listed);
}

TEST_F(DirectorySearchTest, SearchesRunSideBySideAndEndCleanly)
{
    Touch("a.bmp");
    Touch("b.bmp");
    SearchRecord first;
    SearchRecord second;
    DirectorySearch one = DirectorySearch::FindFirstMatch("*.bmp", first);
    DirectorySearch two = DirectorySearch::FindFirstMatch("*.bmp", second);
    ASSERT_TRUE(one.IsOpen());
    ASSERT_TRUE(two.IsOpen());
    EXPECT_STREQ(first.name.data(), second.name.data());

    EXPECT_EQ(one.FindNextMatch(first), 0);
    EXPECT_NE(one.FindNextMatch(first), 0);
    EXPECT_NE(one.FindNextMatch(first), 0);  // stays at its end
    one = DirectorySearch();
    EXPECT_NE(one.FindNextMatch(first), 0);  // closed
    // Running the first search to its end and closing it must not move the second, which still has
    // its second match to give.
    EXPECT_EQ(two.FindNextMatch(second), 0);
}

}  // namespace
