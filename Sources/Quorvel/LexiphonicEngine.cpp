#include "Quorvel/LexiphonicEngine.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/DecodingOptions.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/TaskPool.hpp"

namespace quorvel {

namespace {
// A dictation allocates and frees buffers from a few hundred KiB to tens of MiB. After freeing such
// a mapped buffer glibc raises its mmap threshold to that size, so later ones come from the heap while
// others are still mapped: the mix fragments the heap and the process's peak grew with every
// dictation (by 270 MB over two on the large model). A threshold fixed at its largest value from the
// start takes a dictation's buffers from the heap, where its windows and layers reuse the same space;
// mapping each of them instead cost a fresh page fault per page every time (a sixth of the large
// model's encoder time). What is left free afterwards is given back after each dictation.
void settleHeapThreshold() {
    static const bool fixed = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1;
    (void)fixed;
}

// "1.6 GB", "7.1 MB": as the user thinks of a download's size.
std::string downloadSize(int64_t bytes) {
    const double size = static_cast<double>(bytes);
    return size >= 1e9 ? foundation::format("%.1f GB", size / 1e9) : foundation::format("%.1f MB", size / 1e6);
}
}  // namespace

LexiphonicEngine::LexiphonicEngine(const std::string&, PrintLine print, FacadeFactory makeFacade, Notify notify)
    : print_(std::move(print)), makeFacade_(std::move(makeFacade)), notify_(std::move(notify)) {
    settleHeapThreshold();
    if (!makeFacade_) makeFacade_ = [](lexiphonic::LexiphonicConfig::Params params) { return lexiphonic::Lexiphonic::create(params); };
}

LexiphonicEngine::~LexiphonicEngine() {
    if (pipe_) pipe_->setModelUpdateCallback({});
}

lexiphonic::LexiphonicConfig::Params LexiphonicEngine::appParams() {
    lexiphonic::LexiphonicConfig::Params params;
    params.model = modelVariant;
    params.verbose = true;
    params.logLevel = pellux::Logging::LogLevel::info;
    params.download = true;
    params.useBackgroundDownloadSession = false;
    // The facade names the default service itself when given none, so the hub client's BM_ENDPOINT
    // is passed on here.
    params.modelEndpoint = foundation::environmentValue("BM_ENDPOINT");
    // The first use fetches the model, for minutes on a slow line: the user is told what and how much,
    // once its bytes arrive.
    params.modelDownloadCallback = [this](std::optional<int64_t> bytes, bool converting) {
        const std::string size = bytes ? " (" + downloadSize(*bytes) + ")" : std::string();
        print_("[Quorvel] Downloading the speech model" + size + (converting ? " and preparing it" : "") +
               "; the first dictation waits for it...");
        if (notify_)
            notify_({converting ? "Preparing the speech model" : "Downloading the speech model",
                     "Quorvel is downloading the speech model" + size + (converting ? " and preparing it" : "") +
                         ". Your dictation is transcribed as soon as it is ready."});
    };
    return params;
}

void LexiphonicEngine::followUpdates(const std::shared_ptr<lexiphonic::Lexiphonic>& facade) {
    facade->setModelUpdateCallback([this](const std::filesystem::path&) {
        std::unique_lock lock(successorMutex_);
        // One maker at a time; the one before is stopped and waited for outside the lock, which it takes
        // to hand over what it made.
        while (successorMaker_.joinable()) {
            std::jthread before = std::move(successorMaker_);
            lock.unlock();
            before.request_stop();
            before.join();
            lock.lock();
        }
        successorMaker_ = std::jthread([this](std::stop_token stop) {
            // Dictations come first: this thread yields the CPU to them (Linux sets a nice value per thread).
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
            foundation::CancellationScope scope(stop);
            try {
                std::shared_ptr<lexiphonic::Lexiphonic> facade = makeFacade_(appParams());
                // Stopped (the app ending): the load, which cannot be cut short, is not begun.
                if (stop.stop_requested()) return;
                if (facade->modelState() != pellux::ModelState::loaded) facade->loadModels();
                std::lock_guard lock(successorMutex_);
                if (!stop.stop_requested()) successor_ = std::move(facade);
            } catch (...) {
                pellux::Logging::error("The newer speech model could not be loaded; the one in use stays: " +
                                       foundation::localizedDescription(std::current_exception()));
            }
        });
    });
}

bool LexiphonicEngine::newerModelReady() {
    std::lock_guard lock(successorMutex_);
    return successor_ != nullptr;
}

bool LexiphonicEngine::finish(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(successorMutex_);
        successorMaker_.request_stop();
    }
    return !pipe_ || pipe_->stopModelUpdate(deadline);
}

std::string LexiphonicEngine::transcribe(const avfoundation::AVAudioPCMBuffer& audio) {
    if (!pipe_) {
        print_("[Quorvel] Loading Lexiphonic model...");
        // A failure leaves no facade: the next dictation tries again.
        std::shared_ptr<lexiphonic::Lexiphonic> facade = makeFacade_(appParams());
        // Loaded here, so that the line below is true when it is printed; a model that fails to load is
        // handled as one that fails to run.
        try {
            if (facade->modelState() != pellux::ModelState::loaded) facade->loadModels();
        } catch (const foundation::CancellationError&) {
            throw;
        } catch (...) {
            facade->discardDamagedModelFiles();
            throw;
        }
        pipe_ = std::move(facade);
        print_("[Quorvel] Lexiphonic model loaded.");
        followUpdates(pipe_);
    } else {
        std::shared_ptr<lexiphonic::Lexiphonic> newer;
        {
            std::lock_guard lock(successorMutex_);
            newer = std::move(successor_);
        }
        if (newer) {
            // The old facade goes here, on the dictation's thread, once nothing uses it.
            pipe_ = std::move(newer);
            print_("[Quorvel] The newer speech model is in use.");
            followUpdates(pipe_);
        }
    }
    if (audio.floatChannelData() == nullptr || audio.format().channelCount() == 0)
        throw TranscriberError::lexiphonicFailed("No audio data");

    std::vector<float> samples;
    const uint32_t frames = audio.frameLength();
    const uint32_t stride = audio.stride();
    if (audio.format().sampleRate() == lexiphonic::Lexiphonic::sampleRate) {
        // Already the engine's rate: channel 0 as it is.
        samples.resize(frames);
        const float* channel = audio.floatChannelData()[0];
        for (uint32_t i = 0; i < frames; ++i) samples[i] = channel[static_cast<size_t>(i) * stride];
    } else {
        auto copy = avfoundation::AVAudioPCMBuffer::make(audio.format(), std::max<uint32_t>(frames, 1));
        if (!copy) throw TranscriberError::lexiphonicFailed("Unable to convert the recording to 16 kHz mono");
        const size_t floats = static_cast<size_t>(frames) * stride;
        for (uint32_t c = 0; c < (audio.format().isInterleaved() ? 1 : audio.format().channelCount()); ++c)
            std::copy_n(audio.floatChannelData()[c], floats, copy->floatChannelData()[c]);
        copy->setFrameLength(frames);
        auto converted = lexiphonic::AudioProcessor::resampleAudio(copy, lexiphonic::Lexiphonic::sampleRate, 1);
        if (!converted) throw TranscriberError::lexiphonicFailed("Unable to convert the recording to 16 kHz mono");
        const float* channel = converted->floatChannelData()[0];
        samples.assign(channel, channel + converted->frameLength());
    }

    // The engine's defaults would decode every dictation as English, and the locale's language would
    // decode every one as that language: each window is decoded in the language detected in it.
    lexiphonic::DecodingOptions::Params params;
    params.detectLanguage = true;
    const std::optional<lexiphonic::DecodingOptions> options = lexiphonic::DecodingOptions(params);
    lexiphonic::TranscriptionResults results;
    try {
        results = pipe_->transcribe(std::span<const float>(samples), options, {}, {});
        // What the dictation freed goes back to the system, so the next one's peak does not stack
        // on this one's leftovers; on another thread, for it takes milliseconds (more the larger the
        // model) that the text waits for on its way to the cursor.
        foundation::TaskPool::shared().post([] { malloc_trim(0); });
    } catch (const foundation::CancellationError&) {
        throw;  // stopped on request: the facade itself is sound
    } catch (...) {
        // The facade that failed is not used again: the next dictation makes a new one, which loads
        // the model from the cache again. Only files shown to be damaged are discarded first, for the
        // next set-up to fetch or convert again; a failure of anything else (memory that ran out, say)
        // costs the model nothing.
        pipe_->discardDamagedModelFiles();
        pipe_.reset();
        throw;
    }
    std::string text;
    for (size_t i = 0; i < results.size(); ++i) {
        if (i > 0) text += ' ';
        if (results[i]) text += results[i]->text();
    }
    return text;
}

}  // namespace quorvel
