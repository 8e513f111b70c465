#include "Platform/AVFoundation/AudioInputBackend.hpp"

#include <thread>

namespace avfoundation {

SoundSystemStatus SoundServerWatch::note(const SoundServerLook& look) {
    using Case = SoundSystemStatus::Case;
    switch (look.presence) {
        case SoundServerPresence::listening:
            seen_.store(true);
            return {};
        case SoundServerPresence::unknown: return {};
        case SoundServerPresence::unusable: return {Case::unusableAddress, look};
        case SoundServerPresence::absent: break;
    }
    return {seen_.load() ? Case::stopped : Case::notRunning};
}

std::string SoundSystemStatus::description() const {
    switch (state) {
        case Case::running: return "running";
        case Case::notRunning: return "notRunning";
        case Case::stopped: return "stopped";
        case Case::unusableAddress: return "unusableAddress(\"" + look.address + "\": " + look.reason() + ")";
    }
    return "running";
}

struct AudioLibraryGate::Streams {
    mutable std::mutex lock;
    int open = 0;

    void closed() {
        std::lock_guard guard(lock);
        --open;
    }
};

namespace {

// The thread inside a stream's callback now, if any.
struct Delivery {
    std::atomic<std::thread::id> inside{};
};

// A stream as the gate hands it out: counted as open until the backend's own is released.
class CountedStream final : public AudioInputStream {
public:
    CountedStream(std::unique_ptr<AudioInputStream> stream, std::shared_ptr<AudioLibraryGate::Streams> streams,
                  std::shared_ptr<Delivery> delivery)
        : stream_(std::move(stream)), streams_(std::move(streams)), delivery_(std::move(delivery)) {}

    ~CountedStream() override {
        if (delivery_->inside.load() == std::this_thread::get_id()) {
            // The library cannot close a stream from within its callback: another thread does, once
            // this callback has returned (the backend's release waits for that). Without memory for
            // that thread the stream is left open, still counted: closed here, it would never return.
            AudioInputStream* stream = stream_.release();
            try {
                std::thread([stream, streams = streams_] {
                    delete stream;
                    streams->closed();
                }).detach();
            } catch (...) {
            }
            return;
        }
        stream_.reset();
        streams_->closed();
    }

    void start() override { stream_->start(); }
    void stop() override { stream_->stop(); }

private:
    std::unique_ptr<AudioInputStream> stream_;
    std::shared_ptr<AudioLibraryGate::Streams> streams_;
    std::shared_ptr<Delivery> delivery_;
};

}  // namespace

AudioLibraryGate::AudioLibraryGate() : streams_(std::make_shared<Streams>()) {}

std::unique_ptr<AudioInputStream> AudioLibraryGate::openStream(AudioInputCallback callback, const Open& open) {
    auto delivery = std::make_shared<Delivery>();
    AudioInputCallback delivering = [callback = std::move(callback), delivery](const float* const* channels, uint32_t count,
                                                                               uint32_t frames) {
        // A callback may hand over the rest of a stopped stream from inside another: the outer one stays.
        const auto outer = delivery->inside.exchange(std::this_thread::get_id());
        callback(channels, count, frames);
        delivery->inside.store(outer);
    };
    const auto inside = enter();
    auto stream = open(std::move(delivering));
    if (!stream) return nullptr;
    {
        // Counted before leaving the library, so that no look comes between the open and the count.
        std::lock_guard guard(streams_->lock);
        ++streams_->open;
    }
    return std::make_unique<CountedStream>(std::move(stream), streams_, std::move(delivery));
}

bool AudioLibraryGate::lookAlone(bool wait, const std::function<void()>& look) {
    std::unique_lock alone(library_, std::defer_lock);
    if (wait) {
        alone.lock();
    } else if (!alone.try_lock()) {
        return false;
    }
    {
        std::lock_guard guard(streams_->lock);
        if (streams_->open > 0) return false;
    }
    look();
    return true;
}

int AudioLibraryGate::openStreams() const {
    std::lock_guard guard(streams_->lock);
    return streams_->open;
}

}  // namespace avfoundation
