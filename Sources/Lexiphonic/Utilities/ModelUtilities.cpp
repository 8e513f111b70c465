/*
 * Maps model files and model dimensions to variants and loads the tokenizer for a variant.
 * formatModelFiles keeps the distinct top-level folders that name a known variant and orders them
 * by the variant's position in allModelVariants. detectVariant picks a variant from the vocabulary
 * and encoder widths. loadTokenizer looks for tokenizer.json in local folders before downloading
 * from the hub. When both the local load and the download fail, it reports the local failure.
 */
#include "Lexiphonic/Utilities/ModelUtilities.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>

#include "Lexiphonic/Core/Models/ModelSupport.hpp"

namespace lexiphonic::ModelUtilities {

namespace {

// Position of the first variant whose description the name contains; names of no variant sort last.
size_t rank(const std::string& name) {
    // The first variant in list order whose description the name contains wins, so variants listed
    // earlier take precedence.
    for (size_t i = 0; i < allModelVariants.size(); ++i) {
        if (name.find(description(allModelVariants[i])) != std::string::npos) return i;
    }
    return allModelVariants.size();
}

}  // namespace

std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles) {
    // A non-large variant's key carries the folder's closing "/", so "tiny" does not claim "tiny.en".
    std::vector<std::string> keys;
    for (ModelVariant variant : allModelVariants) {
        std::string key(description(variant));
        // For example, a non-large description such as "tiny" becomes the key "tiny/", while a
        // description containing "large" stays bare.
        if (key.find("large") == std::string::npos) key += "/";
        keys.push_back(std::move(key));
    }

    std::vector<std::string> names;
    for (const std::string& file : modelFiles) {
        // Takes the first path component plus "/"; a path without '/' uses the whole string.
        std::string folder = file.substr(0, file.find('/')) + "/";
        bool known = std::any_of(keys.begin(), keys.end(),
                                 [&](const std::string& key) { return folder.find(key) != std::string::npos; });
        if (!known) continue;
        // The "/" is removed again, and a folder seen twice is kept only once, in first-seen
        // order.
        folder.pop_back();
        if (std::find(names.begin(), names.end(), folder) == names.end()) names.push_back(std::move(folder));
    }

    std::vector<std::pair<size_t, std::string>> ranked;
    ranked.reserve(names.size());
    for (auto& name : names) ranked.emplace_back(rank(name), std::move(name));
    // Pairs sort by rank and then by name, so folders of the same variant come out alphabetically.
    std::sort(ranked.begin(), ranked.end());

    std::vector<std::string> result;
    result.reserve(ranked.size());
    for (auto& entry : ranked) result.push_back(std::move(entry.second));
    return result;
}

}  // namespace lexiphonic::ModelUtilities

#include "Hub/HubApi.hpp"
#include "Hub/LanguageModelConfigurationFromHub.hpp"
#include "Lexiphonic/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Lexiphonic/Utilities/Constants.hpp"
#include "PelluxCore/Logging.hpp"
#include "Tokenizers/Tokenizer.hpp"

namespace lexiphonic::ModelUtilities {

using pellux::Logging;

ModelSupport modelSupport(const std::string& for_, const std::optional<ModelSupportConfig>& from) {
    // Uses the given config when there is one, otherwise the built-in table.
    return (from ? *from : Constants::fallbackModelSupportConfig()).modelSupport(for_);
}

// An unmatched encoder width under a known vocabulary falls back to base or baseEn, and 51866 maps
// to largev3 whatever the encoder width. Any other vocabulary is logged and treated as base.
ModelVariant detectVariant(int64_t logitsDim, int64_t encoderDim) {
    switch (logitsDim) {
        case 51864:  // English-only vocabulary
            switch (encoderDim) {
                case 384: return ModelVariant::tinyEn;
                case 768: return ModelVariant::smallEn;
                case 1024: return ModelVariant::mediumEn;
                default: return ModelVariant::baseEn;
            }
        case 51865:  // multilingual vocabulary
            switch (encoderDim) {
                case 384: return ModelVariant::tiny;
                case 768: return ModelVariant::small;
                case 1024: return ModelVariant::medium;
                case 1280: return ModelVariant::largev2;
                default: return ModelVariant::base;
            }
        case 51866: return ModelVariant::largev3;
        default:
            Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) + ", defaulting to base variant");
            return ModelVariant::base;
    }
}

// The hub repository id is a fixed prefix joined to the variant's description.
std::string tokenizerNameForVariant(ModelVariant variant) {
    return "openai/whisper-" + std::string(description(variant));
}

std::shared_ptr<WhisperTokenizer> loadTokenizer(ModelVariant for_, const std::optional<std::filesystem::path>& tokenizerFolder,
                                                const std::vector<std::filesystem::path>& additionalSearchPaths,
                                                bool useBackgroundSession) {
    const std::string identifier = tokenizerNameForVariant(for_);
    // tokenizerFolder also serves as the hub's download base, so downloads land where the local
    // search looks.
    hub::HubApi hubApi({.downloadBase = tokenizerFolder, .useBackgroundSession = useBackgroundSession});
    const std::filesystem::path hubLocation = hubApi.localRepoLocation({identifier, hub::Hub::RepoType::models});

    // Search order is the hub's local repo folder, then tokenizerFolder, then the extra paths; the
    // first folder holding tokenizer.json wins.
    std::vector<std::filesystem::path> searchFolders{hubLocation};
    if (tokenizerFolder) searchFolders.push_back(*tokenizerFolder);
    searchFolders.insert(searchFolders.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

    std::optional<std::filesystem::path> localFolder;
    std::exception_ptr localFailure;
    for (const auto& folder : searchFolders) {
        // The error_code overload makes an unreadable path count as not found instead of throwing.
        std::error_code ec;
        const auto file = folder / "tokenizer.json";
        bool found = std::filesystem::exists(file, ec);
        Logging::debug("Checking for local tokenizer at " + file.string() + " - " + (found ? "found" : "not found"));
        if (found) {
            localFolder = folder;
            break;
        }
    }

    if (!localFolder) {
        Logging::debug("No tokenizer found in any local search paths");
    } else {
        Logging::debug("Found local tokenizer at " + localFolder->string());
        try {
            hub::LanguageModelConfigurationFromHub configuration(*localFolder, hubApi);
            std::optional<hub::Config> tokenizerConfig = configuration.tokenizerConfig();
            // A missing local config falls through to the download without recording a local
            // failure.
            if (!tokenizerConfig) {
                Logging::debug("Tokenizer configuration not found in local config");
            } else {
                hub::Config tokenizerData = configuration.tokenizerData();
                auto tokenizer = std::make_shared<tokenizers::PreTrainedTokenizer>(*tokenizerConfig, tokenizerData, true);
                Logging::debug("Loading tokenizer from " + localFolder->string());
                return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), *localFolder);
            }
        } catch (const std::bad_alloc&) {
            throw;  // the local tokenizer is sound: a download would run short as well
        } catch (const std::exception& error) {
            Logging::debug("Error loading local tokenizer: " + std::string(error.what()));
            // The local error is kept so it can be reported instead of a later download error.
            localFailure = std::current_exception();
        }
    }

    Logging::debug("Downloading tokenizer from Hub at " + hubLocation.string());
    try {
        hub::LanguageModelConfigurationFromHub configuration(identifier, "main", hubApi);
        std::optional<hub::Config> tokenizerConfig = configuration.tokenizerConfig();
        // Thrown so the catch below can prefer a recorded local failure over this one.
        if (!tokenizerConfig) throw tokenizers::TokenizerError(tokenizers::TokenizerError::Case::missingConfig);
        auto tokenizer = tokenizers::AutoTokenizer::from(*tokenizerConfig, configuration.tokenizerData(), true);
        return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), hubLocation);
    } catch (...) {
        // A damaged local tokenizer is why the download was tried: when that fails too (offline, say),
        // the damage is what the caller must hear about.
        if (localFailure) std::rethrow_exception(localFailure);
        // With no local failure recorded, the download's own error propagates.
        throw;
    }
}

}  // namespace lexiphonic::ModelUtilities
