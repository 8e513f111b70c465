/*
 * Tests the text-splitting helpers and the pre-tokenizers built from JSON. The first group calls
 * split, ranges and the white-space run helpers directly, pinning separator handling, the four
 * delimiter behaviours, empty regex matches and Character boundaries. The rest builds
 * pre-tokenizers through PreTokenizerFactory::fromConfig, using run, and compares piece lists. It
 * covers rejected definitions, a limit on Sequence nesting, each pre-tokenizer kind, a Sequence
 * applied to a list of pieces, and one instance used by several threads at once.
 */
#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Tokenizers/ByteEncoder.hpp"
#include "Tokenizers/PreTokenizer.hpp"
#include "Tokenizers/String+PreTokenization.hpp"
#include "Tokenizers/Tokenizer.hpp"

using namespace tokenizers;
using tokenizers::testing::byteLevel;
using tokenizers::testing::json;
using tokenizers::testing::metaspace;
using Pieces = std::vector<std::string>;

namespace {

std::unique_ptr<PreTokenizer> buildPreTokenizer(std::string_view definition) {
    return PreTokenizerFactory::fromConfig(json(definition));
}

// When the definition gives no pre-tokenizer, the text comes back as a single piece, as a
// tokenizer without one would pass it on; options default to empty, and the Metaspace tests pass
// firstSection here.
Pieces run(std::string_view definition, std::string_view text, PreTokenizerOptions options = {}) {
    auto preTokenizer = buildPreTokenizer(definition);
    if (!preTokenizer) return {std::string(text)};
    return preTokenizer->preTokenize(text, options);
}

}  // namespace

// --- Text helpers

TEST(TextSplitting, CutAtSeparatorAndDelimiterBehaviours) {
    // As the cases show, the first flag keeps each separator as a piece of its own and the second
    // drops empty pieces; with both false, "-a-" keeps its empty first and last pieces.
    EXPECT_EQ(split("a-b--c", "-", SearchOptions::literal, true, true), (Pieces{"a", "-", "b", "-", "-", "c"}));
    EXPECT_EQ(split("a-b--c", "-", SearchOptions::literal, false, true), (Pieces{"a", "b", "c"}));
    // Empty text gives no pieces at all, not one empty piece.
    EXPECT_EQ(split("", "-", SearchOptions::literal, true, true), Pieces{});
    EXPECT_EQ(split("abc", "-", SearchOptions::literal, true, true), Pieces{"abc"});
    EXPECT_EQ(split("-a-", "-", SearchOptions::literal, false, false), (Pieces{"", "a", ""}));

    struct Case {
        SplitDelimiterBehavior behavior;
        Pieces expected;
    };
    const std::string text = "__a_b__c_";
    // On "__a_b__c_", mergedWithPrevious has no piece before the first "_", so each leading "_"
    // stays alone and every later "_" joins the piece before it; mergedWithNext mirrors this,
    // leaving the final "_" alone. Removed also drops the empty pieces between adjacent
    // separators.
    for (const auto& c : std::vector<Case>{
             {SplitDelimiterBehavior::removed, {"a", "b", "c"}},
             {SplitDelimiterBehavior::isolated, {"_", "_", "a", "_", "b", "_", "_", "c", "_"}},
             {SplitDelimiterBehavior::mergedWithPrevious, {"_", "_", "a_", "b_", "_", "c_"}},
             {SplitDelimiterBehavior::mergedWithNext, {"_", "_a", "_b", "_", "_c", "_"}},
         }) {
        // The behaviour is cast to int so that a failure message shows which case failed.
        EXPECT_EQ(split(text, "_", SearchOptions::literal, c.behavior), c.expected) << static_cast<int>(c.behavior);
    }
}

TEST(TextSplitting, EmptyMatchesEndAndYieldNoEmptyPieces) {
    // A pattern that matches the empty text everywhere must still end and cut nothing into empty pieces.
    auto found = ranges("ab", "x*", SearchOptions::regularExpression);
    // "x*" matches the empty text before "a", before "b" and at the end, giving three ranges; the
    // last starts at offset 2, the end of the text.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2].location, 2u);
    // The empty matches cut between "a" and "b" but add no empty pieces.
    EXPECT_EQ(split("ab", "x*", SearchOptions::regularExpression, true, true), (Pieces{"a", "b"}));
    // Every match opens a piece, the empty ones included.
    EXPECT_EQ(split("aXb", "X?", SearchOptions::regularExpression, SplitDelimiterBehavior::mergedWithNext),
              (Pieces{"a", "X", "b"}));
    // An empty literal separator matches nothing and leaves the text whole, while the empty
    // regular expression below cuts between Characters, keeping the two-byte é and the three-byte
    // 中 intact.
    EXPECT_EQ(split("abc", "", SearchOptions::literal, true, true), Pieces{"abc"});
    EXPECT_EQ(split("é中", "", SearchOptions::regularExpression, SplitDelimiterBehavior::mergedWithPrevious),
              (Pieces{"é", "中"}));
}

TEST(TextSplitting, SplitByRegexKeepsTheLastGroupThatTookPart) {
    // Only one of the two groups takes part in each match. For "a X b" the match " X" leaves "a",
    // yields group 1 "X", and the rest " b" keeps its space because the pattern allows none after
    // X. For "aY  b" the match "Y  " yields group 2 "Y", and its spaces are consumed.
    foundation::text::Regex regex("\\s*(X)|(Y)\\s*");
    EXPECT_EQ(split("a X b", regex), (Pieces{"a", "X", " b"}));
    EXPECT_EQ(split("aY  b", regex), (Pieces{"a", "Y", "b"}));
    EXPECT_EQ(split("", regex), Pieces{""});
    EXPECT_EQ(split("none", regex), Pieces{"none"});
    EXPECT_EQ(split("X", foundation::text::Regex("X")), Pieces{"X"});  // no group: the whole match
}

TEST(TextSplitting, WhitespaceCharacterRuns) {
    // The helpers return byte offsets of the Character boundaries in a run. For the leading run of
    // "  a" they count up from 0 to where the run ends (0, 1, 2); with no run there is only 0. The
    // trailing helper counts down from the end: "a\r\n\t" has size 4, giving 4, 3 and 1, where 2
    // is skipped because the two-byte CR LF is one Character.
    EXPECT_EQ(leadingWhitespaceCharacters("  a"), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(leadingWhitespaceCharacters("a "), (std::vector<size_t>{0}));
    EXPECT_EQ(trailingWhitespaceCharacters("a\r\n\t"), (std::vector<size_t>{4, 3, 1}));  // CR LF is one Character
    // A space carrying a combining mark is one Character that starts with white space.
    EXPECT_EQ(trailingWhitespaceCharacters("a \xCC\x81"), (std::vector<size_t>{4, 1}));
    // The ideographic space takes three bytes, so the run ends at offset 3.
    EXPECT_EQ(leadingWhitespaceCharacters("\xE3\x80\x80x"), (std::vector<size_t>{0, 3}));  // ideographic space
}

// --- Pre-tokenizers

TEST(PreTokenizer, MissingOrUntypedSectionsGiveNone) {
    // A missing section, a JSON null, an object without a type and a numeric type all give nullptr
    // rather than an error.
    EXPECT_EQ(PreTokenizerFactory::fromConfig(std::nullopt), nullptr);
    EXPECT_EQ(PreTokenizerFactory::fromConfig(json("null")), nullptr);
    EXPECT_EQ(buildPreTokenizer(R"({"add_prefix_space": true})"), nullptr);
    EXPECT_EQ(buildPreTokenizer(R"({"type": 3})"), nullptr);
}

TEST(PreTokenizer, RejectedDefinitions) {
    struct Case {
        std::string definition;
        std::string message;
    };
    // Each definition must throw invalidDefinition with the given message. A pretokenizers value
    // that is an object counts as no list, and a pattern that does not compile is named in the
    // message.
    for (const auto& c : std::vector<Case>{
             {R"({"type": "Foo"})", "Unsupported PreTokenizer type: Foo"},
             {R"({"type": ""})", "Unsupported PreTokenizer type: "},
             {R"({"type": "Sequence"})", "No pretokenizers in Sequence"},
             {R"({"type": "Sequence", "pretokenizers": {}})", "No pretokenizers in Sequence"},
             {R"({"type": "Sequence", "pretokenizers": [{"type": "Bar"}]})", "Unsupported PreTokenizer type: Bar"},
             {R"({"type": "Split", "pattern": {"Regex": "(unclosed"}})", "Cannot build regexp from (unclosed"},
         }) {
        try {
            buildPreTokenizer(c.definition);
            ADD_FAILURE() << c.definition;
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.errorCase(), TokenizerError::Case::invalidDefinition);
            EXPECT_EQ(error.localizedDescription(), c.message);
        }
    }
}

TEST(PreTokenizer, NestingOfSequencesIsBounded) {
    // Wraps a Whitespace pre-tokenizer in depth layers of Sequence.
    auto nested = [](int depth) {
        std::string definition = R"({"type": "Whitespace"})";
        for (int k = 0; k < depth; ++k) {
            definition = R"({"type": "Sequence", "pretokenizers": [)" + definition + "]}";
        }
        return definition;
    };
    // Twenty layers still build and run.
    EXPECT_EQ(run(nested(20), " a b"), (Pieces{"a", "b"}));
    try {
        // A hundred layers must be refused, so the limit lies between the two depths.
        buildPreTokenizer(nested(100));
        ADD_FAILURE() << "a definition nested 100 deep was built";
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error.localizedDescription(), "PreTokenizer sections nested too deeply");
    }
    EXPECT_EQ(run(nested(3), "c d"), (Pieces{"c", "d"}));  // the depth count is back to zero after a failure
}

TEST(PreTokenizer, MatchingPreTokenizers) {
    struct Case {
        std::string definition;
        std::string text;
        Pieces expected;
    };
    // Punctuation leaves the space on " you", while BertPreTokenizer also drops white space.
    // Digits groups runs of Unicode decimal digits, Arabic-Indic ones included, unless
    // individual_digits is set.
    for (const auto& c : std::vector<Case>{
             {R"({"type": "Whitespace"})", "  a  b ", {"a", "b"}},
             {R"({"type": "WhitespaceSplit"})", "  a\u3000b\n", {"a", "b"}},
             {R"({"type": "Punctuation"})", "Hi, you!", {"Hi", ",", " you", "!"}},
             {R"({"type": "BertPreTokenizer"})", "Hi, you!", {"Hi", ",", "you", "!"}},
             {R"({"type": "BertPreTokenizer"})", "Привет,  мир...", {"Привет", ",", "мир", ".", ".", "."}},
             {R"({"type": "Digits"})", "abc123", {"abc", "123"}},
             {R"({"type": "Digits", "individual_digits": true})", "abc123", {"abc", "1", "2", "3"}},
             {R"({"type": "Digits"})", "x٣٤y", {"x", "٣٤", "y"}},
         }) {
        EXPECT_EQ(run(c.definition, c.text), c.expected) << c.definition << " on " << c.text;
    }
}

TEST(PreTokenizer, ByteLevel) {
    // By default ByteLevel splits with its expression and maps every byte to a printable
    // character. ASCII letters map to themselves, and the space of " world" becomes the two bytes
    // checked on the next line.
    EXPECT_EQ(run(R"({"type": "ByteLevel"})", "Hello world"), (Pieces{"Hello", byteLevel(" world")}));
    EXPECT_EQ(byteLevel(" world"), "\xC4\xA0world");
    EXPECT_EQ(run(R"({"type": "ByteLevel", "add_prefix_space": true})", "Hello world"),
              (Pieces{byteLevel(" Hello"), byteLevel(" world")}));
    EXPECT_EQ(run(R"({"type": "ByteLevel", "use_regex": false})", "Hello world"), Pieces{byteLevel("Hello world")});
    EXPECT_EQ(run(R"({"type": "ByteLevel"})", "I'm Привет  42 😀!!  \n"),
              (Pieces{"I", "'m", byteLevel(" Привет"), byteLevel(" "), byteLevel(" 42"), byteLevel(" 😀!!"),
                      byteLevel("  \n")}));
    // Empty text gives no pieces.
    EXPECT_EQ(run(R"({"type": "ByteLevel"})", ""), Pieces{});
}

TEST(PreTokenizer, ByteLevelSearchesTheSameMatchesAsItsExpression) {
    // Built directly to reach RE(), the expression as written. The test compiles that expression
    // with the platform Regex and requires the pre-tokenizer's own matching, after byte mapping,
    // to match it. The sample text is packed with contractions, mixed-case ones such as 'RE,
    // digits, several scripts, emoji with a modifier, combining marks and stray apostrophes.
    ByteLevelPreTokenizer preTokenizer(json(R"({"use_regex": true})"));
    foundation::text::Regex written(preTokenizer.RE());
    const std::string text =
        "It's 'twas y'all'd've — we'RE ' s 'S  x\t\t\n\n 12,345.6 ٣٤ Привет,мир! 中文字 😀👍🏽 a\u0301 ' ' 'll'll   ";
    Pieces expected;
    written.forEachMatch(text, [&](const foundation::text::Regex::Match& m) {
        expected.push_back(byteLevel(text.substr(m.range.location, m.range.length)));
        // Returning true lets forEachMatch go on to the next match.
        return true;
    });
    EXPECT_EQ(preTokenizer.preTokenize(text, {}), expected);
}

TEST(PreTokenizer, Split) {
    // By default Split isolates each matched separator as a piece of its own.
    EXPECT_EQ(run(R"({"type": "Split", "pattern": {"String": "-"}})", "a-b--c"), (Pieces{"a", "-", "b", "-", "-", "c"}));
    // With a String pattern, invert drops the separators; the same flag on the Regex pattern below
    // keeps them isolated.
    EXPECT_EQ(run(R"({"type": "Split", "pattern": {"String": "-"}, "invert": true})", "a-b--c"),
              (Pieces{"a", "b", "c"}));
    EXPECT_EQ(run(R"({"type": "Split", "pattern": {"Regex": "-"}, "invert": true})", "a-b--c"),
              (Pieces{"a", "-", "b", "-", "-", "c"}));
    // A pattern object with neither String nor Regex leaves the text whole.
    EXPECT_EQ(run(R"({"type": "Split", "pattern": {}})", "a-b"), Pieces{"a-b"});
    // The shape of today's split patterns: case-insensitive contractions, Unicode classes, a lookahead.
    const std::string modern =
        R"({"type": "Split", "behavior": "Isolated", "invert": false, "pattern": {"Regex":)"
        R"( "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}})";
    // "He'LL" gives "He" and the case-insensitive "'LL". "12345" gives "123" and "45" through
    // \p{N}{1,3}. The space before "руб" is taken by the optional non-letter before \p{L}+, and
    // "." takes the two newlines after it. Of the two spaces before "ok", \s+(?!\S) takes only the
    // first, so the second starts " ok".
    EXPECT_EQ(run(modern, "He'LL pay 12345 руб.\n\n  ok"),
              (Pieces{"He", "'LL", " pay", " ", "123", "45", " руб", ".\n\n", " ", " ok"}));
    // The two ideographs are letters and form one piece, and the two emoji form one piece of the
    // non-letter, non-digit class.
    EXPECT_EQ(run(modern, "中文😀😀"), (Pieces{"中文", "😀😀"}));
}

TEST(PreTokenizer, Metaspace) {
    // With no replacement given, the pieces start with a plain space where the replacement would
    // stand.
    EXPECT_EQ(run(R"({"type": "Metaspace"})", "Hello world"), (Pieces{" Hello", " world"}));
    const std::string first = R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"})";
    PreTokenizerOptions firstSection{PreTokenizerOption::firstSection};
    // Under the "first" scheme the replacement is prepended only when firstSection is passed;
    // without it, as on the next line, "Hello" gets none.
    EXPECT_EQ(run(first, "Hello world", firstSection), (Pieces{metaspace + "Hello", metaspace + "world"}));
    EXPECT_EQ(run(first, "Hello world"), (Pieces{"Hello", metaspace + "world"}));
    // Text that already starts with the replacement is not given a second one.
    EXPECT_EQ(run(first, metaspace + "Hi", firstSection), Pieces{metaspace + "Hi"});
    // Each space becomes a replacement that starts a new piece, so the second of two spaces is
    // left as a lone replacement.
    EXPECT_EQ(run(first, "a  b", firstSection), (Pieces{metaspace + "a", metaspace, metaspace + "b"}));
    // add_prefix_space false with no prepend_scheme means nothing is prepended.
    EXPECT_EQ(run(R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": false})", "a b"),
              (Pieces{"a", metaspace + "b"}));
    // An unknown prepend_scheme behaves like "always".
    EXPECT_EQ(run(R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "whatever"})", "a"),
              Pieces{metaspace + "a"});
    // The replacement is text, not a pattern: "." and "|" cut only where they stand.
    EXPECT_EQ(run(R"({"type": "Metaspace", "replacement": ".", "prepend_scheme": "never"})", "ab cd"),
              (Pieces{"ab", ".cd"}));
    EXPECT_EQ(run(R"({"type": "Metaspace", "replacement": "|", "prepend_scheme": "never"})", "x y"),
              (Pieces{"x", "|y"}));
    // Given only a replacement, addPrefixSpace reads false while the scheme still reads always.
    MetaspacePreTokenizer plain(json(R"({"replacement": "▁"})"));
    EXPECT_FALSE(plain.addPrefixSpace());
    EXPECT_EQ(plain.prependScheme(), MetaspacePreTokenizer::PrependScheme::always);
    EXPECT_EQ(plain.stringReplacement(), metaspace);
}

TEST(PreTokenizer, Sequence) {
    // An empty list passes the text through, whereas a missing list is rejected in
    // RejectedDefinitions.
    EXPECT_EQ(run(R"({"type": "Sequence", "pretokenizers": []})", "a b"), Pieces{"a b"});
    // The null entry and the entry without a type are skipped, and the remaining three run in
    // order.
    const std::string sequence = R"({"type": "Sequence", "pretokenizers": [
        null, {"no_type": 1}, {"type": "WhitespaceSplit"}, {"type": "Punctuation"}, {"type": "Digits", "individual_digits": true}]})";
    EXPECT_EQ(run(sequence, "Hi,  you42!"), (Pieces{"Hi", ",", "you", "4", "2", "!"}));
    auto preTokenizer = buildPreTokenizer(sequence);
    // Given a list of pieces, each piece goes through the chain and the results are joined in
    // order.
    EXPECT_EQ(preTokenizer->preTokenize(Pieces{"a,b", "c"}, {}), (Pieces{"a", ",", "b", "c"}));
    // The call operator takes a single text.
    EXPECT_EQ((*preTokenizer)("x1"), (Pieces{"x", "1"}));
}

TEST(PreTokenizer, OneInstanceServesManyThreads) {
    // Split on white space feeding ByteLevel with its expression exercises both the regex and the
    // byte mapping in every call.
    auto preTokenizer = buildPreTokenizer(R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": "\\s+"}},
        {"type": "ByteLevel", "use_regex": true}]})");
    // The reference result comes from one call before any thread starts; six threads then repeat
    // the call 500 times each and count mismatches in an atomic.
    const Pieces expected = preTokenizer->preTokenize("Hello, мир 😀", {});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 500; ++k) {
                if (preTokenizer->preTokenize("Hello, мир 😀", {}) != expected) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
