#include "app/display_check.h"

#include "bitmap/translated_text.h"

#include <QString>
#include <QMessageLogger>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

bool IsSet(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

bool XServerAnswers()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);  // also frees a connection in error
    return answers;
}

// Where a Wayland client looks for the compositor: WAYLAND_DISPLAY, or wayland-0, in
// XDG_RUNTIME_DIR unless it is a path of its own. Empty when there is nowhere to look.
std::string WaylandSocketPath()
{
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const std::string name = display != nullptr && *display != '\0' ? display : "wayland-0";
    if (name.front() == '/') {
        return name;
    }
    if (!IsSet("XDG_RUNTIME_DIR")) {
        return {};
    }
    return std::string(std::getenv("XDG_RUNTIME_DIR")) + '/' + name;
}

// A socket left behind by a compositor that has ended still exists, so only a connection tells.
bool WaylandCompositorAnswers()
{
    const std::string path = WaylandSocketPath();
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return false;
    }
    const bool answers = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(socket);
    return answers;
}

bool IsSocket(const std::string& path)
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Qt asks for the session bus to offer the window to accessibility. With none in the
// environment nor at its usual place, D-Bus would start one itself ("autolaunch"): a fork at
// every start, and where dbus-launch is installed a bus daemon that outlives the program. A
// bus started that way has no screen reader on it, so nothing is lost by asking for none.
void KeepDBusFromStartingABus()
{
    if (IsSet("DBUS_SESSION_BUS_ADDRESS")
        || (IsSet("XDG_RUNTIME_DIR") && IsSocket(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus"))) {
        return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);  // an address no transport answers to
}

// The Wayland platform was chosen here, not by the user: a failure to start it is told apart.
bool g_waylandChosen = false;

// The context's strings are Qt's own literals, which outlive the program.
struct HeldMessage
{
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};

std::mutex g_heldMutex;
std::vector<HeldMessage> g_held;
QtMessageHandler g_passOn = nullptr;

void HoldOrGiveUp(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        const std::string line = "transparency: "
            + (g_waylandChosen
                   ? Translated("Program", "Qt cannot start its Wayland platform for the compositor that answers "
                                           "(is qt6-wayland installed?); nothing was converted.")
                         .Text()
                   : Translated("Program", "Qt cannot start the platform \"%1\" (QT_QPA_PLATFORM): its plugin is "
                                           "not installed or finds no display; nothing was converted.")
                         .Arg(platform != nullptr ? platform : "")
                         .Text())
            + '\n';
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
        _exit(2);
    }
    const std::lock_guard lock(g_heldMutex);
    g_held.push_back({type, context.file, context.line, context.function, context.category, text});
}

}  // namespace

void HoldQtMessagesWhilePlatformStarts()
{
    g_passOn = qInstallMessageHandler(HoldOrGiveUp);
}

void PassOnQtMessages()
{
    qInstallMessageHandler(g_passOn);
    const std::lock_guard lock(g_heldMutex);
    for (const HeldMessage& message : g_held) {
        g_passOn(message.type, QMessageLogContext(message.file, message.line, message.function, message.category),
                 message.text);
    }
    g_held.clear();
}

std::string PlatformWithoutScreen()
{
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen == nullptr) {
        return {};
    }
    // "offscreen:fontengine=freetype" and the like name the plugin before the colon.
    const std::string platform = std::string(chosen).substr(0, std::string(chosen).find(':'));
    return platform == "offscreen" || platform == "minimal" || platform == "minimalegl" ? platform : std::string();
}

bool ChooseDisplayPlatform()
{
    KeepDBusFromStartingABus();
    // The window is small: its pixels cost less to send over the socket than through shared
    // memory, whose every flush waits for the server to be done with the segment. Only the way
    // the pixels travel changes, not what is drawn or when.
    setenv("QT_XCB_NO_MITSHM", "1", 0);
    if (IsSet("QT_QPA_PLATFORM")) {  // the user chose a platform
        return true;
    }
    // X first where both answer: a Wayland compositor places the window where it likes.
    if (XServerAnswers()) {
        return setenv("QT_QPA_PLATFORM", "xcb", 1) == 0;
    }
    if (WaylandCompositorAnswers()) {
        g_waylandChosen = true;
        return setenv("QT_QPA_PLATFORM", "wayland", 1) == 0;
    }
    return false;
}
