#pragma once
// Transcript files: one Markdown file per dictation under ~/Transcripts/dictations, named by the local
// time it was saved, with a small front-matter header. The recording of a dictation that could not be
// transcribed is kept as a WAV file under ~/Transcripts/failed-dictations, named the same way (a folder
// of its own, so that "dictations" keeps holding transcripts only), and so are the words of a
// dictation that could be neither saved nor pasted.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AVFoundation/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/Date.hpp"

namespace quorvel {

class TranscriptStorage {
public:
    // Creates "dictations", "calls" and "calls/audio" under <home>/Transcripts; failures are ignored.
    TranscriptStorage(const std::filesystem::path& homeDirectory, std::shared_ptr<foundation::Clock> clock);

    const std::filesystem::path& baseDir() const { return baseDir_; }
    std::filesystem::path dictationsDir() const { return baseDir_ / "dictations"; }
    std::filesystem::path dictationAudioDir() const { return baseDir_ / "failed-dictations"; }

    // Writes the transcript atomically, making its folder first when it is missing, and returns its
    // path. A file never replaces another: a second transcript within the same second is named
    // "<time>_2.md", a third "<time>_3.md", and so on. Throws foundation::FileError, saying what
    // failed, when it cannot be written.
    std::filesystem::path saveDictation(const std::string& text, const std::optional<std::string>& sourceApp);
    // The words of a dictation that could not be saved and that no window took either: written as a
    // transcript is, beside the failed dictations' recordings. Nothing when even that fails.
    std::optional<std::filesystem::path> keepUndeliveredDictation(const std::string& text,
                                                                  const std::optional<std::string>& sourceApp);
    // Keeps a recording as a 32-bit float WAV file, written atomically and named as transcripts are
    // ("<time>.wav", "<time>_2.wav", ...); the folder is made when first needed. Nothing when it could
    // not be written.
    std::optional<std::filesystem::path> saveDictationAudio(const avfoundation::AVAudioPCMBuffer& audio);

private:
    std::filesystem::path writeDictation(const std::filesystem::path& folder, const std::string& text,
                                         const std::optional<std::string>& sourceApp);

    std::filesystem::path baseDir_;
    std::shared_ptr<foundation::Clock> clock_;
};

}  // namespace quorvel
