/*
 * Reads the command line into a request, opens and checks the folders it names, and then converts,
 * undoes or lists in them one after another. Once opened, folders are held as descriptors, which
 * the work enters with fchdir; the names kept at the same index serve the messages. Conversion
 * with a window runs in a forked child for each folder, to which a signal handler passes quit
 * signals through two globals. The windowless conversion and the undo run in this process instead,
 * and look for a stop signal between folders.
 */
#include "app/launcher.h"

#include "batch/bitmap_walk.h"
#include "batch/name_on_one_line.h"
#include "batch/stop_signals.h"
#include "bitmap/path_parts.h"
#include "bitmap/translated_text.h"
#include "system/folder_listing.h"
#include "system/signal_disposition.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <span>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#ifndef TRANSPARENCY_VERSION
// A build that sets no version still compiles, and prints "transparency-in-folder unknown".
#define TRANSPARENCY_VERSION "unknown"
#endif

namespace {

// One list for both the handlers and the blocked set, so that a signal which is forwarded is also
// one held back around fork.
constexpr std::array kQuitSignals{SIGINT, SIGTERM, SIGHUP};

// Written only while the quit signals are blocked, so the handler does not run between a fork and
// the noting of its pid.
volatile sig_atomic_t g_toolInHand = 0;  // the pid of the tool's run, 0 between runs
volatile sig_atomic_t g_quitSignal = 0;  // the latest quit signal that reached the launcher

// Keeps to what a signal handler may do: it sets a flag and calls kill. The run loop acts on the
// flag later.
extern "C" void ForwardQuitSignal(int signalNumber)
{
    // The signal may arrive between a failed call and the reading of its errno, which kill could
    // overwrite.
    const int savedErrno = errno;
    g_quitSignal = signalNumber;
    // Without this test, kill with pid 0 would signal the launcher's whole process group.
    if (g_toolInHand > 0) {
        kill(g_toolInHand, signalNumber);
    }
    errno = savedErrno;
}

// A lone "-" is too short to be an option and counts as a folder name. So does an empty argument,
// which CheckedFolderProblem then refuses.
bool IsOption(std::string_view argument)
{
    return argument.size() > 1 && argument.front() == '-';
}

// "smb://host/share", "file:///home/me": what a file manager passes for a folder it cannot give
// as a local path.
bool LooksLikeUri(std::string_view name)
{
    const std::size_t colon = name.find("://");
    if (colon == std::string_view::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(name[0])) == 0) {
        return false;
    }
    for (const char c : name.substr(0, colon)) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// "file:///home/me", "file://localhost/home/me": URIs of the local file system, the only kind a
// folder can be converted through.
constexpr std::string_view kFileScheme = "file://";

bool IsFileUri(std::string_view name)
{
    return name.size() >= kFileScheme.size() && strncasecmp(name.data(), kFileScheme.data(), kFileScheme.size()) == 0;
}

// Gives 0 to 15, or -1 for a character that is no hex digit: 'B' is lowered to 'b', and 'b' - 'a'
// + 10 is 11. The cast matters because tolower is undefined for negative values, which a plain
// char can hold.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const int lower = std::tolower(static_cast<unsigned char>(c));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The bytes the percent escapes stand for. Nothing when an escape is malformed, or stands for NUL
// or '/', which no file name holds and which would change what the path names.
std::optional<std::string> PercentDecoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%4", i is 1 and i + 2 is 3, the size, so the
        // escape counts as malformed. The second digit is read only once the first is known to be
        // good.
        const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0) || (high == 2 && low == 0xf)) {
            return std::nullopt;
        }
        // "%20" gives 2 * 16 + 0 = 32, a space. Adding 2 here and the loop's own step together
        // pass over the three characters.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

// What is wrong with a URI given as a FOLDER, or nothing, and then PATH is the local path it names.
std::string UriProblem(const std::string& name, std::string& path)
{
    if (!IsFileUri(name)) {
        return Translated("Launcher", "%1: only local folders can be converted").Arg(QuotedName(name));
    }
    const std::string_view rest = std::string_view(name).substr(kFileScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string host(rest.substr(0, slash));
    if (slash == std::string_view::npos || !(host.empty() || strcasecmp(host.c_str(), "localhost") == 0)) {
        return Translated("Launcher", "%1: only local folders can be converted").Arg(QuotedName(name));
    }
    std::optional<std::string> decoded;
    // A bare '?' or '#' would begin a query or a fragment, which no folder has. A folder with one
    // in its name has to be given with "%3F" or "%23"; otherwise decoded stays empty and the URI
    // is refused as malformed.
    if (rest.find_first_of("?#") == std::string_view::npos) {
        decoded = PercentDecoded(rest.substr(slash));
    }
    if (!decoded) {
        return Translated("Launcher", "%1: not a well-formed file URI").Arg(QuotedName(name));
    }
    path = std::move(*decoded);
    return {};
}

// The error comes in as a value because quoting the name may change errno. Two common errors get a
// sentence of their own, the others the system's text.
std::string FolderProblem(const std::string& name, int error)
{
    const std::string quoted = QuotedName(name);
    if (error == ENOENT) {
        return Translated("Launcher", "%1: no such folder").Arg(quoted);
    }
    if (error == ENOTDIR) {
        return Translated("Launcher", "%1: not a folder; the tool converts whole folders, so give the folder itself")
            .Arg(quoted);
    }
    return quoted + ": " + std::strerror(error);
}

// A file URI's folder is shown by the path it names, decoded: "%20" is not what a person wrote.
std::string CheckedFolderProblem(const std::string& name, FileDescriptor& folder, std::string& path)
{
    if (name.empty()) {
        return Translated("Launcher", "an empty FOLDER name");
    }
    // An ordinary path is shown and opened as given; for a file URI, UriProblem replaces it with
    // the decoded path.
    path = name;
    if (LooksLikeUri(name)) {
        if (std::string problem = UriProblem(name, path); !problem.empty()) {
            return problem;
        }
    }
    // O_PATH needs no read permission on the folder, hence the separate access check below.
    // O_DIRECTORY makes a plain file fail with ENOTDIR, which FolderProblem relies on for its
    // wording.
    folder = FileDescriptor(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen()) {
        return FolderProblem(path, errno);
    }
    // The tool lists the folder and rewrites files in it.
    if (access(path.c_str(), R_OK | X_OK) != 0) {
        const int error = errno;
        return Translated("Launcher", "%1: cannot be read: %2").Arg(QuotedName(path)).Arg(std::strerror(error));
    }
    return {};
}

// After a failed fchdir, with its errno. Each errno is taken before a text is looked up, which may
// change it.
std::string CannotEnterWith(const std::string& name, int error)
{
    return Translated("Launcher", "%1: cannot enter the folder: %2").Arg(QuotedName(name)).Arg(std::strerror(error));
}

std::string CannotEnter(const std::string& name)
{
    return CannotEnterWith(name, errno);
}

// Used as the handler's mask as well as for blocking around the fork and the clearing of the pid.
sigset_t QuitSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kQuitSignals) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

// A signal the launcher was started with ignored (nohup, a background job) stays ignored, here and
// in the tool, which inherits it.
std::vector<int> CatchQuitSignals()
{
    std::vector<int> caught;
    for (const int signalNumber : kQuitSignals) {
        if (IsIgnoredSignal(signalNumber)) {
            continue;
        }
        struct sigaction action{};
        action.sa_handler = ForwardQuitSignal;
        // Holds the other quit signals back while the handler runs, so that one handler is not
        // interrupted by another.
        action.sa_mask = QuitSignalSet();
        action.sa_flags = SA_RESTART;
        // Only signals whose handler was really installed are returned. StartTool resets just
        // these, so an ignored one stays ignored through exec.
        if (sigaction(signalNumber, &action, nullptr) == 0) {
            caught.push_back(signalNumber);
        }
    }
    return caught;
}

// The tool's own end is what a core file would show; the launcher only passes the signal on.
[[noreturn]] void EndByRunSignal(int signalNumber)
{
    const rlimit noCoreFile{0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFile);
    EndBySignal(signalNumber);
}

// In the child, between fork and exec. The quit signals get their default action back before they
// are unblocked, so one that arrives before exec ends this run instead of being lost.
[[noreturn]] void StartTool(const std::string& tool, int folder, const std::vector<int>& caught,
                            const sigset_t& launcherMask)
{
    for (const int signalNumber : caught) {
        signal(signalNumber, SIG_DFL);
    }
    // The signal mask survives exec: without this the tool would start with the quit signals
    // blocked and could not be stopped by them.
    sigprocmask(SIG_SETMASK, &launcherMask, nullptr);
    // The child changes folder, not the launcher. It exits with 1 rather than 2 because
    // RunToolInFolders gives up at 2, and one folder that cannot be entered says nothing about the
    // next.
    if (fchdir(folder) != 0) {
        const int error = errno;
        const std::string problem = Translated("Launcher", "cannot enter a folder: %1").Arg(std::strerror(error));
        std::fprintf(stderr, "transparency-in-folder: %s\n", problem.c_str());
        // _exit skips the exit handlers and the stdio buffers copied from the launcher, which
        // would otherwise be run and written twice.
        _exit(1);
    }
    // execv wants pointers to non-const char but leaves the strings unchanged. The tool gets its
    // own path as its only argument; the null ends the list.
    std::array<char*, 2> arguments{const_cast<char*>(tool.c_str()), nullptr};
    execv(tool.c_str(), arguments.data());
    // Reached only when execv failed, since a successful one does not return. Status 2 then ends
    // the launcher's loop, as the same tool would fail to start in every other folder.
    const int error = errno;
    const std::string problem = Translated("Launcher", "cannot start %1: %2").Arg(tool).Arg(std::strerror(error));
    std::fprintf(stderr, "transparency-in-folder: %s\n", problem.c_str());
    _exit(2);
}

// When signal is not 0, exitStatus just keeps its default 0 and must not be read as success, so
// callers look at signal first.
struct RunEnd {
    int exitStatus = 0;
    int signal = 0;  // the signal that killed the run, or 0
};

RunEnd RunToolIn(const std::string& tool, int folder, const std::vector<int>& caught)
{
    const sigset_t quitSignals = QuitSignalSet();
    sigset_t launcherMask;
    // A quit signal that arrives between the fork and the noting of the pid stays pending, and is
    // forwarded as soon as the mask is restored. The old mask is kept for the child as well.
    sigprocmask(SIG_BLOCK, &quitSignals, &launcherMask);
    const pid_t pid = fork();
    if (pid == 0) {
        StartTool(tool, folder, caught, launcherMask);
    }
    if (pid < 0) {
        const int error = errno;
        sigprocmask(SIG_SETMASK, &launcherMask, nullptr);
        const std::string problem = Translated("Launcher", "cannot start the tool: %1").Arg(std::strerror(error));
        std::fprintf(stderr, "transparency-in-folder: %s\n", problem.c_str());
        // The same status as a tool that could not be executed, so the loop stops here too.
        return {.exitStatus = 2};
    }
    g_toolInHand = pid;
    sigprocmask(SIG_SETMASK, &launcherMask, nullptr);

    // Waits without reaping: until it is reaped the pid cannot be reused, so a forwarded signal can
    // reach no other process.
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, &quitSignals, nullptr);
    // Cleared before waitpid reaps the child, because after that the number may belong to another
    // process. A signal that comes later is only noted.
    g_toolInHand = 0;
    sigprocmask(SIG_SETMASK, &launcherMask, nullptr);

    int status = 0;
    // Returns at once, as the child has already ended, and yields the status in the form that the
    // W macros read.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return {.signal = WTERMSIG(status)};
    }
    return {.exitStatus = WEXITSTATUS(status)};
}

}  // namespace

// Gathers the flags first and judges their combinations afterwards, so the order of options makes
// no difference. Problems are collected rather than ending the reading, which lets one refusal
// name them all. The arguments must come without the program's name, which would be taken for a
// folder.
LauncherRequest ReadLauncherArguments(std::span<const char* const> arguments)
{
    LauncherRequest request;
    bool help = false;
    bool version = false;
    bool undo = false;
    bool noWindow = false;
    bool check = false;
    bool recursive = false;
    bool quiet = false;
    bool verbose = false;
    bool optionsEnded = false;
    for (const char* argument : arguments) {
        const std::string_view text(argument);
        // Options and folders may be mixed, as in "-r a --undo b". After "--" everything is a
        // folder, even "--help" or a second "--".
        if (optionsEnded || !IsOption(text)) {
            request.folders.emplace_back(text);
        } else if (text == "--") {
            optionsEnded = true;
        } else if (text == "--help" || text == "-h") {
            help = true;
        } else if (text == "--version") {
            version = true;
        } else if (text == "--undo") {
            undo = true;
        } else if (text == "--no-window") {
            noWindow = true;
        } else if (text == "--check") {
            check = true;
        } else if (text == "--recursive" || text == "-r") {
            recursive = true;
        } else if (text == "--quiet" || text == "-q") {
            quiet = true;
        } else if (text == "--verbose" || text == "-v") {
            verbose = true;
        } else {
            request.problems.push_back(
                Translated("Launcher", "unknown option %1 (a folder whose name starts with '-' goes after --)")
                    .Arg(QuotedName(std::string(text))));
        }
    }
    // Set before the combinations are judged, so it also holds in a request that is refused.
    request.windowless = noWindow || check;
    request.recursive = recursive;
    if (check && undo) {
        request.problems.push_back(
            Translated("Launcher", "--check changes nothing, --undo changes files back: give one of them"));
    }
    if (recursive && !noWindow && !check && !undo) {
        request.problems.push_back(Translated(
            "Launcher", "--recursive goes with --no-window, --check or --undo: the window converts one folder at a time"));
    }
    // At most one of these three complaints is made: with both options given, whether each fits
    // the mode is not asked.
    if (quiet && verbose) {
        request.problems.push_back(Translated("Launcher", "--quiet says less, --verbose says more: give one of them"));
    } else if (quiet && (check || (!noWindow && !undo))) {
        request.problems.push_back(
            Translated("Launcher", "--quiet goes with --no-window or --undo: it keeps their summary lines off stdout"));
    } else if (verbose && (check || undo || !noWindow)) {
        request.problems.push_back(Translated("Launcher", "--verbose goes with --no-window: it names each file converted"));
    }
    request.detail = quiet ? ReportDetail::Quiet : verbose ? ReportDetail::Verbose : ReportDetail::Summary;
    // Problems come first, so "--help" beside an unknown option is refused. Help and version come
    // before the test for folders because they need none.
    if (!request.problems.empty()) {
        request.action = LauncherAction::Refuse;
    } else if (help) {
        request.action = LauncherAction::ShowHelp;
    } else if (version) {
        request.action = LauncherAction::ShowVersion;
    } else if (request.folders.empty()) {
        request.action = LauncherAction::Refuse;
        request.problems.push_back(Translated("Launcher", "no folder given: select the folders to convert, or name them after the "
                                                           "command (see --help)"));
    } else {
        // "--undo --no-window" undoes, since undo is asked first. Check and undo together were
        // refused above, so their order here decides nothing.
        request.action = undo ? LauncherAction::UndoFolders
            : check           ? LauncherAction::CheckOnly
            : noWindow        ? LauncherAction::ConvertWithoutWindow
                              : LauncherAction::ConvertFolders;
    }
    return request;
}

namespace {

// The folders right inside folder, by name: no link to one, none on another file system.
std::vector<std::string> SubfolderNames(int folder, dev_t device)
{
    // Without AT_SYMLINK_NOFOLLOW a link to a folder would count as a folder and could lead the
    // descent round in a circle. The name is copied into a string because fstatat needs a
    // terminating NUL. A different device number marks a mount point, which is left out.
    return SortedNames(folder, [folder, device](std::string_view name) {
        struct stat status{};
        return fstatat(folder, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)
            && status.st_dev == device;
    });
}

// Adds a folder before those below it, siblings in the order SortedNames gives: a, a/b, a/b/c,
// a/d. Each folder found keeps its descriptor open in the tree, so a large tree holds as many open
// files.
void AddFolderAndBelow(CheckedFolders& tree, FileDescriptor folder, const std::string& shown, dev_t device)
{
    // Taken before the move, after which the parameter no longer holds the descriptor. The number
    // stays valid for the calls below because the tree now owns it.
    const int at = folder.Get();
    tree.folders.push_back(std::move(folder));
    tree.shown.push_back(shown);
    for (const std::string& name : SubfolderNames(at, device)) {
        const std::string path = PathIn(shown, name);
        // Opened relative to its parent, so a rename higher up does not matter. O_NOFOLLOW refuses
        // a name that has become a link since it was listed.
        FileDescriptor below(openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The tool lists the folder and rewrites files in it.
        if (!below.IsOpen() || faccessat(below.Get(), ".", R_OK | X_OK, 0) != 0) {
            const int error = errno;
            tree.problems.push_back(
                Translated("Launcher", "%1: cannot be read: %2").Arg(QuotedName(path)).Arg(std::strerror(error)));
            // Only this subfolder is passed over: its siblings are still visited, and the problem
            // stays beside the folders for the caller to weigh.
            continue;
        }
        AddFolderAndBelow(tree, std::move(below), path, device);
    }
}

}  // namespace

// Takes its argument by value because the descriptors are moved out of it into the tree. Problems
// found earlier are carried along.
CheckedFolders FoldersBelow(CheckedFolders checked)
{
    CheckedFolders tree;
    tree.problems = std::move(checked.problems);
    for (std::size_t i = 0; i < checked.folders.size(); ++i) {
        struct stat status{};
        if (fstat(checked.folders[i].Get(), &status) != 0) {
            const int error = errno;
            tree.problems.push_back(CannotEnterWith(checked.shown[i], error));
            continue;
        }
        // The device of each given folder bounds its own descent, so folders given on different
        // file systems are each walked within theirs.
        AddFolderAndBelow(tree, std::move(checked.folders[i]), checked.shown[i], status.st_dev);
    }
    return tree;
}

// All or nothing: one refused name empties both lists. The remaining names are checked all the
// same, so that every problem is reported in one go.
CheckedFolders CheckFolders(const std::vector<std::string>& names)
{
    CheckedFolders checked;
    for (const std::string& name : names) {
        FileDescriptor folder;
        std::string path;
        std::string problem = CheckedFolderProblem(name, folder, path);
        if (!problem.empty()) {
            checked.problems.push_back(std::move(problem));
        } else {
            // Both lists grow together, so folders[i] and shown[i] always belong to the same
            // folder.
            checked.folders.push_back(std::move(folder));
            checked.shown.push_back(std::move(path));
        }
    }
    if (!checked.problems.empty()) {
        checked.folders.clear();
        checked.shown.clear();
    }
    return checked;
}

std::string ToolBesideLauncher()
{
    std::error_code error;
    // The kernel's link names the program file itself, even when the command was started through a
    // symbolic link or found by PATH. A launcher in /usr/bin thus gives /usr/bin/transparency.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return (self.parent_path() / "transparency").string();
}

std::string ToolProblem(const std::string& tool)
{
    // An empty path is how ToolBesideLauncher says that it could not read the link.
    if (tool.empty()) {
        return Translated("Launcher", "cannot tell where this command is installed (is /proc mounted?)");
    }
    if (access(tool.c_str(), X_OK) != 0) {
        const int error = errno;
        return Translated("Launcher", "the tool is not installed beside this command (%1): %2")
            .Arg(tool)
            .Arg(std::strerror(error));
    }
    return {};
}

// The quotes show where a name with spaces at its ends begins and stops.
std::string QuotedName(const std::string& name)
{
    // Appended, not added up: GCC 12 warns of a false overlap in "'" + std::string.
    std::string quoted(1, '\'');
    quoted += NameOnOneLine(name);
    quoted += '\'';
    return quoted;
}

// The exit statuses promised at the end are those the functions below return, so a change to
// either has to be made in both.
std::string LauncherUsage()
{
    return Translated("Launcher", "Usage: transparency-in-folder [-r] [-q | -v] [--no-window | --check | --undo] [--] FOLDER...\n"
           "Converts every 8-bit BMP file in each FOLDER in place, one folder after another: the\n"
           "colour of each picture's top-left pixel moves to palette index 0. Subfolders are not\n"
           "entered unless -r is given. Every conversion is kept on record, so that a run cut short\n"
           "is finished by the next and a conversion can be turned back.\n"
           "\n"
           "      --no-window  convert with no window and no display, for scripts and build\n"
           "                   pipelines; progress on stderr where it is a terminal, and a line\n"
           "                   for each folder on stdout: how many files were converted, already\n"
           "                   at index 0, left (not an 8-bit bitmap) and failed\n"
           "      --check      change nothing; list the files a conversion would change, and exit\n"
           "                   with 1 if there are any, 0 if there are none\n"
           "      --undo       turn back every file whose latest conversion is on record and which\n"
           "                   is still exactly as that conversion left it; others are left and named\n"
           "  -r, --recursive  with one of the three above: every folder below each FOLDER too, each\n"
           "                   on its own; links to folders and other file systems are not entered\n"
           "  -q, --quiet      with --no-window or --undo: nothing on stdout, only the failures on\n"
           "                   stderr\n"
           "  -v, --verbose    with --no-window: each file converted on stdout, before its folder's\n"
           "                   line\n"
           "  -h, --help       show this help and exit\n"
           "      --version    show the version and exit\n"
           "      --           end the options, for a FOLDER whose name starts with '-'\n"
           "\n"
           "Every FOLDER must be an existing local folder, given as a path or as a file:// URI;\n"
           "if one is not, nothing is converted.\n"
           "Exit status: 0 when every folder was converted; 1 when some files could not be\n"
           "converted and were left as they were; 2 when nothing was converted because a FOLDER\n"
           "was refused or the tool could not start. Stopped by a signal, the command ends by it.\n");
}

std::string LauncherVersion()
{
    // The macro must be a string literal, since it is joined to its neighbours by standing next to
    // them. These first two lines stay untranslated.
    return "transparency-in-folder " TRANSPARENCY_VERSION "\n"
           "Copyright (c) 2026 Seed 18fcf748 maintainers\n"
        + Translated("Launcher", "License MIT: <https://opensource.org/licenses/MIT>.\n"
                                 "This is free software: you are free to change and redistribute it.\n"
                                 "There is NO WARRANTY, to the extent permitted by law.\n")
              .Text();
}

// Returns an exit status, 0 or 1. A successful fputs may only have filled the buffer; an error
// such as a full disk often shows at the flush, so both are checked.
int PrintToStdout(const std::string& text)
{
    const bool written = std::fputs(text.c_str(), stdout) >= 0;
    if (written && std::fflush(stdout) == 0) {
        return 0;
    }
    const int error = errno;
    std::fprintf(stderr, "transparency-in-folder: %s: %s\n", Translated("Launcher", "write error").Text().c_str(),
                 std::strerror(error));
    return 1;
}

// Collects its lines in the report whatever the detail asked for; Quiet only keeps them off
// stdout.
UndoReport UndoInFolders(const std::vector<FileDescriptor>& folders, const std::vector<std::string>& names,
                         ReportDetail detail)
{
    WatchStopSignals();
    UndoReport report;
    bool anyUnconverted = false;
    bool anyStopsEveryFolder = false;
    for (std::size_t i = 0; i < folders.size() && StopSignal() == 0; ++i) {
        const std::string folder = QuotedName(names[i]);
        if (fchdir(folders[i].Get()) != 0) {
            report.lines.push_back(CannotEnter(names[i]));
            std::fprintf(stderr, "transparency-in-folder: %s\n", report.lines.back().c_str());
            // The loop ends here, and the test for status 0 after it keeps a later step from
            // lowering this 2 to 1.
            report.status = 2;
            break;
        }
        // Works on the current directory, so the fchdir above must have succeeded.
        const FolderUndo undo = UndoConversionsInFolder();
        const UndoCount& count = undo.count;
        const std::vector<UnconvertedFile>& unconverted = undo.unconverted;
        ReportUnconvertedFiles(stderr, unconverted, names[i]);
        // Three cases: the record could not be read; it holds nothing and no file failed; or the
        // counts are given, as in "2 of 3". An empty record with a failure still takes the last
        // form, so that the failure is not hidden behind "no conversion on record".
        report.lines.push_back(!count.recordRead ? Translated("Launcher", "%1: nothing undone").Arg(folder)
                               : count.onRecord == 0 && unconverted.empty()
                                   ? Translated("Launcher", "%1: no conversion on record to undo").Arg(folder)
                                   : Translated("Launcher", "%1: %2 of %3 conversions on record undone")
                                         .Arg(folder)
                                         .Arg(count.undone)
                                         .Arg(count.onRecord));
        if (detail != ReportDetail::Quiet) {
            std::printf("%s\n", report.lines.back().c_str());
            // Into a pipe or a file stdout is buffered; flushing keeps this line ahead of what the
            // next folder writes to stderr.
            std::fflush(stdout);
        }
        for (const UnconvertedFile& file : unconverted) {
            report.lines.push_back(NameOnOneLine(PathIn(names[i], file.name)) + ": " + DescribeOutcome(file.result));
        }
        anyUnconverted = anyUnconverted || !unconverted.empty();
        anyStopsEveryFolder = anyStopsEveryFolder || AnyStopsEveryFolder(unconverted);
    }
    // After a stop signal the process ends here by that signal, and no report is returned.
    EndByStopSignal();
    if (report.status == 0 && anyUnconverted) {
        // One failure that would stop every folder outweighs any number of ordinary ones: 2
        // instead of 1.
        report.status = anyStopsEveryFolder ? 2 : 1;
    }
    return report;
}

namespace {

void PrintSummary(const WalkSummary& summary, const std::string& name, ReportDetail detail)
{
    if (detail == ReportDetail::Verbose) {
        for (const std::string& converted : summary.converted) {
            // The folder is put before each name, so that equal file names from several folders
            // can be told apart.
            std::printf("%s\n", NameOnOneLine(PathIn(name, converted)).c_str());
        }
    }
    if (detail != ReportDetail::Quiet) {
        const std::string line = Translated("Launcher", "%1: %2 converted, %3 already at index 0, %4 left (not an 8-bit "
                                                         "bitmap), %5 failed")
                                     .Arg(QuotedName(name))
                                     .Arg(std::int64_t(summary.converted.size()))
                                     .Arg(summary.alreadyAtZero)
                                     .Arg(summary.notBitmaps)
                                     .Arg(summary.failed);
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

// Returns 0 when no file failed, 1 when some did, and 2 as soon as a folder cannot be entered or a
// failure would recur in every folder.
int ConvertInFoldersWithoutWindow(const std::vector<FileDescriptor>& folders, const std::vector<std::string>& names,
                                  ReportDetail detail)
{
    WatchStopSignals();
    // In a log file the control codes and repeated counts would only be clutter.
    const bool showProgress = isatty(STDERR_FILENO) != 0;
    int status = 0;
    for (std::size_t i = 0; i < folders.size() && StopSignal() == 0; ++i) {
        if (fchdir(folders[i].Get()) != 0) {
            std::fprintf(stderr, "transparency-in-folder: %s\n", CannotEnter(names[i]).c_str());
            return 2;
        }
        const std::string folder = QuotedName(names[i]);
        // A new walk for each folder, so its counts and failures concern that folder alone.
        BitmapWalk walk;
        const WalkSummary summary = walk.ConvertFolderWithoutWindow([&folder, &walk, showProgress] {
            if (showProgress) {
                // Overwritten in place, and cleared at the end of the folder.
                const std::string progress = Translated("Launcher", "%1: %2 of %3 files")
                                                 .Arg(folder)
                                                 .Arg(walk.ProcessedCount())
                                                 .Arg(walk.TotalCount());
                // "\r" goes back to the start of the line and "\033[K" erases the rest, so a
                // shorter text leaves no tail of a longer one.
                std::fprintf(stderr, "\r\033[Ktransparency-in-folder: %s", progress.c_str());
            }
        });
        // Cleared before the failures are reported, which go to stderr too and would otherwise
        // continue the progress line.
        if (showProgress) {
            std::fputs("\r\033[K", stderr);
        }
        ReportUnconvertedFiles(stderr, walk.Unconverted(), names[i]);
        if (AnyStopsEveryFolder(walk.Unconverted())) {
            return 2;  // the next folder would be refused the same way; the line says why
        }
        PrintSummary(summary, names[i], detail);
        // A folder without failures keeps the earlier status: failures in the first of three
        // folders still give 1 at the end.
        status = walk.Unconverted().empty() ? status : 1;
    }
    EndByStopSignal();
    return status;
}

// Stdout gets nothing but the paths, one to a line, so that a script can read them; messages go to
// stderr. A folder that cannot be entered ends the check with 2.
int ListFilesToConvert(const std::vector<FileDescriptor>& folders, const std::vector<std::string>& names)
{
    bool any = false;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (fchdir(folders[i].Get()) != 0) {
            std::fprintf(stderr, "transparency-in-folder: %s\n", CannotEnter(names[i]).c_str());
            return 2;
        }
        const auto pathOf = [&](const std::string& name) { return NameOnOneLine(PathIn(names[i], name)); };
        const BitmapsLookedAt looked = BitmapsAConversionWouldChange();
        for (const std::string& name : looked.toConvert) {
            std::printf("%s\n", pathOf(name).c_str());
            any = true;
        }
        // A file that could not be looked at may be one to convert: a check that passed over it
        // would pass where it should not.
        for (const UnconvertedFile& file : looked.notLookedAt) {
            std::fprintf(stderr, "transparency-in-folder: %s: %s\n", pathOf(file.name).c_str(),
                         DescribeOutcome(file.result).c_str());
            any = true;
        }
    }
    // A failed flush also gives 1: a list that was lost must not pass for an empty one.
    return std::fflush(stdout) == 0 && !any ? 0 : 1;
}

// Owns the descriptors, which keeps the folders open until the last run. The result is the first
// status that is not 0: runs ending in 0, 1 and 0 give 1, and a 2 after a 1 still gives 1.
int RunToolInFolders(const std::string& tool, std::vector<FileDescriptor> folders)
{
    const std::vector<int> caught = CatchQuitSignals();
    int result = 0;
    for (const FileDescriptor& folder : folders) {
        // A signal noted during the last run or since it ended starts no further folder, even if
        // the tool itself exited normally.
        if (g_quitSignal != 0) {
            break;
        }
        const RunEnd end = RunToolIn(tool, folder.Get(), caught);
        if (end.signal != 0) {
            // Ends the launcher by the same signal, so that its caller sees what killed the tool.
            EndByRunSignal(end.signal);
        }
        if (result == 0) {
            result = end.exitStatus;
        }
        if (end.exitStatus == 2) {
            break;  // the next run would fail the same way
        }
    }
    // The tool may have answered a forwarded signal with an ordinary exit; the launcher still ends
    // by the signal instead of returning that status.
    if (g_quitSignal != 0) {
        EndBySignal(g_quitSignal);
    }
    return result;
}
