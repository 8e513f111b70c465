/*
 * Tests WhisperTokenizerWrapper on top of a fake tokenizer in which each id is a fixed byte
 * string. The tests cover how special token ids are found in a vocabulary, the fixed ids used when
 * names are missing, and the older English-only naming. They also cover the set of language
 * tokens, published tokenizer folders loaded through ModelUtilities, and splitting token runs into
 * words at spaces or at complete UTF-8 characters. A last test checks which scripts
 * NLLanguageRecognizer names. The helper whisper() merges the 51865-token multilingual special
 * tokens into the given text pieces.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "DecodingTestSupport.hpp"
#include "Lexiphonic/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Lexiphonic/Utilities/ModelUtilities.hpp"
#include "Platform/CoreML/Whisper/WhisperModelWriter.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/NaturalLanguage/NLLanguageRecognizer.hpp"

using namespace lexiphonic;
using Tokens = std::vector<int64_t>;

namespace lexiphonic {
// Lets gtest print SpecialTokens field by field when an EXPECT_EQ on it fails. gtest finds it by
// argument-dependent lookup, so it must sit in the lexiphonic namespace.
void PrintTo(const SpecialTokens& t, std::ostream* out) {
    *out << "{end " << t.endToken << ", en " << t.englishToken << ", noSpeech " << t.noSpeechToken << ", noTimestamps "
         << t.noTimestampsToken << ", specialBegin " << t.specialTokenBegin << ", startOfPrevious " << t.startOfPreviousToken
         << ", startOfTranscript " << t.startOfTranscriptToken << ", timeBegin " << t.timeTokenBegin << ", transcribe "
         << t.transcribeToken << ", translate " << t.translateToken << ", whitespace " << t.whitespaceToken << "}";
}
}  // namespace lexiphonic

namespace {

// Each id stands for a byte string; decoding joins the bytes and repairs them as UTF-8, so ids that cut
// a character apart decode to U+FFFD.
class ByteTokenizer : public tokenizers::Tokenizer {
public:
    // Builds the reverse lookup. If two ids share a piece, the higher id wins, because the map is
    // walked in ascending id order and each entry overwrites.
    explicit ByteTokenizer(std::map<int64_t, std::string> pieces) : pieces_(std::move(pieces)) {
        for (const auto& [id, piece] : pieces_) ids_[piece] = id;
    }
    std::vector<std::string> tokenize(std::string_view) const override { return {}; }
    std::vector<int64_t> encode(std::string_view text) const override { return encode(text, true); }
    // Only a text equal to a whole piece encodes, giving its single id; any other text encodes to
    // nothing.
    std::vector<int64_t> encode(std::string_view text, bool) const override {
        if (auto id = convertTokenToId(text)) return {*id};
        return {};
    }
    using tokenizers::Tokenizer::decode;
    // Unknown ids are skipped. The bytes are repaired only after they are joined, so ids 3 and 4
    // of the Unicode test together form a valid character, while 3 alone does not.
    std::string decode(const std::vector<int64_t>& tokens, bool) const override {
        std::string bytes;
        for (int64_t id : tokens)
            if (auto found = pieces_.find(id); found != pieces_.end()) bytes += found->second;
        return foundation::text::repairedUTF8(bytes);
    }
    std::optional<int64_t> convertTokenToId(std::string_view token) const override {
        if (auto found = ids_.find(std::string(token)); found != ids_.end()) return found->second;
        return std::nullopt;
    }
    std::optional<std::string> convertIdToToken(int64_t id) const override {
        if (auto found = pieces_.find(id); found != pieces_.end()) return found->second;
        return std::nullopt;
    }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<int64_t> bosTokenId() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<int64_t> eosTokenId() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::optional<int64_t> unknownTokenId() const override { return std::nullopt; }
    using Messages = std::vector<tokenizers::Message>;
    using Tools = std::optional<std::vector<tokenizers::ToolSpec>>;
    // Every chat template overload below ends here and throws.
    [[noreturn]] static std::vector<int64_t> noTemplates() { throw std::logic_error("no chat templates"); }
    std::vector<int64_t> applyChatTemplate(const Messages&) const override { noTemplates(); }
    std::vector<int64_t> applyChatTemplate(const Messages&, const Tools&) const override { noTemplates(); }
    std::vector<int64_t> applyChatTemplate(const Messages&, const Tools&, const std::optional<tokenizers::Message>&) const override {
        noTemplates();
    }
    std::vector<int64_t> applyChatTemplate(const Messages&, const tokenizers::ChatTemplateArgument&) const override {
        noTemplates();
    }
    std::vector<int64_t> applyChatTemplate(const Messages&, const std::string&) const override { noTemplates(); }
    std::vector<int64_t> applyChatTemplate(const Messages&, const std::optional<tokenizers::ChatTemplateArgument>&, bool, bool,
                                           std::optional<int64_t>, const Tools&) const override {
        noTemplates();
    }
    std::vector<int64_t> applyChatTemplate(const Messages&, const std::optional<tokenizers::ChatTemplateArgument>&, bool, bool,
                                           std::optional<int64_t>, const Tools&,
                                           const std::optional<tokenizers::Message>&) const override {
        noTemplates();
    }

private:
    // Maps each id to its byte string.
    std::map<int64_t, std::string> pieces_;
    // Maps each byte string back to its id.
    std::map<std::string, int64_t> ids_;
};

// A multilingual Whisper layout's special tokens plus the given text pieces.
WhisperTokenizerWrapper whisper(std::map<int64_t, std::string> pieces) {
    // emplace leaves existing keys alone, so a caller's piece at a special id is kept over the
    // special name.
    for (const auto& [id, content] : coreml::whisper::whisperSpecialTokens(51865).tokens) pieces.emplace(id, content);
    // The folder path is only recorded and is read back by tokenizerFolder().
    return WhisperTokenizerWrapper(std::make_shared<ByteTokenizer>(std::move(pieces)), "/models/tokenizer");
}

}  // namespace

TEST(WhisperTokenizerTests, SpecialAndLanguageTokens) {
    const auto full = whisper({{220, " "}});
    // A default SpecialTokens holds the multilingual layout's fixed ids, so a full vocabulary
    // resolves to exactly those.
    EXPECT_EQ(full.specialTokens(), SpecialTokens{});  // the real layout has the fixed ids
    EXPECT_EQ(full.allLanguageTokens().size(), 99u);
    EXPECT_TRUE(full.allLanguageTokens().contains(50259));
    EXPECT_EQ(full.tokenizerFolder(), std::filesystem::path("/models/tokenizer"));
    EXPECT_EQ(full.convertTokenToId("<|de|>"), 50261);
    EXPECT_EQ(full.convertIdToToken(50358), "<|translate|>");
    // Decoding writes special tokens out as their names.
    EXPECT_EQ(full.decode({50258, 220}), "<|startoftranscript|> ");

    // Nothing known: the fixed ids; a language token inside the text range is left out.
    const WhisperTokenizerWrapper bare(std::make_shared<ByteTokenizer>(std::map<int64_t, std::string>{{7, "<|endoftext|>"}, {5, "<|en|>"}, {9, "<|de|>"}}));
    EXPECT_EQ(bare.specialTokens().endToken, 7);
    EXPECT_EQ(bare.specialTokens().specialTokenBegin, 7);
    EXPECT_EQ(bare.specialTokens().englishToken, 5);
    EXPECT_EQ(bare.specialTokens().timeTokenBegin, 50364);
    EXPECT_EQ(bare.allLanguageTokens(), (std::set<int64_t>{9}));
    // With an empty vocabulary, every id falls back to the fixed layout.
    const WhisperTokenizerWrapper none(std::make_shared<ByteTokenizer>(std::map<int64_t, std::string>{}));
    EXPECT_EQ(none.specialTokens(), SpecialTokens{});
    EXPECT_EQ(none.specialTokens().endToken, 50257);
    EXPECT_TRUE(none.allLanguageTokens().empty());
}

// English-only checkpoints of 2022 name the no-speech token "<|nocaptions|>", one id below the multilingual
// one, where their "<|notimestamps|>" sits: the no-speech probability must be read from the right token.
TEST(WhisperTokenizerTests, TheNoSpeechTokenOfOlderEnglishOnlyTokenizers) {
    // In this layout "<|nocaptions|>" at 50361 is the no-speech token, and time tokens begin one
    // past "<|notimestamps|>", at 50363.
    const WhisperTokenizerWrapper englishOnly(std::make_shared<ByteTokenizer>(std::map<int64_t, std::string>{
        {50256, "<|endoftext|>"}, {50257, "<|startoftranscript|>"}, {50361, "<|nocaptions|>"}, {50362, "<|notimestamps|>"}}));
    EXPECT_EQ(englishOnly.specialTokens().noSpeechToken, 50361);
    EXPECT_EQ(englishOnly.specialTokens().noTimestampsToken, 50362);
    EXPECT_EQ(englishOnly.specialTokens().timeTokenBegin, 50363);
    // The multilingual layout puts no-speech at 50362, one above the English-only value.
    EXPECT_EQ(whisper({}).specialTokens().noSpeechToken, 50362);
}

// The maker's tokenizer files answer a name they lack with their unknown token, "<|endoftext|>". Those of
// 2023-08 lack the timestamp tokens and name the no-speech token "<|nocaptions|>"; they must give the ids
// the model was trained with, as the files of 2024-02 do.
TEST(WhisperTokenizerTests, SpecialTokensOfThePublishedTokenizers) {
    const SpecialTokens base{};  // the fixed ids are whisper-base's
    // From the translate token on, turbo's ids sit one above base's (base translate 50358, turbo
    // 50359), in step with its 100 language tokens against base's 99.
    const SpecialTokens turbo{.endToken = 50257, .englishToken = 50259, .noSpeechToken = 50363, .noTimestampsToken = 50364,
                              .specialTokenBegin = 50257, .startOfPreviousToken = 50362, .startOfTranscriptToken = 50258,
                              .timeTokenBegin = 50365, .transcribeToken = 50360, .translateToken = 50359, .whitespaceToken = 220};
    struct Case {
        const char* folder;
        SpecialTokens expected;
        size_t languages;
        std::vector<std::string> absent;  // names the vocabulary lacks
    };
    const std::vector<Case> cases = {
        {"whisper-base-2023-08", base, 99, {"<|0.00|>", "<|nospeech|>", "<|yue|>", " "}},
        {"whisper-base-2024-02", base, 99, {"<|nospeech|>", "<|yue|>"}},
        {"whisper-large-v3-turbo", turbo, 100, {"<|nocaptions|>", "<|30.02|>"}},
    };
    // Kept so that both base folders' language sets can be compared after the loop.
    std::map<std::string, std::shared_ptr<WhisperTokenizer>> loaded;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // Loaded as the engine loads a model folder's tokenizer; the empty download cache keeps the
        // user's own out of the search.
        lexiphonic::testing::TemporaryFolder emptyCache;
        // A fresh empty cache for each case means only the fixture folder can supply the
        // tokenizer.
        const auto tokenizer = ModelUtilities::loadTokenizer(
            ModelVariant::base, emptyCache.path(), {std::filesystem::path(QUORVEL_FIXTURES) / "Published" / c.folder});
        ASSERT_TRUE(tokenizer);
        loaded[c.folder] = tokenizer;
        EXPECT_EQ(tokenizer->specialTokens(), c.expected);
        EXPECT_EQ(tokenizer->allLanguageTokens().size(), c.languages);
        // 50257 is also the library's unknown token, so asking for its own name must still return
        // 50257.
        EXPECT_EQ(tokenizer->convertTokenToId("<|endoftext|>"), 50257);  // the unknown token itself is found
        const auto& library = dynamic_cast<const WhisperTokenizerWrapper&>(*tokenizer).tokenizer();
        for (const std::string& name : c.absent) {
            // The library answers a missing name with its unknown token, 50257. The wrapper
            // reports nothing instead, so a missing name is never mistaken for the end token.
            EXPECT_EQ(library->convertTokenToId(name), 50257) << name;
            EXPECT_EQ(tokenizer->convertTokenToId(name), std::nullopt) << name;
        }
    }
    // The 2023-08 files lack some names, yet they give the same language tokens as the 2024-02
    // files.
    EXPECT_EQ(loaded["whisper-base-2023-08"]->allLanguageTokens(), loaded["whisper-base-2024-02"]->allLanguageTokens());
}

TEST(WhisperTokenizerTests, SpaceSplit) {
    const auto tokenizer = whisper({{1, "Hello"}, {2, " wor"}, {3, "ld"}, {4, ","}, {5, " again"}});
    EXPECT_EQ(tokenizer.splitToWordTokens({}).words, std::vector<std::string>{});
    const auto split = tokenizer.splitToWordTokens({1, 2, 3, 4});
    // A piece that begins with a space starts a new word, so "ld" joins " wor". The comma becomes
    // a word of its own.
    EXPECT_EQ(split.words, (std::vector<std::string>{"Hello", " world", ","}));
    EXPECT_EQ(split.wordTokens, (std::vector<Tokens>{{1}, {2, 3}, {4}}));

    // Special and timestamp tokens start words of their own; pieces after them without a space join them.
    const auto marked = tokenizer.splitToWordTokens({50258, 50364, 3, 5, 50414, 50257});
    EXPECT_EQ(marked.words, (std::vector<std::string>{"<|startoftranscript|>", "<|0.00|>ld", " again", "<|1.00|>", "<|endoftext|>"}));
    EXPECT_EQ(marked.wordTokens, (std::vector<Tokens>{{50258}, {50364, 3}, {5}, {50414}, {50257}}));
}

TEST(WhisperTokenizerTests, UnicodeSplit) {
    // "こんにちは" with "に" (E3 81 AB) cut over two ids.
    const auto tokenizer = whisper({{1, "こ"}, {2, "ん"}, {3, "\xE3\x81"}, {4, "\xAB"}, {5, "ちは"}, {6, "\xE3\x81"}});
    // Ids 3 and 4 each hold part of "に", so they stay together until the bytes decode to a whole
    // character.
    const auto split = tokenizer.splitToWordTokens({50364, 1, 2, 3, 4, 5});
    EXPECT_EQ(split.words, (std::vector<std::string>{"<|0.00|>", "こ", "ん", "に", "ちは"}));
    EXPECT_EQ(split.wordTokens, (std::vector<Tokens>{{50364}, {1}, {2}, {3, 4}, {5}}));

    // Bytes that never complete a character: the whole text holds U+FFFD there, so the id is a word.
    const auto broken = tokenizer.splitTokensOnUnicode({1, 6, 2});
    EXPECT_EQ(broken.words, (std::vector<std::string>{"こ", "\xEF\xBF\xBD", "ん"}));
    EXPECT_EQ(broken.wordTokens, (std::vector<Tokens>{{1}, {6}, {2}}));
    // A trailing incomplete id still becomes a word of its own rather than being dropped.
    EXPECT_EQ(tokenizer.splitTokensOnUnicode({1, 3}).wordTokens, (std::vector<Tokens>{{1}, {3}}));
}

TEST(WhisperTokenizerTests, LanguageRecognizerNamesUnsegmentedScripts) {
    struct Case {
        const char* text;
        std::optional<std::string> language;
    };
    const std::vector<Case> cases = {
        {"こんにちは世界", "ja"}, {"日本語の文章です", "ja"}, {"你好世界", "zh"}, {"สวัสดีครับ", "th"},
        {"ສະບາຍດີ", "lo"}, {"မင်္ဂလာပါ", "my"}, {"안녕하세요", "ko"}, {"Hello world, 42!", std::nullopt},
        {"", std::nullopt}, {"... 123", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new recognizer for each case keeps earlier strings from swaying the result.
        naturallanguage::NLLanguageRecognizer recognizer;
        recognizer.processString(c.text);
        // Text in no such script gives no language, including the English, empty and digits-only
        // cases.
        EXPECT_EQ(recognizer.dominantLanguage(), c.language) << c.text;
    }
}
