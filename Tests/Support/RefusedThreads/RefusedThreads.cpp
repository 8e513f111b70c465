#include "RefusedThreads/RefusedThreads.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// clang links its sanitizer runtime into the program, where its own pthread_create would be replaced.
#define REFUSED_THREADS_UNAVAILABLE 1
#endif
#endif

namespace {

// The calling thread's: refusing from its `first`-th start on, starts seen, starts refused.
thread_local bool refusing = false;
thread_local int first = 0, started = 0, refused = 0;

}  // namespace

#ifndef REFUSED_THREADS_UNAVAILABLE
// Every thread start of the program comes here, std::thread's included (the C++ library calls the
// pthread_create its program has): the calling thread's starts are refused as asked, the others passed
// on to the next pthread_create (the C library's, or a sanitizer's that passes them on to it).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept {
    if (refusing && ++started >= first) {
        ++refused;
        return EAGAIN;
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return next ? next(thread, attributes, routine, argument) : EAGAIN;
}
#endif

namespace testsupport {

RefusedThreadStarts::RefusedThreadStarts(int firstRefused) {
    refusing = true;
    first = firstRefused;
    started = 0;
    refused = 0;
}

RefusedThreadStarts::~RefusedThreadStarts() { refusing = false; }

int RefusedThreadStarts::count() const { return refused; }

bool RefusedThreadStarts::available() {
#ifdef REFUSED_THREADS_UNAVAILABLE
    return false;
#else
    return true;
#endif
}

}  // namespace testsupport
