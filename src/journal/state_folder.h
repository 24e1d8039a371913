#pragma once

#include "bitmap/outcome.h"
#include "system/file_descriptor.h"

#include <optional>
#include <string>

// The folder the records live in, $XDG_STATE_HOME/transparency (~/.local/state/transparency by
// default), and the rules that make what it holds trustworthy, after OpenSSH's StrictModes: the
// state folder and the record folder belong to the effective user, nobody else may write them, and
// neither is a symbolic link. A record is read from disk like any other input, and one that another
// user could plant or change would choose which bytes are written where.
struct StateFolder
{
    std::string path;
    FileDescriptor folder;  // the record folder, which every record and lock is opened in
};

// Where the state folders are, as the environment says: $XDG_STATE_HOME where it is absolute, else
// ~/.local/state; empty where neither says. Read once, by whoever makes the record, since the
// environment may not be read while another thread may change it.
std::string StateHomeOfEnvironment();

// The record folder under home, made where it is missing, or why it may not be used: Outcome::NoRecord with
// the errno where it cannot be had, StateFolderOfAnotherUser where it (or the first folder that
// would be made on the way to it) belongs to another user, StateFolderUntrusted where it is a link
// or others may write it. Never makes a folder in another user's home.
Checked OpenStateFolder(const std::string& home, StateFolder& state);

// Opens a file of the record folder without following a link or waiting on a FIFO; it is kept only
// if it is a regular file of the effective user. Where it is not, an open descriptor is closed and
// errno is EPERM.
FileDescriptor OpenOwnFile(const StateFolder& state, const std::string& name, int flags);
