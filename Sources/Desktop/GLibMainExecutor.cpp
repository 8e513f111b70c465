/*
 * Runs posted jobs and timers as GLib sources attached to the default main context. Each posted
 * job carries the shared closed flag, and GLib frees it through its destroy notify. Timers are
 * kept in a map by id, under a mutex, so that cancel and the destructor can destroy their sources.
 * A one-shot timer drops its own entry before it runs. close() sets the shared flag, so sources
 * dispatched afterwards skip their job.
 */
#include "Desktop/GLibMainExecutor.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace desktop {

namespace {

// An exception must not unwind through the loop's C frames: it is reported and the loop goes on.
void runGuarded(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[Quorvel] Unhandled error on the main loop: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "[Quorvel] Unhandled error on the main loop\n");
    }
}

// The flag is held by shared pointer, so a job still queued after the executor is gone can read it
// without touching the executor.
struct Posted {
    std::shared_ptr<const std::atomic<bool>> closed;
    std::function<void()> job;
};

gboolean runPosted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    // The source is removed whether or not the job ran; deletePosted then frees this Posted.
    if (!posted->closed->load()) runGuarded(posted->job);
    return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

struct GLibMainExecutor::Timer {
    GLibMainExecutor* executor;
    TimerID id;
    bool repeating;
    std::function<void()> job;

    static gboolean fire(gpointer data) {
        auto* timer = static_cast<Timer*>(data);
        // A one-shot timer leaves the map before its job runs, so a cancel of its id from inside
        // the job finds nothing to destroy.
        if (!timer->repeating) timer->executor->forget(timer->id);
        // This check comes after forget, so a closed one-shot timer still leaves no entry behind.
        if (timer->executor->closed_->load()) return G_SOURCE_REMOVE;
        runGuarded(timer->job);
        return timer->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    static void destroy(gpointer data) { delete static_cast<Timer*>(data); }
};

GLibMainExecutor::GLibMainExecutor()
    : owner_(std::this_thread::get_id()), closed_(std::make_shared<std::atomic<bool>>(false)) {}

void GLibMainExecutor::close() { closed_->store(true); }

GLibMainExecutor::~GLibMainExecutor() {
    std::lock_guard lock(mutex_);
    for (auto& [id, source] : timers_) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    timers_.clear();
}

void GLibMainExecutor::post(std::function<void()> job) {
    // Default priority, so posted jobs and timers keep their order and input handling stays fair.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runPosted, new Posted{closed_, std::move(job)}, deletePosted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

foundation::MainExecutor::TimerID GLibMainExecutor::schedule(Duration delay, bool repeating, std::function<void()> job) {
    // Negative delays become 0, and longer ones are capped at G_MAXUINT ms: for example, -5 ms
    // becomes 0 and fires on a coming turn.
    const auto milliseconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    GSource* source = g_timeout_source_new(static_cast<guint>(std::min<int64_t>(milliseconds, G_MAXUINT)));
    std::lock_guard lock(mutex_);
    const TimerID id = next_++;
    g_source_set_callback(source, Timer::fire, new Timer{this, id, repeating, std::move(job)}, Timer::destroy);
    // The map keeps the reference from g_timeout_source_new; cancel, forget or the destructor
    // releases it.
    timers_.emplace(id, source);
    g_source_attach(source, nullptr);
    return id;
}

foundation::MainExecutor::TimerID GLibMainExecutor::scheduleAfter(Duration delay, std::function<void()> job) {
    return schedule(delay, false, std::move(job));
}

foundation::MainExecutor::TimerID GLibMainExecutor::scheduleRepeating(Duration interval, std::function<void()> job) {
    return schedule(interval, true, std::move(job));
}

void GLibMainExecutor::cancel(TimerID timer) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = timers_.find(timer);
        if (found == timers_.end()) return;
        source = found->second;
        timers_.erase(found);
    }
    // Destroying detaches the source so it never fires again, and GLib frees its Timer; the unref
    // drops the map's reference.
    g_source_destroy(source);
    g_source_unref(source);
}

void GLibMainExecutor::forget(TimerID timer) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = timers_.find(timer);
        if (found == timers_.end()) return;
        source = found->second;
        timers_.erase(found);
    }
    // Only the map's reference is dropped: GLib removes the source itself once fire returns
    // G_SOURCE_REMOVE.
    g_source_unref(source);
}

foundation::MainExecutor::Duration GLibMainExecutor::now() const {
    // g_get_monotonic_time counts microseconds on a monotonic clock.
    return std::chrono::microseconds(g_get_monotonic_time());
}

bool GLibMainExecutor::isMainThread() const { return std::this_thread::get_id() == owner_; }

}  // namespace desktop
