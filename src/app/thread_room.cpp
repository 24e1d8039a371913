#include "app/thread_room.h"

#include "app/transparency_app.h"
#include "batch/bitmap_walk.h"
#include "bitmap/translated_text.h"

#include <QString>
#include <QtGlobal>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Qt's threads need little stack; 256 KiB is four times what its deepest here was seen to use.
constexpr std::size_t kThreadStack = 256 * 1024;

QtMessageHandler g_earlier = nullptr;

void* DoNothing(void*)
{
    return nullptr;
}

// QThread::start says so when pthread_create fails; nothing else tells the caller.
void WatchForThreadFailure(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QThread::start: Thread creation error"))) {
        // The message ends in the error's text, in brackets.
        const QString cause = message.section(QLatin1Char('('), 1).chopped(1);
        const std::string line =
            Translated("Program", "Qt could not start a thread (%1); stopped.").Arg(cause.toStdString());
        std::fprintf(stderr, "transparency: %s\n", line.c_str());
        // What was converted goes to disk; a file in hand is finished by the next run, from the record.
        std::int32_t processed = 0;
        if (auto* app = dynamic_cast<CTransparencyApp*>(QCoreApplication::instance())) {
            app->FinishStepInFlight();
            app->Walk().StopBitmapWalk();
            ReportUnconvertedFiles(stderr, app->Walk().Unconverted());
            processed = app->Walk().ProcessedCount();
        }
        std::fflush(stderr);
        _exit(processed > 0 ? 1 : 2);
    }
    if (g_earlier != nullptr) {
        g_earlier(type, context, message);
    }
}

}  // namespace

std::string MakeRoomForThreads()
{
    rlimit addressSpace{};
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            pthread_attr_setstacksize(&attributes, kThreadStack);
            pthread_setattr_default_np(&attributes);
            pthread_attr_destroy(&attributes);
        }
        mallopt(M_ARENA_MAX, 1);
    }
    pthread_t probe{};
    if (const int error = pthread_create(&probe, nullptr, DoNothing, nullptr); error != 0) {
        return Translated("Program", "no thread can be started (%1)").Arg(std::strerror(error));
    }
    pthread_join(probe, nullptr);
    return {};
}

void EndWhereAThreadCannotStart()
{
    g_earlier = qInstallMessageHandler(WatchForThreadFailure);
}
