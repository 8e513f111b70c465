// Markup and URL filters: escape (e), forceescape, safe, striptags, xmlattr, urlencode, urlize and
// filesizeformat.
#include <algorithm>
#include <cmath>
#include <optional>

#include "Jinja/Error.hpp"
#include "Jinja/FilterSupport.hpp"
#include "Jinja/Filters.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/Text.hpp"

namespace jinja::Filters {

namespace text = foundation::text;

namespace {

// The platform's whitespace-and-newline set: separators (Z*), the tab, U+000A to U+000D and U+0085.
bool isSeparatorOrNewline(char32_t c) {
    // The tab is tested here by itself, and everything else is decided by the Unicode general
    // category. A non-empty category starting with 'Z' covers the space, line and paragraph
    // separators.
    if (c == '\t' || isNewlineScalar(c)) return true;
    std::string category = text::generalCategory(c);
    return !category.empty() && category[0] == 'Z';
}

// Escapes a value for use inside a double-quoted attribute. The expected escaped size is checked
// against the string limit before the escaped copy is built.
std::string attributeEscaped(std::string_view s) {
    limits::ensureStringSize(text::htmlEscapedSize(s, text::HTMLQuotes::doubleOnly));
    return text::htmlEscaped(s, text::HTMLQuotes::doubleOnly);
}

// Percent-encodes every byte outside the ASCII characters that `allowed` accepts.
std::string percentEncoded(std::string_view s, bool (*allowed)(char)) {
    // Each byte that gets encoded becomes '%' plus two uppercase hex digits. For example, the
    // space 0x20 becomes "%20", and the UTF-8 bytes 0xC3 0xA9 of 'é' become "%C3%A9". Bytes of
    // 0x80 and above are always encoded, whatever `allowed` says.
    static const char* hex = "0123456789ABCDEF";
    std::string result;
    for (char c : s) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && allowed(c)) {
            result += c;
        } else {
            result += '%';
            result += hex[byte >> 4];
            result += hex[byte & 0x0F];
        }
        // The size check runs only after the result has grown past limits::maxStringBytes, so
        // short inputs make no limit call per byte.
        if (result.size() > limits::maxStringBytes) limits::ensureStringSize(result.size());
    }
    return result;
}

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// What a query may hold unencoded.
bool isQueryAllowed(char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
        case '=': case ':': case '@': case '/': case '?':
            return true;
        default: return false;
    }
}

// A query item's name or value: the query set without the characters that would change how the
// query reads (& separates items, = separates name and value, + reads as a space, # ends the query).
bool isQueryItemAllowed(char c) { return isQueryAllowed(c) && c != '&' && c != '=' && c != '+'; }

}  // namespace

Value calls::forceescape(const FilterCall& call) {
    // The type check comes before bind, so a missing or non-string input returns "" without its
    // arguments being checked.
    if (!call.input || !call.input->isString()) return Value("");
    call.bind(noParameters());
    return Value(htmlEscaped(call.input->asString()));
}

Value calls::escape(const FilterCall& call) {
    // Binds here so that arguments are checked even when forceescape then returns "" for a
    // non-string input.
    call.bind(noParameters());
    return calls::forceescape(call);
}

Value calls::safe(const FilterCall& call) {
    call.bind(noParameters());
    if (!call.input) return Value("");
    return *call.input;
}

Value calls::striptags(const FilterCall& call) {
    if (!call.input || !call.input->isString()) return Value("");
    call.bind(noParameters());
    // Each "<...>" span is removed without being parsed. The runs of whitespace that remain are
    // then collapsed to single spaces, with none at either end. For example, "<b>a</b>\n  b"
    // becomes "a b".
    static const text::Regex tags("<[^>]+>");
    std::string stripped = tags.replacingMatches(call.input->asString(), "");
    std::string result;
    for (const auto& piece : splitAtScalars(stripped, isSeparatorOrNewline)) {
        if (piece.empty()) continue;
        if (!result.empty()) result += ' ';
        result += piece;
    }
    return Value(std::move(result));
}

Value calls::xmlattr(const FilterCall& call) {
    if (!call.input || !call.input->isObject()) return Value("");
    static const ParameterList parameters({"autospace"}, {{"autospace", Value(true)}});
    auto bound = call.bind(parameters);
    std::string result;
    for (const auto& [key, value] : call.input->asObject()) {
        // Null and undefined values drop the whole attribute, not just its value.
        if (value.isNull() || value.isUndefined()) continue;
        // A space, slash, '>' or '=' in a key would end or split the attribute, so such a key
        // throws instead of producing broken markup.
        if (key.find_first_of(" />=") != std::string::npos) {
            throw JinjaError::runtime("Invalid character in XML attribute key: '" + key + "'");
        }
        if (!result.empty()) result += ' ';
        result += key + "=\"" + attributeEscaped(value.description()) + "\"";
    }
    // With autospace on, which is the default, a non-empty result gets a leading space. For
    // example, {"id": "x"} gives ` id="x"`, ready to follow a tag name.
    if (boundArgument(bound, "autospace").isTruthy() && !result.empty()) result = " " + result;
    return Value(std::move(result));
}

Value calls::urlencode(const FilterCall& call) {
    if (!call.input) return Value("");
    call.bind(noParameters());
    const Value& input = *call.input;
    // An object becomes name=value pairs joined by '&'. Each side is encoded with the item set, so
    // an '&', '=' or '+' inside a key or value is percent-encoded.
    if (input.isObject()) {
        std::string result;
        for (const auto& [key, value] : input.asObject()) {
            if (!result.empty()) result += '&';
            result += percentEncoded(key, isQueryItemAllowed);
            result += '=';
            result += percentEncoded(value.description(), isQueryItemAllowed);
        }
        return Value(std::move(result));
    }
    // A whole string uses the wider query set, so "a b&c=d" becomes "a%20b&c=d". Inputs that are
    // neither objects nor strings give "".
    if (input.isString()) return Value(percentEncoded(input.asString(), isQueryAllowed));
    return Value("");
}

Value calls::urlize(const FilterCall& call) {
    if (!call.input || !call.input->isString()) return Value("");
    static const ParameterList parameters(
        {"trim_url_limit", "nofollow", "target", "rel", "extra_schemes"},
        {{"trim_url_limit", Value::null()}, {"nofollow", Value(false)}, {"target", Value::null()},
         {"rel", Value::null()}, {"extra_schemes", Value::null()}});
    auto bound = call.bind(parameters);
    const Value& limitValue = boundArgument(bound, "trim_url_limit");
    std::optional<size_t> limit;
    // A negative limit shows nothing of the address but the ellipsis.
    if (limitValue.isInt()) limit = static_cast<size_t>(std::max<int64_t>(limitValue.asInt(), 0));
    bool nofollow = boundArgument(bound, "nofollow").isTruthy();
    const Value& target = boundArgument(bound, "target");
    const Value& rel = boundArgument(bound, "rel");
    std::vector<std::string> schemes = {"http", "https", "mailto"};
    const Value& extra = boundArgument(bound, "extra_schemes");
    if (extra.isArray()) {
        for (const auto& scheme : extra.asArray()) {
            if (scheme.isString()) schemes.push_back(text::lowercased(scheme.asString()));
        }
    }
    // The attribute string is rebuilt for each link, with the target and rel values HTML-escaped.
    auto buildAttributes = [&] {
        std::string attributes;
        if (nofollow) attributes += " rel=\"nofollow\"";
        if (target.isString()) attributes += " target=\"" + htmlEscaped(target.asString()) + "\"";
        if (rel.isString()) attributes += " rel=\"" + htmlEscaped(rel.asString()) + "\"";
        return attributes;
    };
    auto isLeading = [](char32_t c) { return c == '(' || c == '['; };
    auto isTrailing = [](char32_t c) {
        return c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?' || c == ')' || c == '"' ||
               c == ']';
    };

    static const text::Regex runs("\\S+");
    const std::string& input = call.input->asString();
    std::string result;
    size_t copied = 0;
    // Only the non-whitespace runs are rewritten. The whitespace between runs is copied unchanged
    // from the input through `copied`.
    for (const auto& match : runs.allMatches(input)) {
        result.append(input, copied, match.range.location - copied);
        copied = match.range.location + match.range.length;
        std::string run = input.substr(match.range.location, match.range.length);

        std::string word = run;
        std::string lead;
        std::string trail;
        while (!word.empty()) {
            std::u32string scalars = text::toScalars(word);
            if (!isLeading(scalars.front())) break;
            lead += text::fromScalar(scalars.front());
            auto bounds = boundariesOf(word);
            word = word.substr(bounds[1]);
        }
        while (!word.empty()) {
            std::u32string scalars = text::toScalars(word);
            if (!isTrailing(scalars.back())) break;
            trail = text::fromScalar(scalars.back()) + trail;
            auto bounds = boundariesOf(word);
            word = word.substr(0, bounds[bounds.size() - 2]);
        }
        // A run made only of punctuation is left as it was.
        if (word.empty()) {
            result += run;
            continue;
        }
        std::string lower = text::lowercased(word);
        bool hasAt = word.find('@') != std::string::npos;
        std::optional<std::string> href;
        if (text::hasPrefix(lower, "http://") || text::hasPrefix(lower, "https://")) {
            href = word;
        } else if (text::hasPrefix(lower, "www.")) {
            href = hasAt ? "mailto:" + word : "https://" + word;
        } else if (text::hasPrefix(lower, "mailto:")) {
            href = word;
        } else if (hasAt) {
            href = "mailto:" + word;
        } else if (word.find(':') != std::string::npos) {
            // Only the first non-empty piece before a ':' is compared, because of the break. For
            // example, with extra_schemes ["FTP"], "ftp:host" matches "ftp", while "x:ftp" does
            // not match.
            for (const auto& piece : text::split(lower, ":")) {
                if (piece.empty()) continue;
                if (std::find(schemes.begin(), schemes.end(), piece) != schemes.end()) href = word;
                break;
            }
        }
        if (!href) {
            result += run;
            continue;
        }
        std::string linkText = word;
        if (limit) {
            // The limit counts characters, not bytes, so multi-byte text is never cut inside a
            // character.
            auto characters = text::characters(word);
            if (characters.size() > *limit) {
                linkText.clear();
                for (size_t i = 0; i < *limit; ++i) linkText += characters[i];
                linkText += "...";
            }
        }
        result += lead;
        result += "<a href=\"" + htmlEscaped(*href) + "\"" + buildAttributes() + ">" + htmlEscaped(linkText) + "</a>";
        result += trail;
        // The size is checked after each link, because escaping and the attributes can make a link
        // much longer than the word it replaces.
        limits::ensureStringSize(result.size());
    }
    // Copies whatever follows the last run, including trailing whitespace or the whole input when
    // there are no runs.
    result.append(input, copied, std::string::npos);
    return Value(std::move(result));
}

Value calls::filesizeformat(const FilterCall& call) {
    if (!call.input) return Value("");
    static const ParameterList parameters({"binary"}, {{"binary", Value(false)}});
    auto bound = call.bind(parameters);
    const Value& input = *call.input;
    if (!input.isNumber()) return Value("");
    double size = input.asDouble();
    if (!std::isfinite(size)) throw JinjaError::runtime("filesizeformat filter requires a finite size");
    bool binary = boundArgument(bound, "binary").isTruthy();
    double base = binary ? 1024.0 : 1000.0;
    // Sizes below the base, negative ones included, are printed as whole bytes.
    if (size < base) return Value(std::to_string(checkedIntFromDouble(size)) + " Bytes");
    double exponent = std::log(size) / std::log(base);
    // The exponent picks the unit, clamped to kilo at the low end and yotta (index 8) at the high
    // end. For example, 1500 gives log(1500)/log(1000) ≈ 1.06, so index 1 and "1.5 kB". In binary
    // mode, 1048576 gives index 2 and "1.0 MiB".
    int index = exponent >= 8.0 ? 8 : std::max(1, static_cast<int>(exponent));
    double number = size / std::pow(base, index);
    // Only the decimal kilo prefix is lowercase.
    const char* units = binary ? "KMGTPEZY" : "kMGTPEZY";
    return Value(foundation::format("%.1f", number) + " " + units[index - 1] + (binary ? "iB" : "B"));
}

}  // namespace jinja::Filters
