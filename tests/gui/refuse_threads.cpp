// Preloaded into the program by a GUI test: pthread_create fails once REFUSE_THREADS_AFTER threads
// have been started, as it does where the address space runs out.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static int started = 0;
    const char* after = std::getenv("REFUSE_THREADS_AFTER");
    if (after != nullptr && started >= std::atoi(after)) {
        return EAGAIN;
    }
    ++started;
    return real(thread, attributes, start, argument);
}
