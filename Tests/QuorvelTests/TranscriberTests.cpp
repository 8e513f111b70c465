/*
 * Tests the transcriber: the hallucination filter against a table of inputs and expected outputs,
 * the text forms of the error types, and which engine a Transcriber picks for "ru-RU".
 * TranscriberTest builds each Transcriber over a fake speech service, a manual executor and a
 * temporary folder, and records the log lines and the locales asked of the module engine factory.
 * Its transcribe helper runs the engine on a worker thread while the test thread drains the
 * executor, so work the engine posts to the main executor can run. Fake recognizer calls are
 * scripted per test, and leftover "quorvel_" files show whether a recording file was removed.
 */
#include <gtest/gtest.h>

#include <future>

#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/Text.hpp"
#include "PlatformFakes/FakeSpeech.hpp"
#include "Quorvel/Transcriber.hpp"
#include "TemporaryHome.hpp"

namespace {

using quorvel::Transcriber;
using quorvel::TranscriberError;

TEST(HallucinationFilter, DropsTheKnownPhrasesExactlyAndTrimsEverythingElse) {
    namespace t = foundation::text;
    // The assert makes sure NFD really changes the string; otherwise the decomposed case below
    // would only repeat the composed one.
    const std::string decomposed = t::normalized("Подписывайтесь на канал!", t::NormalizationForm::nfd);
    ASSERT_NE(decomposed, "Подписывайтесь на канал!");
    struct Case {
        std::string text;
        std::string expected;
    };
    // The cases show that the filter trims Unicode whitespace, including no-break and ideographic
    // spaces. It drops a known phrase only when it is the whole trimmed text, and leaves changed
    // case, missing punctuation, repeated phrases and a one-character ellipsis alone.
    const Case cases[] = {
        {"  Thank you.  ", ""},
        {"you", ""},
        {"\n you \t", ""},
        {"Thank you", "Thank you"},
        {"You", "You"},
        {"Спасибо.", ""},
        {"Спасибо", "Спасибо"},
        {"Субтитры сделал Qwelmarn", ""},
        {"Редактор субтитров Ворлепс", ""},
        {"Продолжение следует...", ""},
        {"Продолжение следует…", "Продолжение следует…"},  // one ellipsis character is not three stops
        {"Спасибо за просмотр!", ""},
        {"Thanks for watching!", ""},
        {decomposed, ""},  // the same text composed differently is the same phrase
        {"", ""},
        {" \n\t\u00A0\u3000", ""},
        {"\u3000Привет, мир\u00A0\n", "Привет, мир"},
        {"Thank you. Thank you.", "Thank you. Thank you."},
    };
    for (const auto& c : cases) EXPECT_EQ(Transcriber::filterHallucinations(c.text), c.expected) << c.text;
}

TEST(TranscriberError, DescriptionsAndDefaultTextualForms) {
    // describe() gives the case name with its argument in quotes, and localizedDescription() gives
    // the sentence shown to the user.
    EXPECT_EQ(TranscriberError::lexiphonicFailed("No audio data").localizedDescription(), "Lexiphonic error: No audio data");
    EXPECT_EQ(TranscriberError::lexiphonicFailed("No audio data").describe(), R"(lexiphonicFailed("No audio data"))");
    EXPECT_EQ(TranscriberError::notAvailable().localizedDescription(), "Speech recognition not available");
    EXPECT_EQ(TranscriberError::notAvailable().describe(), "notAvailable");
    EXPECT_EQ(TranscriberError::notAuthorized().localizedDescription(), "Speech recognition not authorized");
    // what() gives the bare case name, the same as describe() for a case without an argument.
    EXPECT_STREQ(TranscriberError::notAuthorized().what(), "notAuthorized");
}

class ModuleEngine : public quorvel::TranscriberEngine {
public:
    // Stands in for the speech module engine, so a test can tell which engine was chosen by its
    // type.
    std::string transcribe(const avfoundation::AVAudioPCMBuffer&) override { return "module"; }
};

class TranscriberTest : public ::testing::Test {
protected:
    std::unique_ptr<Transcriber> make() {
        return std::make_unique<Transcriber>(
            "ru-RU", Transcriber::Services{speech, executor,
                                           [this](const std::string& locale) {
                                               moduleLocales.push_back(locale);
                                               return std::make_shared<ModuleEngine>();
                                           },
                                           temporary.path(), [this](const std::string& line) { lines.push_back(line); }});
    }
    std::shared_ptr<avfoundation::AVAudioPCMBuffer> recording(uint32_t frames = 1600) {
        // 1600 frames at 16 kHz mono is 0.1 s. The samples cycle through 0, 0.01 … 0.06, so the
        // buffer is not silent.
        auto buffer = avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(16000, 1), frames);
        buffer->setFrameLength(frames);
        for (uint32_t i = 0; i < frames; ++i) buffer->floatChannelData()[0][i] = 0.01f * static_cast<float>(i % 7);
        return buffer;
    }
    // Transcribes on another thread, as the dictation does, while this thread runs the main executor.
    std::string transcribe(quorvel::TranscriberEngine& engine) {
        auto buffer = recording();
        // Captures by reference stay valid because result.get() is reached before buffer goes out
        // of scope.
        auto result = std::async(std::launch::async, [&] { return engine.transcribe(*buffer); });
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) executor.drain();
        return result.get();
    }
    size_t leftoverRecordings() const {
        size_t count = 0;
        for (auto& entry : std::filesystem::directory_iterator(temporary.path()))
            count += entry.path().filename().string().starts_with("quorvel_");
        return count;
    }
    std::shared_ptr<fakes::FakeSpeechRecognizer> addRecognizer() {
        auto recognizer = std::make_shared<fakes::FakeSpeechRecognizer>();
        // The key must match the locale that make() passes, or the Transcriber finds no
        // recogniser.
        speech.recognizers["ru-RU"] = recognizer;
        return recognizer;
    }
    static fakes::FakeSpeechRecognizer::Call result(std::string text, bool isFinal) {
        // A null exception pointer marks a call that delivers text, and isFinal says whether it is
        // a final result.
        return {speech::SFSpeechRecognitionResult{{std::move(text)}, isFinal}, nullptr};
    }

    foundation::ManualExecutor executor;
    fakes::FakeSpeechRecognition speech;
    quorveltests::TemporaryHome temporary;
    std::vector<std::string> lines;
    std::vector<std::string> moduleLocales;
};

TEST_F(TranscriberTest, WithoutAnOnDeviceRecogniserTheSpeechModuleEngineIsChosen) {
    auto transcriber = make();
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] Speech recognition: Lexiphonic, on this computer (its model, about 1.6 GB, is downloaded at the first "
                                              "dictation unless it is already cached)"});
    EXPECT_EQ(moduleLocales, std::vector<std::string>{"ru-RU"});
    EXPECT_NE(dynamic_cast<ModuleEngine*>(transcriber->engine().get()), nullptr);

    // A recogniser that cannot work on the device is no better than none.
    lines.clear();
    // A recogniser that exists but cannot work on the device must still lead to the module engine.
    addRecognizer()->supportsOnDevice = false;
    EXPECT_NE(dynamic_cast<ModuleEngine*>(make()->engine().get()), nullptr);
}

TEST_F(TranscriberTest, PlatformEngineReturnsTheFirstFinalResultAndLeavesNoFileBehind) {
    auto recognizer = addRecognizer();
    auto transcriber = make();
    EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel] Speech recognition: the system's recogniser, on this computer (nothing to download)"});
    EXPECT_TRUE(moduleLocales.empty());

    // The script gives an empty call, a partial result, then the first final result. The later
    // final result and the error after it must be ignored, as the expected text shows.
    recognizer->calls = {{std::nullopt, nullptr}, result("При", false), result("Привет, мир", true),
                         result("later", true), {std::nullopt, std::make_exception_ptr(std::runtime_error("late"))}};
    EXPECT_EQ(transcribe(*transcriber->engine()), "Привет, мир");
    EXPECT_EQ(leftoverRecordings(), 0u);
    ASSERT_EQ(recognizer->seen().size(), 1u);
    const auto seen = recognizer->seen()[0];
    EXPECT_TRUE(seen.request.requiresOnDeviceRecognition);
    EXPECT_FALSE(seen.request.shouldReportPartialResults);
    EXPECT_EQ(seen.request.url.parent_path(), temporary.path());
    const std::string name = seen.request.url.filename().string();
    // The name is the 8-character prefix, 36 characters in between, and the 4-character extension.
    EXPECT_TRUE(name.starts_with("quorvel_") && name.ends_with(".wav") && name.size() == 8 + 36 + 4) << name;
    // A WAVE file of 1600 32-bit float samples.
    ASSERT_TRUE(seen.fileSize);
    // 44 bytes is the canonical WAVE header, and 1600 float samples add 6400 bytes, so the file is
    // at least 6444 bytes.
    EXPECT_GE(*seen.fileSize, 44u + 1600 * 4);
    EXPECT_EQ(speech.requestCount(), 1);
}

TEST_F(TranscriberTest, PlatformEngineFailuresAreThrownAndTheFileIsRemoved) {
    auto recognizer = addRecognizer();
    auto transcriber = make();
    auto& engine = *transcriber->engine();
    auto expectError = [&](const std::string& described) {
        try {
            transcribe(engine);
            ADD_FAILURE() << "no error, expected " << described;
        } catch (const std::exception& error) {
            EXPECT_EQ(quorvel::describeError(error), described);
        }
        EXPECT_EQ(leftoverRecordings(), 0u);
    };

    // The error comes after a partial result and before a final one, so the engine must throw it
    // rather than wait for the final result.
    recognizer->calls = {result("partial", false), {std::nullopt, std::make_exception_ptr(std::runtime_error("No speech detected"))},
                         result("too late", true)};
    expectError("No speech detected");

    // A denied authorization must show as notAuthorized even though a working recogniser is
    // registered.
    speech.answer = speech::SFSpeechRecognizerAuthorizationStatus::denied;
    expectError("Speech recognition not authorized");
    speech.answer = speech::SFSpeechRecognizerAuthorizationStatus::authorized;

    recognizer->available = false;
    expectError("Speech recognition not available");
    // Having no recogniser for the locale is expected to give the same error as one that is
    // unavailable.
    speech.recognizers.clear();  // the locale lost its recogniser
    expectError("Speech recognition not available");
}

}  // namespace
