/*
 * Turns the token strings of an id sequence back into text pieces, as a tokenizer configuration
 * describes. DecoderFactory reads the config's "type" and builds one decoder. Each decoder maps a
 * vector of strings to a new one, so a Sequence chains them by feeding each output into the next.
 * ByteLevel and ByteFallback gather consecutive byte tokens into one string and repair it as
 * UTF-8; added tokens and ordinary text pass between those runs untouched. Missing required fields
 * and unknown types throw TokenizerError::invalidDefinition.
 */
#include "Tokenizers/Decoder.hpp"

#include <unicode/utf8.h>

#include "Platform/Foundation/Text.hpp"
#include "Tokenizers/ByteEncoder.hpp"
#include "Tokenizers/Tokenizer.hpp"

namespace tokenizers {

namespace text = foundation::text;

// Exact, case-sensitive match over the nine names, so "bytelevel" gives nullopt. The empty name
// maps to DecoderType::empty, which fromConfig then refuses.
std::optional<DecoderType> decoderType(std::string_view rawValue) {
    static constexpr std::pair<std::string_view, DecoderType> names[] = {
        {"Sequence", DecoderType::sequence},
        {"WordPiece", DecoderType::wordPiece},
        {"ByteLevel", DecoderType::byteLevel},
        {"Replace", DecoderType::replace},
        {"ByteFallback", DecoderType::byteFallback},
        {"Fuse", DecoderType::fuse},
        {"Strip", DecoderType::strip},
        {"Metaspace", DecoderType::metaspace},
        {"", DecoderType::empty},
    };
    for (const auto& [name, type] : names) {
        if (name == rawValue) return type;
    }
    return std::nullopt;
}

std::unique_ptr<Decoder> DecoderFactory::fromConfig(const std::optional<hub::Config>& config,
                                                    const std::optional<std::unordered_set<std::string>>& addedTokens) {
    // No config, or no string type, means no decoder at all: a nullptr, which DecoderSequence
    // skips.
    if (!config) {
        return nullptr;
    }
    auto typeName = (*config)["type"].string();
    if (!typeName) {
        return nullptr;
    }
    auto type = decoderType(*typeName);
    // A type name outside the table throws instead of being ignored.
    if (!type) {
        throw TokenizerError::invalidDefinition("Unsupported Decoder type: " + *typeName);
    }
    SectionNesting nesting("Decoder");
    switch (*type) {
        case DecoderType::sequence: return std::make_unique<DecoderSequence>(*config);
        case DecoderType::wordPiece: return std::make_unique<WordPieceDecoder>(*config);
        case DecoderType::byteLevel:
            // Without a set of added tokens, every token is byte-decoded; nested decoders built by
            // DecoderSequence always get this empty set.
            return std::make_unique<ByteLevelDecoder>(*config, addedTokens.value_or(std::unordered_set<std::string>{}));
        case DecoderType::replace: return std::make_unique<ReplaceDecoder>(*config);
        case DecoderType::byteFallback: return std::make_unique<ByteFallbackDecoder>(*config);
        case DecoderType::fuse: return std::make_unique<FuseDecoder>(*config);
        case DecoderType::strip: return std::make_unique<StripDecoder>(*config);
        case DecoderType::metaspace: return std::make_unique<MetaspaceDecoder>(*config);
        // The empty type has a name but no decoder, so it falls through to the same error as an
        // unknown one.
        case DecoderType::empty: break;
    }
    throw TokenizerError::invalidDefinition("Unsupported Decoder type: " + *typeName);
}

// --- WordPiece

WordPieceDecoder::WordPieceDecoder(const hub::Config& config) : cleanup_(config["cleanup"].boolean().value_or(false)) {
    // cleanup defaults to false, but prefix is required, and a missing prefix throws.
    auto prefix = config["prefix"].string();
    if (!prefix) {
        throw TokenizerError::invalidDefinition("Missing `prefix` configuration for WordPieceDecoder.");
    }
    prefix_ = std::move(*prefix);
    re();  // compiled with the first decoder, whether or not clean-up is on
}

const text::Regex& WordPieceDecoder::re() const {
    // A function-local static, compiled once and shared by every WordPieceDecoder. It matches one
    // white-space character followed by a punctuation mark or a contraction ending, and replacing
    // with $1 drops that white space: " n't" becomes "n't".
    static const text::Regex cleanupExpression("\\s(\\.|\\?|\\!|\\,|'\\s|n't|'m|'s|'ve|'re)");
    return cleanupExpression;
}

// Tokens stay separate: with prefix "##", ["un", "##able", "to"] gives ["un", "able", " to"],
// which a later join reads as "unable to".
std::vector<std::string> WordPieceDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (size_t k = 0; k < tokens.size(); ++k) {
        const std::string& token = tokens[k];
        std::string word;
        // The first token never gets a leading space and is taken whole, even when it starts with
        // the prefix.
        if (k == 0) {
            word = token;
        } else if (text::hasPrefix(token, prefix_)) {
            word = token.substr(prefix_.size());
        } else {
            word.reserve(token.size() + 1);
            word += ' ';
            word += token;
        }
        if (cleanup_) {
            // Clean-up works within one token only. A later "." becomes " ." and then "." again,
            // but " do" and " not" as two tokens are not turned into " don't".
            word = text::replacingAll(re().replacingMatches(word, "$1"), " do not", " don't");
        }
        out.push_back(std::move(word));
    }
    return out;
}

// --- Sequence

DecoderSequence::DecoderSequence(const hub::Config& config) {
    // Entries whose config has no type give nullptr and are left out, so the chain may be shorter
    // than the array.
    auto sections = config["decoders"].array();
    if (!sections) {
        throw TokenizerError::invalidDefinition("No decoders in Sequence");
    }
    for (const auto& section : *sections) {
        if (auto decoder = DecoderFactory::fromConfig(section)) {
            decoders_.push_back(std::move(decoder));
        }
    }
}

// An empty chain returns the tokens unchanged. Each decoder sees the whole output of the one
// before, so the token count may change from step to step.
std::vector<std::string> DecoderSequence::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> result = tokens;
    for (const auto& decoder : decoders_) {
        result = decoder->decode(result);
    }
    return result;
}

// --- ByteLevel

ByteLevelDecoder::ByteLevelDecoder(const hub::Config&, std::unordered_set<std::string> addedTokens)
    : addedTokens_(std::move(addedTokens)) {}

namespace {

// The bytes that the run's byte-level characters stand for. A character outside the byte-level alphabet (an
// added token such as "<｜end｜>" inside a sequence of decoders, which knows no added tokens) stands for its
// own UTF-8 bytes, so decoding valid ids never fails; ill-formed bytes pass too and become U+FFFD when the
// run is read as UTF-8.
void appendByteDecoded(std::string& bytes, std::string_view token) {
    const auto* data = reinterpret_cast<const uint8_t*>(token.data());
    size_t length = token.size();
    size_t i = 0;
    while (i < length) {
        size_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past one code point, or past an ill-formed sequence while setting c
        // negative, so the loop always advances.
        U8_NEXT(data, i, length, c);
        auto byte = c < 0 ? std::nullopt : byteDecodedScalar(static_cast<char32_t>(c));
        if (byte) {
            bytes += static_cast<char>(*byte);
        } else {
            // The bytes from start to i are the token's own encoding of that character, copied
            // unchanged.
            bytes.append(token.substr(start, i - start));
        }
    }
}

}  // namespace

// Adjacent byte-level tokens share one run, because the UTF-8 bytes of one character may be split
// across tokens, and repairing each token alone would break such a character. With "<x>" added,
// ["a", "b", "<x>", "c"] gives three strings: one from the run of the first two, then "<x>", then
// one from "c".
std::vector<std::string> ByteLevelDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    std::string run;
    bool inRun = false;
    auto closeRun = [&] {
        if (inRun) {
            out.push_back(text::repairedUTF8(run));
            run.clear();
            inRun = false;
        }
    };
    for (const auto& token : tokens) {
        if (addedTokens_.count(token) != 0) {
            closeRun();
            out.push_back(token);
        } else {
            appendByteDecoded(run, token);
            inRun = true;
        }
    }
    // Closes the last run, which no later added token would flush.
    closeRun();
    return out;
}

// --- Replace

ReplaceDecoder::ReplaceDecoder(const hub::Config& config) : pattern_(StringReplacePattern::from(config)) {}

std::vector<std::string> ReplaceDecoder::decode(const std::vector<std::string>& tokens) const {
    // Without a usable pattern, the decoder leaves the tokens as they are.
    if (!pattern_) {
        return tokens;
    }
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) {
        out.push_back(pattern_->replace(token));
    }
    return out;
}

// --- ByteFallback

namespace {

// The byte of a token "<0xHH>", where HH reads as a base-16 integer (a leading sign allowed). A negative
// value names no byte, so such a token is ordinary text.
std::optional<uint8_t> fallbackByte(std::string_view token) {
    // Only the exact six-character shape passes: "<0x41>" gives 4 * 16 + 1 = 65, while "<0x4>" and
    // "<0x041>" stay plain text.
    if (token.size() != 6 || token.substr(0, 3) != "<0x" || token.back() != '>') {
        return std::nullopt;
    }
    char first = token[3];
    char second = token[4];
    // A sign takes the place of the high digit, so "<0x+A>" gives 10, "<0x-0>" gives 0, and
    // "<0x-1>" stays text.
    if (first == '+' || first == '-') {
        int digit = foundation::text::hexDigitValue(second);
        if (digit < 0 || (first == '-' && digit != 0)) {
            return std::nullopt;
        }
        return static_cast<uint8_t>(digit);
    }
    int high = foundation::text::hexDigitValue(first);
    int low = foundation::text::hexDigitValue(second);
    if (high < 0 || low < 0) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(high * 16 + low);
}

}  // namespace

// Byte tokens in a row are gathered and repaired together as one UTF-8 string, flushed before the
// next ordinary token and at the end: ["<0x41>", "<0x42>", "c"] gives ["AB", "c"].
std::vector<std::string> ByteFallbackDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    std::string pending;
    for (const auto& token : tokens) {
        if (auto byte = fallbackByte(token)) {
            pending += static_cast<char>(*byte);
            continue;
        }
        if (!pending.empty()) {
            out.push_back(text::repairedUTF8(pending));
            pending.clear();
        }
        out.push_back(token);
    }
    if (!pending.empty()) {
        out.push_back(text::repairedUTF8(pending));
    }
    return out;
}

// --- Fuse

std::vector<std::string> FuseDecoder::decode(const std::vector<std::string>& tokens) const {
    // All tokens become one string, so the result always has exactly one element.
    return {text::joined(tokens, "")};
}

// --- Strip

StripDecoder::StripDecoder(const hub::Config& config) {
    // All three fields are required, each missing one throwing its own message. The members are
    // set only once every field has parsed.
    auto content = config["content"].string();
    if (!content) {
        throw TokenizerError::invalidDefinition("Incorrect StripDecoder configuration: can't parse `content`.");
    }
    auto start = config["start"].integer();
    if (!start) {
        throw TokenizerError::invalidDefinition("Incorrect StripDecoder configuration: can't parse `start`.");
    }
    auto stop = config["stop"].integer();
    if (!stop) {
        throw TokenizerError::invalidDefinition("Incorrect StripDecoder configuration: can't parse `stop`.");
    }
    content_ = std::move(*content);
    start_ = *start;
    stop_ = *stop;
}

// At most start_ leading and stop_ trailing characters are removed, and only while they are
// spaces: with start 1 and stop 0, "  a " becomes " a ". A start or stop of zero or below removes
// nothing on that side.
std::vector<std::string> StripDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) {
        size_t begin = 0;
        while (begin < token.size() && static_cast<int64_t>(begin) < start_ && token[begin] == ' ') {
            ++begin;
        }
        size_t end = token.size();
        // The end > begin test keeps the two sides from overlapping, so an all-space token with
        // large enough limits becomes empty.
        while (end > begin && static_cast<int64_t>(token.size() - end) < stop_ && token[end - 1] == ' ') {
            --end;
        }
        out.push_back(token.substr(begin, end - begin));
    }
    return out;
}

// --- Metaspace

MetaspaceDecoder::MetaspaceDecoder(const hub::Config& config)
    : addPrefixSpace_(config["addPrefixSpace"].boolean().value_or(false)),
      replacement_(config["replacement"].string().value_or("_")) {}

// Every occurrence of the replacement string in every token becomes a space: with "_", ["_Hello",
// "_world"] gives [" Hello", " world"].
std::vector<std::string> MetaspaceDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) {
        out.push_back(text::replacingAll(token, replacement_, " "));
    }
    // With addPrefixSpace, only the first token loses one leading space, giving ["Hello", "
    // world"]; an empty list or an empty first token is left alone.
    if (addPrefixSpace_ && !out.empty() && !out.front().empty() && out.front().front() == ' ') {
        out.front().erase(0, 1);
    }
    return out;
}

}  // namespace tokenizers
