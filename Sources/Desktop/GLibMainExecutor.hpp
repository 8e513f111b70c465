#pragma once
// The main actor on the GLib main loop of the default context: posted jobs and timers are GLib sources
// dispatched by the loop, so a job posted from the main thread itself runs in a later turn, never inline.
// Once closed (the app's end), it runs nothing more: a turn of the loop then serves only the desktop's
// own sources (the X server's requests for the clipboard, the signals).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Foundation/MainExecutor.hpp"

typedef struct _GSource GSource;

namespace desktop {

class GLibMainExecutor : public foundation::MainExecutor {
public:
    // Made on the thread that runs the loop.
    GLibMainExecutor();
    ~GLibMainExecutor() override;
    GLibMainExecutor(const GLibMainExecutor&) = delete;
    GLibMainExecutor& operator=(const GLibMainExecutor&) = delete;

    void post(std::function<void()> job) override;
    TimerID scheduleAfter(Duration delay, std::function<void()> job) override;
    TimerID scheduleRepeating(Duration interval, std::function<void()> job) override;
    void cancel(TimerID timer) override;
    Duration now() const override;
    bool isMainThread() const override;
    // Jobs and timers that come due from now on are dropped unrun. Any thread; for good.
    void close();

    struct Timer;

private:
    TimerID schedule(Duration delay, bool repeating, std::function<void()> job);
    friend struct Timer;
    void forget(TimerID timer);

    std::thread::id owner_;
    std::shared_ptr<std::atomic<bool>> closed_;  // shared with the posted jobs, which may outlive the executor
    std::mutex mutex_;
    std::map<TimerID, GSource*> timers_;
    TimerID next_ = 1;
};

}  // namespace desktop
