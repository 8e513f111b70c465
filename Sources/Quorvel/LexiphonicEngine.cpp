#include "Quorvel/LexiphonicEngine.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>

#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/DecodingOptions.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"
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

struct LexiphonicEngine::Background {
    PrintLine print;
    FacadeFactory makeFacade;
    Notify notify;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::shared_ptr<lexiphonic::Lexiphonic> successor;  // loaded, waiting for the next dictation
    std::jthread maker;                                  // the thread that loads it
    bool making = false;                                 // until the maker has let go of its facade
    bool ending = false;                                 // the app's end: no maker starts any more
    std::optional<std::chrono::steady_clock::time_point> deadline;  // the end's
};

LexiphonicEngine::LexiphonicEngine(const std::string&, PrintLine print, FacadeFactory makeFacade, Notify notify)
    : background_(std::make_shared<Background>()) {
    settleHeapThreshold();
    background_->print = std::move(print);
    background_->makeFacade = makeFacade ? std::move(makeFacade) : [](lexiphonic::LexiphonicConfig::Params params) {
        return lexiphonic::Lexiphonic::create(params);
    };
    background_->notify = std::move(notify);
}

LexiphonicEngine::~LexiphonicEngine() {
    if (pipe_) pipe_->setModelUpdateCallback({});
    std::unique_lock lock(background_->mutex);
    background_->ending = true;
    background_->maker.request_stop();
    background_->changed.notify_all();
    // A load stops between its stages; one that does not by the end's deadline is not waited for: the
    // process ends without it (the thread keeps what it uses).
    const bool ended = background_->deadline
                           ? background_->changed.wait_until(lock, *background_->deadline, [&] { return !background_->making; })
                           : (background_->changed.wait(lock, [&] { return !background_->making; }), true);
    std::jthread maker = std::move(background_->maker);
    std::shared_ptr<lexiphonic::Lexiphonic> unused = std::move(background_->successor);
    lock.unlock();
    unused.reset();
    if (!maker.joinable()) return;
    if (ended)
        maker.join();
    else
        maker.detach();
}

lexiphonic::LexiphonicConfig::Params LexiphonicEngine::appParams(const Background& background) {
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
    params.modelDownloadCallback = [print = background.print, notify = background.notify](std::optional<int64_t> bytes,
                                                                                           bool converting) {
        const std::string size = bytes ? " (" + downloadSize(*bytes) + ")" : std::string();
        print("[Quorvel] Downloading the speech model" + size + (converting ? " and preparing it" : "") +
              "; the first dictation waits for it...");
        if (notify)
            notify({converting ? "Preparing the speech model" : "Downloading the speech model",
                    "Quorvel is downloading the speech model" + size + (converting ? " and preparing it" : "") +
                        ". Your dictation is transcribed as soon as it is ready."});
    };
    return params;
}

void LexiphonicEngine::followUpdates(const std::shared_ptr<lexiphonic::Lexiphonic>& facade) {
    facade->setModelUpdateCallback([weak = std::weak_ptr<Background>(background_)](const std::filesystem::path&) {
        if (auto background = weak.lock()) makeSuccessor(background);
    });
}

void LexiphonicEngine::makeSuccessor(const std::shared_ptr<Background>& background) {
    std::unique_lock lock(background->mutex);
    // One load at a time: the one before is stopped (between its stages) and waited for; at the app's
    // end, not at all.
    background->maker.request_stop();
    background->changed.wait(lock, [&] { return !background->making || background->ending; });
    if (background->ending) return;
    if (background->maker.joinable()) {
        // It has let go of its facade: what is left of it ends at once.
        std::jthread before = std::move(background->maker);
        lock.unlock();
        before.join();
        lock.lock();
        if (background->ending || background->making) return;
    }
    lexiphonic::LexiphonicConfig::Params params = appParams(*background);
    background->making = true;
    try {
        background->maker = foundation::startThread<std::jthread>(
            "load the newer speech model", [background, params = std::move(params)](std::stop_token stop) {
            // Dictations come first: this thread yields the CPU to them (Linux sets a nice value per thread).
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
            std::shared_ptr<lexiphonic::Lexiphonic> facade;
            try {
                // The stop (the app's end, or a newer model still) ends the set-up's requests and the load
                // between its stages.
                foundation::CancellationScope scope(stop);
                facade = background->makeFacade(params);
                if (facade->modelState() != pellux::ModelState::loaded) facade->loadModels();
            } catch (const foundation::CancellationError&) {
                facade.reset();
            } catch (...) {
                facade.reset();
                pellux::Logging::error("The newer speech model could not be loaded; the one in use stays: " +
                                       foundation::localizedDescription(std::current_exception()));
            }
            {
                std::lock_guard lock(background->mutex);
                if (facade && !stop.stop_requested()) background->successor = std::move(facade);
            }
            facade.reset();  // one not kept goes here, before the end counts this load as over
            std::lock_guard lock(background->mutex);
            background->making = false;
            background->changed.notify_all();
        });
    } catch (...) {
        // No thread for the load: the model in use stays, and nothing waits for a load that never began.
        background->making = false;
        background->changed.notify_all();
        pellux::Logging::error("The newer speech model could not be loaded; the one in use stays: " +
                               foundation::localizedDescription(std::current_exception()));
    }
}

std::shared_ptr<lexiphonic::Lexiphonic> LexiphonicEngine::takeSuccessor(bool wait) {
    std::unique_lock lock(background_->mutex);
    if (wait) {
        const std::stop_token stop = foundation::currentStopToken();
        background_->changed.wait(lock, stop, [&] { return !background_->making; });
        if (stop.stop_requested()) throw foundation::CancellationError();
    }
    return std::exchange(background_->successor, nullptr);
}

bool LexiphonicEngine::newerModelReady() {
    std::lock_guard lock(background_->mutex);
    return background_->successor != nullptr;
}

void LexiphonicEngine::dropFailedFacade() {
    // The facade that failed is not used again: the next dictation makes a new one, which loads the
    // model from the cache again. Only files shown to be damaged are discarded first, for the next
    // set-up to fetch or convert again; a failure of anything else costs the model nothing.
    pipe_->discardDamagedModelFiles();
    pipe_.reset();
}

bool LexiphonicEngine::finish(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(background_->mutex);
        background_->ending = true;
        background_->deadline = deadline;
        background_->maker.request_stop();
        background_->changed.notify_all();
    }
    const bool updateStopped = !pipe_ || pipe_->stopModelUpdate(deadline);
    std::unique_lock lock(background_->mutex);
    const bool loadStopped = background_->changed.wait_until(lock, deadline, [&] { return !background_->making; });
    return updateStopped && loadStopped;
}

std::string LexiphonicEngine::transcribe(const avfoundation::AVAudioPCMBuffer& audio) {
    // A newer model loaded beside the one in use serves from the next dictation on. When no facade
    // serves (the one before failed), the newer model being loaded is waited for rather than loaded
    // again.
    if (std::shared_ptr<lexiphonic::Lexiphonic> newer = takeSuccessor(!pipe_)) {
        // The old facade goes here, on the dictation's thread, once nothing uses it.
        pipe_ = std::move(newer);
        background_->print("[Quorvel] The newer speech model is in use.");
        followUpdates(pipe_);
    }
    if (!pipe_) {
        background_->print("[Quorvel] Loading Lexiphonic model...");
        // A failure leaves no facade: the next dictation tries again.
        std::shared_ptr<lexiphonic::Lexiphonic> facade = background_->makeFacade(appParams(*background_));
        // Loaded here, so that the line below is true when it is printed; a model that fails to load is
        // handled as one that fails to run.
        try {
            if (facade->modelState() != pellux::ModelState::loaded) facade->loadModels();
        } catch (const foundation::CancellationError&) {
            throw;
        } catch (const std::bad_alloc& failure) {
            // Files whose damage asked for more memory than there is go all the same.
            facade->discardDamagedModelFiles();
            throw TranscriberError::lexiphonicFailed(
                foundation::outOfMemoryMessage("the speech model does not fit in the memory that is free", failure));
        } catch (...) {
            facade->discardDamagedModelFiles();
            throw;
        }
        pipe_ = std::move(facade);
        background_->print("[Quorvel] Lexiphonic model loaded.");
        followUpdates(pipe_);
    }
    if (audio.floatChannelData() == nullptr || audio.format().channelCount() == 0)
        throw TranscriberError::lexiphonicFailed("No audio data");

    // The recording as it is at the engine's rate, else its conversion: never a copy of it, which is
    // what a recording that took most of the memory there is cannot have. A shortage here is told in
    // the words of the facade's own.
    std::span<const float> samples;
    std::vector<float> firstChannel;
    lexiphonic::AudioBuffer converted;
    try {
        const uint32_t frames = audio.frameLength();
        const uint32_t stride = audio.stride();
        if (audio.format().sampleRate() == lexiphonic::Lexiphonic::sampleRate) {
            if (stride == 1) {
                samples = std::span<const float>(audio.floatChannelData()[0], frames);
            } else {
                // Channel 0 of interleaved frames.
                firstChannel.resize(frames);
                const float* channel = audio.floatChannelData()[0];
                for (uint32_t i = 0; i < frames; ++i) firstChannel[i] = channel[static_cast<size_t>(i) * stride];
                samples = firstChannel;
            }
        } else {
            // The converter only reads the recording: it is lent, not copied or owned.
            const lexiphonic::AudioBuffer lent(std::shared_ptr<void>(), const_cast<avfoundation::AVAudioPCMBuffer*>(&audio));
            converted = lexiphonic::AudioProcessor::resampleAudio(lent, lexiphonic::Lexiphonic::sampleRate, 1);
            if (!converted) throw TranscriberError::lexiphonicFailed("Unable to convert the recording to 16 kHz mono");
            samples = std::span<const float>(converted->floatChannelData()[0], converted->frameLength());
        }
    } catch (const std::bad_alloc& failure) {
        throw TranscriberError::lexiphonicFailed(
            foundation::outOfMemoryMessage("the recording does not fit in the memory that is free", failure));
    }

    // The engine's defaults would decode every dictation as English, and the locale's language would
    // decode every one as that language: each window is decoded in the language detected in it.
    lexiphonic::DecodingOptions::Params params;
    params.detectLanguage = true;
    const std::optional<lexiphonic::DecodingOptions> options = lexiphonic::DecodingOptions(params);
    std::string text;
    try {
        const lexiphonic::TranscriptionResults results =
            pipe_->transcribe(samples, options, {}, {});
        for (size_t i = 0; i < results.size(); ++i) {
            if (i > 0) text += ' ';
            if (results[i]) text += results[i]->text();
        }
    } catch (const foundation::CancellationError&) {
        throw;  // stopped on request: the facade itself is sound
    } catch (const std::bad_alloc& failure) {
        // Memory ran out, not the model: it stays loaded for the next dictation.
        throw TranscriberError::lexiphonicFailed(
            foundation::outOfMemoryMessage("the transcription needs more memory than is free", failure));
    } catch (const lexiphonic::WhisperError& failure) {
        // The facade's own words for memory that ran out, told as the app tells every shortage.
        if (foundation::saysOutOfMemory(failure.message())) throw TranscriberError::lexiphonicFailed(failure.message());
        dropFailedFacade();
        throw;
    } catch (...) {
        dropFailedFacade();
        throw;
    }
    // What the dictation freed goes back to the system, so the next one's peak does not stack on this
    // one's leftovers; on another thread, for it takes milliseconds (more the larger the model) that
    // the text waits for on its way to the cursor. Without memory for that job the text still goes.
    try {
        foundation::TaskPool::shared().post([] { malloc_trim(0); });
    } catch (const std::bad_alloc&) {
    }
    return text;
}

}  // namespace quorvel
