#pragma once

#include <string>

// Qt, GLib and the X connection take about twenty file descriptors before a window shows, and
// GLib ends the process with SIGTRAP when it finds none free; the conversion wants some of its
// own. Before the application object exists, this makes sure that enough are free, raising the
// soft limit on open files as far as the hard one allows when that is what it takes.
// Returns a sentence that says why too few are free, or nothing when enough are.
std::string DescriptorShortage();
