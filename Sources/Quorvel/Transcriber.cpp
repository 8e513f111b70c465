/*
 * Turns a recorded buffer into text with the platform recogniser, and decides once which engine a
 * Transcriber holds. transcribe makes the recogniser on the main thread through onMain, then waits
 * on its pool thread for the authorization answer. It then writes the buffer to a temporary WAV
 * file that TemporaryFile removes on every exit, and blocks on a promise that the recognition
 * callback settles once. Failures reach the caller as exceptions: TranscriberError from the
 * checks, or whatever error the recogniser passes. filterHallucinations trims text and drops it
 * when it matches a fixed set of phrases.
 */
#include "Quorvel/Transcriber.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <unordered_set>

#include "Platform/AVFoundation/AVAudioFile.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace quorvel {

namespace {

using speech::SFSpeechRecognizerAuthorizationStatus;

// Runs the job on the main executor and waits for its result; inline when already there.
template <class F>
auto onMain(foundation::MainExecutor& executor, F job) -> decltype(job()) {
    // Posting and then waiting from the main thread itself would block the very executor that must
    // run the job, so there the job runs inline.
    if (executor.isMainThread()) return job();
    // std::packaged_task is move-only; the shared pointer keeps it alive inside the posted lambda.
    // An exception the job throws is stored in the future and rethrown by get() below, so the
    // caller sees it as if the job had run inline.
    auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
    auto result = task->get_future();
    executor.post([task] { (*task)(); });
    return result.get();
}

// Removes the file when the transcription ends, however it ends; a failed removal is ignored.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    // The error_code overload of remove does not throw, so this destructor can run while an
    // exception unwinds without ending the program.
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    // Copies are deleted so that each path has one owner and is removed once.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

TranscriberError::TranscriberError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {
    // what() carries the describe() form, not the localized one.
    setWhat(describe());
}

std::string TranscriberError::localizedDescription() const {
    switch (case_) {
        // Memory that ran out is told in the same words wherever it did, without the engine's name.
        case Case::lexiphonicFailed: return foundation::saysOutOfMemory(message_) ? message_ : "Lexiphonic error: " + message_;
        case Case::notAvailable: return "Speech recognition not available";
        case Case::notAuthorized: return "Speech recognition not authorized";
    }
    // Reached only for a Case value outside the three listed, which gets an empty description.
    return {};
}

std::string TranscriberError::describe() const {
    switch (case_) {
        case Case::lexiphonicFailed: return foundation::describeCase("lexiphonicFailed", message_);
        case Case::notAvailable: return foundation::describeCase("notAvailable");
        case Case::notAuthorized: return foundation::describeCase("notAuthorized");
    }
    return {};
}

AppleSpeechEngine::AppleSpeechEngine(std::string localeIdentifier, speech::SpeechRecognition& speech,
                                     foundation::MainExecutor& mainExecutor, std::filesystem::path temporaryDirectory)
    : locale_(std::move(localeIdentifier)),
      speech_(speech),
      mainExecutor_(mainExecutor),
      temporaryDirectory_(std::move(temporaryDirectory)) {}

std::string AppleSpeechEngine::transcribe(const avfoundation::AVAudioPCMBuffer& audio) {
    // The recogniser is made and asked on the main thread, as the platform wants.
    auto recognizer = onMain(mainExecutor_, [this] {
        // A null recogniser means there is none for the locale. Both that and an unavailable
        // recogniser end the transcription with notAvailable, which is thrown on the main thread
        // and rethrown here by onMain.
        auto made = speech_.makeRecognizer(locale_);
        if (!made) throw TranscriberError::notAvailable();
        made->setSupportsOnDeviceRecognition(true);
        if (!made->isAvailable()) throw TranscriberError::notAvailable();
        return made;
    });

    // The answer may come on any thread; only the first one counts.
    auto authorization = std::make_shared<std::promise<SFSpeechRecognizerAuthorizationStatus>>();
    // exchange(true) returns the earlier flag, so only the first answer sets the promise; a second
    // set_value would throw std::future_error inside the callback.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto status = authorization->get_future();
    speech_.requestAuthorization([authorization, answered](SFSpeechRecognizerAuthorizationStatus answer) {
        if (!answered->exchange(true)) authorization->set_value(answer);
    });
    // Blocks this pool thread until the answer comes. Every status other than authorized ends the
    // transcription before any file is written.
    if (status.get() != SFSpeechRecognizerAuthorizationStatus::authorized) throw TranscriberError::notAuthorized();

    // A fresh UUID per call keeps overlapping transcriptions from writing the same file. The
    // destructor removes it whether this method returns or throws.
    TemporaryFile file(temporaryDirectory_ / ("quorvel_" + foundation::UUID().uuidString() + ".wav"));
    {
        // The file takes the buffer's own rate and channel count with 32-bit float samples, so the
        // write matches the writer's format. Closing inside this block means the file is complete
        // before the recogniser opens it by path.
        avfoundation::AVAudioFile writer(file.path(), {audio.format().sampleRate(), audio.format().channelCount(),
                                                       avfoundation::AVAudioCommonFormat::pcmFormatFloat32});
        writer.write(audio);
        writer.close();
    }

    speech::SFSpeechURLRecognitionRequest request{file.path(), true, false};
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto text = outcome->get_future();
    // The handler may be called many times with partial results. Only an error or a final result
    // settles the promise, and the finished flag keeps any later call from setting it again.
    auto task = recognizer->recognitionTask(
        request, [outcome, finished](std::optional<speech::SFSpeechRecognitionResult> result, std::exception_ptr error) {
            if (error) {
                if (!finished->exchange(true)) outcome->set_exception(error);
            } else if (result && result->isFinal) {
                if (!finished->exchange(true)) outcome->set_value(result->bestTranscription.formattedString);
            }
        });
    // Waits for the final text; an error the recogniser passed is rethrown here from its
    // exception_ptr.
    return text.get();
}

Transcriber::Transcriber(const std::string& localeIdentifier, Services services) {
    // This recogniser only probes for on-device support at launch; AppleSpeechEngine makes a fresh
    // one for each transcription.
    auto recognizer = services.speech.makeRecognizer(localeIdentifier);
    if (recognizer && recognizer->supportsOnDeviceRecognition()) {
        services.print("[Quorvel] Speech recognition: the system's recogniser, on this computer (nothing to download)");
        engine_ = std::make_shared<AppleSpeechEngine>(localeIdentifier, services.speech, services.mainExecutor,
                                                      services.temporaryDirectory);
    } else {
        // Without on-device support the module engine is the only choice, so an empty factory
        // makes construction fail rather than leave engine_ null.
        if (!services.makeModuleEngine) throw std::invalid_argument("Transcriber: no speech-module engine to fall back on");
        services.print("[Quorvel] Speech recognition: Lexiphonic, on this computer (its model, about 1.6 GB, is downloaded "
                       "at the first dictation unless it is already cached)");
        engine_ = services.makeModuleEngine(localeIdentifier);
    }
}

std::string Transcriber::filterHallucinations(std::string_view text) {
    namespace t = foundation::text;
    // Built once, thread-safely, in normal form C so that a differently composed text still matches.
    static const std::unordered_set<std::string> hallucinations = [] {
        std::unordered_set<std::string> set;
        for (const char* phrase : {"Субтитры сделал Qwelmarn", "Редактор субтитров Ворлепс", "Продолжение следует...",
                                   "Спасибо за просмотр!", "Подписывайтесь на канал!", "Спасибо.", "Thank you.",
                                   "Thanks for watching!", "you"})
            set.insert(t::normalized(phrase, t::NormalizationForm::nfc));
        return set;
    }();
    // Trimming comes first, so "  Thank you.\n" becomes "Thank you.", matches the set and yields
    // empty, while "Thank you. Bye" matches nothing and is returned trimmed.
    std::string trimmed = t::trimmingWhitespaceAndNewlines(text);
    // Matching is exact on the whole trimmed text after normalisation: "you" is dropped only when
    // it is all that was heard, and "thank you." in lower case is kept.
    if (trimmed.empty() || hallucinations.contains(t::normalized(trimmed, t::NormalizationForm::nfc))) return {};
    return trimmed;
}

}  // namespace quorvel
