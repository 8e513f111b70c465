#pragma once
// Thread starts that fail as they do where memory is short: pthread_create answers EAGAIN (std::thread
// throws std::system_error, "Resource temporarily unavailable"), for the thread that asked for it alone,
// so that what other threads start meanwhile is not counted.
//
//   testsupport::RefusedThreadStarts refused(2);  // this thread's first start goes, the rest fail
//   ...                                            // what starts threads
//   EXPECT_EQ(refused.count(), 6);
namespace testsupport {

class RefusedThreadStarts {
public:
    // While it lives, the calling thread's thread starts fail from its `first`-th on (1: every one).
    explicit RefusedThreadStarts(int first = 1);
    ~RefusedThreadStarts();
    RefusedThreadStarts(const RefusedThreadStarts&) = delete;
    RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

    // How many starts it refused so far.
    int count() const;
    // Whether starts can be refused in this build (not where a sanitizer's runtime is linked in whole).
    static bool available();
};

}  // namespace testsupport
