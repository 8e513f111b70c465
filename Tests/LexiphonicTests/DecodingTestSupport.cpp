/*
 * Provides test doubles for the decoding tests: a tokenizer that answers from lookup tables, a
 * model architecture registered as "test.scriptedDecoder" whose predictions follow a script, and
 * helpers for scratch folders and logits arrays. ScriptedDecoder::write stores the script as JSON
 * hyperparameters beside the declared input and output shapes. When such a folder is loaded, the
 * registrar builds a ScriptedDecoderArchitecture, which reads those parameters back. Each predict
 * call is then answered from the cache position alone. The tokenizer's word splitting goes through
 * decode, so the text an id decodes to decides where words break.
 */
#include "DecodingTestSupport.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Lexiphonic/Utilities/Constants.hpp"
#include "Platform/CoreML/Architecture.hpp"
#include "Platform/CoreML/ModelFolderWriter.hpp"
#include "Platform/CoreML/Whisper/WhisperModelWriter.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Text.hpp"

namespace lexiphonic::testing {

using coreml::Float16;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

FakeWhisperTokenizer::FakeWhisperTokenizer(std::map<int64_t, std::string> words) : words_(std::move(words)) {
    // Special tokens for a kVocabulary-sized table are registered in both directions before any
    // word, so they take precedence in ids_.
    for (const auto& [id, content] : coreml::whisper::whisperSpecialTokens(static_cast<int>(kVocabulary)).tokens) {
        specials_[id] = content;
        ids_[content] = id;
    }
    // emplace leaves an existing key alone, so a word whose text equals a special token's text
    // still looks up to the special id. Duplicate word texts keep the lowest id, because words_ is
    // visited in ascending id order.
    for (const auto& [id, word] : words_) ids_.emplace(word, id);
    // A language is listed only when its "<|code|>" text resolves to an id, so codes missing from
    // the special table are dropped without error.
    for (const auto& code : Constants::languageCodes())
        if (auto id = convertTokenToId("<|" + code + "|>")) languageTokens_.insert(*id);
}

// Only whole-token texts held in ids_ encode, and that map holds just specials and given words. A
// generated text such as " w8" therefore gives an empty list, not an id.
std::vector<int64_t> FakeWhisperTokenizer::encode(const std::string& text) const {
    if (auto id = convertTokenToId(text)) return {*id};
    return {};
}

std::string FakeWhisperTokenizer::decode(const std::vector<int64_t>& tokens) const {
    std::string text;
    // Ids with no text (negative ones, or ids at or past kEnd that are not special) add nothing
    // rather than failing.
    for (int64_t token : tokens) text += convertIdToToken(token).value_or("");
    return text;
}

std::optional<int64_t> FakeWhisperTokenizer::convertTokenToId(const std::string& token) const {
    if (auto found = ids_.find(token); found != ids_.end()) return found->second;
    return std::nullopt;
}

// Lookup order is specials, then given words, then " w<id>" for any other text id below kEnd. With
// words {{7, "hi"}}, id 7 gives "hi", id 8 gives " w8" and -1 gives nullopt.
std::optional<std::string> FakeWhisperTokenizer::convertIdToToken(int64_t id) const {
    if (auto found = specials_.find(id); found != specials_.end()) return found->second;
    if (auto found = words_.find(id); found != words_.end()) return found->second;
    if (id >= 0 && id < kEnd) return " w" + std::to_string(id);
    return std::nullopt;
}

WordTokens FakeWhisperTokenizer::splitToWordTokens(const std::vector<int64_t>& tokenIds) const {
    WordTokens split;
    for (int64_t id : tokenIds) {
        const std::string piece = decode({id});
        const auto trimmed = foundation::text::toScalars(foundation::text::trimmingWhitespace(piece));
        // A piece starts a word if it is the first, a special id, begins with a space, or trims to
        // one punctuation scalar; otherwise it joins the previous word with its id. With words
        // {1:" the", 2:"re", 3:","}, [1, 2, 3] splits into " there" [1, 2] and "," [3].
        const bool startsWord = split.words.empty() || id >= kEnd || (!piece.empty() && piece[0] == ' ') ||
                                (trimmed.size() == 1 && foundation::text::isPunctuation(trimmed[0]));
        if (startsWord) {
            split.words.push_back(piece);
            split.wordTokens.push_back({id});
        } else {
            split.words.back() += piece;
            split.wordTokens.back().push_back(id);
        }
    }
    return split;
}

// ---- The scripted decoder architecture

namespace {

// Predictions ignore the key, value, mask and encoder inputs. Only the cache position and the fed
// token shape the output.
class ScriptedDecoderArchitecture final : public coreml::Architecture {
public:
    // tokens is read unconditionally, while the other parameters fall back to defaults. E comes
    // from key_cache_updates' declared shape, so that output must be declared even when updates
    // are off. Alignment is produced only when alignment_heads_weights is declared.
    explicit ScriptedDecoderArchitecture(const coreml::ArchitectureContext& context) {
        const auto& file = context.file;
        tokens_ = file.intListParameter("tokens");
        peak_ = file.doubleParameterOr("peak", 20);
        const auto parameters = file.hyperParameters();
        if (parameters.member("peaks").exists())
            for (const auto& item : parameters.member("peaks").items()) peaks_.push_back(item.asDouble());
        if (parameters.member("frames_of").exists())
            for (const auto& item : parameters.member("frames_of").items()) frameOf_.push_back(item.asInt64());
        const auto& outputs = file.description().outputDescriptionsByName;
        embed_ = outputs.at("key_cache_updates").multiArrayConstraint->shape[1];
        withCacheUpdates_ = file.boolParameterOr("cache_updates", true);
        if (auto found = outputs.find("alignment_heads_weights"); found != outputs.end())
            frames_ = found->second.multiArrayConstraint->shape[1];
    }

    coreml::FeatureArrays predict(const coreml::ConstFeatureArrays& inputs) const override {
        const int64_t t = inputs.at("cache_length")->data<int32_t>()[0];
        const int64_t fed = inputs.at("input_ids")->data<int32_t>()[0];
        // A negative position wraps to a huge index and so takes the past-the-list defaults for
        // token and peak.
        const size_t at = static_cast<size_t>(t);
        auto logits = MLMultiArray::make({1, 1, kVocabulary}, MLMultiArrayDataType::float16);
        // Past the scripted list the end token is favoured, which ends decoding. For tokens {5, 6}
        // at t = 2, kEnd gets peak_ (20 by default) unless peaks has a third entry.
        const int64_t favoured = at < tokens_.size() ? tokens_[at] : kEnd;
        logits->data<Float16>()[favoured] = static_cast<Float16>(at < peaks_.size() ? peaks_[at] : peak_);
        coreml::FeatureArrays out{{"logits", logits}};
        if (withCacheUpdates_) {
            auto keys = MLMultiArray::make({1, embed_, 1, 1}, MLMultiArrayDataType::float16);
            auto values = MLMultiArray::make({1, embed_, 1, 1}, MLMultiArrayDataType::float16);
            for (int64_t a = 0; a < embed_; ++a) {
                // Keys record the position and values the fed token, so a test can tell which step
                // wrote each cache column. Feeding 50258 at t = 3 writes 4 and 258.
                keys->data<Float16>()[a] = static_cast<Float16>(t + 1);
                values->data<Float16>()[a] = static_cast<Float16>(fed % 1000);
            }
            out["key_cache_updates"] = keys;
            out["value_cache_updates"] = values;
        }
        if (frames_ > 0) {
            auto alignment = MLMultiArray::make({1, frames_}, MLMultiArrayDataType::float16);
            // A position without a scripted frame clamps to the last frame, so late steps pile up
            // there. A scripted frame outside 0 ..< W, such as -1, or a negative t, leaves the row
            // all zero.
            const int64_t frame = at < frameOf_.size() ? frameOf_[at] : std::min(t, frames_ - 1);
            if (frame >= 0 && frame < frames_) alignment->data<Float16>()[frame] = Float16(1);
            out["alignment_heads_weights"] = alignment;
        }
        return out;
    }

private:
    std::vector<int64_t> tokens_;
    std::vector<double> peaks_;
    std::vector<int64_t> frameOf_;
    double peak_ = 20;
    int64_t embed_ = 4;
    int64_t frames_ = 0;
    bool withCacheUpdates_ = true;
};

// The name must match the one ScriptedDecoder::write passes to ModelFolderWriter, or the folder
// would not build this class.
coreml::ArchitectureRegistrar scriptedDecoderRegistrar("test.scriptedDecoder", [](const coreml::ArchitectureContext& c) {
    return std::make_unique<ScriptedDecoderArchitecture>(c);
});

// An empty container gives "[]", which the constructor reads back as an empty list, so the
// defaults apply.
std::string jsonList(const auto& values) {
    foundation::JSONWriter writer;
    writer.beginArray();
    for (const auto& v : values) writer.value(v);
    writer.endArray();
    return writer.str();
}

}  // namespace

void ScriptedDecoder::write(const std::filesystem::path& folder) const {
    // E fixes the size the constructor later reads back from key_cache_updates' shape[1].
    constexpr int64_t E = 4;
    const int64_t S = cacheLength;
    coreml::ModelFolderWriter writer("test.scriptedDecoder");
    // The keys here must match those the constructor reads. peak goes through std::to_string,
    // which keeps six decimals.
    writer.hyperParameters(R"({"tokens": )" + jsonList(tokens) + R"(, "peaks": )" + jsonList(peaks) +
                           R"(, "frames_of": )" + jsonList(frameOf) + R"(, "peak": )" + std::to_string(peak) +
                           R"(, "cache_updates": )" + (withCacheUpdates ? "true" : "false") + "}");
    writer.addInput("input_ids", MLMultiArrayDataType::int32, {1})
        .addInput("cache_length", MLMultiArrayDataType::int32, {1})
        .addInput("key_cache", MLMultiArrayDataType::float16, {1, E, 1, S})
        .addInput("value_cache", MLMultiArrayDataType::float16, {1, E, 1, S})
        .addInput("kv_cache_update_mask", MLMultiArrayDataType::int32, {1, S})
        .addInput("encoder_output_embeds", MLMultiArrayDataType::float16, {1, 6, 1, frames})
        .addInput("decoder_key_padding_mask", MLMultiArrayDataType::float16, {1, S})
        .addOutput("logits", MLMultiArrayDataType::float16, {1, 1, kVocabulary})
        .addOutput("key_cache_updates", MLMultiArrayDataType::float16, {1, E, 1, 1}, !withCacheUpdates)
        .addOutput("value_cache_updates", MLMultiArrayDataType::float16, {1, E, 1, 1}, !withCacheUpdates);
    // Without this output, frames_ stays 0 and predict emits no alignment.
    if (withAlignment) writer.addOutput("alignment_heads_weights", MLMultiArrayDataType::float16, {1, frames});
    writer.write(folder);
}

TemporaryFolder::TemporaryFolder() {
    static std::atomic<int> counter{0};
    // The process id and a process-wide atomic counter give each instance a distinct name across
    // parallel processes and threads. Any leftover from an earlier process with the same id is
    // removed first.
    path_ = std::filesystem::temp_directory_path() /
            ("lexiphonic-tests-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::shared_ptr<MLMultiArray> logits(const std::vector<float>& values, int64_t n) {
    // values.size() sets a floor, so n can only pad: logits({1, 2}, 4) gives [1, 2, 0, 0], and
    // logits({1, 2}) gives [1, 2]. The values are narrowed to half precision.
    const int64_t count = std::max<int64_t>(n, static_cast<int64_t>(values.size()));
    auto array = MLMultiArray::make({1, 1, count}, MLMultiArrayDataType::float16);
    for (size_t i = 0; i < values.size(); ++i) array->data<Float16>()[i] = static_cast<Float16>(values[i]);
    return array;
}

std::vector<float> valuesOf(const MLMultiArray& array) { return array.floatValues(); }

}  // namespace lexiphonic::testing
