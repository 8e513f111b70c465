/*
 * Binds built-in call arguments to declared parameter names, looks up attributes by name or
 * integer index, keeps one shared random source, turns strftime formats into date-format patterns,
 * and applies Character-by-Character text operations. Binding goes through one shared routine:
 * resolveCallArguments feeds it a name-keyed defaults map and copies the result into a
 * BoundArguments, while ParameterList precomputes a default per position and has bind fill a
 * fixed-size BoundValues that keeps a pointer back to the list for lookups by name. The three
 * random functions share one engine guarded by one mutex. The text helpers split text at the
 * Character boundaries that fastText reports.
 */
#include "Jinja/Utilities.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include "Jinja/PropertyMembers.hpp"
#include "Jinja/TextFastPaths.hpp"
#include "Platform/Foundation/Text.hpp"

namespace jinja {

namespace {

// A function-local static is built once, so every missed lookup can return a reference to the same
// undefined Value without allocating.
const Value& undefinedValue() {
    static const Value undefined;
    return undefined;
}

// The binder's rules over `count` declared names; `positional(i)` is the i-th positional value (of
// `positionalCount`), `defaultAt(i)` the default of parameter i or null, and `out` receives one
// pointer per parameter.
template <class Positional, class DefaultAt>
void bindValues(std::span<const std::string> names, size_t positionalCount, Positional positional,
                const KeywordArguments& kwargs, DefaultAt defaultAt, const Value** out) {
    // Clearing every slot first matters: the later passes treat a non-null slot as already filled.
    for (size_t i = 0; i < names.size(); ++i) out[i] = nullptr;
    // With names {a, b} and three positional values, only a and b are bound and the third value is
    // dropped without an error.
    size_t bound = std::min(positionalCount, names.size());  // surplus positional values are ignored
    for (size_t i = 0; i < bound; ++i) {
        // The emptiness check skips the lookup in the usual call that passes no keywords.
        if (!kwargs.empty() && kwargs.contains(names[i])) {
            throw JinjaError::runtime("Argument '" + names[i] + "' passed both positionally and as keyword.");
        }
        out[i] = &positional(i);
    }
    // Each keyword is matched by a linear search over the declared names; a name not declared
    // throws, and so does one whose slot is already filled.
    for (const auto& [key, value] : kwargs) {
        size_t index = 0;
        while (index < names.size() && names[index] != key) ++index;
        if (index == names.size()) throw JinjaError::runtime("Unexpected keyword argument '" + key + "' for filter.");
        if (out[index]) throw JinjaError::runtime("Argument '" + key + "' passed both positionally and as keyword.");
        out[index] = &value;
    }
    // Defaults fill the remaining gaps. With names {x, y} and defaults {y: 1}, a call with (5)
    // gives x = 5 and y = 1, and a call with (y = 2) throws because x has neither a value nor a
    // default.
    for (size_t i = 0; i < names.size(); ++i) {
        if (out[i]) continue;
        out[i] = defaultAt(i);
        if (!out[i]) throw JinjaError::runtime("Missing required argument '" + names[i] + "' for filter.");
    }
}

}  // namespace

// The bound pointers refer into args, kwargs and defaults, so they are read into the result before
// those arguments go out of scope.
BoundArguments resolveCallArguments(std::span<const Value> args, const KeywordArguments& kwargs,
                                    const std::vector<std::string>& parameters, const ArgumentDefaults& defaults) {
    // Sized to the parameter count so that bindValues can write one slot per parameter.
    std::vector<const Value*> values(parameters.size());
    bindValues(
        parameters, args.size(), [&](size_t i) -> const Value& { return args[i]; }, kwargs,
        [&](size_t i) { return defaults.find(parameters[i]); }, values.data());
    BoundArguments result;
    for (size_t i = 0; i < parameters.size(); ++i) result.set(parameters[i], *values[i]);
    return result;
}

// More names than BoundValues can hold are rejected here, because bind writes into that fixed-size
// array. Defaults are resolved by name once, into defaultAt_, so that bind can take them by
// position.
ParameterList::ParameterList(std::vector<std::string> names, std::vector<std::pair<std::string, Value>> defaults)
    : names(std::move(names)) {
    if (this->names.size() > BoundValues::capacity) throw JinjaError::runtime("Too many parameters in a declaration");
    for (const auto& [name, value] : defaults) this->defaults.set(name, value);
    defaultAt_.reserve(this->names.size());
    for (const auto& name : this->names) {
        const Value* fallback = this->defaults.find(name);
        // Parameters without a default hold nullopt, which bind turns into a null pointer and so
        // into a missing-argument error.
        defaultAt_.push_back(fallback ? std::optional<Value>(*fallback) : std::nullopt);
    }
}

// When `first` is given it becomes positional value 0 and shifts args by one. With first = x and
// args {a, b}, the count is 3 and positional(0) = x, positional(1) = a, positional(2) = b.
BoundValues ParameterList::bind(std::span<const Value> args, const KeywordArguments& kwargs, const Value* first) const {
    BoundValues bound;
    // The result keeps this list's address for lookups by name, and its slots point into args,
    // kwargs, `first` or defaultAt_, so all of them must outlive it.
    bound.parameters_ = this;
    size_t offset = first ? 1 : 0;
    bindValues(
        names, args.size() + offset,
        [&](size_t i) -> const Value& { return first && i == 0 ? *first : args[i - offset]; }, kwargs,
        [&](size_t i) { return defaultAt_[i] ? &*defaultAt_[i] : nullptr; }, bound.values_.data());
    return bound;
}

// Linear search over the declared names; the first match wins.
const Value& BoundValues::operator[](std::string_view name) const {
    const auto& names = parameters_->names;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return *values_[i];
    // Only reachable through a built-in reading a name it did not declare.
    return undefinedValue();
}

// A name that was not bound reads as the shared undefined value instead of throwing.
const Value& boundArgument(const BoundArguments& bound, std::string_view name) {
    if (const Value* value = bound.find(name)) return *value;
    return undefinedValue();
}

Value attributeLookup(const Value& item, std::string_view name) { return PropertyMembers::evaluate(item, name); }

// On an object the integer becomes its decimal key text, so 3 looks up "3". On an array it is an
// index checked against the size, and a negative index gives undefined rather than counting from
// the end. Any other kind gives undefined.
Value integerAttributeLookup(const Value& item, int64_t n) {
    if (item.isObject()) {
        if (const Value* entry = item.asObject().find(std::to_string(n))) return *entry;
        return Value::undefined();
    }
    if (item.isArray()) {
        const auto& items = item.asArray();
        if (n >= 0 && static_cast<uint64_t>(n) < items.size()) return items[static_cast<size_t>(n)];
        return Value::undefined();
    }
    return Value::undefined();
}

namespace RandomSource {
namespace {
// The engine is seeded once from random_device, and the mutex serialises uniform, uniformInRange
// and seed on it.
struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
};
Generator& generator() {
    static Generator shared;
    return shared;
}
}  // namespace

// Returns a value in [0, upperBound): an upperBound of 6 gives 0 to 5. An upperBound of 0 returns
// 0, because the range (0, upperBound - 1) would otherwise wrap to the largest uint64_t.
uint64_t uniform(uint64_t upperBound) {
    if (upperBound == 0) return 0;
    auto& g = generator();
    std::lock_guard lock(g.mutex);
    return std::uniform_int_distribution<uint64_t>(0, upperBound - 1)(g.engine);
}

// Both ends are inclusive. When high <= low the result is low without a draw: (3, 3) gives 3 and
// (5, 2) gives 5.
int64_t uniformInRange(int64_t low, int64_t high) {
    if (high <= low) return low;
    auto& g = generator();
    std::lock_guard lock(g.mutex);
    return std::uniform_int_distribution<int64_t>(low, high)(g.engine);
}

// Reseeding makes every later draw, from either range function, repeat for the same seed.
void seed(uint64_t seed) {
    auto& g = generator();
    std::lock_guard lock(g.mutex);
    g.engine.seed(seed);
}
}  // namespace RandomSource

namespace {
// strftime directives and the date-format patterns that print them.
const char* patternForDirective(char directive) {
    // An unknown directive returns nullptr, so the caller keeps it as literal text. Both %U and %W
    // map to "ww".
    switch (directive) {
        case 'a': return "EEE";
        case 'A': return "EEEE";
        case 'b': return "MMM";
        case 'B': return "MMMM";
        case 'c': return "EEE MMM d HH:mm:ss yyyy";
        case 'd': return "dd";
        case 'H': return "HH";
        case 'I': return "h";
        case 'j': return "DDD";
        case 'm': return "MM";
        case 'M': return "mm";
        case 'p': return "a";
        case 'S': return "ss";
        case 'U': return "ww";
        case 'w': return "e";
        case 'W': return "ww";
        case 'x': return "MM/dd/yyyy";
        case 'X': return "HH:mm:ss";
        case 'y': return "yy";
        case 'Y': return "yyyy";
        case 'z': return "Z";
        case 'Z': return "zzz";
        default: return nullptr;
    }
}

// Literal text in a date-format pattern: quoted, with a single quote written as two.
void appendQuotedLiteral(std::string& pattern, std::string& literal) {
    // Nothing is written when no literal text is buffered, since a pair of quotes with nothing
    // between them would stand for a literal single quote in the pattern.
    if (literal.empty()) return;
    pattern += '\'';
    for (char c : literal) {
        // For example, the literal text it's becomes 'it''s'.
        if (c == '\'') pattern += "''";
        else pattern += c;
    }
    pattern += '\'';
    literal.clear();
}
}  // namespace

// Literal text is buffered until a known directive appears, then flushed in quotes ahead of that
// directive's field. For "%Y-%m": %Y adds yyyy, "-" is buffered, and %m flushes '-' and adds MM,
// giving yyyy'-'MM.
std::string formatStrftime(foundation::Date date, std::string_view format) {
    std::string pattern;
    std::string literal;
    size_t i = 0;
    while (i < format.size()) {
        size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            literal.append(format.substr(i));
            break;
        }
        literal.append(format.substr(i, percent - i));
        i = percent + 1;
        // A lone % at the end of the format is printed as itself.
        if (i >= format.size()) {
            literal += '%';
            break;
        }
        char directive = format[i];
        ++i;
        if (directive == '%') {
            // Printed as a bare "%"; carried as literal text so the pattern never reads it as a field.
            literal += '%';
        } else if (const char* field = patternForDirective(directive)) {
            appendQuotedLiteral(pattern, literal);
            pattern += field;
        } else {
            // An unknown directive such as %q is kept whole as the literal text %q.
            literal += '%';
            literal += directive;
        }
    }
    appendQuotedLiteral(pattern, literal);
    // An empty format returns an empty string without calling the date formatter.
    if (pattern.empty()) return "";
    return foundation::formatDate(date, pattern);
}

std::string htmlEscaped(std::string_view text) {
    // The escaped size is checked against the limit before the escaped string is built.
    limits::ensureStringSize(foundation::text::htmlEscapedSize(text));
    return foundation::text::htmlEscaped(text);
}

// Each view points into `text`, so the views are valid only while that storage lives. A non-empty
// text has at least two boundaries, so the reservation never underflows.
std::vector<std::string_view> characterViews(std::string_view text) {
    std::vector<std::string_view> views;
    if (text.empty()) return views;
    auto bounds = fastText::characterBoundaries(text);
    views.reserve(bounds.size() - 1);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) views.push_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return views;
}

// True when the Character begins with a White_Space scalar.
bool isCharacterWhitespace(std::string_view character) { return fastText::whitespaceLengthAt(character, 0) > 0; }

// The first non-space Character after white space, or at the start, is uppercased and the others
// are lowercased, with white space kept as it is: "hELLO wORLD" becomes "Hello World". Full case
// mapping can change lengths, so the reservation is only a hint.
std::string capitalizedWords(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    bool atWordStart = true;
    for (std::string_view character : characterViews(text)) {
        if (isCharacterWhitespace(character)) {
            result.append(character);
            atWordStart = true;
        } else if (atWordStart) {
            result += fastText::uppercased(character);
            atWordStart = false;
        } else {
            result += fastText::lowercased(character);
        }
    }
    return result;
}

// Inserts at every boundary, both ends included, until `limit` insertions have been made. With
// "ab" and "-", the boundaries {0, 1, 2} give "-a-b-", a limit of 1 gives "-ab", and the empty
// text gives "-". A limit of zero or less inserts nothing.
std::string insertingAtCharacterBoundaries(std::string_view text, std::string_view insertion,
                                           std::optional<int64_t> limit) {
    std::vector<size_t> bounds = fastText::characterBoundaries(text);
    std::string result;
    int64_t inserted = 0;
    size_t previous = 0;
    for (size_t boundary : bounds) {
        result.append(text.substr(previous, boundary - previous));
        previous = boundary;
        if (!limit || inserted < *limit) {
            result.append(insertion);
            ++inserted;
            // The size is checked after each insertion, so a long text with a long insertion fails
            // before it grows without bound.
            limits::ensureStringSize(result.size());
        }
    }
    result.append(text.substr(previous));
    return result;
}

}  // namespace jinja
