/*
 * Maps each model state to the text shown for it, and tells which states are transitions still
 * under way.
 */
#include "PelluxCore/ModelState.hpp"

namespace pellux {

std::string description(ModelState state) {
    switch (state) {
        case ModelState::unloading: return "Unloading";
        case ModelState::unloaded: return "Unloaded";
        case ModelState::loading: return "Loading";
        case ModelState::loaded: return "Loaded";
        // The prewarm states are shown as specializing and specialized.
        case ModelState::prewarming: return "Specializing";
        case ModelState::prewarmed: return "Specialized";
        case ModelState::downloading: return "Downloading";
        case ModelState::downloaded: return "Downloaded";
    }
    // Reached only for a value outside the listed cases.
    return "Unloaded";
}

bool isBusy(ModelState state) {
    switch (state) {
        case ModelState::unloading:
        case ModelState::loading:
        case ModelState::prewarming:
        case ModelState::downloading: return true;
        // Settled states (unloaded, loaded, prewarmed, downloaded) are not busy.
        default: return false;
    }
}

}  // namespace pellux
