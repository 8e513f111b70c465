// The process that holds the speech engine gives a dictation's large buffers back to the system when
// they are freed, instead of keeping their space resident for ever after; and a dictation that runs
// short of memory, wherever it does, says so and leaves the loaded model to the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "HubServer/HubServer.hpp"
#include "Lexiphonic/Core/Audio/AudioProcessor.hpp"
#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"
#include "Platform/CoreML/Whisper/TestModelGenerator.hpp"
#include "Quorvel/Console.hpp"
#include "Quorvel/LexiphonicEngine.hpp"
#include "MemoryShortage.hpp"

namespace {

long residentAnonymousKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long kib = 0;
        if (key == "RssAnon:" && status >> kib) return kib;
    }
    return -1;
}

// A buffer of `bytes`, every page written, then freed, as a dictation's stages do.
void useAndFree(size_t bytes) {
    void* buffer = std::malloc(bytes);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 1, bytes);
    asm volatile("" : : "r"(buffer) : "memory");
    std::free(buffer);
}

TEST(EngineMemory, ALargeBufferFreedAfterALargerOneLeavesNothingResident) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not follow glibc's settings";
#endif
    quorvel::LexiphonicEngine engine("en-US", [](const std::string&) {},
                                     [](lexiphonic::LexiphonicConfig::Params) -> std::shared_ptr<lexiphonic::Lexiphonic> {
                                         throw std::runtime_error("unused");
                                     });
    // One dictation's largest buffer, then a smaller one of the next: the smaller one's space must not
    // stay with the process once it is freed.
    useAndFree(24u << 20);
    const long before = residentAnonymousKiB();
    ASSERT_GE(before, 0);
    useAndFree(12u << 20);
    EXPECT_LT(residentAnonymousKiB() - before, 2048);
}

// The 11-s speech clip at `rate`: as recorded at the engine's rate, or each sample repeated as a
// microphone at three times that rate records it, which the engine converts first.
std::shared_ptr<avfoundation::AVAudioPCMBuffer> speechAt(double rate) {
    const auto samples = lexiphonic::AudioProcessor::loadAudioAsFloatArray(QUORVEL_SPEECH);
    const size_t times = rate == 48000 ? 3 : 1;
    auto audio = avfoundation::AVAudioPCMBuffer::make(*avfoundation::AVAudioFormat::standard(rate, 1),
                                                      static_cast<uint32_t>(samples.size() * times));
    for (size_t i = 0; i < samples.size() * times; ++i) audio->floatChannelData()[0][i] = samples[i / times];
    audio->setFrameLength(static_cast<uint32_t>(samples.size() * times));
    return audio;
}

// Free memory swept as the testers did, from too little for the recording to enough for it all: each
// room is what the process has left when a dictation starts (the tiny model's steps each need a few
// hundred KiB to a few MiB more than the one before). Wherever the memory runs out, the user reads
// "Out of memory: ", and once memory is back the next dictation says what it said before, with the
// model that was loaded (not loaded again).
TEST(EngineMemory, MemoryThatRunsOutAnywhereInADictationIsToldAndTheLoadedModelServesTheNext) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve the address space that the limit counts";
#endif
    if (!std::filesystem::exists(QUORVEL_SPEECH))
        GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
    hubtest::TemporaryFolder repos, cache;
    coreml::whisper::TestModelOptions model;
    model.steeredTextTokens = 3;  // a short text whatever it hears, as a real model would
    coreml::whisper::writeTestModel(repos.path() / "pelluxinc/lexiphonic-coreml" /
                                        (std::string("openai_whisper-") + quorvel::LexiphonicEngine::modelVariant),
                                    model);
    hubtest::HubServer server({.root = repos.path()});
    std::vector<std::string> lines;
    quorvel::LexiphonicEngine engine("en-US", [&](const std::string& line) { lines.push_back(line); },
                                     [&](lexiphonic::LexiphonicConfig::Params params) {
                                         params.downloadBase = cache.path();
                                         params.modelEndpoint = server.baseURL();
                                         params.logLevel = pellux::Logging::LogLevel::error;
                                         return lexiphonic::Lexiphonic::create(std::move(params));
                                     });
    std::map<double, std::shared_ptr<avfoundation::AVAudioPCMBuffer>> recordings;
    std::map<double, std::string> said;
    for (const double rate : {16000.0, 48000.0}) {
        recordings[rate] = speechAt(rate);
        said[rate] = engine.transcribe(*recordings[rate]);
        ASSERT_FALSE(said[rate].empty());
    }
    const auto loaded = engine.pipe();

    struct Room {
        const char* runsOutIn;  // where it ran out on the machine the sizes were measured on
        double rate;
        size_t kib;
    };
    const Room rooms[] = {
        {"the copy of the recording", 16000, 512},
        {"the decoder's caches", 16000, 720},
        {"the decoder's alignment weights", 16000, 1024},
        {"the decoder's masks", 16000, 1520},
        {"the audio window", 16000, 2048},
        {"the mel spectrogram", 16000, 3584},
        {"the encoder", 16000, 4000},
        {"the decoder's logits", 16000, 4200},
        {"nowhere", 16000, 8192},
        {"the copy of a microphone's recording", 48000, 1024},
        {"the resampler", 48000, 3072},
        {"nowhere, converted", 48000, 8192},
    };
    size_t inTheEngine = 0;
    for (const Room& room : rooms) {
        SCOPED_TRACE(std::string(room.runsOutIn) + ", " + std::to_string(room.kib) + " KiB free");
        const auto& recording = *recordings[room.rate];
        std::string text;
        const auto failure =
            quorveltests::failureShortOfMemory(room.kib << 10, [&] { text = engine.transcribe(recording); });
        if (failure) {
            const std::string told = quorvel::describeError(failure);
            EXPECT_TRUE(told.starts_with("Out of memory: ")) << told;
            if (told.find("the transcription needs more memory") != std::string::npos) ++inTheEngine;
        } else {
            EXPECT_EQ(text, said[room.rate]);
        }
        EXPECT_EQ(engine.pipe(), loaded);
        EXPECT_EQ(engine.transcribe(recording), said[room.rate]);
        EXPECT_EQ(engine.pipe(), loaded);
    }
    EXPECT_GE(inTheEngine, 2u) << "the sweep no longer reaches the engine's own steps";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Quorvel] Lexiphonic model loaded."), 1);
}

}  // namespace
