/*
 * Maps each AVAudioError case to a fixed name and joins it with the message into the description
 * that the base error reports.
 */
#include "Platform/AVFoundation/AVFoundationError.hpp"

namespace avfoundation {

AVAudioError::AVAudioError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {
    // Called in the constructor, this runs AVAudioError's own describe, with case_ and message_
    // already set.
    setWhat(describe());
}

std::string_view AVAudioError::caseName(Case errorCase) {
    switch (errorCase) {
        case Case::cannotOpenFile: return "cannotOpenFile";
        case Case::invalidFile: return "invalidFile";
        case Case::readFailed: return "readFailed";
        case Case::writeFailed: return "writeFailed";
        case Case::invalidArgument: return "invalidArgument";
        case Case::engineStartFailed: return "engineStartFailed";
        case Case::engineStartTimedOut: return "engineStartTimedOut";
        case Case::soundSystemNotAnswering: return "soundSystemNotAnswering";
        case Case::soundSystemNotRunning: return "soundSystemNotRunning";
        case Case::soundSystemStopped: return "soundSystemStopped";
        case Case::soundSystemAddressUnusable: return "soundSystemAddressUnusable";
    }
    // Reached only for a value outside the listed cases, such as one cast from an integer.
    return "unknown";
}

std::string AVAudioError::describe() const { return foundation::describeCase(caseName(case_), message_); }

}  // namespace avfoundation
