/*
 * Implements the transcription facade. It turns configuration into pipeline stages, finds or
 * downloads a model folder, loads the mel, encoder, prefill and decoder models plus a tokenizer,
 * and transcribes single buffers, batches and files. ModelUse counts running transcriptions and
 * loads the models first when needed. ModelChange blocks new uses and waits for that count to
 * reach zero before a load or unload; both coordinate through modelUseMutex_ and modelUseChanged_.
 * A newer model found at set-up is kept as pendingUpdate_ and started only when the last model use
 * ends; its file swap runs under loadMutex_. Small fields are copied in and out under
 * fieldsMutex_, and callbacks run after that lock is released.
 */
#include "Lexiphonic/Core/Lexiphonic.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <set>

#include "Hub/HubApi.hpp"
#include "Lexiphonic/Core/Audio/AudioChunker.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Lexiphonic/Core/Audio/EnergyVAD.hpp"
#include "Lexiphonic/Core/AudioEncoder.hpp"
#include "Lexiphonic/Core/FeatureExtractor.hpp"
#include "Lexiphonic/Core/ModelSource.hpp"
#include "Lexiphonic/Core/PublishedCheckpoint.hpp"
#include "Lexiphonic/Core/Text/SegmentSeeker.hpp"
#include "Lexiphonic/Core/TextDecoder.hpp"
#include "Lexiphonic/Utilities/Constants.hpp"
#include "Lexiphonic/Utilities/Logging.hpp"
#include "Lexiphonic/Utilities/WhisperError.hpp"
#include "PelluxCore/FoundationExtensions.hpp"
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"
#include "Platform/Foundation/TaskPool.hpp"

namespace lexiphonic {

using pellux::Logging;
using pellux::ModelState;

namespace {

constexpr std::string_view kDefaultRepo = "pelluxinc/lexiphonic-coreml";

hub::HubApi makeHubApi(const std::optional<std::filesystem::path>& downloadBase, const std::optional<std::string>& token,
                       const std::optional<std::string>& endpoint, bool useBackgroundSession) {
    return hub::HubApi({.downloadBase = downloadBase,
                        .bmToken = token,
                        .endpoint = endpoint,
                        .useBackgroundSession = useBackgroundSession});
}

}  // namespace

// ---- Construction

Lexiphonic::Lexiphonic() = default;

Lexiphonic::~Lexiphonic() {
    // The update's thread uses this facade's load lock: it ends first (a stop ends its transfer at once).
    modelUpdate_.reset();
    // A default-constructed facade that never ran initialize has no processor, so nothing is
    // stopped.
    if (audioProcessor_) {
        try {
            audioProcessor_->stopRecording();
        } catch (...) {
            // Release never throws.
        }
    }
}

// Fills every stage from the config or a freshly made default, sets up the model folder, and only
// then prewarms and loads. The order matters: setupModels reads useBackgroundDownloadSession_ and
// modelDownloadCallback_, which are assigned above it. Prewarming and loading need the
// modelFolder_ that setupModels sets.
void Lexiphonic::initialize(const LexiphonicConfig& config) {
    modelCompute_ = config.computeOptions.value_or(ModelComputeOptions());
    audioInputConfig_ = config.audioInputConfig.value_or(AudioInputConfig());
    audioProcessor_ = config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
    featureExtractor_ = config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>();
    audioEncoder_ = config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>();
    textDecoder_ = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
    // Only an explicit filter list replaces the decoder's filters; an absent list leaves whatever
    // the decoder already holds.
    if (config.logitsFilters) textDecoder_->setLogitsFilters(config.logitsFilters);
    segmentSeeker_ = config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
    // Left null when not configured; transcribeInVADChunks then makes an EnergyVAD each time it
    // runs.
    voiceActivityDetector_ = config.voiceActivityDetector;
    // The tokenizer folder falls back to the download base, and stays absent when neither is
    // given.
    tokenizerFolder_ = config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase;
    useBackgroundDownloadSession_ = config.useBackgroundDownloadSession;
    modelDownloadCallback_ = config.modelDownloadCallback;
    currentTimings_ = TranscriptionTimings();

    // With verbose off, logging is silenced whatever logLevel says.
    Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);

    // An absent endpoint is replaced with the hub's default before set-up, so setupModels always
    // receives one.
    setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
                config.download, std::string(Constants::defaultRemoteConfigName),
                config.modelEndpoint ? config.modelEndpoint : std::optional<std::string>(hub::HubApi::defaultEndpoint));

    // Prewarming happens only when asked for explicitly.
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        prewarmModels();
    }
    // Loading defaults to on only when a local model folder was given. For a downloaded model it
    // stays off unless load is set, and the first transcription then loads through ModelUse and
    // ensureModelsLoaded. When both prewarm and load run, the prewarm time is later added into
    // modelLoading.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        loadModels(false);
    }
}

// ---- Fields

ModelVariant Lexiphonic::modelVariant() const {
    // Each getter here copies its value under fieldsMutex_, so a caller never holds a reference
    // into state another thread may rewrite.
    std::lock_guard lock(fieldsMutex_);
    return modelVariant_;
}

void Lexiphonic::setModelVariant(ModelVariant value) {
    std::lock_guard lock(fieldsMutex_);
    modelVariant_ = value;
}

ModelState Lexiphonic::modelState() const {
    std::lock_guard lock(fieldsMutex_);
    return modelState_;
}

// The old and new state are exchanged under the lock. The callback runs after the lock is released
// and receives both values, so it may read the facade's fields.
void Lexiphonic::setModelState(ModelState newState) {
    ModelState oldState;
    {
        std::lock_guard lock(fieldsMutex_);
        oldState = modelState_;
        modelState_ = newState;
    }
    if (modelStateCallback_) modelStateCallback_(oldState, newState);
}

std::shared_ptr<WhisperTokenizer> Lexiphonic::tokenizer() const {
    std::lock_guard lock(fieldsMutex_);
    return tokenizer_;
}

// The facade's copy is stored under the lock, and the decoder is handed the same tokenizer after
// the lock is released.
void Lexiphonic::setTokenizer(std::shared_ptr<WhisperTokenizer> value) {
    {
        std::lock_guard lock(fieldsMutex_);
        tokenizer_ = value;
    }
    textDecoder_->setTokenizer(std::move(value));
}

TranscriptionTimings Lexiphonic::currentTimings() const {
    std::lock_guard lock(fieldsMutex_);
    return currentTimings_;
}

std::shared_ptr<foundation::Progress> Lexiphonic::progress() const {
    std::lock_guard lock(fieldsMutex_);
    return progress_;
}

// Holders of the previous Progress keep it, but every later transcription attaches its child to
// this new one.
void Lexiphonic::replaceProgress() {
    std::lock_guard lock(fieldsMutex_);
    progress_ = std::make_shared<foundation::Progress>();
}

// ---- Static catalogue and download

std::string Lexiphonic::deviceName() { return pellux::ProcessInfo::hwModel(); }

ModelSupport Lexiphonic::recommendedModels() {
    Logging::debug("Running on " + deviceName());
    // The lookup uses only the built-in table for this device's hardware model; no network is
    // involved.
    return ModelUtilities::modelSupport(deviceName());
}

ModelSupport Lexiphonic::recommendedRemoteModels(const std::string& from, const std::optional<std::filesystem::path>& downloadBase,
                                                 const std::optional<std::string>& token, const std::string& remoteConfigName,
                                                 const std::optional<std::string>& endpoint) {
    // Fetches the remote support config, or the fallback when that fails, and picks this device's
    // entry from it.
    return fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint).modelSupport(deviceName());
}

// Any std::exception from listing, downloading, reading or parsing is logged and answered with the
// built-in fallback config. Finding no matching file gets the same fallback, so callers get a
// usable config on those paths.
ModelSupportConfig Lexiphonic::fetchModelSupportConfig(const std::string& from,
                                                       const std::optional<std::filesystem::path>& downloadBase,
                                                       const std::optional<std::string>& token,
                                                       const std::string& remoteConfigName,
                                                       const std::optional<std::string>& endpoint) {
    // The job's stop (a dictation that ends) ends the requests too.
    const std::stop_token stop = foundation::currentStopToken();
    try {
        hub::HubApi hubApi = makeHubApi(downloadBase, token, endpoint, false);
        Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + from);
        std::vector<std::string> files = hubApi.getFilenames(from, {remoteConfigName}, stop);
        if (files.empty()) {
            Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + from + ", using fallback");
            return Constants::fallbackModelSupportConfig();
        }
        // Several matches are not an error: the first name listed is used.
        if (files.size() > 1) {
            Logging::info("Multiple config files found (" + std::to_string(files.size()) +
                          "): " + pellux::detail::logDescription(files) + ". Using first matching file: " + files.front());
        }
        // Only that one file is fetched, from the main revision and without a progress handler;
        // the snapshot folder is where it lands locally.
        std::filesystem::path folder = hubApi.snapshot(from, "main", {files.front()}, hub::HubApi::ProgressHandler{}, stop);
        std::string text = foundation::readFile(folder / files.front());
        foundation::JSONDocument document = foundation::JSONDocument::parse(text);
        return ModelSupportConfig::decode(document.root());
    } catch (const std::exception& error) {
        Logging::error("Fetch model support config failed with error: " + foundation::describe(error));
        return Constants::fallbackModelSupportConfig();
    }
}

// Gathers every supported name matching any of the patterns. The set drops names matched by more
// than one pattern and orders them before formatting. For example, patterns "tiny*" and "*tiny.en"
// both matching "tiny.en" yield it once.
std::vector<std::string> Lexiphonic::fetchAvailableModels(const std::string& from, const std::vector<std::string>& matching,
                                                          const std::optional<std::filesystem::path>& downloadBase,
                                                          const std::optional<std::string>& token,
                                                          const std::string& remoteConfigName,
                                                          const std::optional<std::string>& endpoint) {
    ModelSupport support = fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint).modelSupport(deviceName());
    std::set<std::string> names;
    for (const auto& pattern : matching) {
        for (auto& name : pellux::matching(support.supported, pattern)) names.insert(std::move(name));
    }
    return ModelUtilities::formatModelFiles(std::vector<std::string>(names.begin(), names.end()));
}

std::filesystem::path Lexiphonic::download(const std::string& variant, const std::optional<std::filesystem::path>& downloadBase,
                                           bool useBackgroundSession, const std::string& from,
                                           const std::optional<std::string>& token, const std::optional<std::string>& endpoint,
                                           const ProgressCallback& progressCallback) {
    // The job's stop (a dictation that ends, the app that quits) ends the listing and the transfer at
    // once; the partial file stays for the next download to resume.
    const std::stop_token stop = foundation::currentStopToken();
    try {
        return ModelSource::fetchRepositoryFolder(makeHubApi(downloadBase, token, endpoint, useBackgroundSession), variant,
                                                  from, progressCallback, stop);
    } catch (const foundation::CancellationError&) {
        Logging::debug("Model download stopped");
        throw;
    } catch (const std::exception& error) {
        Logging::debug(foundation::describe(error));
        // A request cut short by the stop fails with its own error; the stop is what happened.
        if (stop.stop_requested()) throw foundation::CancellationError();
        throw;
    }
}

// ---- Model management

void Lexiphonic::setupModels(const std::optional<std::string>& model, const std::optional<std::filesystem::path>& downloadBase,
                             const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolder, bool download,
                             const std::string& remoteConfigName, const std::optional<std::string>& endpoint) {
    // A given folder wins outright: nothing is looked up or downloaded. downloadedModel_ stays
    // unset, so discardDamagedModelFiles does nothing for such a model.
    if (modelFolder) {
        modelFolder_ = std::filesystem::path(*modelFolder);
        return;
    }
    // With downloads off and no folder, modelFolder_ stays empty, and a later loadModels throws
    // modelsUnavailable.
    if (!download) return;
    std::string repo = modelRepo.value_or(std::string(kDefaultRepo));
    // With no variant named, the device's default from the remote support config is used. That
    // fetch answers a std::exception with the fallback config instead of failing.
    const std::string variant = model ? *model
                                      : fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, endpoint)
                                            .modelSupport(deviceName())
                                            .default_;
    // One request carries the variant, repository, cache location, credentials and download
    // settings to both the cache repair and the lookup.
    const ModelSource::Request request{variant, repo, downloadBase, modelToken, endpoint, useBackgroundDownloadSession_,
                                       modelDownloadCallback_};
    // What a run that ended early left is mended once, before the cache is looked at.
    ModelSource::Found found;
    try {
        ModelSource::mendCache(request);
        found = ModelSource::locate(request, foundation::currentStopToken());
    } catch (const std::bad_alloc& failure) {
        // Told as every shortage is, not as the allocator's "std::bad_alloc".
        throw WhisperError::modelsUnavailable(
            foundation::outOfMemoryMessage("the model \"" + variant + "\" could not be looked up", failure));
    }
    // Records where the model came from, so discardDamagedModelFiles can tell a converted model
    // from a downloaded one and reach the same hub and folder.
    modelFolder_ = found.folder;
    downloadedModel_ = DownloadedModel{downloadBase, repo, modelToken, endpoint, found.folderName, found.converted};
    // Started once a transcription with the models has ended: the dictation under way has the machine.
    std::lock_guard lock(updateMutex_);
    // Only stored here; startPendingUpdate launches it when the last ModelUse ends.
    pendingUpdate_ = std::move(found.update);
}

// Called from a ModelUse destructor, so it must not throw: a std::exception, including running out
// of memory, is only logged, and a failure while logging is swallowed. The pending update is taken
// out with std::exchange, so a later idle moment finds nothing to start. The update gets three
// hooks: a wait until modelUsers_ is zero or a stop is requested, a swap run under loadMutex_, and
// a report that records the new folder.
void Lexiphonic::startPendingUpdate() noexcept try {
    std::lock_guard lock(updateMutex_);
    if (!pendingUpdate_) return;
    modelUpdate_ = std::make_unique<ModelSource::BackgroundUpdate>(
        *std::exchange(pendingUpdate_, std::nullopt),
        [this](std::stop_token stop) {
            // Until no transcription uses the models (a stop ends the wait).
            std::stop_callback wake(stop, [this] {
                // Taking the mutex before notifying means the wake-up cannot fall between the
                // waiter's predicate check and its sleep.
                std::lock_guard woken(modelUseMutex_);
                modelUseChanged_.notify_all();
            });
            std::unique_lock lock(modelUseMutex_);
            modelUseChanged_.wait(lock, [&] { return modelUsers_ == 0 || stop.stop_requested(); });
        },
        [this](const std::function<void()>& swap) {
            // Never while this facade loads from the folder: a load sees the old model whole or the new one.
            std::lock_guard loadLock(loadMutex_);
            swap();
        },
        [this](const std::filesystem::path& folder) {
            // The callback is copied under updateMutex_ and called after it is released. A
            // callback that calls setModelUpdateCallback, which takes the same mutex, therefore
            // does not block on it.
            ModelUpdateCallback callback;
            {
                std::lock_guard lock(updateMutex_);
                updatedModel_ = folder;
                callback = modelUpdateCallback_;
            }
            if (callback) callback(folder);
        });
} catch (const std::bad_alloc& failure) {
    try {
        Logging::error(foundation::outOfMemoryMessage("the newer model's background update could not start", failure));
    } catch (...) {  // no room for the message either
    }
} catch (const std::exception& error) {
    try {
        Logging::error(std::string("The newer model's background update could not start: ") + error.what());
    } catch (...) {
    }
}

// A subscriber that arrives late still learns of a finished update: the stored folder is passed to
// the new callback at once, outside the lock.
void Lexiphonic::setModelUpdateCallback(ModelUpdateCallback callback) {
    std::optional<std::filesystem::path> updated;
    {
        std::lock_guard lock(updateMutex_);
        modelUpdateCallback_ = callback;
        updated = updatedModel_;
    }
    if (updated && callback) callback(*updated);
}

// Drops any update not yet started, then asks a running one to stop by the deadline. The result is
// true when none is running or it stopped in time.
bool Lexiphonic::stopModelUpdate(std::chrono::steady_clock::time_point deadline) {
    ModelSource::BackgroundUpdate* update;
    {
        std::lock_guard lock(updateMutex_);
        pendingUpdate_.reset();
        update = modelUpdate_.get();
    }
    return !update || update->stop(deadline);
}

// Acts only on a model this facade downloaded or converted. A converted model has its damaged
// files removed from the local folder. For a downloaded one, the hub cache is asked to drop
// damaged files under the model's folder so the next download fetches them again. Being noexcept,
// every error ends here, including one raised while logging.
void Lexiphonic::discardDamagedModelFiles() noexcept {
    if (!downloadedModel_) return;
    try {
        const DownloadedModel& model = *downloadedModel_;
        if (model.converted) {
            if (!modelFolder_) return;
            // Only files shown to be damaged go: memory that ran out, say, leaves the model for the next dictation.
            const std::vector<std::string> damaged = coreml::whisper::discardDamagedConvertedFiles(*modelFolder_);
            if (damaged.empty()) Logging::info("The converted model's files are as they were written; it is used again");
            for (const std::string& what : damaged)
                Logging::info("The converted model is damaged (" + what + "): the next set-up converts the published checkpoint again");
            return;
        }
        hub::HubApi hubApi = makeHubApi(model.downloadBase, model.token, model.endpoint, false);
        // Only files under this model's folder in the repository are checked, under the job's stop
        // token.
        const std::vector<std::string> discarded =
            hubApi.discardDamagedFiles({model.repo, hub::Hub::RepoType::models}, {model.folderName + "/*"},
                                       foundation::currentStopToken());
        for (const std::string& name : discarded) Logging::info("The next download fetches " + name + " again");
    } catch (const std::exception& error) {
        // Memory may have run out: a message that cannot be made is not made.
        try {
            Logging::error("Checking the downloaded model failed: " + foundation::describe(error));
        } catch (...) {
        }
    } catch (...) {
    }
}

// ---- Models in use

namespace {
// The facades whose models this thread is using; a thread may hold several uses of one facade.
thread_local std::vector<const Lexiphonic*> modelsUsedByThisThread;

// True when this thread holds any use of the facade. A nested use repeats the entry, so finding
// one is enough.
bool usesModelsOf(const Lexiphonic& facade) {
    return std::find(modelsUsedByThisThread.begin(), modelsUsedByThisThread.end(), &facade) != modelsUsedByThisThread.end();
}
}  // namespace

// Scope guard for one transcription's use of the models. While any exists, a ModelChange waits,
// and so does the background update before it swaps files.
class Lexiphonic::ModelUse {
public:
    // Loads the models when needed; waits while a load or unload is pending. A use nested in one
    // this thread already holds never waits: the load or unload is waiting for the outer one.
    explicit ModelUse(Lexiphonic& facade) : facade_(facade) {
        // A nested use only raises the count. Waiting here would deadlock against a ModelChange
        // that waits for this thread's outer use to end.
        if (usesModelsOf(facade)) {
            std::lock_guard lock(facade.modelUseMutex_);
            ++facade.modelUsers_;
        } else {
            // Loops because the models can be unloaded after ensureModelsLoaded returns and before
            // this thread gets the mutex. Example: an unload runs in that gap and the state
            // becomes unloaded, so the check fails and the loop loads again. A failing load throws
            // out of the constructor.
            for (;;) {
                facade.ensureModelsLoaded();
                std::unique_lock lock(facade.modelUseMutex_);
                // Waits while a load or unload is pending, so a use never starts during one.
                facade.modelUseChanged_.wait(lock, [&] { return facade.modelChanges_ == 0; });
                if (facade.modelState() == ModelState::loaded) {
                    ++facade.modelUsers_;
                    break;
                }
            }
        }
        // Recorded only after the count is taken, so a constructor that throws leaves no entry for
        // this thread.
        modelsUsedByThisThread.push_back(&facade);
    }
    ~ModelUse() {
        // Removes one entry for this facade; with nested uses, the others stay until their own
        // guards end.
        modelsUsedByThisThread.erase(std::find(modelsUsedByThisThread.begin(), modelsUsedByThisThread.end(), &facade_));
        bool idle;
        {
            std::lock_guard lock(facade_.modelUseMutex_);
            idle = --facade_.modelUsers_ == 0;
            // The notification wakes both a ModelChange waiting for zero users and the background
            // update's wait.
            facade_.modelUseChanged_.notify_all();
        }
        // A newer model found at set-up is fetched once the dictation that found it is over.
        if (idle) facade_.startPendingUpdate();
    }
    ModelUse(const ModelUse&) = delete;
    ModelUse& operator=(const ModelUse&) = delete;

private:
    Lexiphonic& facade_;
};

// Scope guard for a load or unload. It stops new uses from starting and waits for running ones to
// finish; on destruction it lowers the count and wakes all waiters.
class Lexiphonic::ModelChange {
public:
    // Waits until no transcription uses the models. Refused on a thread that is using them itself,
    // which would wait for itself forever.
    explicit ModelChange(Lexiphonic& facade) : facade_(facade) {
        if (usesModelsOf(facade))
            throw WhisperError::modelsUnavailable("Models cannot be loaded or unloaded by a transcription that uses them");
        std::unique_lock lock(facade.modelUseMutex_);
        // Counted before waiting, so no new use can start while the current ones drain.
        ++facade.modelChanges_;
        facade.modelUseChanged_.wait(lock, [&] { return facade.modelUsers_ == 0; });
    }
    ~ModelChange() {
        std::lock_guard lock(facade_.modelUseMutex_);
        --facade_.modelChanges_;
        facade_.modelUseChanged_.notify_all();
    }
    ModelChange(const ModelChange&) = delete;
    ModelChange& operator=(const ModelChange&) = delete;

private:
    Lexiphonic& facade_;
};

// A prewarm runs the same steps as a load but ends at prewarmed, without a tokenizer.
void Lexiphonic::prewarmModels() { loadModels(true); }

// Runs under loadMutex_ and a ModelChange: no transcription uses the models and the background
// update cannot swap files while they load. The state is set to loading or prewarming before
// anything can fail. On a throw it stays at that value, so ensureModelsLoaded tries again on the
// next use.
void Lexiphonic::loadModels(bool prewarmMode) {
    std::lock_guard loadLock(loadMutex_);
    ModelChange change(*this);
    setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
    Stopwatch total;
    // The state already reads loading or prewarming when a missing folder throws here.
    if (!modelFolder_) throw WhisperError::modelsUnavailable("Model folder is not set.");
    const std::filesystem::path& folder = *modelFolder_;
    Logging::debug("Loading models from " + folder.string() + " with prewarmMode: " + (prewarmMode ? "true" : "false"));

    auto melURL = ModelUtilities::detectModelURL(folder, "MelSpectrogram");
    auto encoderURL = ModelUtilities::detectModelURL(folder, "AudioEncoder");
    auto decoderURL = ModelUtilities::detectModelURL(folder, "TextDecoder");
    auto prefillURL = ModelUtilities::detectModelURL(folder, "TextDecoderContextPrefill");
    // The prefill model is optional and left out of this check; the mel, encoder and decoder files
    // must all exist before any model is loaded.
    for (const auto& url : {melURL, encoderURL, decoderURL}) {
        std::error_code ec;
        if (!std::filesystem::exists(url, ec)) throw WhisperError::modelsUnavailable("Model file not found at " + url.string());
    }

    // A stop (the app's end) is looked at before each model, each of which may take seconds on a
    // large model: the ones loaded before it keep their models, as after a failed load.
    foundation::checkCancellation();
    // Only stages that are WhisperMLModels are loaded; a supplied stage of another kind is used as
    // it is.
    if (auto model = std::dynamic_pointer_cast<WhisperMLModel>(featureExtractor_)) {
        Logging::debug("Loading feature extractor");
        model->loadModel(melURL, modelCompute_.melCompute, prewarmMode);
        Logging::debug("Loaded feature extractor");
    }
    foundation::checkCancellation();
    std::error_code ec;
    // A prefill model found on disk gets a fresh prefill object on each load, replacing any
    // earlier one.
    if (std::filesystem::exists(prefillURL, ec)) {
        Logging::debug("Loading text decoder prefill data");
        textDecoder_->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
        if (auto prefill = textDecoder_->prefillData()) {
            prefill->loadModel(prefillURL, modelCompute_.prefillCompute, prewarmMode);
        }
        Logging::debug("Loaded text decoder prefill data");
    }
    // Works on a copy of the timings and publishes it whole once both timed loads finish.
    TranscriptionTimings timings = currentTimings();
    // The decoder and the encoder record how long their own load (or prewarm) took.
    auto loadTimed = [&](const std::shared_ptr<WhisperMLModel>& model, const char* name, const std::filesystem::path& url,
                         coreml::MLComputeUnits units, double& specialization, double& load) {
        if (!model) return;
        foundation::checkCancellation();
        Logging::debug(std::string("Loading ") + name);
        Stopwatch watch;
        model->loadModel(url, units, prewarmMode);
        const double elapsed = watch.elapsed();
        (prewarmMode ? specialization : load) = elapsed;
        Logging::debug(std::string("Loaded ") + name + " in " + foundation::format("%.2f", elapsed) + "s");
    };
    // Decoder first, then encoder; the feature extractor and prefill were loaded untimed above.
    loadTimed(std::dynamic_pointer_cast<WhisperMLModel>(textDecoder_), "text decoder", decoderURL,
              modelCompute_.textDecoderCompute, timings.decoderSpecializationTime, timings.decoderLoadTime);
    loadTimed(std::dynamic_pointer_cast<WhisperMLModel>(audioEncoder_), "audio encoder", encoderURL,
              modelCompute_.audioEncoderCompute, timings.encoderSpecializationTime, timings.encoderLoadTime);
    {
        std::lock_guard lock(fieldsMutex_);
        currentTimings_ = timings;
    }

    // A prewarm stops here, before the tokenizer, with the state at prewarmed rather than loaded.
    // The next ModelUse therefore still runs a full load.
    if (prewarmMode) {
        {
            std::lock_guard lock(fieldsMutex_);
            currentTimings_.prewarmLoadTime = total.elapsed();
        }
        setModelState(ModelState::prewarmed);
        return;
    }

    foundation::checkCancellation();
    loadTokenizerIfNeeded();
    setModelState(ModelState::loaded);
    double modelLoading;
    {
        std::lock_guard lock(fieldsMutex_);
        // Total load time includes a prewarm that came before. Example: a 4 s prewarm followed by
        // a 1.5 s load gives modelLoading 5.5.
        currentTimings_.modelLoading = total.elapsed() + currentTimings_.prewarmLoadTime;
        modelLoading = currentTimings_.modelLoading;
    }
    Logging::info("Loaded models for whisper size: " + std::string(description(modelVariant())) + " in " +
                  foundation::format("%.2f", modelLoading) + "s");
}

// The tokenizer is loaded once per facade: while one is set, later loads reuse it.
void Lexiphonic::loadTokenizerIfNeeded() {
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on Lexiphonic, skipping load");
        return;
    }
    std::optional<int64_t> logitsSize = textDecoder_->logitsSize();
    std::optional<int64_t> embedSize = audioEncoder_->embedSize();
    // Both sizes come from loaded models, so this must run after the decoder and encoder loads.
    if (!logitsSize || !embedSize) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    // A logits size other than 51864 marks the model multilingual.
    textDecoder_->setIsModelMultilingual(*logitsSize != 51864);
    // The variant is derived from the two sizes and stored before it is used to find the
    // tokenizer.
    ModelVariant variant = ModelUtilities::detectVariant(*logitsSize, *embedSize);
    setModelVariant(variant);
    Logging::debug("Loading tokenizer for " + std::string(description(variant)));
    Stopwatch watch;

    // The local places searched are the model folder itself, then the hub's local location for the
    // variant's tokenizer repository under that folder.
    std::vector<std::filesystem::path> searchPaths;
    if (modelFolder_) {
        searchPaths.push_back(*modelFolder_);
        hub::HubApi hubApi({.downloadBase = *modelFolder_});
        searchPaths.push_back(hubApi.localRepoLocation({ModelUtilities::tokenizerNameForVariant(variant), hub::Hub::RepoType::models}));
    }
    auto loaded = ModelUtilities::loadTokenizer(variant, tokenizerFolder_, searchPaths, useBackgroundDownloadSession_);
    double elapsed = watch.elapsed();
    {
        std::lock_guard lock(fieldsMutex_);
        currentTimings_.tokenizerLoadTime = elapsed;
    }
    setTokenizer(std::move(loaded));
    Logging::debug("Loaded tokenizer in " + foundation::format("%.2f", elapsed) + "s");
}

// Unloads under the same two locks as a load, so no transcription is running. The tokenizer is
// kept, so the next load skips fetching it.
void Lexiphonic::unloadModels() {
    std::lock_guard loadLock(loadMutex_);
    ModelChange change(*this);
    setModelState(ModelState::unloading);
    if (auto model = std::dynamic_pointer_cast<WhisperMLModel>(featureExtractor_)) model->unloadModel();
    if (auto model = std::dynamic_pointer_cast<WhisperMLModel>(audioEncoder_)) model->unloadModel();
    if (auto model = std::dynamic_pointer_cast<WhisperMLModel>(textDecoder_)) model->unloadModel();
    setModelState(ModelState::unloaded);
    Logging::info("Unloaded all models");
}

void Lexiphonic::clearState() {
    // Recording is stopped before fieldsMutex_ is taken, then every timing is reset.
    audioProcessor_->stopRecording();
    std::lock_guard lock(fieldsMutex_);
    currentTimings_ = TranscriptionTimings();
}

void Lexiphonic::loggingCallback(pellux::Logging::LoggingCallback callback) {
    Logging::shared().setLoggingCallback(std::move(callback));
}

void Lexiphonic::ensureModelsLoaded() {
    // Fast path without loadMutex_. The recheck under the lock stops a thread that waited behind a
    // successful load from loading a second time.
    if (modelState() == ModelState::loaded) return;
    // Whoever finds the models not loaded waits for a load in progress, then loads only if that
    // load did not succeed.
    std::lock_guard loadLock(loadMutex_);
    if (modelState() != ModelState::loaded) loadModels(false);
}

int64_t Lexiphonic::windowSamples() const {
    // Falls back to the built-in window length when the mel stage reports none, as while no model
    // is loaded.
    return featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
}

// ---- Language detection

std::pair<std::string, std::map<std::string, float>> Lexiphonic::detectLanguage(const std::string& audioPath) {
    std::error_code ec;
    if (!std::filesystem::exists(audioPath, ec)) {
        throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath);
    }
    // Only the first 30 seconds, with channels summed, are read.
    AudioBuffer buffer = AudioProcessor::loadAudio(audioPath, AudioInputConfig::SumChannels{}, 0.0, 30.0);
    if (!buffer) throw WhisperError::loadAudioFailed("Unable to load audio file " + audioPath);
    std::vector<float> samples = AudioProcessor::convertBufferToArray(*buffer, 1024);
    return detectLangauge(samples);
}

std::pair<std::string, std::map<std::string, float>> Lexiphonic::detectLangauge(std::span<const float> audioArray) {
    // Holds a model use throughout, so the models load if needed and cannot be unloaded
    // mid-detection.
    ModelUse use(*this);
    if (!textDecoder_->isModelMultilingual()) {
        throw WhisperError::decodingFailed("Language detection not supported for this model");
    }
    std::shared_ptr<WhisperTokenizer> currentTokenizer = tokenizer();
    if (!currentTokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    DecodingOptions options;
    options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    // The decoder input starts from the start-of-transcript token alone.
    auto inputs = textDecoder_->prepareDecoderInputs({currentTokenizer->specialTokens().startOfTranscriptToken});
    // Pads or trims the audio to one window from sample 0, then runs the mel and encoder stages on
    // it as a transcription would.
    auto window = audioProcessor_->padOrTrim(audioArray, 0, windowSamples());
    if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
    auto mel = featureExtractor_->logMelSpectrogram(window, foundation::currentStopToken());
    if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
    auto encoded = audioEncoder_->encodeFeatures(mel, foundation::currentStopToken());
    if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
    GreedyTokenSampler sampler(coreml::Float16(0), currentTokenizer->specialTokens().endToken, options);
    DecodingResult result;
    // Cancellation and memory shortage keep their own types; any other failure becomes
    // decodingFailed.
    try {
        result = textDecoder_->detectLanguage(encoded, inputs, sampler, options, coreml::Float16(0));
    } catch (const foundation::CancellationError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw WhisperError::decodingFailed("Language detection failed");
    }
    return {result.language, result.languageProbs};
}

// ---- Transcription

TranscriptionResults Lexiphonic::transcribe(std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback) {
    TranscriptionResults results;
    const auto count = static_cast<int64_t>(audioArray.size());
    // VAD chunking applies only when the audio is longer than one window and the options ask for
    // it. A shorter buffer, or no options, runs as one task even with the vad strategy set.
    if (count > windowSamples() && decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad) {
        results = transcribeInVADChunks(audioArray, *decodeOptions, callback);
    } else {
        results = runTranscribeTask(audioArray, decodeOptions, callback,
                                    segmentCallback ? segmentCallback : segmentDiscoveryCallback_);
    }
    if (decodeOptions && decodeOptions->verbose) {
        Logging::info("Total Transcription Results: " + std::to_string(results.size()));
        for (size_t i = 0; i < results.size(); ++i) {
            Logging::debug("[Result " + std::to_string(i) + "]");
            results[i]->logSegments();
        }
    }
    return results;
}

TranscriptionResults Lexiphonic::transcribeInVADChunks(std::span<const float> audioArray, const DecodingOptions& options,
                                                       const TranscriptionCallback& callback) {
    // Sample rate 16000 is used for both the default detector and the chunker.
    std::shared_ptr<VoiceActivityDetector> vad =
        voiceActivityDetector_ ? voiceActivityDetector_ : std::make_shared<EnergyVAD>(16000, 1600, 0, 0.02f);
    VADAudioChunker chunker(16000, vad);
    std::vector<AudioChunk> chunks = chunker.chunkAll(audioArray, windowSamples(), options);
    Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
    {
        auto parent = progress();
        // Only raises the parent's total, so a larger total set earlier is kept.
        if (parent->totalUnitCount() < static_cast<int64_t>(chunks.size())) {
            parent->setTotalUnitCount(static_cast<int64_t>(chunks.size()));
        }
    }
    DecodingOptions chunkOptions = options;
    // Every chunk gets the caller's options without their clip timestamps.
    chunkOptions.clipTimestamps.clear();
    std::vector<std::vector<float>> arrays;
    std::vector<int64_t> offsets;
    arrays.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        arrays.push_back(chunk.audioSamples);
        offsets.push_back(chunk.seekOffsetIndex);
    }
    std::vector<TranscriptionBatchResult> batch =
        transcribeWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(chunks.size(), chunkOptions), offsets, callback);
    // Maps each batch result back to its chunk, shifting seek positions by that chunk's offset.
    return chunker.updateSeekOffsetsForResults(batch, chunks);
}

std::shared_ptr<TranscribeTask> Lexiphonic::setupTranscribeTask(
    TranscriptionTimings currentTimings, std::shared_ptr<foundation::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<WhisperTokenizer> tokenizer) {
    return std::make_shared<TranscribeTask>(currentTimings, std::move(progress), std::move(audioProcessor),
                                            std::move(audioEncoder), std::move(featureExtractor), std::move(segmentSeeker),
                                            std::move(textDecoder), std::move(tokenizer));
}

// Takes a model use and hangs a child progress of weight one under the facade's progress. It then
// runs a fresh TranscribeTask over the current stages, tokenizer and a copy of the timings.
TranscriptionResults Lexiphonic::runTranscribeTask(std::span<const float> audioArray,
                                                   const std::optional<DecodingOptions>& decodeOptions,
                                                   const TranscriptionCallback& callback,
                                                   const SegmentDiscoveryCallback& segmentCallback) {
    ModelUse use(*this);
    std::shared_ptr<WhisperTokenizer> currentTokenizer = tokenizer();
    if (!currentTokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    // A job that is already stopped gets a fresh progress before the cancellation is thrown, so
    // the next transcription does not inherit a cancelled one.
    if (foundation::isCancelled()) {
        replaceProgress();
        foundation::checkCancellation();
    }

    auto child = std::make_shared<foundation::Progress>();
    auto parent = progress();
    // A parent with no total is given one unit, so the child's share counts toward it.
    if (parent->totalUnitCount() < 1) parent->setTotalUnitCount(1);
    parent->addChild(child, 1);

    std::shared_ptr<TranscribeTask> task =
        setupTranscribeTask(currentTimings(), child, audioProcessor_, audioEncoder_, featureExtractor_, segmentSeeker_,
                            textDecoder_, currentTokenizer);
    task->setSegmentDiscoveryCallback(segmentCallback);
    std::shared_ptr<TranscriptionResult> result;
    try {
        result = task->run(audioArray, decodeOptions, callback);
    } catch (const foundation::CancellationError&) {
        // After a stop the parent progress is replaced, so the next transcription starts from
        // zero.
        replaceProgress();
        throw;
    } catch (const std::bad_alloc& failure) {
        // The models are sound and serve the next transcription, whose progress starts afresh. What
        // the allocator says ("std::bad_alloc") tells the user nothing.
        replaceProgress();
        throw WhisperError::transcriptionFailed(
            foundation::outOfMemoryMessage("the transcription needs more memory than is free", failure));
    }
    if (decodeOptions && decodeOptions->verbose) result->logTimings();
    {
        std::lock_guard lock(fieldsMutex_);
        // Renewed only if nobody replaced it meanwhile and it reports finished. A batch whose
        // other children still run keeps the shared parent.
        if (progress_ == parent && parent->isFinished()) progress_ = std::make_shared<foundation::Progress>();
    }
    return {result};
}

// Runs each array through the single-buffer transcribe in groups. A group's size is the largest
// concurrentWorkerCount among the options. Each array gets one result or one error, in input
// order. Mismatched lengths return a single error entry, not one per array.
std::vector<TranscriptionBatchResult> Lexiphonic::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays, const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<int64_t>>& seekOffsets, const TranscriptionCallback& callback) {
    if (decodeOptionsArray.size() != audioArrays.size()) {
        return {std::make_exception_ptr(
            WhisperError::transcriptionFailed("The number of audio arrays and decoding options must be balanced."))};
    }
    if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
        return {std::make_exception_ptr(
            WhisperError::transcriptionFailed("The number of audio arrays and seek offset indexes must be balanced."))};
    }
    int64_t largest = 0;
    // Example: three arrays whose options give counts 2, 0 and absent make a batch size of 2, so
    // they run as a group of two and then a group of one.
    for (const auto& options : decodeOptionsArray) largest = std::max<int64_t>(largest, options ? options->concurrentWorkerCount : 0);
    // Zero, or a count that cannot be a batch size, runs every array at once.
    const size_t batchSize = largest <= 0 ? std::max<size_t>(audioArrays.size(), 1) : static_cast<size_t>(largest);

    std::vector<TranscriptionBatchResult> output;
    output.reserve(audioArrays.size());
    // The caller's stop token is taken once and installed in every child, so stopping the caller
    // stops all of them.
    const std::stop_token stopToken = foundation::currentStopToken();
    for (size_t batchStart = 0; batchStart < audioArrays.size(); batchStart += batchSize) {
        const size_t batchEnd = std::min(audioArrays.size(), batchStart + batchSize);
        std::vector<std::function<TranscriptionBatchResult()>> children;
        for (size_t k = batchStart; k < batchEnd; ++k) {
            children.push_back([this, k, &audioArrays, &decodeOptionsArray, &seekOffsets, &callback, stopToken]() {
                foundation::CancellationScope scope(stopToken);
                TranscriptionCallback childCallback;
                if (callback) {
                    // Tags each progress report with the array's index before passing it on.
                    childCallback = [k, &callback](const TranscriptionProgress& progress) {
                        TranscriptionProgress copy = progress;
                        copy.windowId = static_cast<int64_t>(k);
                        return callback(copy);
                    };
                }
                SegmentDiscoveryCallback segmentCallback;
                if (seekOffsets) {
                    const int64_t offset = (*seekOffsets)[k];
                    // Shifts each discovered segment's seek by this array's offset before the
                    // facade's callback sees it. The callback is read when segments arrive, not
                    // when the batch starts.
                    segmentCallback = [this, offset](const std::vector<TranscriptionSegment>& segments) {
                        if (!segmentDiscoveryCallback_) return;
                        std::vector<TranscriptionSegment> moved = segments;
                        for (auto& segment : moved) segment.seek += offset;
                        segmentDiscoveryCallback_(moved);
                    };
                } else {
                    segmentCallback = segmentDiscoveryCallback_;
                }
                // Any exception, a stop included, becomes this array's result, so one failure does
                // not end the others.
                try {
                    return TranscriptionBatchResult(transcribe(audioArrays[k], decodeOptionsArray[k], childCallback, segmentCallback));
                } catch (...) {
                    return TranscriptionBatchResult(std::current_exception());
                }
            });
        }
        // Children never throw; the group keeps input order.
        auto results = foundation::runTaskGroup(foundation::TaskPool::shared(), std::move(children));
        for (auto& result : results) output.push_back(std::move(result));
    }
    return output;
}

std::vector<TranscriptionBatchResult> Lexiphonic::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                        const std::optional<DecodingOptions>& decodeOptions,
                                                                        const TranscriptionCallback& callback) {
    return transcribeWithOptions(audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
                                 std::nullopt, callback);
}

std::vector<std::optional<TranscriptionResults>> Lexiphonic::transcribe(const std::vector<std::vector<float>>& audioArrays,
                                                                       const std::optional<DecodingOptions>& decodeOptions,
                                                                       const TranscriptionCallback& callback) {
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback));
}

// Loads every file first and transcribes only those that loaded, then merges back in file order. A
// load error keeps its slot, and each loaded file takes the next transcription result in turn.
// Example: files A and C load and B fails; two arrays are transcribed, and the output is A's
// result, B's error, C's result.
std::vector<TranscriptionBatchResult> Lexiphonic::transcribeWithResults(const std::vector<std::string>& audioPaths,
                                                                        const std::optional<DecodingOptions>& decodeOptions,
                                                                        const TranscriptionCallback& callback) {
    if (transcriptionStateCallback_) transcriptionStateCallback_(TranscriptionState::convertingAudio);
    Stopwatch watch;
    std::vector<AudioLoadResult> loaded = AudioProcessor::loadAudio(audioPaths, audioInputConfig_.channelMode);
    double elapsed = watch.elapsed();
    {
        std::lock_guard lock(fieldsMutex_);
        currentTimings_.audioLoading = elapsed;
    }
    Logging::debug("Total Audio Loading and Converting Time: " + foundation::formatDouble(elapsed));

    if (transcriptionStateCallback_) transcriptionStateCallback_(TranscriptionState::transcribing);
    std::vector<std::vector<float>> arrays;
    for (auto& entry : loaded) {
        if (auto* samples = std::get_if<std::vector<float>>(&entry)) arrays.push_back(std::move(*samples));
    }
    std::vector<TranscriptionBatchResult> transcribed = transcribeWithResults(arrays, decodeOptions, callback);

    std::vector<TranscriptionBatchResult> output;
    size_t next = 0;
    for (auto& entry : loaded) {
        if (auto* error = std::get_if<std::exception_ptr>(&entry)) {
            output.emplace_back(*error);
        } else if (next < transcribed.size()) {
            output.push_back(std::move(transcribed[next++]));
        } else {
            output.emplace_back(std::make_exception_ptr(WhisperError::transcriptionFailed("Transcription result missing")));
        }
    }
    if (transcriptionStateCallback_) transcriptionStateCallback_(TranscriptionState::finished);
    return output;
}

std::vector<std::optional<TranscriptionResults>> Lexiphonic::transcribe(const std::vector<std::string>& audioPaths,
                                                                       const std::optional<DecodingOptions>& decodeOptions,
                                                                       const TranscriptionCallback& callback) {
    return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback));
}

// Reports converting, transcribing and finished states. Finished is reported even when
// transcription throws, but not when loading the file throws.
TranscriptionResults Lexiphonic::transcribeAll(const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions,
                                               const TranscriptionCallback& callback) {
    if (transcriptionStateCallback_) transcriptionStateCallback_(TranscriptionState::convertingAudio);
    std::vector<float> samples;
    {
        Stopwatch watch;
        auto record = [&] {
            double elapsed = watch.elapsed();
            {
                std::lock_guard lock(fieldsMutex_);
                currentTimings_.audioLoading = elapsed;
            }
            Logging::debug("Audio loading and convert time: " + foundation::formatDouble(elapsed));
            Logging::logCurrentMemoryUsage("Audio Loading and Convert");
        };
        // The loading time is recorded and logged whether loading returns or throws.
        try {
            samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig_.channelMode, 0.0, std::nullopt);
        } catch (...) {
            record();
            throw;
        }
        record();
    }
    if (transcriptionStateCallback_) transcriptionStateCallback_(TranscriptionState::transcribing);
    TranscriptionResults results;
    try {
        results = transcribe(samples, decodeOptions, callback, SegmentDiscoveryCallback{});
    } catch (...) {
        if (transcriptionStateCallback_) transcriptionStateCallback_(TranscriptionState::finished);
        throw;
    }
    if (transcriptionStateCallback_) transcriptionStateCallback_(TranscriptionState::finished);
    return results;
}

std::shared_ptr<TranscriptionResult> Lexiphonic::transcribe(const std::string& audioPath,
                                                            const std::optional<DecodingOptions>& decodeOptions,
                                                            const TranscriptionCallback& callback) {
    TranscriptionResults results = transcribeAll(audioPath, decodeOptions, callback);
    // Only the first result is returned, or null when there is none.
    return results.empty() ? nullptr : results.front();
}

std::shared_ptr<TranscriptionResult> Lexiphonic::transcribe(std::span<const float> audioArray,
                                                            const std::optional<DecodingOptions>& decodeOptions,
                                                            const TranscriptionCallback& callback) {
    TranscriptionResults results = transcribe(audioArray, decodeOptions, callback, SegmentDiscoveryCallback{});
    return results.empty() ? nullptr : results.front();
}

}  // namespace lexiphonic
