#pragma once

// The rules of transparency-in-folder, which starts the tool in each folder a person named, one
// after another. A conversion of the wrong folder takes an undo to repair, so every doubt about the command line ends in a
// refusal before anything runs.

#include "system/file_descriptor.h"

#include <span>
#include <string>
#include <vector>

enum class LauncherAction { ConvertFolders, ConvertWithoutWindow, CheckOnly, UndoFolders, ShowHelp, ShowVersion, Refuse };

// What a run with no window says on stdout: a summary line for each folder; with --quiet nothing,
// and failures on stderr alone; with --verbose also each file converted, as it reads in the folder.
enum class ReportDetail { Summary, Quiet, Verbose };

struct LauncherRequest {
    LauncherAction action = LauncherAction::Refuse;
    std::vector<std::string> folders;
    std::vector<std::string> problems;  // one line each, for stderr and the box
    // --no-window or --check was given: a script's call, which no box may hold up, display or not.
    bool windowless = false;
    bool recursive = false;  // every folder below each FOLDER, as a folder of its own
    ReportDetail detail = ReportDetail::Summary;
};

// Reads the arguments after the program name. "--" ends the options; any other argument that
// starts with '-' before it is an option, and an unknown one refuses the whole command.
LauncherRequest ReadLauncherArguments(std::span<const char* const> arguments);

struct CheckedFolders {
    std::vector<FileDescriptor> folders;  // opened in the order given, while every check passed
    std::vector<std::string> shown;       // each as a person reads it: a file URI as its path
    std::vector<std::string> problems;
};

// Opens every folder to be converted, so that what runs later is the folder that was checked even
// if its name changes meanwhile. A file:// URI (a file manager's selection) stands for the local
// folder it names; any other URI is a remote folder, which cannot be converted. A problem with any
// of them is a reason to convert none.
CheckedFolders CheckFolders(const std::vector<std::string>& names);

// With --recursive: each folder checked, and after it every folder below it, depth first and by
// name, each a folder of its own. Links to folders are not followed, and other file systems are
// not entered (as find -xdev). A folder below that cannot be read is a problem, told beside the rest.
CheckedFolders FoldersBelow(CheckedFolders checked);

// Where the tool is: beside the launcher's own executable, whatever PATH or the environment say.
std::string ToolBesideLauncher();

// Why the tool cannot be started, or nothing when it can.
std::string ToolProblem(const std::string& tool);

// Describes a folder name on one line: quoted, with control characters (a newline in a name, say)
// written as escapes.
std::string QuotedName(const std::string& name);

std::string LauncherUsage();
std::string LauncherVersion();

// Writes the text to stdout and makes sure it got there (a full disk, a closed pipe): 0, or 1
// with a line on stderr, as GNU programs do for --help and --version.
int PrintToStdout(const std::string& text);

// Turns back, in each folder in turn, every conversion on record whose file is still as it left it;
// says on stdout what each folder had, and on stderr which files were left, and gives those lines
// back, for a box where nobody reads either. Returns 0, or 1 when a file on record could not be
// turned back.
struct UndoReport
{
    int status = 0;
    std::vector<std::string> lines;
};
UndoReport UndoInFolders(const std::vector<FileDescriptor>& folders, const std::vector<std::string>& names,
                         ReportDetail detail = ReportDetail::Summary);

// For scripts and build pipelines: converts each folder in turn with the same core and record as the
// window, and no display. Each file that could not be converted is named on stderr, as is the
// progress where stderr is a terminal; each folder ends with its summary on stdout, as detail
// says. Returns 0, or 1 when a file could not be converted; after a stop signal the launcher ends
// by it.
int ConvertInFoldersWithoutWindow(const std::vector<FileDescriptor>& folders, const std::vector<std::string>& names,
                                  ReportDetail detail = ReportDetail::Summary);

// Changes nothing: names on stdout, one a line, every file a conversion of the folders would
// change. Returns 0 when there are none and 1 when there are (a CI job asserting a folder converted).
int ListFilesToConvert(const std::vector<FileDescriptor>& folders, const std::vector<std::string>& names);

// Runs the tool in each folder in turn, waiting for each run to end before the next, and returns
// the launcher's exit status: 0 when every run gave 0, otherwise the first other status. A run that
// gives 2 (the tool could not start) stops the rest. A run killed by a signal, or a quit signal
// that reached the launcher, stops the rest too, and the launcher then ends by that signal.
int RunToolInFolders(const std::string& tool, std::vector<FileDescriptor> folders);
