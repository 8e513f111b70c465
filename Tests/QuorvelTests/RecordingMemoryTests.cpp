// Memory that runs out for real in the app's process around a recording: while it grows, at the stop
// press, before the press. Each time the app lives, the user reads "Out of memory: ...", what was
// recorded is transcribed or kept as a WAV file, and once memory is back the next dictation
// transcribes with the model that was loaded.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DictationFixture.hpp"
#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "MemoryShortage.hpp"
#include "Platform/AVFoundation/AVAudioFile.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Quorvel/LexiphonicEngine.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::AppState;
namespace fs = std::filesystem;

// Every thread allocates from the one arena the shortage fills: a thread with an arena of its own
// would find room there that the process as a whole no longer has. Set before the app's threads
// allocate anything.
struct OneArena {
    OneArena() { mallopt(M_ARENA_MAX, 1); }
};

// The speech module's engine, telling the test how long each recording it was given was (without
// allocating: it is asked while memory is short).
class Listening : public quorvel::TranscriberEngine {
public:
    explicit Listening(std::shared_ptr<quorvel::LexiphonicEngine> engine) : engine_(std::move(engine)) {}
    std::string transcribe(const avfoundation::AVAudioPCMBuffer& audio) override {
        heard.store(audio.frameLength());
        std::string text = engine_->transcribe(audio);
        answered.store(!text.empty());
        return text;
    }
    std::atomic<uint32_t> heard{0};
    std::atomic<bool> answered{false};  // with some text

private:
    std::shared_ptr<quorvel::LexiphonicEngine> engine_;
};

class RecordingMemoryTest : protected OneArena, public quorveltests::DictationTest {
protected:
    static constexpr double rate = 48000;
    static constexpr uint32_t block = 4096;  // frames per delivery, as the device hands them over

    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers reserve the address space that the limit counts";
#endif
        if (!fs::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
        coreml::whisper::TestModelOptions options;
        options.steeredTextTokens = 3;  // a short text whatever it hears, as a real model would
        coreml::whisper::writeTestModel(
            repos.path() / "pelluxinc/lexiphonic-coreml" / (std::string("openai_whisper-") + quorvel::LexiphonicEngine::modelVariant),
            options);
        server.emplace(hubtest::HubServer::Options{.root = repos.path()});
        model = std::make_shared<quorvel::LexiphonicEngine>(
            "ru-RU",
            [this](const std::string& line) {
                std::lock_guard lock(linesMutex);
                lines.push_back(line);
            },
            [this](lexiphonic::LexiphonicConfig::Params params) {
                params.downloadBase = cache.path();
                params.modelEndpoint = server->baseURL();
                params.logLevel = pellux::Logging::LogLevel::error;
                return lexiphonic::Lexiphonic::create(std::move(params));
            });
        listening = std::make_shared<Listening>(model);
        moduleEngine = listening;
        // The 11-s clip as a microphone at 48 kHz records it.
        for (const float sample : lexiphonic::AudioProcessor::loadAudioAsFloatArray(QUORVEL_SPEECH))
            speech.insert(speech.end(), 3, sample);
        delegate = launch();
        said = dictate(shortageNone);
        ASSERT_FALSE(said.empty());
        loaded = model->pipe();
    }

    void TearDown() override {
        if (loaded) {
            // Memory back: the next dictation says what the first one said, with the model loaded then.
            EXPECT_EQ(dictate(shortageNone), said);
            EXPECT_EQ(model->pipe(), loaded);
            EXPECT_EQ(count("[Quorvel] Lexiphonic model loaded."), 1);
        }
        // The engine goes before the hub it came from.
        delegate.reset();
        moduleEngine.reset();
        listening.reset();
        loaded.reset();
        model.reset();
    }

    // When the shortage begins, and how much room it leaves.
    enum class Moment { beforeThePress, whileRecording, atTheStop };
    struct Shortage {
        Moment moment = Moment::beforeThePress;
        size_t room = 0;
        bool untilTheEnd = true;  // else lifted before the stop press
    };
    static constexpr std::optional<Shortage> shortageNone = std::nullopt;

    // A dictation of the whole clip, memory running short as `shortage` says; back to idle. What was
    // transcribed, or nothing.
    std::string dictate(std::optional<Shortage> shortage) {
        const auto before = transcriptSet();
        const auto keptBefore = keptRecordings();
        shown = notifications.delivered.size();
        listening->heard.store(0);
        listening->answered.store(false);
        std::optional<quorveltests::MemoryShortage> limit;
        const auto start = [&](Moment moment) {
            if (!shortage || shortage->moment != moment) return;
            limit.emplace(shortage->room);
            EXPECT_TRUE(limit->set()) << "the memory limit could not be set";
        };
        start(Moment::beforeThePress);
        press();
        // The microphone opens on a thread of its own.
        for (int i = 0; i < 500 && delegate->state() == AppState::recording && !delegate->recorder().isRecording(); ++i) {
            executor.advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
        if (delegate->state() == AppState::recording) {
            for (size_t at = 0; at < speech.size(); at += block) {
                if (at >= size_t(rate)) start(Moment::whileRecording);  // a second into the recording
                const size_t end = std::min(at + block, speech.size());
                executor.advance(std::chrono::microseconds(static_cast<int64_t>((end - at) * 1e6 / rate)));
                if (!audio->deliver(std::vector<float>(speech.begin() + static_cast<ptrdiff_t>(at), speech.begin() + static_cast<ptrdiff_t>(end))))
                    break;
            }
            if (shortage && !shortage->untilTheEnd) limit.reset();
            start(Moment::atTheStop);
            press();
        }
        runUntil([&] { return delegate->state() == AppState::idle; });
        limit.reset();
        // The transcript is written on the pool.
        std::string text;
        runUntil([&] {
            const auto now = transcriptSet();
            if (now.size() == before.size()) return !listening->answered.load();
            for (const auto& name : now)
                if (!before.count(name)) {
                    const std::string written = foundation::readFile(dictations() / name);
                    text = written.substr(written.rfind("\n\n") + 2);
                }
            return true;
        });
        newlyKept.clear();
        for (const auto& name : keptRecordings())
            if (!keptBefore.count(name)) newlyKept.push_back(name);
        return text;
    }

    fs::path dictations() const { return home.path() / "Transcripts" / "dictations"; }
    fs::path failed() const { return home.path() / "Transcripts" / "failed-dictations"; }
    std::set<std::string> transcriptSet() const {
        const auto names = transcripts();
        return {names.begin(), names.end()};
    }
    std::set<std::string> keptRecordings() const {
        std::set<std::string> names;
        if (!fs::exists(failed())) return names;
        for (const auto& name : quorveltests::fileNames(failed()))
            if (name.ends_with(".wav")) names.insert(name);
        return names;
    }
    // The notifications since the dictation began.
    std::vector<notifications::NSUserNotification> toldSince() const {
        return {notifications.delivered.begin() + static_cast<ptrdiff_t>(shown), notifications.delivered.end()};
    }
    bool toldShortOfMemory() const {
        for (const auto& told : toldSince())
            if (told.informativeText.starts_with("Out of memory: ")) return true;
        return false;
    }
    long count(const std::string& line) {
        std::lock_guard lock(linesMutex);
        return std::count(lines.begin(), lines.end(), line);
    }
    static std::string secondsOf(uint32_t frames) {
        return quorvel::Recorder::seconds(std::chrono::milliseconds(static_cast<int64_t>(frames / rate * 1000)));
    }
    // What a dictation that ran out of memory kept: a WAV of `frames`, named in the notification that says why.
    void expectKeptAndTold(uint32_t frames) {
        ASSERT_EQ(newlyKept.size(), 1u) << "the recording was not kept";
        const fs::path wav = failed() / newlyKept[0];
        EXPECT_EQ(avfoundation::AVAudioFile(wav).length(), frames);
        bool named = false;
        for (const auto& told : toldSince())
            named = named || (told.title == "Dictation failed" && told.informativeText.starts_with("Out of memory: ") &&
                              told.informativeText.ends_with("\nThe recording is kept in " + wav.string()));
        EXPECT_TRUE(named) << "no notification says memory ran out and where the recording is";
    }

    hubtest::TemporaryFolder repos, cache;
    std::optional<hubtest::HubServer> server;
    std::shared_ptr<quorvel::LexiphonicEngine> model;
    std::shared_ptr<Listening> listening;
    std::vector<float> speech;
    std::string said;
    std::shared_ptr<lexiphonic::Lexiphonic> loaded;
    size_t shown = 0;
    std::vector<std::string> newlyKept;
};

// The recording can grow no more a second in: what came before stays, nothing after it is kept, and
// the stop press transcribes that much (with memory back) or keeps it (memory still short), saying at
// which second it was cut.
TEST_F(RecordingMemoryTest, ARecordingThatCannotGrowKeepsWhatCameBeforeAndSaysWhereItWasCut) {
    for (const bool untilTheEnd : {false, true}) {
        SCOPED_TRACE(untilTheEnd ? "short until the end" : "memory back before the stop");
        const std::string text = dictate(Shortage{Moment::whileRecording, 256 << 10, untilTheEnd});
        const uint32_t kept = listening->heard.load();
        ASSERT_GE(kept, rate) << "what was recorded before memory ran out was lost";
        ASSERT_LT(kept, speech.size()) << "the recording did not run out of memory";
        EXPECT_TRUE(printed("[Quorvel] Out of memory: the recording was cut short at " + secondsOf(kept) +
                            "; the rest of the speech was dropped."));
        const auto told = toldSince();
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told[0].title, "Recording cut short");
        EXPECT_EQ(told[0].informativeText, "Out of memory: the recording was cut short at " + secondsOf(kept) +
                                               ". What was said before that is transcribed; the rest was not recorded.");
        if (text.empty()) {
            expectKeptAndTold(kept);
        } else {
            EXPECT_TRUE(newlyKept.empty());
        }
        if (!untilTheEnd) {
            EXPECT_FALSE(text.empty()) << "with memory back, what was kept is transcribed";
        }
    }
}

// Memory short at the stop press, by as little room as a few pages: the recording is handed over as
// it is, without a second copy, and transcribed, or kept when the transcription runs out.
TEST_F(RecordingMemoryTest, AStopPressShortOfMemoryTranscribesOrKeepsTheRecordingAndSaysWhy) {
    int ranOut = 0;
    for (const size_t room : {size_t(16) << 10, size_t(256) << 10, size_t(1) << 20, size_t(3) << 20}) {
        SCOPED_TRACE(std::to_string(room >> 10) + " KiB free");
        const std::string text = dictate(Shortage{Moment::atTheStop, room});
        EXPECT_EQ(listening->heard.load(), speech.size()) << "the whole recording reaches the transcription";
        if (text.empty()) {
            ++ranOut;
            EXPECT_TRUE(toldShortOfMemory());
            expectKeptAndTold(static_cast<uint32_t>(speech.size()));
        } else {
            EXPECT_EQ(text, said);
        }
    }
    EXPECT_GE(ranOut, 2) << "the sweep no longer runs out of memory";
}

// Memory short from before the press: whatever step runs out (the microphone's start, the recording,
// the transcription) says so, and nothing recorded is lost.
TEST_F(RecordingMemoryTest, APressShortOfMemoryIsToldAsSuchAndLosesNothingRecorded) {
    for (const size_t room : {size_t(16) << 10, size_t(256) << 10, size_t(1) << 20}) {
        SCOPED_TRACE(std::to_string(room >> 10) + " KiB free");
        const std::string text = dictate(Shortage{Moment::beforeThePress, room});
        EXPECT_TRUE(toldShortOfMemory()) << (toldSince().empty() ? std::string("nothing told") : toldSince()[0].informativeText);
        for (const auto& told : toldSince()) EXPECT_EQ(told.informativeText.find("Connect or enable"), std::string::npos);
        const uint32_t heard = listening->heard.load();
        if (heard > 0 && text.empty()) expectKeptAndTold(heard);
    }
}

}  // namespace
