/*
 * Writes transcripts as Markdown files with a front-matter header, and dictation audio as WAV
 * files, in folders under Transcripts in the home directory. Each file is named after the current
 * second, with _2, _3 and so on added when that name is taken. The constructor makes the folders.
 * saveDictation and keepUndeliveredDictation both go through writeDictation. The latter, like
 * saveDictationAudio, turns any exception into nothing.
 */
#include "Quorvel/Storage.hpp"

#include "Platform/AVFoundation/AVAudioFile.hpp"
#include "Platform/Foundation/Files.hpp"

namespace quorvel {

namespace {

// More files than this within one second means something else is filling the folder.
constexpr int maxNumberedNames = 1000;

// "<stem><extension>", then "<stem>_2<extension>", ... until `write` takes one; the path it took.
template <class Write>
std::optional<std::filesystem::path> writeUnderFreeName(const std::filesystem::path& folder, const std::string& stem,
                                                        const std::string& extension, Write write) {
    // Numbers 1 through 1000 are tried in turn: 1 gives "stem.md" and 3 gives "stem_3.md". After
    // 1000 refusals the result is nullopt.
    for (int number = 1; number <= maxNumberedNames; ++number) {
        auto path = folder / (number == 1 ? stem + extension : stem + "_" + std::to_string(number) + extension);
        if (write(path)) return path;
    }
    return std::nullopt;
}

}  // namespace

TranscriptStorage::TranscriptStorage(const std::filesystem::path& homeDirectory, std::shared_ptr<foundation::Clock> clock)
    : baseDir_(homeDirectory / "Transcripts"), clock_(std::move(clock)) {
    // Errors are ignored here; each write makes its folder again before using it.
    for (const char* folder : {"dictations", "calls", "calls/audio"}) {
        std::error_code ignored;
        std::filesystem::create_directories(baseDir_ / folder, ignored);
    }
}

std::filesystem::path TranscriptStorage::writeDictation(const std::filesystem::path& folder, const std::string& text,
                                                         const std::optional<std::string>& sourceApp) {
    // The folder may have been removed (or made writable) since the start; one that cannot be made
    // shows in the write's own error.
    std::error_code unmade;
    std::filesystem::create_directories(folder, unmade);
    // The stem is to the second, so two dictations within one second share it and the later one
    // gets a numbered name.
    const std::string stem = foundation::formatDate(clock_->now(), "yyyy-MM-dd_HH-mm-ss");
    const std::string content = "---\ntype: dictation\ndate: " + foundation::formatISO8601(clock_->now()) +
                                "\nsource_app: " + sourceApp.value_or("unknown") + "\n---\n\n" + text;
    auto path = writeUnderFreeName(folder, stem, ".md",
                                   [&](const std::filesystem::path& path) { return foundation::writeNewFileAtomically(path, content); });
    // This is reached only when all 1000 names for this second already exist or every write
    // failed.
    if (!path) throw foundation::FileError("Every name for a transcript of this second is taken in " + folder.string());
    return *path;
}

std::filesystem::path TranscriptStorage::saveDictation(const std::string& text, const std::optional<std::string>& sourceApp) {
    return writeDictation(dictationsDir(), text, sourceApp);
}

std::optional<std::filesystem::path> TranscriptStorage::keepUndeliveredDictation(const std::string& text,
                                                                                 const std::optional<std::string>& sourceApp) {
    // Any failure, including a full name range, gives nullopt rather than an exception.
    try {
        return writeDictation(dictationAudioDir(), text, sourceApp);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> TranscriptStorage::saveDictationAudio(const avfoundation::AVAudioPCMBuffer& audio) {
    try {
        // Unlike writeDictation, a folder that cannot be made throws here, and the throw is caught
        // below.
        std::filesystem::create_directories(dictationAudioDir());
        const std::string stem = foundation::formatDate(clock_->now(), "yyyy-MM-dd_HH-mm-ss");
        return writeUnderFreeName(dictationAudioDir(), stem, ".wav", [&](const std::filesystem::path& path) {
            // A taken name answers false, so the loop moves on to the next number instead of
            // writing over an earlier recording.
            if (std::filesystem::exists(path)) return false;
            // The writer grows a temporary file and renames it into place when closed.
            avfoundation::AVAudioFile file(path, {audio.format().sampleRate(), audio.format().channelCount(),
                                                  avfoundation::AVAudioCommonFormat::pcmFormatFloat32});
            file.write(audio);
            file.close();
            return true;
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace quorvel
