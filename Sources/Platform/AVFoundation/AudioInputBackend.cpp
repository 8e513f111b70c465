#include "Platform/AVFoundation/AudioInputBackend.hpp"

namespace avfoundation {

void AudioLibraryGate::streamOpened() {
    std::lock_guard guard(lock_);
    ++openStreams_;
}

void AudioLibraryGate::streamClosed() {
    std::lock_guard guard(lock_);
    --openStreams_;
}

bool AudioLibraryGate::lookAlone(bool wait, const std::function<void()>& look) {
    std::unique_lock alone(library_, std::defer_lock);
    if (wait) {
        alone.lock();
    } else if (!alone.try_lock()) {
        return false;
    }
    {
        std::lock_guard guard(lock_);
        if (openStreams_ > 0) return false;
    }
    look();
    return true;
}

}  // namespace avfoundation
