/*
 * Builds float PCM buffers in two ways: make allocates one zeroed block and points each channel
 * into it, while makeNoCopy wraps a caller's one-channel block. Either way storage_ owns the block
 * and the destructor frees it with free. Both factories report a bad format or no memory as null
 * instead of throwing.
 */
#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"

#include <cstdlib>
#include <new>

#include "Platform/Foundation/Error.hpp"

namespace avfoundation {

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(const AVAudioFormat& format, uint32_t frameCapacity) {
    if (!format.isValid() || format.commonFormat() != AVAudioCommonFormat::pcmFormatFloat32) return nullptr;
    const size_t channels = format.channelCount();
    // Floats for every channel together, for example 480 frames of 2 channels give 960.
    const size_t total = static_cast<size_t>(frameCapacity) * channels;
    std::shared_ptr<AVAudioPCMBuffer> buffer(new (std::nothrow) AVAudioPCMBuffer(format, frameCapacity));
    if (!buffer) return nullptr;
    // calloc: large buffers come as untouched zero pages, paid for only where they are written.
    buffer->storage_ = static_cast<float*>(std::calloc(total > 0 ? total : 1, sizeof(float)));
    // Returning drops the shared_ptr, whose destructor calls free on the still-null storage_,
    // which does nothing.
    if (!buffer->storage_) return nullptr;
    try {
        if (format.isInterleaved()) {
            buffer->channels_.push_back(buffer->storage_);
        } else {
            // Non-interleaved channels lie back to back, so with a capacity of 480 channel 1
            // starts at storage_ + 480.
            for (size_t c = 0; c < channels; ++c) buffer->channels_.push_back(buffer->storage_ + c * frameCapacity);
        }
    } catch (const std::bad_alloc&) {
        // The half-built buffer is destroyed as it goes out of scope, freeing its storage with it.
        return nullptr;
    }
    return buffer;
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::makeNoCopy(const AVAudioFormat& format, float* samples, uint32_t frameLength) {
    if (!samples || !format.isValid() || format.commonFormat() != AVAudioCommonFormat::pcmFormatFloat32 || format.channelCount() != 1)
        return nullptr;
    try {
        // A plain new may throw bad_alloc, caught below, while storage_ is still unset.
        std::shared_ptr<AVAudioPCMBuffer> buffer(new AVAudioPCMBuffer(format, frameLength));
        buffer->channels_.push_back(samples);
        buffer->storage_ = samples;  // last: nothing above may free it
        buffer->frameLength_ = frameLength;
        return buffer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

AVAudioPCMBuffer::~AVAudioPCMBuffer() { std::free(storage_); }

void AVAudioPCMBuffer::setFrameLength(uint32_t frameLength) {
    // A length equal to the capacity is allowed.
    if (frameLength > frameCapacity_) {
        throw foundation::RuntimeError("frameLength " + std::to_string(frameLength) + " exceeds frameCapacity " +
                                       std::to_string(frameCapacity_));
    }
    frameLength_ = frameLength;
}

}  // namespace avfoundation
