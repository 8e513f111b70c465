/*
 * Gives UTF-8 strings Unicode operations: encoding conversion and repair, grapheme-cluster
 * breaking, normalization, case mapping, character properties, byte-level splitting and replacing,
 * HTML escaping and regular expressions, most of them through ICU. Ill-formed input is read rather
 * than refused: scalar walks read each bad subpart as U+FFFD, and calls that hand text to ICU's
 * UTF-8 entry points repair it first through wellFormed. Each thread keeps its own grapheme break
 * iterator and its own cache of regex matchers, so no locks are taken. Regex searches run over
 * UTF-16 when the subject is well formed, and OffsetMapper turns positions back into byte offsets,
 * so match ranges index the caller's UTF-8.
 */
#include "Platform/Foundation/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <memory>

#include "Platform/Foundation/Error.hpp"

namespace foundation::text {

// Encodes c without checking its range. Callers that need well-formed output go through
// appendUTF8, which substitutes U+FFFD first. Example: U+00E9 takes the two-byte branch and gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

// ICU's UTF-8 macros index unsigned bytes, so the view's chars are reinterpreted rather than
// copied.
const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void appendUTF8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form, so the output stays well formed
    // whatever the char32_t holds.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    appendCodePoint(out, c);
}

// Calls visit(scalar, startByte, endByte) for each scalar; ill-formed UTF-8 reads as U+FFFD, one per
// maximal ill-formed subpart (ICU's U8_NEXT follows that practice).
template <typename Visit>
void forEachScalar(std::string_view utf8, Visit&& visit) {
    const uint8_t* bytes = bytesOf(utf8);
    size_t length = utf8.size();
    size_t i = 0;
    while (i < length) {
        size_t start = i;
        UChar32 c = 0;
        // Advances i past one scalar, or past one ill-formed subpart with c set to U+FFFD. The
        // visitor is given the byte range, so callers can cut the original bytes.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        visit(static_cast<char32_t>(c), start, i);
    }
}

// Text that ICU's UTF-8 entry points can take as it is; ill-formed input is repaired first.
std::string_view wellFormed(std::string_view utf8, std::string& storage) {
    // In the common case the input is returned without a copy. Otherwise the result points into
    // storage, which must outlive every use of the returned view.
    if (isValidUTF8(utf8)) {
        return utf8;
    }
    storage = repairedUTF8(utf8);
    return storage;
}

[[noreturn]] void throwICU(const char* what, UErrorCode status) {
    throw RuntimeError(std::string(what) + ": " + u_errorName(status));
}

icu::StringPiece piece(std::string_view s) {
    // ICU takes lengths as int32_t, so a longer text would have its length cut short.
    if (s.size() > static_cast<size_t>(INT32_MAX)) {
        throw RuntimeError("Text too long for Unicode processing");
    }
    return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

// A UText over UTF-8 bytes whose native indices are byte offsets; closed when it goes out of scope.
class UTF8Text {
public:
    // Passing storage_ makes ICU fill this object's own UText instead of allocating one. The text
    // reads utf8's bytes in place, so they must outlive this object.
    explicit UTF8Text(std::string_view utf8) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(&storage_, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
        if (U_FAILURE(status)) {
            throwICU("Cannot open text", status);
        }
    }
    // utext_close also releases anything ICU attached to the UText.
    ~UTF8Text() { utext_close(text_); }
    UTF8Text(const UTF8Text&) = delete;
    UTF8Text& operator=(const UTF8Text&) = delete;
    UText* get() { return text_; }

private:
    UText storage_ = UTEXT_INITIALIZER;
    UText* text_ = nullptr;
};

// Break iterators are not thread-safe: each thread keeps its own.
icu::BreakIterator& graphemeIterator() {
    // Created on a thread's first call. If creation throws, the thread_local is not initialized,
    // so the next call on that thread tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) {
            throwICU("Cannot create a character break iterator", status);
        }
        return made;
    }();
    return *iterator;
}

// ICU owns these normalizer instances for the life of the process, so a reference is returned and
// never deleted.
const icu::Normalizer2& normalizer(NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (form) {
        case NormalizationForm::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
        case NormalizationForm::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
        case NormalizationForm::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
        case NormalizationForm::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status) || n == nullptr) {
        throwICU("Cannot load normalization data", status);
    }
    return *n;
}

// U_GET_GC_MASK turns the scalar's category into a single bit, so a union of category masks is
// tested with one AND.
bool inCategories(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }

}  // namespace

// --- Encodings

bool isValidUTF8(std::string_view bytes) {
    const uint8_t* s = bytesOf(bytes);
    size_t length = bytes.size();
    size_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT sets c negative for an ill-formed sequence, and the first one found decides the
        // result. An empty text is valid.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const uint8_t* s = bytesOf(bytes);
    size_t length = bytes.size();
    size_t i = 0;
    while (i < length) {
        size_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // U8_NEXT skips one maximal ill-formed subpart per step, so each subpart becomes one
        // U+FFFD. Example: "a\xC3(" gives "a", U+FFFD, "(", because 0xC3 followed by a non-trail
        // byte is a subpart one byte long.
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            // Well-formed sequences are copied byte for byte, so valid text comes out unchanged.
            out.append(bytes.data() + start, i - start);
        }
    }
    return out;
}

std::string fromLatin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each byte is the Latin-1 scalar of the same value, so 0x00–0x7F stay one byte and 0x80–0xFF
    // become two, for example 0xE9 becomes C3 A9.
    for (unsigned char b : bytes) {
        appendUTF8(out, b);
    }
    return out;
}

std::u32string toScalars(std::string_view utf8) {
    std::u32string out;
    // Every scalar takes at least one byte, so the byte count bounds the number of scalars.
    out.reserve(utf8.size());
    forEachScalar(utf8, [&](char32_t c, size_t, size_t) { out += c; });
    return out;
}

std::string fromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        appendUTF8(out, c);
    }
    return out;
}

std::string fromScalar(char32_t scalar) {
    std::string out;
    appendUTF8(out, scalar);
    return out;
}

std::u16string toUTF16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    forEachScalar(utf8, [&](char32_t c, size_t, size_t) {
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // forEachScalar never yields a surrogate, so only scalars above U+FFFF reach this
            // branch. Example: U+1F600 minus 0x10000 is 0xF600, giving lead 0xD800+0x3D = 0xD83D
            // and trail 0xDC00+0x200 = 0xDE00.
            out += static_cast<char16_t>(U16_LEAD(c));
            out += static_cast<char16_t>(U16_TRAIL(c));
        }
    });
    return out;
}

std::string fromUTF16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    size_t i = 0;
    size_t length = utf16.size();
    while (i < length) {
        char32_t c = utf16[i++];
        // A pair needs a lead followed by a trail. A lead at the end, a lead before a non-trail,
        // or a lone trail becomes U+FFFD and consumes one unit, so D83D 0041 gives U+FFFD then
        // "A".
        if (U16_IS_LEAD(c) && i < length && U16_IS_TRAIL(utf16[i])) {
            c = U16_GET_SUPPLEMENTARY(c, utf16[i]);
            ++i;
        } else if (U16_IS_SURROGATE(c)) {
            c = 0xFFFD;
        }
        appendUTF8(out, c);
    }
    return out;
}

size_t scalarCount(std::string_view utf8) {
    size_t count = 0;
    forEachScalar(utf8, [&](char32_t, size_t, size_t) { ++count; });
    return count;
}

size_t utf16Count(std::string_view utf8) {
    size_t count = 0;
    // Counts the same units toUTF16 would produce, without building the string: two for scalars
    // above U+FFFF, one otherwise.
    forEachScalar(utf8, [&](char32_t c, size_t, size_t) { count += c < 0x10000 ? 1 : 2; });
    return count;
}

// --- Characters

namespace {

// Most text (Latin, Cyrillic, Greek, CJK ideographs, byte-level token alphabets) holds only scalars that the
// grapheme rules never join to a neighbour, apart from CR LF. Such text is broken without ICU's iterator;
// false means some scalar needs the full rules (marks, joiners, jamo, regional indicators) or the text is
// ill-formed, and `boundaries` is then left for the iterator to fill.
bool simpleCharacterBoundaries(std::string_view utf8, std::vector<size_t>& boundaries) {
    // boundaries already holds the leading 0 from the caller; this pass appends the rest.
    const uint8_t* bytes = bytesOf(utf8);
    size_t length = utf8.size();
    size_t i = 0;
    bool afterCR = false;
    while (i < length) {
        size_t start = i;
        UChar32 c = bytes[i];
        // ASCII bytes are scalars of their own and skip the UTF-8 decoder.
        if (c < 0x80) {
            ++i;
        } else {
            U8_NEXT(bytes, i, length, c);
            if (c < 0) {
                return false;
            }
            // Only scalars from U+0300 up are looked up; those below it are treated as never
            // joining.
            if (c >= 0x300) {
                auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
                // Any other break class (Extend, ZWJ, jamo, regional indicators and the like) may
                // join a neighbour, so the fast path gives up, possibly leaving partial entries
                // for the caller to drop.
                if (kind != U_GCB_OTHER && kind != U_GCB_CONTROL) {
                    return false;
                }
            }
        }
        // A boundary goes before every scalar except the first, and except an LF right after a CR.
        // Example: "a\r\nb" gives 0, 1, 3, 4.
        if (start > 0 && !(afterCR && c == 0x0A)) {
            boundaries.push_back(start);
        }
        afterCR = c == 0x0D;
    }
    boundaries.push_back(length);
    return true;
}

}  // namespace

std::vector<size_t> characterBoundaries(std::string_view utf8) {
    std::vector<size_t> boundaries;
    characterBoundaries(utf8, boundaries);
    return boundaries;
}

// On return boundaries starts with 0 and ends with utf8.size(), so the character count is
// size()-1. An empty text gives just {0}. Reusing the caller's vector keeps its capacity across
// calls.
void characterBoundaries(std::string_view utf8, std::vector<size_t>& boundaries) {
    boundaries.assign(1, 0);
    if (utf8.empty()) {
        return;
    }
    if (simpleCharacterBoundaries(utf8, boundaries)) {
        return;
    }
    // Drops whatever the fast path appended before it gave up, and keeps the leading 0.
    boundaries.resize(1);
    if (utf8.size() > static_cast<size_t>(INT32_MAX)) {
        throw RuntimeError("Text too long to break into characters");  // break positions are 32-bit
    }
    // Ill-formed text also ends up here, because the fast path refuses it. The UText's native
    // indices are byte offsets, so the iterator's positions need no mapping.
    UTF8Text text(utf8);
    icu::BreakIterator& iterator = graphemeIterator();
    UErrorCode status = U_ZERO_ERROR;
    iterator.setText(text.get(), status);
    if (U_FAILURE(status)) {
        throwICU("Cannot break text into characters", status);
    }
    for (int32_t b = iterator.next(); b != icu::BreakIterator::DONE; b = iterator.next()) {
        boundaries.push_back(static_cast<size_t>(b));
    }
    // The last entry must be the text's end, which characters() and characterCount rely on.
    if (boundaries.back() != utf8.size()) {
        boundaries.push_back(utf8.size());
    }
    // Drop the iterator's reference to text that is about to go away.
    iterator.setText(icu::UnicodeString());
}

std::vector<std::string> characters(std::string_view utf8) {
    std::vector<size_t> boundaries = characterBoundaries(utf8);
    std::vector<std::string> out;
    // boundaries always holds at least the leading 0, so size()-1 never wraps; an empty text gives
    // an empty vector.
    out.reserve(boundaries.size() - 1);
    for (size_t k = 1; k < boundaries.size(); ++k) {
        out.emplace_back(utf8.substr(boundaries[k - 1], boundaries[k] - boundaries[k - 1]));
    }
    return out;
}

size_t characterCount(std::string_view utf8) { return characterBoundaries(utf8).size() - 1; }

// --- Normalization and comparison

std::string normalized(std::string_view utf8, NormalizationForm form) {
    // Repairing first means the result is always well formed, with U+FFFD in place of bad bytes.
    std::string storage;
    std::string_view input = wellFormed(utf8, storage);
    std::string out;
    out.reserve(input.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // Options 0 and a null edits pointer ask for a plain normalization written through the sink
    // into out.
    normalizer(form).normalizeUTF8(0, piece(input), sink, nullptr, status);
    if (U_FAILURE(status)) {
        throwICU("Cannot normalize text", status);
    }
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Equal bytes are canonically equal, so the two normalizations are skipped.
    if (a == b) {
        return true;
    }
    // Compares after NFC, so "e" followed by U+0301 equals the precomposed "é".
    return normalized(a, NormalizationForm::nfc) == normalized(b, NormalizationForm::nfc);
}

int canonicalCompare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar order.
    int order = normalized(a, NormalizationForm::nfc).compare(normalized(b, NormalizationForm::nfc));
    // std::string::compare may return any magnitude; it is folded to -1, 0 or 1. The order is by
    // scalar value, not by any locale's collation.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// --- Character properties

bool isNewline(char32_t c) {
    // LF, VT, FF and CR (0x0A–0x0D), plus NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The White_Space property includes the newline scalars above, which is why isWhitespace removes
// them.
bool isWhitespaceOrNewline(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool isWhitespace(char32_t c) { return isWhitespaceOrNewline(c) && !isNewline(c); }

bool isLetter(char32_t c) { return inCategories(c, U_GC_L_MASK); }

bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool isLowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

bool isNumber(char32_t c) { return inCategories(c, U_GC_N_MASK); }

bool isDecimalDigit(char32_t c) { return inCategories(c, U_GC_ND_MASK); }

// Marks are included, so a combining accent counts as alphanumeric like the letter it follows.
bool isAlphanumeric(char32_t c) { return inCategories(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK); }

bool isPunctuation(char32_t c) { return inCategories(c, U_GC_P_MASK); }

bool isSymbol(char32_t c) { return inCategories(c, U_GC_S_MASK); }

bool isControl(char32_t c) { return inCategories(c, U_GC_CC_MASK); }

bool isMark(char32_t c) { return inCategories(c, U_GC_M_MASK); }

std::string generalCategory(char32_t c) {
    const char* name = u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, u_charType(static_cast<UChar32>(c)),
                                              U_SHORT_PROPERTY_NAME);
    // "Cn" is the short name of the unassigned category, used if ICU has no name to give.
    return name ? name : "Cn";
}

// --- Trimming, case, searching

std::string trimmingCharacters(std::string_view utf8, bool (*drop)(char32_t)) {
    // Only the first and last kept scalars matter, so dropped scalars between them stay. Example:
    // "  ab " gives first 2 and end 4, so "ab". Ill-formed bytes are visited as U+FFFD and kept
    // unless drop accepts U+FFFD, and the cut uses the original bytes.
    size_t first = utf8.size();  // start of the first kept scalar
    size_t end = 0;              // end of the last kept scalar
    forEachScalar(utf8, [&](char32_t c, size_t start, size_t stop) {
        if (!drop(c)) {
            first = std::min(first, start);
            end = stop;
        }
    });
    // Nothing kept leaves first at size and end at 0, which gives an empty string, as does empty
    // input.
    if (first >= end) {
        return std::string();
    }
    return std::string(utf8.substr(first, end - first));
}

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
    return trimmingCharacters(utf8, &isWhitespaceOrNewline);
}

std::string trimmingWhitespace(std::string_view utf8) { return trimmingCharacters(utf8, &isWhitespace); }

namespace {

enum class CaseOperation { lower, upper, title, fold };

// Full case mappings can change the length: "ß" uppercases to "SS" and folds to "ss", so the
// output is written through a sink and not mapped in place.
std::string mapCase(std::string_view utf8, CaseOperation operation) {
    std::string storage;
    std::string_view input = wellFormed(utf8, storage);
    std::string out;
    out.reserve(input.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    const char* root = "";  // the root locale: no Turkish or Lithuanian special cases
    switch (operation) {
        case CaseOperation::lower:
            icu::CaseMap::utf8ToLower(root, 0, piece(input), sink, nullptr, status);
            break;
        case CaseOperation::upper:
            icu::CaseMap::utf8ToUpper(root, 0, piece(input), sink, nullptr, status);
            break;
        case CaseOperation::title:
            // A null iterator makes ICU open a word break iterator for this call alone.
            icu::CaseMap::utf8ToTitle(root, 0, nullptr, piece(input), sink, nullptr, status);
            break;
        case CaseOperation::fold:
            icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece(input), sink, nullptr, status);
            break;
    }
    if (U_FAILURE(status)) {
        throwICU("Cannot map case", status);
    }
    return out;
}

}  // namespace

std::string lowercased(std::string_view utf8) { return mapCase(utf8, CaseOperation::lower); }
std::string uppercased(std::string_view utf8) { return mapCase(utf8, CaseOperation::upper); }
std::string titlecased(std::string_view utf8) { return mapCase(utf8, CaseOperation::title); }
std::string caseFolded(std::string_view utf8) { return mapCase(utf8, CaseOperation::fold); }

// substr clamps to s's length, so a prefix longer than s compares unequal instead of throwing.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Returns -1 for any byte that is not an ASCII hex digit, in either case.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
    // The size test comes first because s.size()-suffix.size() would wrap and substr would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gives one more piece than there are separators found. Adjacent separators give empty pieces:
// split("a,,b", ",") is "a", "", "b". An empty s gives one empty piece.
std::vector<std::string> split(std::string_view s, std::string_view separator) {
    std::vector<std::string> pieces;
    if (separator.empty()) {
        pieces.emplace_back(s);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        size_t found = s.find(separator, start);
        if (found == std::string_view::npos) {
            pieces.emplace_back(s.substr(start));
            return pieces;
        }
        pieces.emplace_back(s.substr(start, found - start));
        start = found + separator.size();
    }
}

// Matches are non-overlapping and scanned left to right: "aaa" with target "aa" gives the
// replacement then "a". An empty target would match everywhere, so it returns the text unchanged.
std::string replacingAll(std::string_view s, std::string_view target, std::string_view replacement) {
    if (target.empty()) {
        return std::string(s);
    }
    std::string out;
    out.reserve(s.size());
    size_t start = 0;
    for (;;) {
        size_t found = s.find(target, start);
        if (found == std::string_view::npos) {
            out.append(s.substr(start));
            return out;
        }
        out.append(s.substr(start, found - start));
        out.append(replacement);
        start = found + target.size();
    }
}

// The separator goes only between parts, so an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out.append(separator);
        }
        out += parts[k];
    }
    return out;
}

// --- Markup

namespace {

// The reference a byte is written as; empty for one that stands for itself.
std::string_view htmlReference(char c, HTMLQuotes quotes) {
    // Works byte by byte: UTF-8 multi-byte sequences pass through, since all their bytes are 0x80
    // or above. With named quotes the apostrophe stays literal.
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return quotes == HTMLQuotes::numeric ? "&#34;" : "&quot;";
        case '\'': return quotes == HTMLQuotes::numeric ? "&#39;" : "";
        default: return "";
    }
}

}  // namespace

// Each byte counts as its reference's length, or 1 when it stands for itself. Example: "a<b" gives
// 1+4+1 = 6, which lets htmlEscaped reserve exactly.
size_t htmlEscapedSize(std::string_view text, HTMLQuotes quotes) {
    size_t size = 0;
    for (const char c : text) size += std::max<size_t>(htmlReference(c, quotes).size(), 1);
    return size;
}

std::string htmlEscaped(std::string_view text, HTMLQuotes quotes) {
    std::string result;
    result.reserve(htmlEscapedSize(text, quotes));
    for (const char c : text) {
        const std::string_view reference = htmlReference(c, quotes);
        if (reference.empty())
            result += c;
        else
            result += reference;
    }
    return result;
}

// --- Regex

struct Regex::Impl {
    // The text as given, before any repair, which is what pattern() returns.
    std::string pattern;
    // Shared by every call; each search takes a matcher of its thread's cache (or a fresh one).
    std::shared_ptr<const icu::RegexPattern> compiled;
    // Taken from a counter that starts at 1, so 0 marks an empty cache entry.
    uint64_t id = 0;  // unique per compiled pattern, so a cache entry can never be taken for another pattern
    // Read once at construction so captureGroupCount needs no matcher.
    size_t groupCount = 0;
};

namespace {

uint32_t flagsOf(const Regex::Options& options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    if (options.allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
    return flags;
}

// Walks a well-formed UTF-8 text to turn UTF-16 indices into byte offsets. Queries come mostly in increasing
// order, so the walk is linear over a whole search; it can step back for groups inside a look-behind.
class OffsetMapper {
public:
    // Keeps one cursor, a byte offset with its UTF-16 index, and moves it from wherever the last
    // query left it. Example: in "é😀", UTF-16 index 1 is byte 2 and index 3 is byte 6.
    explicit OffsetMapper(std::string_view utf8) : utf8_(utf8) {}

    size_t byteOffset(int64_t utf16Index) {
        // Negative indices clamp to 0; stepping forward stops at the text's end.
        size_t target = static_cast<size_t>(std::max<int64_t>(utf16Index, 0));
        while (units_ < target && bytes_ < utf8_.size()) {
            stepForward();
        }
        while (units_ > target && bytes_ > 0) {
            stepBack();
        }
        return bytes_;
    }

    // A byte offset inside a scalar moves to the end of that scalar.
    size_t utf16Index(size_t byteOffset) {
        byteOffset = std::min(byteOffset, utf8_.size());
        while (bytes_ > byteOffset) {
            stepBack();
        }
        while (bytes_ < byteOffset) {
            stepForward();
        }
        return units_;
    }

private:
    void stepForward() {
        // The lead byte gives the sequence length. A four-byte sequence is a supplementary scalar
        // and counts as two UTF-16 units, the others as one.
        size_t length = 1 + static_cast<size_t>(U8_COUNT_TRAIL_BYTES(static_cast<uint8_t>(utf8_[bytes_])));
        units_ += length == 4 ? 2 : 1;
        bytes_ += length;
    }
    void stepBack() {
        size_t start = bytes_ - 1;
        // Walks back over trail bytes to the previous lead, which well-formed text guarantees is
        // there.
        while (start > 0 && U8_IS_TRAIL(static_cast<uint8_t>(utf8_[start]))) {
            --start;
        }
        units_ -= (bytes_ - start) == 4 ? 2 : 1;
        bytes_ = start;
    }

    std::string_view utf8_;  // well-formed
    size_t units_ = 0;
    size_t bytes_ = 0;
};

// The matcher refers to the pattern, so the pattern must outlive it; cache entries hold a
// shared_ptr to it for this reason.
std::unique_ptr<icu::RegexMatcher> newMatcher(const icu::RegexPattern& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status) || !matcher) {
        throwICU("Cannot create a regular expression matcher", status);
    }
    return matcher;
}

// A matcher costs a few hundred nanoseconds to make, as much as a search of a short text, so every thread keeps
// the matchers of the last patterns it used, each with its UTF-16 subject buffer. An entry keeps its pattern alive.
// A matcher serves one search at a time: a nested search with the same pattern on the same thread gets a fresh one.
class MatcherCache {
public:
    struct Entry {
        std::shared_ptr<const icu::RegexPattern> pattern;
        icu::UnicodeString subject;
        std::unique_ptr<icu::RegexMatcher> matcher;  // declared last: released before the text it reads
        uint64_t patternId = 0;
        bool inUse = false;
    };

    // An idle entry for the pattern, or nothing when its entry is busy.
    Entry* acquire(const std::shared_ptr<const icu::RegexPattern>& pattern, uint64_t patternId) {
        // An entry already holding this pattern is reused. If it is busy, a nested search has it,
        // and nullptr makes the caller build its own matcher rather than evict it.
        for (Entry& entry : entries_) {
            if (entry.patternId == patternId) {
                if (entry.inUse) {
                    return nullptr;
                }
                entry.inUse = true;
                return &entry;
            }
        }
        // Otherwise entries are replaced round robin, starting at next_ and skipping busy ones; if
        // all 16 are busy the caller gets nothing.
        for (size_t tries = 0; tries < entries_.size(); ++tries) {
            Entry& entry = entries_[next_];
            next_ = (next_ + 1) % entries_.size();
            if (!entry.inUse) {
                // The id is cleared and the matcher freed before the pattern it refers to. If
                // newMatcher then throws, the entry stays empty with id 0 and cannot be found for
                // any pattern.
                entry.patternId = 0;
                entry.matcher.reset();
                entry.pattern.reset();
                entry.matcher = newMatcher(*pattern);
                entry.pattern = pattern;
                entry.patternId = patternId;
                entry.inUse = true;
                return &entry;
            }
        }
        return nullptr;
    }

private:
    std::array<Entry, 16> entries_;
    size_t next_ = 0;
};

// Per thread, so entries are taken and freed without locks.
thread_local MatcherCache matcherCache;

// One matcher for one call. Well-formed subjects are matched as UTF-16 (ICU's fast path) and positions mapped
// back to bytes; ill-formed ones through a UTF-8 UText, whose native indices are already byte offsets into the
// original bytes.
class SubjectMatcher {
public:
    SubjectMatcher(const std::shared_ptr<const icu::RegexPattern>& pattern, uint64_t patternId,
                   std::string_view subject)
        : mapper_(subject) {
        // The UTF-16 path needs an int32_t length and a well-formed text. Anything else goes
        // through a UTF-8 UText over the caller's bytes.
        if (subject.size() <= static_cast<size_t>(INT32_MAX) && isValidUTF8(subject)) {
            entry_ = matcherCache.acquire(pattern, patternId);
            // Converting into the cache entry's buffer reuses its capacity across searches;
            // without an entry, the member utf16_ holds the text.
            icu::UnicodeString& utf16 = entry_ ? entry_->subject : utf16_;
            if (!entry_) {
                matcher_ = newMatcher(*pattern);
            }
            // A scalar never takes more UTF-16 units than UTF-8 bytes (1→1, 2→1, 3→1, 4→2); the
            // extra unit leaves room for a terminating NUL.
            int32_t capacity = static_cast<int32_t>(subject.size()) + 1;  // never more UTF-16 units than bytes
            UErrorCode status = U_ZERO_ERROR;
            int32_t length = 0;
            UChar* buffer = utf16.getBuffer(capacity);
            if (!buffer) {
                throwICU("Cannot convert text to UTF-16", U_MEMORY_ALLOCATION_ERROR);
            }
            u_strFromUTF8(buffer, capacity, &length, subject.data(), static_cast<int32_t>(subject.size()), &status);
            // releaseBuffer sets the string's length; on failure it is left empty.
            utf16.releaseBuffer(U_SUCCESS(status) ? length : 0);
            if (U_FAILURE(status)) {
                // A constructor that throws never runs the destructor, so the entry is freed here
                // or it would stay busy for the thread's lifetime.
                release();
                throwICU("Cannot convert text to UTF-16", status);
            }
            matcher().reset(utf16);
        } else {
            // On this path the UText's native indices are byte offsets into the original bytes, so
            // toByte and fromByte pass them through.
            matcher_ = newMatcher(*pattern);
            text_ = std::make_unique<UTF8Text>(subject);
            matcher_->reset(text_->get());
        }
    }
    ~SubjectMatcher() { release(); }
    SubjectMatcher(const SubjectMatcher&) = delete;
    SubjectMatcher& operator=(const SubjectMatcher&) = delete;

    // Whichever matcher the constructor chose: the cache entry's, or one owned by this object.
    icu::RegexMatcher& matcher() { return entry_ ? *entry_->matcher : *matcher_; }
    icu::RegexMatcher& operator*() { return matcher(); }
    icu::RegexMatcher* operator->() { return &matcher(); }

    // The next match (after the previous one, or from a byte offset) or a match of the whole subject; a failure
    // of ICU throws `failure` with ICU's error name.
    bool find(const char* failure) {
        return checked(failure, [&](UErrorCode& status) { return matcher().find(status); });
    }
    // The byte offset becomes a UTF-16 index first; an offset inside a scalar starts the search at
    // that scalar's end.
    bool find(size_t startByte, const char* failure) {
        int64_t start = fromByte(startByte);
        return checked(failure, [&](UErrorCode& status) { return matcher().find(start, status); });
    }
    bool matchesWhole(const char* failure) {
        return checked(failure, [&](UErrorCode& status) { return matcher().matches(status); });
    }

    size_t toByte(int64_t index) { return text_ ? static_cast<size_t>(index) : mapper_.byteOffset(index); }
    int64_t fromByte(size_t offset) {
        return text_ ? static_cast<int64_t>(offset) : static_cast<int64_t>(mapper_.utf16Index(offset));
    }

    Regex::Match currentMatch() {
        Regex::Match match;
        readMatch(match);
        return match;
    }

    // Fills `match` with the current match, reusing its storage.
    void readMatch(Regex::Match& match) {
        UErrorCode status = U_ZERO_ERROR;
        icu::RegexMatcher& m = matcher();
        int32_t groups = m.groupCount();
        match.groups.clear();
        match.groups.reserve(static_cast<size_t>(groups));
        size_t start = toByte(m.start64(status));
        size_t end = toByte(m.end64(status));
        match.range = {start, end - start};
        for (int32_t g = 1; g <= groups; ++g) {
            int64_t gs = m.start64(g, status);
            int64_t ge = m.end64(g, status);
            if (gs < 0) {
                match.groups.emplace_back(std::nullopt);
            } else {
                size_t groupStart = toByte(gs);
                size_t groupEnd = toByte(ge);
                match.groups.emplace_back(Regex::Range{groupStart, groupEnd - groupStart});
            }
        }
        if (U_FAILURE(status)) {
            throwICU("Cannot read a regular expression match", status);
        }
    }

private:
    // Marks the cache entry idle so the thread's next search with this pattern can reuse it.
    void release() {
        if (entry_) {
            entry_->inUse = false;
            entry_ = nullptr;
        }
    }

    template <typename Step>
    static bool checked(const char* failure, Step step) {
        UErrorCode status = U_ZERO_ERROR;
        bool result = step(status);
        if (U_FAILURE(status)) {
            throwICU(failure, status);
        }
        return result;
    }

    OffsetMapper mapper_;
    MatcherCache::Entry* entry_ = nullptr;  // the thread's cached matcher, or nothing when matcher_ serves
    icu::UnicodeString utf16_;
    std::unique_ptr<UTF8Text> text_;
    std::unique_ptr<icu::RegexMatcher> matcher_;  // declared last: released before the text it reads
};

}  // namespace

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

// The constructor owns impl_ through owner until the end: if a step below throws, ~Regex never
// runs, and owner deletes the Impl.
Regex::Regex(std::string_view pattern, Options options) : impl_(new Impl) {
    std::unique_ptr<Impl> owner(impl_);
    impl_->pattern = std::string(pattern);
    std::string storage;
    // The pattern is compiled from repaired text, while impl_->pattern keeps the bytes as given.
    std::string_view input = wellFormed(pattern, storage);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(piece(input));
    impl_->compiled.reset(icu::RegexPattern::compile(source, flagsOf(options), parseError, status));
    if (U_FAILURE(status) || !impl_->compiled) {
        // The exception carries only ICU's error name.
        throw RuntimeError(u_errorName(status));
    }
    // Atomic, so Regexes built at once on different threads never share an id. Ids start at 1,
    // which keeps 0 free for empty cache entries.
    static std::atomic<uint64_t> lastId{0};
    impl_->id = ++lastId;
    // A throwaway matcher reads the group count once.
    impl_->groupCount = static_cast<size_t>(newMatcher(*impl_->compiled)->groupCount());
    owner.release();
}

// After a move impl_ is null, and deleting null does nothing.
Regex::~Regex() { delete impl_; }

// The moved-from Regex keeps a null impl_, and its methods then throw through pattern().
Regex::Regex(Regex&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

Regex& Regex::operator=(Regex&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

const std::string& Regex::pattern() const {
    if (!impl_) {
        throw RuntimeError("Regex used after it was moved from");
    }
    return impl_->pattern;
}

size_t Regex::captureGroupCount() const {
    // Called only for its check against a moved-from Regex.
    pattern();
    return impl_->groupCount;
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view subject, size_t fromByte) const {
    pattern();
    // A start past the end gives no match instead of an ICU error; a start equal to the size still
    // lets an empty match be found there.
    if (fromByte > subject.size()) {
        return std::nullopt;
    }
    SubjectMatcher matcher(impl_->compiled, impl_->id, subject);
    if (!matcher.find(fromByte, "Regular expression search failed")) {
        return std::nullopt;
    }
    return matcher.currentMatch();
}

std::vector<Regex::Match> Regex::allMatches(std::string_view subject) const {
    pattern();
    SubjectMatcher matcher(impl_->compiled, impl_->id, subject);
    std::vector<Match> matches;
    // Each find resumes after the previous match, so matches come in order and do not overlap.
    while (matcher.find("Regular expression search failed")) {
        matches.push_back(matcher.currentMatch());
    }
    return matches;
}

// One Match is reused, so its groups vector keeps its capacity. The reference given to visit is
// valid only during that call, and returning false stops the search.
void Regex::forEachMatch(std::string_view subject, const std::function<bool(const Match&)>& visit) const {
    pattern();
    SubjectMatcher matcher(impl_->compiled, impl_->id, subject);
    Match match;
    while (matcher.find("Regular expression search failed")) {
        matcher.readMatch(match);
        if (!visit(match)) {
            break;
        }
    }
}

bool Regex::matchesWhole(std::string_view subject) const {
    pattern();
    SubjectMatcher matcher(impl_->compiled, impl_->id, subject);
    // Succeeds only when the whole subject matches, whatever anchors the pattern has.
    return matcher.matchesWhole("Regular expression match failed");
}

bool Regex::contains(std::string_view subject) const {
    pattern();
    SubjectMatcher matcher(impl_->compiled, impl_->id, subject);
    // Stops at the first match, without reading any ranges.
    return matcher.find("Regular expression search failed");
}

std::string Regex::replacingMatches(std::string_view subject, std::string_view replacementTemplate) const {
    pattern();
    // Well-formed text survives the trip through ICU's UTF-16 result unchanged.
    std::string subjectStorage;
    std::string_view input = wellFormed(subject, subjectStorage);
    std::string templateStorage;
    icu::UnicodeString replacement =
        icu::UnicodeString::fromUTF8(piece(wellFormed(replacementTemplate, templateStorage)));
    // input is well formed, so the search runs over UTF-16 unless the text is too long for an
    // int32_t length.
    SubjectMatcher matcher(impl_->compiled, impl_->id, input);
    icu::UnicodeString result;
    bool replacedAny = false;
    while (matcher.find("Regular expression replacement failed")) {
        UErrorCode status = U_ZERO_ERROR;
        // Appends the text between the previous match and this one, then the template with its
        // group references filled in.
        matcher->appendReplacement(result, replacement, status);
        if (U_FAILURE(status)) {
            throw RuntimeError(std::string("Invalid replacement template: ") + u_errorName(status));
        }
        replacedAny = true;
    }
    if (!replacedAny) {
        // With no match the input is returned as is, with repairs if there were any, skipping the
        // UTF-16 round trip.
        return std::string(input);
    }
    // Adds the text after the last match.
    matcher->appendTail(result);
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string Regex::escapedPattern(std::string_view text) {
    // Besides the usual operators, the list holds "-", "&" and "~", which act inside ICU sets, and
    // "#", which starts a comment when white space in patterns is ignored. Bytes of 0x80 and above
    // pass through unchanged.
    static constexpr std::string_view metacharacters = "\\*?+[](){}^$|./-#&~";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (metacharacters.find(c) != std::string_view::npos) {
            out += '\\';
            out += c;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // Quoted so that the text still matches itself when white space in patterns is ignored.
            static const char* hex = "0123456789ABCDEF";
            // Written as a hex escape, for example a tab (0x09) becomes \x{09} and a space \x{20}.
            out += "\\x{";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
            out += '}';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace foundation::text
