/*
 * Checks the launcher's front end: reading the command line into a request, turning folder names
 * into open folders or problem messages, quoting names for those messages, and finding the tool to
 * run. Arguments are tested from a table and touch no files. Folder names are tested against real
 * directories and links, built anew for each test in a temporary folder that is also the working
 * directory, so relative names resolve inside it. A second table reuses that fixture for one name
 * at a time, mostly URIs, with the fixture's path filled in when the row runs. The expected
 * messages are exact, so a change of wording has to be made here too.
 */
#include "app/launcher.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One command line and the request expected from it. A row may stop early: the fields it leaves
// out mean no folders to compare, no problems, a window allowed and the summary report.
struct ArgumentsCase
{
    // Also becomes part of the test's name, so it has to be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* what;
    std::vector<const char*> arguments;
    LauncherAction action;
    std::vector<std::string> folders;
    std::size_t problems = 0;
    bool windowless = false;  // a script's call: no box may hold it up
    ReportDetail detail = ReportDetail::Summary;
};

// GoogleTest prints a failing row with this; without it the row would appear as a dump of its
// bytes. It must stay in the struct's namespace to be found.
std::ostream& operator<<(std::ostream& out, const ArgumentsCase& c) { return out << c.what; }

class ReadLauncherArgumentsTest : public ::testing::TestWithParam<ArgumentsCase>
{
};

TEST_P(ReadLauncherArgumentsTest, ReadsWhatTheCommandLineAsks)
{
    const ArgumentsCase& row = GetParam();
    const LauncherRequest request = ReadLauncherArguments(row.arguments);
    EXPECT_EQ(request.action, row.action);
    // An empty list means that the row makes no claim about the folders, not that the request must
    // have none.
    if (!row.folders.empty()) {
        EXPECT_EQ(request.folders, row.folders);
    }
    EXPECT_EQ(request.problems.size(), row.problems);
    EXPECT_EQ(request.windowless, row.windowless);
    // A refused command line promises no particular detail: "-q -v" is refused for the
    // contradiction, and the row says nothing of which of the two the request holds.
    if (row.problems == 0) {
        EXPECT_EQ(request.detail, row.detail);
    }
}

// Order of options and folders is free until "--", after which everything is a folder. Each
// unknown option counts as a problem, so "-x a --all" gives 2, while a contradiction such as
// "--check --undo" gives 1. Windowless follows from "--no-window" or "--check" and survives a
// refusal, so that a script's call is still answered without a box. Recursive and quiet are
// refused for a conversion in the window but accepted for an undo; quiet and verbose are both
// refused with a check, and verbose with an undo as well.
const std::vector<ArgumentsCase> kArgumentsCases = {
    {"NoArgumentRefuses", {}, LauncherAction::Refuse, {}, 1},
    {"OnlyTheEndOfOptionsRefuses", {"--"}, LauncherAction::Refuse, {}, 1},
    {"FoldersInOrder", {"b", "a", "b"}, LauncherAction::ConvertFolders, {"b", "a", "b"}},
    {"HelpLong", {"--help"}, LauncherAction::ShowHelp},
    {"HelpShortWithFolderConvertsNothing", {"a", "-h"}, LauncherAction::ShowHelp},
    {"Version", {"--version"}, LauncherAction::ShowVersion},
    {"HelpWinsOverVersion", {"--version", "--help"}, LauncherAction::ShowHelp},
    {"UnknownShortOptionRefuses", {"-x", "a"}, LauncherAction::Refuse, {}, 1},
    {"UnknownLongOptionRefusesEvenWithHelp", {"--help", "--all"}, LauncherAction::Refuse, {}, 1},
    {"EachUnknownOptionIsNamed", {"-x", "a", "--all"}, LauncherAction::Refuse, {}, 2},
    {"AfterEndOfOptionsDashesAreFolders", {"--", "-x", "--help", "--"}, LauncherAction::ConvertFolders,
     {"-x", "--help", "--"}},
    {"ALoneDashIsAFolderName", {"-"}, LauncherAction::ConvertFolders, {"-"}},
    {"NamesKeepSpacesAndNewlines", {"with space", "new\nline"}, LauncherAction::ConvertFolders,
     {"with space", "new\nline"}},
    {"NoWindow", {"--no-window", "a", "b"}, LauncherAction::ConvertWithoutWindow, {"a", "b"}, 0, true},
    {"Check", {"a", "--check"}, LauncherAction::CheckOnly, {"a"}, 0, true},
    {"CheckNeedsNoWindowToBeSaid", {"--check", "--no-window", "a"}, LauncherAction::CheckOnly, {"a"}, 0, true},
    {"Undo", {"--undo", "a"}, LauncherAction::UndoFolders, {"a"}},
    {"UndoWithoutAWindow", {"--no-window", "--undo", "a"}, LauncherAction::UndoFolders, {"a"}, 0, true},
    {"CheckAndUndoRefuse", {"--check", "--undo", "a"}, LauncherAction::Refuse, {}, 1, true},
    {"UndoWithoutAFolderRefuses", {"--undo"}, LauncherAction::Refuse, {}, 1},
    {"ARefusedScriptCallStaysWindowless", {"--no-window", "--bogus", "a"}, LauncherAction::Refuse, {}, 1, true},
    {"ModesAfterEndOfOptionsAreFolders", {"--", "--undo"}, LauncherAction::ConvertFolders, {"--undo"}},
    {"RecursiveWithoutAWindow", {"-r", "--no-window", "a"}, LauncherAction::ConvertWithoutWindow, {"a"}, 0, true},
    {"RecursiveCheck", {"--check", "--recursive", "a"}, LauncherAction::CheckOnly, {"a"}, 0, true},
    {"RecursiveUndo", {"--undo", "-r", "a"}, LauncherAction::UndoFolders, {"a"}},
    {"RecursiveInTheWindowRefuses", {"-r", "a"}, LauncherAction::Refuse, {}, 1},
    {"QuietWithoutAWindow", {"-q", "--no-window", "a"}, LauncherAction::ConvertWithoutWindow, {"a"}, 0, true,
     ReportDetail::Quiet},
    {"QuietUndo", {"--undo", "--quiet", "a"}, LauncherAction::UndoFolders, {"a"}, 0, false, ReportDetail::Quiet},
    {"VerboseWithoutAWindow", {"--no-window", "-v", "-r", "a"}, LauncherAction::ConvertWithoutWindow, {"a"}, 0, true,
     ReportDetail::Verbose},
    {"QuietAndVerboseRefuse", {"-q", "-v", "--no-window", "a"}, LauncherAction::Refuse, {}, 1, true},
    {"QuietInTheWindowRefuses", {"-q", "a"}, LauncherAction::Refuse, {}, 1},
    {"QuietCheckRefuses", {"--check", "-q", "a"}, LauncherAction::Refuse, {}, 1, true},
    {"VerboseUndoRefuses", {"--undo", "--no-window", "-v", "a"}, LauncherAction::Refuse, {}, 1, true},
    {"VerboseCheckRefuses", {"--check", "--verbose", "a"}, LauncherAction::Refuse, {}, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReadLauncherArgumentsTest, ::testing::ValuesIn(kArgumentsCases),
                         [](const auto& row) { return std::string(row.param.what); });

// Holds one specimen of each kind of name: a folder, a folder whose name starts with a dash, a
// file, a link to a folder and a link to nothing.
class CheckFoldersTest : public ::testing::Test
{
protected:
    CheckFoldersTest()
    {
        std::filesystem::create_directory(m_folder / "good");
        std::filesystem::create_directory(m_folder / "-dash and space");
        WriteFileBytes(m_folder / "good/picture.bmp", {});
        // A relative link target is resolved from the folder the link lies in, so this one leads
        // to the "good" beside it.
        std::filesystem::create_directory_symlink("good", m_folder.Path() / "link to good");
        std::filesystem::create_symlink("missing", m_folder.Path() / "dangling");
    }

    TempFolder m_folder;
    // Has to be declared after m_folder, whose path its initializer reads. Members are destroyed
    // in reverse order, so this one also goes first.
    WorkingDirectory m_inside{m_folder.Path()};
};

TEST_F(CheckFoldersTest, OpensEveryFolderWhenAllAreFolders)
{
    // Three of the four names lead to the same directory, yet four folders are expected:
    // duplicates are kept, one result for each name.
    const CheckedFolders checked = CheckFolders({"good", "link to good", "-dash and space", m_folder / "good"});
    EXPECT_TRUE(checked.problems.empty());
    ASSERT_EQ(checked.folders.size(), 4U);
    struct stat opened{};
    struct stat named{};
    // Comparing inode numbers shows that the descriptor is open on the very directory named, and
    // that the results keep the order of the names.
    ASSERT_EQ(fstat(checked.folders[2].Get(), &opened), 0);
    ASSERT_EQ(stat("-dash and space", &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
}

TEST_F(CheckFoldersTest, OneProblemPerRefusedNameAndNoFolderAtAll)
{
    const CheckedFolders checked = CheckFolders(
        {"good", "missing", "good/picture.bmp", "dangling", "", "smb://host/share", "file:///tmp", "good/missing"});
    EXPECT_TRUE(checked.folders.empty());
    EXPECT_EQ(checked.problems, (std::vector<std::string>{
                                    "'missing': no such folder",
                                    "'good/picture.bmp': not a folder; the tool converts whole folders, so give the folder itself",
                                    "'dangling': no such folder",
                                    "an empty FOLDER name",
                                    "'smb://host/share': only local folders can be converted",
                                    "'good/missing': no such folder",
                                }));
}

// One name each: a local path or a URI, as a shell or GNOME Files gives it. {root} stands for the
// fixture's folder; a row without a problem names the folder it must open.
struct FolderNameCase
{
    const char* what;
    std::string name;
    std::string problem;
    std::string folder;
};

std::ostream& operator<<(std::ostream& out, const FolderNameCase& c) { return out << c.what; }

// Takes only the parameter interface, since TestWithParam would bring in a second ::testing::Test
// base beside the fixture's.
class CheckFolderNameTest : public CheckFoldersTest, public ::testing::WithParamInterface<FolderNameCase>
{
protected:
    std::string WithRoot(std::string text) const
    {
        // The search starts over after each replacement, so it ends only because the fixture's
        // path does not itself contain "{root}". The path goes in unescaped, both into URIs and
        // into expected messages, so it must hold nothing that either would escape.
        for (std::size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
            text.replace(at, 6, m_folder.Path().string());
        }
        return text;
    }
};

TEST_P(CheckFolderNameTest, OpensTheFolderItNamesOrSaysWhyNot)
{
    const FolderNameCase& row = GetParam();
    std::filesystem::create_directory(m_folder / "new\nline");
    std::filesystem::create_directory(m_folder / "with space");
    std::filesystem::create_directory(m_folder / "\xED\x88\xAC\xEB\xAA\x85");
    // A lone E9 byte is not valid UTF-8. The name has to pass through as bytes, without being
    // converted to text on the way.
    std::filesystem::create_directory(m_folder / "caf\xE9");
    std::filesystem::create_directory(m_folder / "100%");
    // Unescaped, '#' and '?' would begin a URI's fragment and query; as %23 and %3F they are part
    // of the name.
    std::filesystem::create_directory(m_folder / "a#b?c");

    const CheckedFolders checked = CheckFolders({WithRoot(row.name)});
    if (!row.problem.empty()) {
        EXPECT_EQ(checked.problems, std::vector<std::string>{WithRoot(row.problem)});
        EXPECT_TRUE(checked.folders.empty());
        return;
    }
    EXPECT_EQ(checked.problems, std::vector<std::string>{});
    ASSERT_EQ(checked.folders.size(), 1U);
    struct stat opened{};
    struct stat named{};
    ASSERT_EQ(fstat(checked.folders[0].Get(), &opened), 0);
    ASSERT_EQ(stat((m_folder / row.folder).c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
    // Shown as a person reads it: a URI by the path it names, decoded; a path as it was given.
    ASSERT_EQ(checked.shown.size(), 1U);
    const bool uri = row.name.find("://") != std::string::npos;
    EXPECT_EQ(checked.shown[0], uri ? m_folder / row.folder : WithRoot(row.name));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckFolderNameTest,
    ::testing::Values(
        FolderNameCase{"FileUriWithAnEscapedNewline", "file://{root}/new%0Aline", "", "new\nline"},
        FolderNameCase{"FileUriWithAnEscapedSpace", "file://{root}/with%20space", "", "with space"},
        FolderNameCase{"FileUriWithHangulEscaped", "file://{root}/%ED%88%AC%eb%aa%85", "", "\xED\x88\xAC\xEB\xAA\x85"},
        FolderNameCase{"FileUriWithABytePastUtf8", "file://{root}/caf%E9", "", "caf\xE9"},
        FolderNameCase{"FileUriWithAnEscapedPercent", "file://{root}/100%25", "", "100%"},
        FolderNameCase{"FileUriWithEscapedHashAndQuestionMark", "file://{root}/a%23b%3Fc", "", "a#b?c"},
        FolderNameCase{"FileUriOnLocalhostInCapitals", "FILE://LocalHost{root}/with%20space", "", "with space"},
        FolderNameCase{"FileUriWithAnUnescapedSpace", "file://{root}/with space", "", "with space"},
        FolderNameCase{"FileUriOfAMissingFolder", "file://{root}/new%0Aline%0A", "'{root}/new\\nline\\n': no such folder"},
        FolderNameCase{"FileUriOfAFile", "file://{root}/good/picture.bmp",
                       "'{root}/good/picture.bmp': not a folder; the tool converts whole folders, so give the folder itself"},
        FolderNameCase{"FileUriOnAnotherHost", "file://server{root}/good", "'file://server{root}/good': only local folders can be converted"},
        FolderNameCase{"FileUriWithoutAPath", "file://", "'file://': only local folders can be converted"},
        FolderNameCase{"Samba", "smb://host/share", "'smb://host/share': only local folders can be converted"},
        FolderNameCase{"Sftp", "sftp://me@host/home/me", "'sftp://me@host/home/me': only local folders can be converted"},
        FolderNameCase{"Trash", "trash:///", "'trash:///': only local folders can be converted"},
        FolderNameCase{"TruncatedEscape", "file://{root}/good%2", "'file://{root}/good%2': not a well-formed file URI"},
        FolderNameCase{"NonHexEscape", "file://{root}/%zzgood", "'file://{root}/%zzgood': not a well-formed file URI"},
        FolderNameCase{"EscapedSlash", "file://{root}%2Fgood", "'file://{root}%2Fgood': not a well-formed file URI"},
        FolderNameCase{"EscapedNul", "file://{root}/good%00", "'file://{root}/good%00': not a well-formed file URI"},
        FolderNameCase{"Fragment", "file://{root}/good#top", "'file://{root}/good#top': not a well-formed file URI"},
        FolderNameCase{"Query", "file://{root}/good?x=1", "'file://{root}/good?x=1': not a well-formed file URI"},
        FolderNameCase{"RemoteNameWithAnOverride", "smb://host/spoof\xE2\x80\xAEgnp",
                       "'smb://host/spoof\\u202egnp': only local folders can be converted"},
        FolderNameCase{"MissingNameWithANewline", "no\nsuch", "'no\\nsuch': no such folder"},
        FolderNameCase{"MissingNameWithCsiAsAByteAndAsACharacter", "csi\x9B[2J\xC2\x9B[2J",
                       "'csi\\x9b[2J\\u009b[2J': no such folder"},
        FolderNameCase{"MissingNameWithAnIsolate", "\xE2\x81\xA7" "evil", "'\\u2067evil': no such folder"}),
    [](const auto& row) { return std::string(row.param.what); });

// The colon alone does not make a URI; "://" has to follow the scheme.
TEST_F(CheckFoldersTest, AFolderNamedLikeASchemeWithoutSlashesIsStillAFolder)
{
    std::filesystem::create_directory(m_folder / "notes:");
    EXPECT_TRUE(CheckFolders({"notes:"}).problems.empty());
}

// A scheme starts with a letter: "2024://notes" is the folder notes in the folder "2024:".
TEST_F(CheckFoldersTest, ANameWhoseSchemeWouldStartWithADigitIsAFolder)
{
    std::filesystem::create_directories(m_folder / "2024:/notes");
    EXPECT_TRUE(CheckFolders({"2024://notes"}).problems.empty());
}

TEST_F(CheckFoldersTest, SchemesWithPlusDashAndDotAreURIs)
{
    EXPECT_EQ(CheckFolders({"svn+ssh://host/repo", "x-my.app://thing"}).problems,
              (std::vector<std::string>{
                  "'svn+ssh://host/repo': only local folders can be converted",
                  "'x-my.app://thing': only local folders can be converted",
              }));
}

// Root may list any folder, so as root the check runs in a child that takes nobody's identity.
TEST_F(CheckFoldersTest, RefusesAFolderItCannotList)
{
    constexpr uid_t kNobody = 65534;
    const std::vector<std::string> expected{"'closed': cannot be read: Permission denied"};
    std::filesystem::create_directory(m_folder / "closed");
    // The owner has write and search but not read, and others have search only, so listing is
    // denied to whichever of the two the check runs as.
    ASSERT_EQ(chmod("closed", 0301), 0);  // reachable, not listable
    if (geteuid() != 0) {
        EXPECT_EQ(CheckFolders({"closed"}).problems, expected);
        return;
    }
    // The child is neither owner nor root, so it needs search permission on the fixture's folder
    // to reach "closed" inside it.
    ASSERT_EQ(chmod(m_folder.Path().c_str(), 0711), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user is no longer root, the process may not
        // change its group.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(2);
        }
        // A failed EXPECT in the child would be recorded only in the child's memory, so the result
        // travels as the exit status. _exit also skips destructors and exit handlers, leaving the
        // fixture and the test report to the parent.
        _exit(CheckFolders({"closed"}).problems == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused as expected; 2: could not become nobody";
}

TEST(QuotedNameTest, EscapesWhatWouldBreakTheLine)
{
    EXPECT_EQ(QuotedName("plain name"), "'plain name'");
    EXPECT_EQ(QuotedName("new\nline\ttab"), "'new\\nline\\ttab'");
    // Control characters without a short form become two hex digits: the bell is \x07 and DEL
    // \x7f. The backslash is doubled, so a name that really contains \n as two characters cannot
    // be mistaken for one with a newline.
    EXPECT_EQ(QuotedName(std::string("bell\a\x7f") + "\\"), "'bell\\x07\\x7f\\\\'");
    EXPECT_EQ(QuotedName("\xed\x95\x9c"), "'\xed\x95\x9c'");  // UTF-8 stays as it is
}

TEST(ToolBesideLauncherTest, IsInTheFolderOfTheRunningExecutable)
{
    // On Linux this link names the running executable, here the test program itself, so the
    // expected path lies in the test's own folder. Only the path is compared; no tool has to exist
    // there.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(ToolBesideLauncher(), (self.parent_path() / "transparency").string());
}

TEST(ToolProblemTest, NamesAMissingTool)
{
    EXPECT_EQ(ToolProblem("/nonexistent/transparency"),
              "the tool is not installed beside this command (/nonexistent/transparency): No such file or directory");
    // An empty string means that there is no problem.
    EXPECT_EQ(ToolProblem("/bin/sh"), "");
}

}  // namespace
