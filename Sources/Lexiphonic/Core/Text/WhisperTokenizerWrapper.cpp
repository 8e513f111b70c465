/*
 * Adapts a tokenizer-library tokenizer to the engine's Whisper tokenizer interface. The
 * constructor resolves each special token id once, through vocabularyId, so a name the vocabulary
 * lacks falls back to the fixed Whisper id rather than to the unknown id. It also collects the
 * language tokens it finds for the codes in Constants::languages(). Encoding, decoding and id
 * lookups pass straight to the wrapped tokenizer. Word splitting decodes the text tokens, asks a
 * language recognizer for the dominant language, then keeps the character-complete groups of
 * splitTokensOnUnicode as words or lets splitTokensOnSpaces merge them into space-delimited words.
 */
#include "Lexiphonic/Core/Text/WhisperTokenizerWrapper.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "Lexiphonic/Utilities/Constants.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/NaturalLanguage/NLLanguageRecognizer.hpp"

namespace lexiphonic {
namespace {

namespace text = foundation::text;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::array<std::string_view, 6> kUnsegmentedLanguages{"zh", "ja", "th", "lo", "my", "yue"};

// The index of the Character that holds byte `offset`.
size_t characterIndexAt(std::string_view utf8, size_t offset) {
    const auto boundaries = text::characterBoundaries(utf8);
    // upper_bound finds the first boundary past `offset`, and the one before it is where the
    // Character starts, so this relies on the boundaries being sorted with the first at most
    // `offset`; if the boundaries of "aé" are the starts 0 and 1, byte 2 (inside é) gives index 1.
    return static_cast<size_t>(std::upper_bound(boundaries.begin(), boundaries.end(), offset) - boundaries.begin()) - 1;
}

}  // namespace

std::optional<int64_t> WhisperTokenizerWrapper::vocabularyId(const tokenizers::Tokenizer& tokenizer, std::string_view name) {
    const auto id = tokenizer.convertTokenToId(name);
    // Only an answer equal to the unknown id for a different name counts as absent; asking for the
    // unknown token's own name still returns its id, and a tokenizer that gives no id at all also
    // yields nothing.
    if (id && id == tokenizer.unknownTokenId() && name != tokenizer.unknownToken()) return std::nullopt;
    return id;
}

WhisperTokenizerWrapper::WhisperTokenizerWrapper(std::shared_ptr<const tokenizers::Tokenizer> tokenizer,
                                                 std::optional<std::filesystem::path> at)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(at)) {
    auto id = [this](std::string_view name) { return vocabularyId(*tokenizer_, name); };
    // `fixed` holds the default ids that each lookup below falls back to.
    const SpecialTokens fixed;
    specialTokens_.endToken = id("<|endoftext|>").value_or(fixed.endToken);
    specialTokens_.englishToken = id("<|en|>").value_or(fixed.englishToken);
    // Tokenizers saved before the token's renaming call it "<|nocaptions|>"; the fixed id is the
    // multilingual one, which in an English-only vocabulary is "<|notimestamps|>".
    const auto noSpeech = id("<|nospeech|>");
    // Tried in order: "<|nospeech|>", then "<|nocaptions|>", then the fixed id.
    specialTokens_.noSpeechToken = noSpeech ? *noSpeech : id("<|nocaptions|>").value_or(fixed.noSpeechToken);
    specialTokens_.noTimestampsToken = id("<|notimestamps|>").value_or(fixed.noTimestampsToken);
    specialTokens_.specialTokenBegin = id("<|endoftext|>").value_or(fixed.specialTokenBegin);
    specialTokens_.startOfPreviousToken = id("<|startofprev|>").value_or(fixed.startOfPreviousToken);
    specialTokens_.startOfTranscriptToken = id("<|startoftranscript|>").value_or(fixed.startOfTranscriptToken);
    // Tokenizer files saved before the timestamp tokens were added to them (the maker's until 2023-09)
    // lack "<|0.00|>"; the model still has the tokens, right after "<|notimestamps|>".
    specialTokens_.timeTokenBegin = id("<|0.00|>").value_or(specialTokens_.noTimestampsToken + 1);
    specialTokens_.transcribeToken = id("<|transcribe|>").value_or(fixed.transcribeToken);
    specialTokens_.translateToken = id("<|translate|>").value_or(fixed.translateToken);
    // Found by encoding a space rather than by name; see spaceId.
    specialTokens_.whitespaceToken = spaceId().value_or(fixed.whitespaceToken);

    for (const auto& [name, code] : Constants::languages()) {
        const auto language = id("<|" + code + "|>");
        // vocabularyId already drops codes the vocabulary lacks; an id at or below
        // specialTokenBegin is left out too, so the set never holds a text id or the end token
        // itself.
        if (language && *language > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*language);
    }
}

std::optional<int64_t> WhisperTokenizerWrapper::spaceId() const {
    // A byte-level vocabulary holds the space under its byte alphabet's spelling, not as " ": ask the
    // tokenizer what a lone space encodes to.
    std::vector<int64_t> ids;
    try {
        // Any exception while encoding counts as no space id, so the constructor uses the fixed id
        // instead of failing.
        ids = tokenizer_->encode(" ", false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A space that encodes to several ids, to none, or to the unknown id has no single id to
    // report.
    if (ids.size() != 1 || ids.front() == tokenizer_->unknownTokenId()) return std::nullopt;
    return ids.front();
}

std::vector<int64_t> WhisperTokenizerWrapper::encode(const std::string& text) const { return tokenizer_->encode(text); }

std::string WhisperTokenizerWrapper::decode(const std::vector<int64_t>& tokens) const { return tokenizer_->decode(tokens); }

std::optional<int64_t> WhisperTokenizerWrapper::convertTokenToId(const std::string& token) const {
    return vocabularyId(*tokenizer_, token);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(int64_t id) const {
    return tokenizer_->convertIdToToken(id);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(const std::vector<int64_t>& tokenIds) const {
    std::vector<int64_t> textTokens;
    // Only text ids go to the recognizer, so the text of language or timestamp tokens does not
    // sway its guess; the split itself still receives every id.
    for (int64_t id : tokenIds)
        if (id < specialTokens_.specialTokenBegin) textTokens.push_back(id);
    naturallanguage::NLLanguageRecognizer recognizer;
    recognizer.processString(decode(textTokens));
    // With no dominant language the text is split at spaces.
    const auto language = recognizer.dominantLanguage();
    const bool unsegmented =
        language && std::find(kUnsegmentedLanguages.begin(), kUnsegmentedLanguages.end(), *language) != kUnsegmentedLanguages.end();
    return unsegmented ? splitTokensOnUnicode(tokenIds) : splitTokensOnSpaces(tokenIds);
}

WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(const std::vector<int64_t>& tokens) const {
    // The whole window's text, as Characters; a replacement character found in a piece is checked
    // against it.
    const std::vector<std::string> fullText = text::characters(decode(tokens));
    WordTokens split;
    std::vector<int64_t> group;
    size_t offset = 0;  // in Characters
    for (int64_t id : tokens) {
        group.push_back(id);
        // Each step decodes the whole group so far, so a multi-byte character spread over several
        // ids shows up whole only once its last id is in the group.
        std::string piece = decode(group);
        const size_t replacement = piece.find(kReplacementCharacter);
        // A replacement character that the whole text holds at the same place is real, not a cut.
        bool complete = replacement == std::string::npos;
        if (!complete) {
            // The piece's byte position becomes a Character index into the full text by adding the
            // Characters of the words already emitted; e.g. after words of 3 and 2 Characters, a
            // replacement at the piece's first Character is checked at fullText[5].
            const size_t at = offset + characterIndexAt(piece, replacement);
            complete = at < fullText.size() && fullText[at] == kReplacementCharacter;
        }
        if (!complete) continue;
        // Counting Characters, not bytes, keeps `offset` in the units fullText is indexed by.
        offset += text::characterCount(piece);
        split.words.push_back(std::move(piece));
        split.wordTokens.push_back(std::move(group));
        group.clear();
    }
    return split;
}

WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(const std::vector<int64_t>& tokens) const {
    const WordTokens pieces = splitTokensOnUnicode(tokens);
    WordTokens split;
    for (size_t i = 0; i < pieces.words.size(); ++i) {
        const std::string& piece = pieces.words[i];
        const std::vector<int64_t>& ids = pieces.wordTokens[i];
        const std::u32string trimmed = text::toScalars(text::trimmingWhitespace(piece));
        // A piece starts a new word when it is the first, begins with a special id, begins with a
        // space, or trims to a single punctuation scalar; otherwise it is glued to the previous
        // word. E.g. the pieces " Hel", "lo", "," give the words " Hello" and ",".
        const bool startsWord = split.words.empty() || ids.front() >= specialTokens_.specialTokenBegin ||
                                piece.starts_with(' ') || (trimmed.size() == 1 && text::isPunctuation(trimmed.front()));
        if (startsWord) {
            split.words.push_back(piece);
            split.wordTokens.push_back(ids);
        } else {
            split.words.back() += piece;
            split.wordTokens.back().insert(split.wordTokens.back().end(), ids.begin(), ids.end());
        }
    }
    return split;
}

}  // namespace lexiphonic
