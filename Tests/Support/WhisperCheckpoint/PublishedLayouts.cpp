#include "WhisperCheckpoint/PublishedLayouts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

namespace hubtest {

namespace fs = std::filesystem;
using coreml::whisper::TensorSource;
using coreml::whisper::WhisperModelConfig;

namespace {

bool isV3(CheckpointLayout layout) { return layout == CheckpointLayout::v3; }
bool isEnglishOnly(CheckpointLayout layout) { return layout == CheckpointLayout::englishOnly2022; }

// Plain writes: these are inputs a test sets up, not files the code under test makes.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
}

std::string quoted(const std::string& text) {
    std::string r = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}

std::string list(const std::vector<int>& values) {
    std::string r = "[";
    for (size_t i = 0; i < values.size(); ++i) r += (i ? ", " : "") + std::to_string(values[i]);
    return r + "]";
}

// A JSON object as the hub's files are saved: keys sorted, two spaces of indent, values given as
// JSON text.
std::string object(const std::map<std::string, std::string>& members, const std::string& indent = "") {
    if (members.empty()) return "{}";
    std::string r = "{\n";
    size_t i = 0;
    for (const auto& [key, value] : members)
        r += indent + "  " + quoted(key) + ": " + value + (++i < members.size() ? ",\n" : "\n");
    return r + indent + "}";
}

// ---- The vocabulary -------------------------------------------------------------------------------

// Whisper's language tokens in id order; large-v3 added the last.
const std::vector<std::string>& languages() {
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

struct Specials {
    int endOfText = 0, startOfTranscript = 0, translate = 0, transcribe = 0, startOfPrevious = 0, noTimestamps = 0;
    std::vector<std::pair<std::string, int>> tokens;  // every special token, ids ascending
    std::map<std::string, int> languageIds;           // "<|en|>" -> id
    int idOf(const std::string& content) const {
        for (const auto& [text, id] : tokens)
            if (text == content) return id;
        throw std::logic_error("no token " + content);
    }
};

// The English-only vocabulary keeps GPT-2's <|endoftext|> at 50256; the multilingual one has one
// more ordinary token before it. After it: <|startoftranscript|>, the languages, the tasks, then
// the timestamps <|0.00|> ... <|30.00|> in steps of 20 ms, filling the model's vocabulary.
Specials specials(CheckpointLayout layout) {
    Specials s;
    int id = isEnglishOnly(layout) ? 50256 : 50257;
    auto add = [&](const std::string& content) {
        s.tokens.emplace_back(content, id);
        return id++;
    };
    s.endOfText = add("<|endoftext|>");
    s.startOfTranscript = add("<|startoftranscript|>");
    const size_t languageCount = isV3(layout) ? 100 : 99;
    for (size_t i = 0; i < languageCount; ++i) s.languageIds["<|" + languages()[i] + "|>"] = add("<|" + languages()[i] + "|>");
    s.translate = add("<|translate|>");
    s.transcribe = add("<|transcribe|>");
    add("<|startoflm|>");
    s.startOfPrevious = add("<|startofprev|>");
    // Renamed when large-v3 came out; the older repositories keep the first name.
    add(isV3(layout) ? "<|nospeech|>" : "<|nocaptions|>");
    s.noTimestamps = add("<|notimestamps|>");
    for (int step = 0; step <= 1500; ++step) {
        char text[16];
        std::snprintf(text, sizeof text, "<|%d.%02d|>", step / 50, step % 50 * 2);
        add(text);
    }
    return s;
}

int vocabularySize(CheckpointLayout layout) { return isV3(layout) ? 51866 : isEnglishOnly(layout) ? 51864 : 51865; }

// GPT-2's byte alphabet: the printable bytes stand for themselves, the others for U+0100 onward; the
// vocabulary begins with the printable ones, then the others.
std::vector<std::string> byteSymbols() {
    std::vector<int> printable, other;
    for (int b = 0; b < 256; ++b) ((b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE ? printable : other).push_back(b);
    std::vector<std::string> symbols;
    auto utf8 = [](int cp) {
        std::string r;
        if (cp < 0x80) {
            r += static_cast<char>(cp);
        } else {
            r += static_cast<char>(0xC0 | (cp >> 6));
            r += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return r;
    };
    for (int b : printable) symbols.push_back(utf8(b));
    for (size_t i = 0; i < other.size(); ++i) symbols.push_back(utf8(256 + static_cast<int>(i)));
    return symbols;
}

struct Ordinary {
    std::vector<std::string> tokens;  // by id, up to the first special token
    std::vector<std::pair<std::string, std::string>> merges;
};

// A tiny BPE: the 256 byte symbols, merges that make " the", " and", " world" and " hello" whole
// tokens (the ids 258, 272, 265, 270 that the test models' steered decoders say), then numbered words.
Ordinary ordinaryTokens(int firstSpecial) {
    Ordinary o;
    o.tokens = byteSymbols();
    const std::string space = "\xC4\xA0";  // the byte symbol of ' ', U+0120
    o.merges = {{space, "t"}, {"h", "e"},          {space + "t", "he"}, {space, "a"},       {"i", "n"},
                {space, "w"}, {"o", "r"},          {space + "w", "or"}, {"l", "d"},         {space + "wor", "ld"},
                {"e", "l"},   {"l", "o"},          {"h", "el"},         {"hel", "lo"},      {space, "hello"},
                {space + "a", "n"}, {space + "an", "d"}};
    for (const auto& [a, b] : o.merges) o.tokens.push_back(a + b);
    for (int id = static_cast<int>(o.tokens.size()); id < firstSpecial; ++id) o.tokens.push_back(space + "w" + std::to_string(id));
    return o;
}

// ---- The files ------------------------------------------------------------------------------------

std::string languageMap(const Specials& s) {
    std::map<std::string, std::string> m;
    for (const auto& [token, id] : s.languageIds) m[token] = std::to_string(id);
    return object(m, "  ");
}

std::string alignmentHeads(const WhisperModelConfig& c) {
    std::string r = "[";
    for (size_t i = 0; i < c.alignmentHeads.size(); ++i)
        r += std::string(i ? ", " : "") + "[" + std::to_string(c.alignmentHeads[i].first) + ", " +
             std::to_string(c.alignmentHeads[i].second) + "]";
    return r + "]";
}

void writeConfig(const fs::path& folder, CheckpointLayout layout, const WhisperModelConfig& c, const Specials& s) {
    const bool english = isEnglishOnly(layout), v3 = isV3(layout);
    const int pad = v3 || english ? 50256 : 50257;
    std::map<std::string, std::string> m = {
        {"_name_or_path", quoted(v3 ? "openai/whisper-large-v3" : english ? "openai/whisper-tiny.en" : "openai/whisper-tiny")},
        {"activation_dropout", "0.0"},
        {"activation_function", "\"gelu\""},
        {"architectures", "[\n    \"WhisperForConditionalGeneration\"\n  ]"},
        {"attention_dropout", "0.0"},
        {"begin_suppress_tokens", list({220, s.endOfText})},
        {"bos_token_id", "50257"},
        {"d_model", std::to_string(c.width)},
        {"decoder_attention_heads", std::to_string(c.decoderHeads)},
        {"decoder_ffn_dim", std::to_string(4 * c.width)},
        {"decoder_layerdrop", "0.0"},
        {"decoder_layers", std::to_string(c.decoderLayers)},
        {"decoder_start_token_id", std::to_string(s.startOfTranscript)},
        {"dropout", "0.0"},
        {"encoder_attention_heads", std::to_string(c.encoderHeads)},
        {"encoder_ffn_dim", std::to_string(4 * c.width)},
        {"encoder_layerdrop", "0.0"},
        {"encoder_layers", std::to_string(c.encoderLayers)},
        {"eos_token_id", std::to_string(s.endOfText)},
        {"init_std", "0.02"},
        {"is_encoder_decoder", "true"},
        {"max_length", "448"},
        {"max_source_positions", "1500"},
        {"max_target_positions", std::to_string(c.maxTargetPositions)},
        {"model_type", "\"whisper\""},
        {"num_hidden_layers", std::to_string(c.encoderLayers)},
        {"num_mel_bins", std::to_string(c.melCount)},
        {"pad_token_id", std::to_string(pad)},
        {"scale_embedding", "false"},
        {"torch_dtype", v3 ? "\"float16\"" : "\"float32\""},
        {"transformers_version", v3 ? "\"4.36.0.dev0\"" : "\"4.27.0.dev0\""},
        {"use_cache", "true"},
        {"vocab_size", std::to_string(c.vocabularySize)},
    };
    if (v3) {
        // Keys that came with later versions of the saving code.
        m["apply_spec_augment"] = "false";
        m["classifier_proj_size"] = "256";
        m["mask_feature_length"] = "10";
        m["mask_feature_min_masks"] = "0";
        m["mask_feature_prob"] = "0.0";
        m["mask_time_length"] = "10";
        m["mask_time_min_masks"] = "2";
        m["mask_time_prob"] = "0.05";
        m["median_filter_width"] = "7";
        m["use_weighted_layer_sum"] = "false";
        m["suppress_tokens"] = "[]";
        m["forced_decoder_ids"] = "null";
    } else {
        m["suppress_tokens"] = list({1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93});
        m["forced_decoder_ids"] = english ? "[\n    [\n      1,\n      " + std::to_string(s.noTimestamps) + "\n    ]\n  ]"
                                          : "[\n    [\n      1,\n      " + std::to_string(s.languageIds.at("<|en|>")) +
                                                "\n    ],\n    [\n      2,\n      " + std::to_string(s.transcribe) +
                                                "\n    ],\n    [\n      3,\n      " + std::to_string(s.noTimestamps) +
                                                "\n    ]\n  ]";
    }
    writeText(folder / "config.json", object(m) + "\n");
}

void writeGenerationConfig(const fs::path& folder, CheckpointLayout layout, const WhisperModelConfig& c,
                           const Specials& s) {
    const bool english = isEnglishOnly(layout);
    std::map<std::string, std::string> m = {
        {"alignment_heads", alignmentHeads(c)},
        {"begin_suppress_tokens", list({220, s.endOfText})},
        {"bos_token_id", "50257"},
        {"decoder_start_token_id", std::to_string(s.startOfTranscript)},
        {"eos_token_id", std::to_string(s.endOfText)},
        {"is_multilingual", english ? "false" : "true"},
        {"max_initial_timestamp_index", "50"},
        {"max_length", "448"},
        {"no_timestamps_token_id", std::to_string(s.noTimestamps)},
        {"pad_token_id", std::to_string(isV3(layout) || english ? 50256 : 50257)},
        {"prev_sot_token_id", std::to_string(s.startOfPrevious)},
        {"return_timestamps", "false"},
        {"suppress_tokens", list({1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93})},
        {"transformers_version", isV3(layout) ? "\"4.36.0.dev0\"" : "\"4.31.0.dev0\""},
    };
    if (english) {
        m["forced_decoder_ids"] = "[\n    [\n      1,\n      " + std::to_string(s.noTimestamps) + "\n    ]\n  ]";
    } else {
        m["forced_decoder_ids"] = "[\n    [\n      1,\n      null\n    ],\n    [\n      2,\n      " +
                                  std::to_string(s.transcribe) + "\n    ]\n  ]";
        m["lang_to_id"] = languageMap(s);
        m["task_to_id"] = object({{"transcribe", std::to_string(s.transcribe)}, {"translate", std::to_string(s.translate)}}, "  ");
    }
    writeText(folder / "generation_config.json", object(m) + "\n");
}

void writePreprocessorConfig(const fs::path& folder, CheckpointLayout layout, const WhisperModelConfig& c) {
    std::map<std::string, std::string> m = {
        {"chunk_length", "30"},
        {"feature_extractor_type", "\"WhisperFeatureExtractor\""},
        {"feature_size", std::to_string(c.melCount)},
        {"hop_length", "160"},
        {"n_fft", "400"},
        {"n_samples", "480000"},
        {"nb_max_frames", "3000"},
        {"padding_side", "\"right\""},
        {"padding_value", "0.0"},
        {"processor_class", "\"WhisperProcessor\""},
        {"return_attention_mask", "false"},
        {"sampling_rate", "16000"},
    };
    if (!isV3(layout)) {
        // Saved from float32 values, each printed as the double it widens to.
        std::string rows = "[\n";
        const auto bank = referenceMelFilters(c.melCount);
        for (size_t m = 0; m < bank.size(); ++m) {
            rows += "    [\n";
            for (size_t k = 0; k < bank[m].size(); ++k) {
                char number[40];
                std::snprintf(number, sizeof number, "%.17g", static_cast<double>(static_cast<float>(bank[m][k])));
                rows += std::string("      ") + number + (k + 1 < bank[m].size() ? ",\n" : "\n");
            }
            rows += std::string("    ]") + (m + 1 < bank.size() ? ",\n" : "\n");
        }
        m["mel_filters"] = rows + "  ]";
    }
    writeText(folder / "preprocessor_config.json", object(m) + "\n");
}

void writeTokenizer(const fs::path& folder, CheckpointLayout layout) {
    const Specials s = specials(layout);
    const Ordinary o = ordinaryTokens(s.endOfText);

    auto addedToken = [](const std::string& content, int id) {
        return "{\"id\":" + std::to_string(id) + ",\"content\":" + quoted(content) +
               ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
    };
    std::string added;
    for (const auto& [content, id] : s.tokens) added += (added.empty() ? "" : ",") + addedToken(content, id);
    std::string vocab;
    for (size_t id = 0; id < o.tokens.size(); ++id)
        vocab += (id ? "," : "") + quoted(o.tokens[id]) + ":" + std::to_string(id);
    // GPT-2's vocabulary holds <|endoftext|> itself; the English-only tokenizer keeps it there.
    if (isEnglishOnly(layout)) vocab += ",\"<|endoftext|>\":" + std::to_string(s.endOfText);
    std::string merges;
    for (const auto& [a, b] : o.merges) merges += (merges.empty() ? "" : ",") + quoted(a + " " + b);
    auto special = [](const std::string& token) { return "{\"SpecialToken\":{\"id\":" + quoted(token) + ",\"type_id\":0}}"; };
    auto specialEntry = [&](const std::string& token) {
        return quoted(token) + ":{\"id\":" + quoted(token) + ",\"ids\":[" + std::to_string(s.idOf(token)) +
               "],\"tokens\":[" + quoted(token) + "]}";
    };
    const std::string prefix = special("<|startoftranscript|>") + "," + special("<|notimestamps|>") + ",";
    const std::string tokenizer =
        "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[" + added +
        "],\"normalizer\":null,"
        "\"pre_tokenizer\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true,\"use_regex\":true},"
        "\"post_processor\":{\"type\":\"TemplateProcessing\",\"single\":[" +
        prefix + "{\"Sequence\":{\"id\":\"A\",\"type_id\":0}}," + special("<|endoftext|>") + "],\"pair\":[" + prefix +
        "{\"Sequence\":{\"id\":\"A\",\"type_id\":0}},{\"Sequence\":{\"id\":\"B\",\"type_id\":1}}," + special("<|endoftext|>") +
        "],\"special_tokens\":{" + specialEntry("<|endoftext|>") + "," + specialEntry("<|notimestamps|>") + "," +
        specialEntry("<|startoftranscript|>") +
        "}},"
        "\"decoder\":{\"type\":\"ByteLevel\",\"add_prefix_space\":true,\"trim_offsets\":true,\"use_regex\":true},"
        "\"model\":{\"type\":\"BPE\",\"dropout\":null,\"unk_token\":null,\"continuing_subword_prefix\":\"\","
        "\"end_of_word_suffix\":\"\",\"fuse_unk\":false,\"byte_fallback\":false,\"vocab\":{" +
        vocab + "},\"merges\":[" + merges + "]}}";
    writeText(folder / "tokenizer.json", tokenizer);
    writeText(folder / "vocab.json", "{" + vocab + "}");
    std::string mergesText = "#version: 0.2\n";
    for (const auto& [a, b] : o.merges) mergesText += a + " " + b + "\n";
    writeText(folder / "merges.txt", mergesText);

    std::map<std::string, std::string> addedIds, decoder;
    std::string additional;
    for (const auto& [content, id] : s.tokens) {
        if (isEnglishOnly(layout) && id == s.endOfText) continue;  // in vocab.json
        addedIds[content] = std::to_string(id);
    }
    for (const auto& [content, id] : s.tokens)
        if (id < s.noTimestamps + 1 && content != "<|endoftext|>") additional += (additional.empty() ? "" : ", ") + quoted(content);
    writeText(folder / "added_tokens.json", object(addedIds) + "\n");
    const std::string endOfText = quoted("<|endoftext|>");
    writeText(folder / "special_tokens_map.json",
              object({{"additional_special_tokens", "[" + additional + "]"},
                      {"bos_token", endOfText},
                      {"eos_token", endOfText},
                      {"pad_token", endOfText},
                      {"unk_token", endOfText}}) +
                  "\n");
    std::map<std::string, std::string> config = {{"add_bos_token", "false"},
                                                 {"add_prefix_space", "false"},
                                                 {"bos_token", endOfText},
                                                 {"clean_up_tokenization_spaces", "true"},
                                                 {"eos_token", endOfText},
                                                 {"errors", "\"replace\""},
                                                 {"model_max_length", "1024"},
                                                 {"pad_token", endOfText},
                                                 {"processor_class", "\"WhisperProcessor\""},
                                                 {"return_attention_mask", "false"},
                                                 {"tokenizer_class", "\"WhisperTokenizer\""},
                                                 {"unk_token", endOfText}};
    writeText(folder / "tokenizer_config.json", object(config) + "\n");
    // The English spelling normaliser's table (a few of its thousands of entries).
    writeText(folder / "normalizer.json", "{\"accessorise\": \"accessorize\", \"colour\": \"color\", \"theatre\": \"theater\"}");
}

// Every tensor of the checkpoint, as the published files name and shape them.
std::vector<std::pair<std::string, std::vector<int64_t>>> tensors(const WhisperModelConfig& c) {
    const int64_t d = c.width;
    std::vector<std::pair<std::string, std::vector<int64_t>>> r;
    auto attention = [&](const std::string& block) {
        r.push_back({block + ".k_proj.weight", {d, d}});  // keys have no bias
        for (const char* projection : {".v_proj", ".q_proj", ".out_proj"}) {
            r.push_back({block + projection + ".weight", {d, d}});
            r.push_back({block + projection + ".bias", {d}});
        }
        r.push_back({block + "_layer_norm.weight", {d}});
        r.push_back({block + "_layer_norm.bias", {d}});
    };
    auto feedForward = [&](const std::string& layer) {
        r.push_back({layer + "fc1.weight", {4 * d, d}});
        r.push_back({layer + "fc1.bias", {4 * d}});
        r.push_back({layer + "fc2.weight", {d, 4 * d}});
        r.push_back({layer + "fc2.bias", {d}});
        r.push_back({layer + "final_layer_norm.weight", {d}});
        r.push_back({layer + "final_layer_norm.bias", {d}});
    };
    r.push_back({"encoder.conv1.weight", {d, c.melCount, 3}});
    r.push_back({"encoder.conv1.bias", {d}});
    r.push_back({"encoder.conv2.weight", {d, d, 3}});
    r.push_back({"encoder.conv2.bias", {d}});
    r.push_back({"encoder.embed_positions.weight", {1500, d}});
    for (int l = 0; l < c.encoderLayers; ++l) {
        const std::string layer = "encoder.layers." + std::to_string(l) + ".";
        attention(layer + "self_attn");
        feedForward(layer);
    }
    r.push_back({"encoder.layer_norm.weight", {d}});
    r.push_back({"encoder.layer_norm.bias", {d}});
    r.push_back({"decoder.embed_tokens.weight", {c.vocabularySize, d}});
    r.push_back({"decoder.embed_positions.weight", {c.maxTargetPositions, d}});
    for (int l = 0; l < c.decoderLayers; ++l) {
        const std::string layer = "decoder.layers." + std::to_string(l) + ".";
        attention(layer + "self_attn");
        attention(layer + "encoder_attn");
        feedForward(layer);
    }
    r.push_back({"decoder.layer_norm.weight", {d}});
    r.push_back({"decoder.layer_norm.bias", {d}});
    return r;
}

// The safetensors file as its reference writer lays it out: an 8-byte little-endian header length,
// the JSON header (tensors by name, "__metadata__" first) padded with spaces to a multiple of 8,
// then the tensors' bytes in the header's order. Streamed one tensor at a time, so that a checkpoint
// of a real model's size needs no more memory than its largest tensor.
void writeSafetensors(const fs::path& path, CheckpointLayout layout, const WhisperModelConfig& c, const TensorSource& weights) {
    const bool half = isV3(layout);
    const size_t width = half ? 2 : 4;
    auto named = tensors(c);
    std::sort(named.begin(), named.end());
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    uint64_t offset = 0;
    for (const auto& [name, shape] : named) {
        uint64_t count = 1;
        std::string dims;
        for (int64_t extent : shape) {
            count *= static_cast<uint64_t>(extent);
            dims += (dims.empty() ? "" : ",") + std::to_string(extent);
        }
        header += ",\"model." + name + "\":{\"dtype\":\"" + (half ? "F16" : "F32") + "\",\"shape\":[" + dims +
                  "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + count * width) + "]}";
        offset += count * width;
    }
    header += "}";
    header.append((8 - header.size() % 8) % 8, ' ');

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((static_cast<uint64_t>(header.size()) >> (8 * i)) & 0xFF);
    out.write(length, 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<_Float16> halves;
    for (const auto& [name, shape] : named) {
        const std::vector<float> values = weights(name, shape);
        size_t count = 1;
        for (int64_t extent : shape) count *= static_cast<size_t>(extent);
        if (values.size() != count) throw std::logic_error("the weights of " + name + " have another shape");
        if (half) {
            halves.assign(values.begin(), values.end());
            out.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
        } else {
            out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
        }
    }
    if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace

const char* describe(CheckpointLayout layout) {
    switch (layout) {
        case CheckpointLayout::v3: return "the large-v3 layout";
        case CheckpointLayout::multilingual2022: return "the 2022 multilingual layout";
        case CheckpointLayout::englishOnly2022: return "the 2022 English-only layout";
    }
    return "?";
}

WhisperModelConfig layoutConfig(CheckpointLayout layout, WhisperModelConfig dimensions) {
    dimensions.melCount = isV3(layout) ? 128 : 80;
    dimensions.vocabularySize = vocabularySize(layout);
    return dimensions;
}

void writeCheckpointInLayout(const fs::path& folder, CheckpointLayout layout, const WhisperModelConfig& dimensions,
                             const TensorSource& weights) {
    const WhisperModelConfig c = layoutConfig(layout, dimensions);
    const Specials s = specials(layout);
    if (static_cast<int>(s.tokens.back().second) + 1 != c.vocabularySize) throw std::logic_error("the vocabulary is not filled");
    fs::create_directories(folder);
    writeSafetensors(folder / "model.safetensors", layout, c, weights);
    writeConfig(folder, layout, c, s);
    writeGenerationConfig(folder, layout, c, s);
    writePreprocessorConfig(folder, layout, c);
    writeTokenizer(folder, layout);
}

std::vector<std::vector<double>> referenceMelFilters(int melCount) {
    // Slaney's scale: linear at 200/3 Hz per mel up to 1 kHz (mel 15), then each 27 mels multiply
    // the frequency by 6.4.
    auto mel = [](double hz) { return hz < 1000 ? 3 * hz / 200 : 15 + 27 * std::log(hz / 1000) / std::log(6.4); };
    auto hz = [](double m) { return m < 15 ? 200 * m / 3 : 1000 * std::pow(6.4, (m - 15) / 27); };
    const int bins = 201;
    std::vector<double> points(static_cast<size_t>(melCount) + 2), binHz(bins);
    const double step = mel(8000.0) / (melCount + 1);
    for (size_t i = 0; i < points.size(); ++i) points[i] = hz(step * static_cast<double>(i));
    for (int k = 0; k < bins; ++k) binHz[k] = 8000.0 * k / (bins - 1);
    std::vector<std::vector<double>> bank(static_cast<size_t>(melCount), std::vector<double>(bins, 0.0));
    for (int m = 0; m < melCount; ++m) {
        // Zero outside (points[m], points[m + 2]); peak 2 / (points[m + 2] - points[m]) at points[m + 1].
        const double peak = 2 / (points[m + 2] - points[m]);
        for (int k = 0; k < bins; ++k) {
            const double f = binHz[k];
            if (f <= points[m] || f >= points[m + 2]) continue;
            bank[m][k] = f <= points[m + 1] ? peak * (f - points[m]) / (points[m + 1] - points[m])
                                            : peak * (points[m + 2] - f) / (points[m + 2] - points[m + 1]);
        }
    }
    return bank;
}

}  // namespace hubtest
