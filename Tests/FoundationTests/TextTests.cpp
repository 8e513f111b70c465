/*
 * Unit tests for the foundation text helpers and the Regex wrapper, written as GoogleTest cases
 * over a few shared UTF-8 samples. They pin down which unit each function counts in: bytes,
 * scalars, UTF-16 units or Characters. They also check that ill-formed UTF-8 becomes U+FFFD per
 * maximal subpart and that normalization, case mapping and property tests follow Unicode rather
 * than the C locale. Regex results are checked as byte offsets into the original string. Several
 * cases run the same calls from many threads, or nest and move Regex objects, to check that shared
 * matcher state is never mixed up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Text.hpp"

namespace {

using namespace foundation::text;

// Sample texts where bytes, scalars, UTF-16 units and Characters all differ.
const std::string cafeComposed = "caf\xC3\xA9";       // é as U+00E9
const std::string cafeDecomposed = "cafe\xCC\x81";    // e + U+0301
// Three four-byte scalars separated by two three-byte scalars, so 18 bytes and 5 scalars that form
// a single Character.
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
// Four four-byte scalars, 16 bytes, that pair up into two Characters of 8 bytes each, which is why
// the flags get split with substr(0, 8) and substr(8).
const std::string flags = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";            // 🇩🇪🇫🇷
// The three-byte UTF-8 form that every repaired subpart becomes; toScalars reads it back as
// 0xFFFD.
const std::string replacement = "\xEF\xBF\xBD";

// Each row gives the expected size in all four units. For example, cafeDecomposed is 6 bytes and 5
// scalars, but only 4 Characters because e plus the combining mark count as one.
TEST(TextCounts, EveryUnitDiffersOnAccentsEmojiAndFlags) {
    struct Case {
        std::string text;
        size_t bytes, scalars, utf16, characters;
    };
    const Case cases[] = {
        {"", 0, 0, 0, 0},
        {"abc", 3, 3, 3, 3},
        {cafeComposed, 5, 4, 4, 4},
        {cafeDecomposed, 6, 5, 5, 4},
        {family, 18, 5, 8, 1},
        {flags, 16, 4, 8, 2},
        {"a\r\nb", 4, 4, 4, 3},  // CR LF is one Character
        {"\xE0\xA4\xA8\xE0\xA4\xBF", 6, 2, 2, 1},  // Devanagari NA + vowel sign I
    };
    // The text is streamed after each expectation so that a failure names the row that broke.
    for (const auto& c : cases) {
        EXPECT_EQ(c.text.size(), c.bytes) << c.text;
        EXPECT_EQ(scalarCount(c.text), c.scalars) << c.text;
        EXPECT_EQ(utf16Count(c.text), c.utf16) << c.text;
        EXPECT_EQ(characterCount(c.text), c.characters) << c.text;
    }
}

TEST(TextCharacters, SplitsAtGraphemeBoundariesInBytes) {
    std::string text = cafeDecomposed + " " + family + flags + "\r\n";
    // Characters are returned as byte substrings, so the decomposed é keeps both of its scalars
    // and the two flags come back as separate 8-byte pieces.
    EXPECT_EQ(characters(text), (std::vector<std::string>{"c", "a", "f", "e\xCC\x81", " ", family,
                                                          flags.substr(0, 8), flags.substr(8), "\r\n"}));
    // Boundaries are byte offsets that include both 0 and the end. The two-byte é spans bytes 1 to
    // 3, giving {0, 1, 3, 4}.
    EXPECT_EQ(characterBoundaries("a\xC3\xA9z"), (std::vector<size_t>{0, 1, 3, 4}));
    // Empty text still has the single boundary 0, yet it yields no Characters.
    EXPECT_EQ(characterBoundaries(""), (std::vector<size_t>{0}));
    EXPECT_TRUE(characters("").empty());
}

// Text without marks or joiners is broken without ICU's iterator; a trailing decomposed é forces the
// iterator on the same text, and both must agree.
TEST(TextCharacters, PlainTextAgreesWithTheFullRules) {
    const std::vector<std::string> texts = {
        "plain ascii\ttext", "a\r\nb\r\r\n\n", "\x01\x7F\xC2\x85\xC2\xAD", "Привет, мир", "世界と日本語",
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xC4\xA0hello\xC4\x8A", "\xC3\xA9t\xC3\xA9",
    };
    for (const std::string& text : texts) {
        // Appending the 3-byte decomposed é makes the final boundary text.size() + 3. Popping it
        // leaves the boundaries up to text.size() as the full rules see them.
        std::vector<size_t> full = characterBoundaries(text + "e\xCC\x81");
        ASSERT_EQ(full.back(), text.size() + 3) << text;
        full.pop_back();
        EXPECT_EQ(characterBoundaries(text), full) << text;
    }
    // The overload that takes an output vector replaces what it held instead of appending to it,
    // so {7, 8, 9} becomes {0, 1, 2}.
    std::vector<size_t> reused{7, 8, 9};
    characterBoundaries("ab", reused);
    EXPECT_EQ(reused, (std::vector<size_t>{0, 1, 2}));
}

// Four threads alternate between two texts. family + flags gives 1 + 2 = 3 Characters and
// cafeDecomposed + flags gives 4 + 2 = 6. Any wrong count is tallied atomically.
TEST(TextCharacters, BreakIteratorPerThread) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run; wrong is
        // shared by reference.
        threads.emplace_back([&, t] {
            std::string text = (t % 2 ? family : cafeDecomposed) + flags;
            size_t expected = t % 2 ? 3 : 6;
            for (int k = 0; k < 500; ++k) {
                if (characterCount(text) != expected) ++wrong;
            }
        });
    }
    // All threads are joined before the counter is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Each row pairs an ill-formed input with its expected repair. A truncated but valid prefix
// becomes one replacement, while bytes that can start no valid sequence become one replacement
// each.
TEST(TextEncoding, IllFormedUTF8IsRepairedPerMaximalSubpart) {
    struct Case {
        std::string input;
        std::string repaired;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a" + replacement + "b"},
        {"\xE2\x82", replacement},                     // truncated 3-byte sequence: one subpart
        {"\xE2\x82" "A", replacement + "A"},
        {"\xC0\xAF", replacement + replacement},        // overlong: no valid prefix, one per byte
        {"\xED\xA0\x80", replacement + replacement + replacement},  // encoded surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
        {"\xF0\x9F\x98", replacement},
        {"\x80\x80", replacement + replacement},
        {family, family},
    };
    // isValidUTF8 must be true exactly when repair leaves the input unchanged. Decoding to scalars
    // and re-encoding must give the same repaired text.
    for (const auto& c : cases) {
        EXPECT_EQ(repairedUTF8(c.input), c.repaired);
        EXPECT_EQ(isValidUTF8(c.input), c.input == c.repaired);
        EXPECT_EQ(fromScalars(toScalars(c.input)), c.repaired);
    }
    // Functions reading scalars count a repaired subpart as one scalar.
    EXPECT_EQ(scalarCount("\xE2\x82" "A"), 2u);
    // The truncated two-byte prefix decodes to the single scalar 0xFFFD, followed by A.
    EXPECT_EQ(toScalars("\xE2\x82" "A"), (std::u32string{0xFFFD, U'A'}));
}

TEST(TextEncoding, ScalarsUTF16AndLatin1RoundTrip) {
    EXPECT_EQ(toScalars(cafeComposed), U"caf\u00E9");
    // A scalar above the BMP becomes a surrogate pair, 0xD83D followed by 0xDE00, after the single
    // unit for a.
    EXPECT_EQ(toUTF16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
    EXPECT_EQ(fromUTF16(std::u16string{u'a', 0xD83D, 0xDE00}), "a\xF0\x9F\x98\x80");
    // Surrogates that are not in a high-then-low pair each become one replacement, and the x
    // between them is kept.
    EXPECT_EQ(fromUTF16(std::u16string{0xD83D, u'x', 0xDE00}), replacement + "x" + replacement);
    // A lone surrogate value and a value past the Unicode range (0x110000) each encode as one
    // replacement.
    EXPECT_EQ(fromScalars(std::u32string{U'a', 0xD800, 0x110000}), "a" + replacement + replacement);
    EXPECT_EQ(fromScalar(0x1F600), "\xF0\x9F\x98\x80");
    // Each Latin-1 byte from 0x80 up becomes two UTF-8 bytes: 0xE9 becomes C3 A9 and 0xA0 becomes
    // C2 A0.
    EXPECT_EQ(fromLatin1("caf\xE9 \xA0"), "caf\xC3\xA9 \xC2\xA0");
}

TEST(TextNormalization, FormsAndCanonicalEquality) {
    EXPECT_EQ(normalized(cafeDecomposed, NormalizationForm::nfc), cafeComposed);
    EXPECT_EQ(normalized(cafeComposed, NormalizationForm::nfd), cafeDecomposed);
    EXPECT_EQ(normalized("\xEF\xAC\x81", NormalizationForm::nfkc), "fi");  // the ligature U+FB01
    EXPECT_EQ(normalized("\xEF\xAC\x81", NormalizationForm::nfc), "\xEF\xAC\x81");
    EXPECT_EQ(normalized("\xE2\x91\xA0", NormalizationForm::nfkd), "1");  // circled digit one
    // Ill-formed bytes are repaired before normalizing, so 0xFF comes out as a replacement.
    EXPECT_EQ(normalized("a\xFF", NormalizationForm::nfc), "a" + replacement);

    EXPECT_TRUE(canonicallyEqual(cafeComposed, cafeDecomposed));
    // Canonical equality does not apply compatibility mappings, so the ligature and the letters f
    // and i differ.
    EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));  // compatibility forms stay distinct
    EXPECT_EQ(canonicalCompare(cafeComposed, cafeDecomposed), 0);
    // Because "cafe" is a prefix of the decomposed café, it compares as smaller.
    EXPECT_LT(canonicalCompare("cafe", cafeDecomposed), 0);
    EXPECT_GT(canonicalCompare("z", cafeDecomposed), 0);
    // Combining marks in a different order but canonically equivalent.
    EXPECT_TRUE(canonicallyEqual("q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"));
}

TEST(TextProperties, UnicodeSetsNeverTheCLocale) {
    // These separators are white space but not newlines, so both sets are checked for each value.
    for (char32_t c : {U' ', U'\t', char32_t{0xA0}, char32_t{0x3000}, char32_t{0x2009}, char32_t{0x1680}}) {
        EXPECT_TRUE(isWhitespace(c)) << std::hex << static_cast<uint32_t>(c);
        EXPECT_FALSE(isNewline(c)) << std::hex << static_cast<uint32_t>(c);
    }
    // Line and paragraph separators belong to the newline set only. The combined test accepts them
    // through that set.
    for (char32_t c : {U'\n', U'\r', char32_t{0x0B}, char32_t{0x0C}, char32_t{0x85}, char32_t{0x2028},
                       char32_t{0x2029}}) {
        EXPECT_TRUE(isNewline(c)) << std::hex << static_cast<uint32_t>(c);
        EXPECT_FALSE(isWhitespace(c)) << std::hex << static_cast<uint32_t>(c);
        EXPECT_TRUE(isWhitespaceOrNewline(c)) << std::hex << static_cast<uint32_t>(c);
    }
    for (char32_t c : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x1C}}) {
        EXPECT_FALSE(isWhitespaceOrNewline(c)) << std::hex << static_cast<uint32_t>(c);  // zero-width space and BOM are not white space
    }
    EXPECT_TRUE(isLetter(0x416));  // Ж
    EXPECT_TRUE(isUppercase(0x416));
    EXPECT_TRUE(isLowercase(0xDF));
    EXPECT_TRUE(isDecimalDigit(0x663));  // Arabic-Indic three
    EXPECT_TRUE(isNumber(0xBD));         // ½
    EXPECT_FALSE(isDecimalDigit(0xBD));
    EXPECT_TRUE(isAlphanumeric(0x301));
    EXPECT_TRUE(isMark(0x301));
    EXPECT_TRUE(isPunctuation(0xBF));  // ¿
    EXPECT_TRUE(isSymbol(0x20AC));     // €
    EXPECT_TRUE(isControl(0x85));
    EXPECT_FALSE(isControl(0x200B));
    // Categories come back as two-letter abbreviations, and the last code point, which is
    // unassigned, reports Cn.
    EXPECT_EQ(generalCategory(U'A'), "Lu");
    EXPECT_EQ(generalCategory(0x3000), "Zs");
    EXPECT_EQ(generalCategory(0x1F600), "So");
    EXPECT_EQ(generalCategory(0x10FFFF), "Cn");
}

TEST(TextTrimming, UnicodeWhiteSpaceAtBothEnds) {
    std::string padded = "\xC2\xA0\xE3\x80\x80 \t" + cafeDecomposed + " x\xE2\x80\xA8\n";
    // Leading no-break and ideographic spaces are trimmed too. With the newline-aware trim both
    // trailing separators go, leaving cafeDecomposed + " x".
    EXPECT_EQ(trimmingWhitespaceAndNewlines(padded), cafeDecomposed + " x");
    // Trimming white space alone stops at the trailing line separator and newline.
    EXPECT_EQ(trimmingWhitespace(padded), cafeDecomposed + " x\xE2\x80\xA8\n");
    EXPECT_EQ(trimmingWhitespaceAndNewlines(" \n\xE2\x80\xA9 "), "");
    EXPECT_EQ(trimmingWhitespaceAndNewlines(""), "");
    // Only the ends are trimmed by the predicate, so the inner dash survives.
    EXPECT_EQ(trimmingCharacters("--a-b--", [](char32_t c) { return c == U'-'; }), "a-b");
}

TEST(TextCase, FullUnicodeMapping) {
    // Full mapping lets the result grow: ß becomes SS, turning 7 bytes into the 7 letters of
    // STRASSE.
    EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(lowercased("\xD0\x96\xD0\x98\xD0\x97\xD0\x9D\xD0\xAC"), "\xD0\xB6\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C");  // ЖИЗНЬ
    EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(lowercased("I"), "i");  // root locale: no dotless i
    EXPECT_EQ(uppercased("i"), "I");
    // The final sigma lowercases to its word-final form, which depends on context.
    EXPECT_EQ(lowercased("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
    EXPECT_EQ(titlecased("hello wORLD"), "Hello World");
    EXPECT_EQ(caseFolded("Stra\xC3\x9F" "e"), "strasse");
    // The combining mark passes through unchanged and only the base letters are uppercased.
    EXPECT_EQ(uppercased(cafeDecomposed), "CAFE\xCC\x81");
}

TEST(TextSearching, SplitReplaceJoinOnBytes) {
    // Empty fields are kept, including one after a trailing separator, so 4 pieces come back.
    EXPECT_EQ(split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(split("a=>b=>c", "=>"), (std::vector<std::string>{"a", "b", "c"}));
    // An empty separator returns the whole string as one piece, and an empty target leaves
    // replacingAll's input as it was.
    EXPECT_EQ(split("abc", ""), (std::vector<std::string>{"abc"}));
    // Matches are replaced left to right without overlap. The first "aa" becomes b and the
    // leftover a stays, giving "ba".
    EXPECT_EQ(replacingAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replacingAll("abc", "", "x"), "abc");
    EXPECT_EQ(replacingAll(cafeComposed + cafeComposed, "\xC3\xA9", "e"), "cafecafe");
    EXPECT_EQ(joined({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(joined({}, ","), "");
    EXPECT_TRUE(hasPrefix(cafeComposed, "caf"));
    EXPECT_TRUE(hasSuffix(cafeComposed, "\xC3\xA9"));
    // The comparison is byte-wise, so the composed é bytes do not match the decomposed ending.
    EXPECT_FALSE(hasSuffix(cafeDecomposed, "\xC3\xA9"));  // bytes, not Characters
    EXPECT_FALSE(hasPrefix("ab", "abc"));
}

// Both quote styles, with the size told beforehand: multibyte text passes through untouched.
TEST(TextMarkup, HTMLEscapeInEitherQuoteStyleWithItsSizeKnownBefore) {
    const std::string text = "<a href='x'>\"T&C\" " + cafeComposed + "</a>";
    const std::string numeric = "&lt;a href=&#39;x&#39;&gt;&#34;T&amp;C&#34; " + cafeComposed + "&lt;/a&gt;";
    const std::string doubleOnly = "&lt;a href='x'&gt;&quot;T&amp;C&quot; " + cafeComposed + "&lt;/a&gt;";
    // The default style escapes both quote kinds as numeric references. The doubleOnly style uses
    // &quot; and leaves single quotes alone.
    EXPECT_EQ(htmlEscaped(text), numeric);
    EXPECT_EQ(htmlEscaped(text, HTMLQuotes::doubleOnly), doubleOnly);
    // htmlEscapedSize must predict the exact length htmlEscaped will produce for each style.
    EXPECT_EQ(htmlEscapedSize(text), numeric.size());
    EXPECT_EQ(htmlEscapedSize(text, HTMLQuotes::doubleOnly), doubleOnly.size());
    EXPECT_EQ(htmlEscaped(""), "");
}

TEST(Regex, GroupsAndByteOffsetsInMultibyteText) {
    Regex regex("(\\p{L}+)(\\d+)?");
    EXPECT_EQ(regex.captureGroupCount(), 2u);
    // Byte layout: the Cyrillic word takes 0 to 4, the space is at 4, café takes 5 to 10 and 42
    // takes 10 to 12. This gives matches at (0, 4) and (5, 7), with the digits group at (10, 2).
    std::string subject = "\xD0\xB4\xD0\xB0 caf\xC3\xA9" "42";  // "да café42"
    auto matches = regex.allMatches(subject);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].range.location, 0u);
    EXPECT_EQ(matches[0].range.length, 4u);
    // groups holds one optional range per capture group, not counting the whole match, and is
    // empty when a group took no part.
    ASSERT_EQ(matches[0].groups.size(), 2u);
    EXPECT_FALSE(matches[0].groups[1].has_value());  // the digits took no part
    EXPECT_EQ(matches[1].range.location, 5u);
    EXPECT_EQ(matches[1].range.length, 7u);
    ASSERT_TRUE(matches[1].groups[1].has_value());
    EXPECT_EQ(matches[1].groups[1]->location, 10u);
    EXPECT_EQ(matches[1].groups[1]->length, 2u);

    // A start offset of 4 begins the search at the space, so the first match found is café42.
    auto second = regex.firstMatch(subject, 4);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->range.location, 5u);
    // A start at or past the end finds nothing rather than failing.
    EXPECT_FALSE(regex.firstMatch(subject, subject.size()));
    EXPECT_FALSE(regex.firstMatch(subject, subject.size() + 10));

    // Scalars outside the BMP (two UTF-16 units, four bytes) before and around the match.
    auto afterEmoji = Regex("(?<=(.))b+(\\S)").firstMatch(family + "abb" + flags);
    ASSERT_TRUE(afterEmoji);
    EXPECT_EQ(afterEmoji->range.location, 19u);
    EXPECT_EQ(afterEmoji->range.length, 6u);
    EXPECT_EQ(afterEmoji->groups[0]->location, 18u);  // captured inside the look-behind, before the match
    EXPECT_EQ(afterEmoji->groups[1]->location, 21u);
    EXPECT_EQ(afterEmoji->groups[1]->length, 4u);
    // Starting inside the run of b still finds the b at that exact offset.
    EXPECT_EQ(Regex("b").firstMatch(family + "abb", 19)->range.location, 19u);
    EXPECT_EQ(Regex("b").firstMatch(family + "abb", 20)->range.location, 20u);

    // Offsets stay byte offsets into the original bytes after an ill-formed subpart.
    auto afterBadBytes = regex.firstMatch("\xE2\x82 \xFF" "ab7");
    ASSERT_TRUE(afterBadBytes);
    EXPECT_EQ(afterBadBytes->range.location, 4u);
    EXPECT_EQ(afterBadBytes->range.length, 3u);

    // An empty-matching pattern still advances, one scalar at a time.
    EXPECT_EQ(Regex("x*").allMatches("\xC3\xA9\xC3\xA9").size(), 3u);
}

TEST(Regex, WholeMatchContainsReplaceAndOptions) {
    Regex number("-?\\d+(\\.\\d+)?");
    EXPECT_TRUE(number.matchesWhole("-3.25"));
    EXPECT_FALSE(number.matchesWhole("3.25 s"));
    EXPECT_TRUE(number.contains("t = 3.25 s"));
    EXPECT_FALSE(number.contains("none"));

    // $1 and $2 insert the groups, and é counts as a word character.
    EXPECT_EQ(Regex("(\\w+)@(\\w+)").replacingMatches("\xC3\xA9@x, a@b", "$2 at $1"),
              "x at \xC3\xA9, b at a");
    // \s matches Unicode spaces, and each run of them collapses to one space.
    EXPECT_EQ(Regex("\\s+").replacingMatches("a \xE3\x80\x80 b\xC2\xA0" "c", " "), "a b c");
    EXPECT_EQ(Regex("q").replacingMatches("abc", "x"), "abc");
    // Referring to a group the pattern lacks throws foundation::Error.
    EXPECT_THROW(Regex("(a)").replacingMatches("a", "$3"), foundation::Error);

    Regex::Options insensitive;
    insensitive.caseInsensitive = true;
    EXPECT_TRUE(Regex("STRASSE", insensitive).matchesWhole("strasse"));
    Regex::Options lines;
    lines.anchorsMatchLines = true;
    // With line anchors ^ matches after each newline, giving 3 matches against 1 without the
    // option.
    EXPECT_EQ(Regex("^\\w", lines).allMatches("a\nb\nc").size(), 3u);
    EXPECT_EQ(Regex("^\\w").allMatches("a\nb\nc").size(), 1u);
    Regex::Options dotAll;
    dotAll.dotMatchesLineSeparators = true;
    EXPECT_TRUE(Regex("a.b", dotAll).matchesWhole("a\nb"));
    EXPECT_FALSE(Regex("a.b").matchesWhole("a\nb"));
    Regex::Options comments;
    comments.allowCommentsAndWhitespace = true;
    // In this mode the pattern's spaces and the text from # to its end are ignored, leaving ab.
    EXPECT_TRUE(Regex("a b # letters", comments).matchesWhole("ab"));
}

TEST(Regex, BadPatternThrowsWithTheICUErrorName) {
    try {
        Regex broken("(unclosed");
        FAIL() << "compiled";
    } catch (const foundation::Error& e) {
        // The error message must carry the ICU status name.
        EXPECT_NE(std::string(e.what()).find("U_REGEX_"), std::string::npos) << e.what();
    }
    // A quantifier whose minimum exceeds its maximum is rejected at construction.
    EXPECT_THROW(Regex("a{2,1}"), foundation::Error);
}

TEST(Regex, EscapedPatternMatchesItselfLiterally) {
    const std::string texts[] = {"a.b*c+?", "[x](y){2}^$|\\/", "- # & ~ \t\n", "caf\xC3\xA9 (1)", ""};
    Regex::Options comments;
    comments.allowCommentsAndWhitespace = true;
    for (const auto& text : texts) {
        std::string escaped = Regex::escapedPattern(text);
        // Each escaped form is also compiled in comments mode, where unescaped spaces and # would
        // otherwise be dropped.
        EXPECT_TRUE(Regex(escaped).matchesWhole(text)) << escaped;
        EXPECT_TRUE(Regex(escaped, comments).matchesWhole(text)) << escaped;
        if (!text.empty()) {
            // For non-empty texts the escaped form is also tried inside a character set.
            EXPECT_TRUE(Regex("[" + escaped + "]*").matchesWhole(text)) << escaped;  // also inside a set
        }
    }
    // The escaped dot matches only a literal dot, so abc fails.
    EXPECT_FALSE(Regex(Regex::escapedPattern("a.c")).matchesWhole("abc"));
}

TEST(Regex, OneCompiledPatternSharedByManyThreads) {
    const Regex regex("(\\p{L}+)-(\\d+)");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // The t leading spaces shift every offset by t. The é-t-é-dash prefix is 6 bytes, so
            // the digits group starts at t + 6.
            std::string subject = std::string(static_cast<size_t>(t), ' ') + "\xC3\xA9t\xC3\xA9-" +
                                  std::to_string(t) + " x-1";
            for (int k = 0; k < 300; ++k) {
                auto matches = regex.allMatches(subject);
                // A thread counts a round as wrong if the match count, either offset, or the
                // group-2 replacement differs.
                if (matches.size() != 2 || matches[0].range.location != static_cast<size_t>(t) ||
                    matches[0].groups[1]->location != static_cast<size_t>(t) + 6 ||
                    regex.replacingMatches(subject, "$2") != std::string(static_cast<size_t>(t), ' ') +
                                                                 std::to_string(t) + " 1") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, ForEachMatchStreamsStopsAndNests) {
    const Regex regex("\\p{L}+");
    std::vector<std::string> words;
    std::vector<std::string> inner;
    const std::string subject = "Привет, мир! 中文 a";
    // The callback's return value controls the walk, and returning false stops it. The stop comes
    // after the third word, so a is never visited.
    regex.forEachMatch(subject, [&](const Regex::Match& m) {
        words.emplace_back(subject.substr(m.range.location, m.range.length));
        // The same pattern searched again inside the visit gets its own matcher.
        regex.forEachMatch("x y", [&](const Regex::Match& n) {
            inner.emplace_back(std::string("x y").substr(n.range.location, n.range.length));
            return true;
        });
        return words.size() < 3;
    });
    EXPECT_EQ(words, (std::vector<std::string>{"Привет", "мир", "中文"}));
    EXPECT_EQ(inner.size(), 6u);
    // Many patterns in turn on one thread: cached matchers are replaced, never mixed up.
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 40; ++k) {
            // Forty distinct patterns per round, run twice, each accept exactly k + 1 letters.
            Regex numbered("a{" + std::to_string(k + 1) + "}");
            std::string text(static_cast<size_t>(k + 1), 'a');
            EXPECT_TRUE(numbered.matchesWhole(text)) << k;
            EXPECT_FALSE(numbered.matchesWhole(text + "a")) << k;
        }
    }
    // The full search finds all 4 words, confirming that the earlier stop came from the callback.
    EXPECT_EQ(regex.allMatches(subject).size(), 4u);
}

TEST(Regex, MovedRegexKeepsWorking) {
    Regex a("b+");
    Regex b(std::move(a));
    EXPECT_EQ(b.pattern(), "b+");
    EXPECT_TRUE(b.contains("abbc"));
    Regex c("x");
    // Move assignment replaces c's own pattern with the moved one.
    c = std::move(b);
    EXPECT_TRUE(c.contains("abbc"));
}

}  // namespace
