/*
 * Gives the template syntax tree (Expression, Statement, Node, Macro) structural equality,
 * hashing, a short debug description and a keyed JSON encoding that can be read back. For each
 * case, equality and hashing visit the same fields. Text is compared with
 * fastText::canonicallyEqual and hashed after NFC normalization, and keyword arguments are
 * compared and hashed without regard to order. Encoding writes every value as a one-member object
 * named after its case, whose payload holds positional members "_0", "_1", … and named members.
 * Decoding goes through a Reader that checks each member, keeps a coding path for DecodingError
 * messages and caps nesting at 1000. Case and operator names live in tables indexed by enum value,
 * so each table's order must follow its enum.
 */
#include "Jinja/AST.hpp"

#include <array>
#include <unordered_map>

#include "Jinja/Error.hpp"
#include "Jinja/TextFastPaths.hpp"
#include "Platform/Foundation/Numbers.hpp"
#include "Platform/Foundation/Text.hpp"

namespace jinja {

// ---------------------------------------------------------------------------------------------
// Hashing helpers

void hashCombine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Pure-ASCII text is unchanged by NFC, so it is hashed directly. The first byte at or above 0x80
// switches to hashing the NFC form instead. This way a precomposed "é" and "e" plus a combining
// accent get the same hash.
size_t hashText(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return std::hash<std::string>{}(foundation::text::normalized(text, foundation::text::NormalizationForm::nfc));
    return std::hash<std::string_view>{}(text);
}

namespace {

// -0.0 == 0.0 holds, so both are sent to 0 here and the hash stays consistent with the plain ==
// used for numbers.
size_t hashDouble(double d) {
    if (d == 0.0) return 0;
    return std::hash<double>{}(d);
}

// Compares sizes first, then elements pairwise in order with each type's operator==.
template <class T>
bool listEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// Like listEqual, but each string is compared with canonicallyEqual instead of byte equality.
bool stringListEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!fastText::canonicallyEqual(a[i], b[i])) return false;
    return true;
}

// Two empty optionals are equal, one empty and one set are not, and two set ones compare their
// values.
template <class T>
bool optionalEqual(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

// Position-sensitive: the same keys and values in a different order compare unequal, matching
// hashOrdered.
bool orderedEqual(const Expression::Entries& a, const Expression::Entries& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto& x = a.at(i);
        const auto& y = b.at(i);
        if (!fastText::canonicallyEqual(x.first, y.first) || !(x.second == y.second)) return false;
    }
    return true;
}

// Order-independent: equal sizes plus a successful lookup in b, with an equal value, for every key
// of a. Lookup goes through b.find, which yields null when the key is absent.
bool unorderedEqual(const Expression::Keywords& a, const Expression::Keywords& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const Expression* other = b.find(key);
        if (!other || !(value == *other)) return false;
    }
    return true;
}

// The length is mixed in before the element hashes, in order, so order matters just as it does for
// listEqual.
template <class T>
void hashList(size_t& seed, const std::vector<T>& list) {
    hashCombine(seed, list.size());
    for (const auto& item : list) hashCombine(seed, item.hash());
}

void hashStrings(size_t& seed, const std::vector<std::string>& list) {
    hashCombine(seed, list.size());
    for (const auto& item : list) hashCombine(seed, hashText(item));
}

// A presence flag (1 or 0) is mixed in first, so an absent value and a present one whose hash is 0
// still differ.
template <class T>
void hashOptional(size_t& seed, const std::optional<T>& value) {
    hashCombine(seed, value ? 1 : 0);
    if (value) hashCombine(seed, value->hash());
}

// Mixes the count, then each key's text hash followed by its value hash, in map order, consistent
// with orderedEqual.
void hashOrdered(size_t& seed, const Expression::Entries& map) {
    hashCombine(seed, map.size());
    for (const auto& [key, value] : map) {
        hashCombine(seed, hashText(key));
        hashCombine(seed, value.hash());
    }
}

// Each key/value pair is hashed into its own fresh seed, and the pair hashes are XORed, so the
// result does not depend on iteration order. For example, {a: x, b: y} and {b: y, a: x} both give
// hash(a,x) ^ hash(b,y), as unorderedEqual requires.
void hashUnordered(size_t& seed, const Expression::Keywords& map) {
    size_t combined = 0;
    for (const auto& [key, value] : map) {
        size_t pair = 0;
        hashCombine(pair, hashText(key));
        hashCombine(pair, value.hash());
        combined ^= pair;
    }
    hashCombine(seed, combined);
}

// Spellings indexed by the UnaryOp value: index 0 is "not" and index 3 is "*". binaryRaw below
// does the same for all 18 BinaryOp values, so both arrays must list operators in enum declaration
// order.
constexpr std::array<std::string_view, 4> unaryRaw = {"not", "-", "+", "*"};
constexpr std::array<std::string_view, 18> binaryRaw = {"+",  "-",  "*", "/",  "//", "**",  "%",   "~",  "==",
                                                        "!=", "<",  "<=", ">", ">=", "and", "or", "in", "not in"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operators

std::string_view Expression::rawValue(UnaryOp op) { return unaryRaw[static_cast<size_t>(op)]; }
// Indexes the table directly with the enumerator's value, so op must be one of the declared
// operators.
std::string_view Expression::rawValue(BinaryOp op) { return binaryRaw[static_cast<size_t>(op)]; }

// Linear search for an exact spelling match. For example, "-" yields index 1 (minus), while "not
// in" or an unknown string yields nullopt, because only binaryRaw holds that spelling.
std::optional<Expression::UnaryOp> Expression::unaryOp(std::string_view raw) {
    for (size_t i = 0; i < unaryRaw.size(); ++i)
        if (unaryRaw[i] == raw) return static_cast<UnaryOp>(i);
    return std::nullopt;
}

// Same search over the binary table; "not in" is the one two-word spelling and must match exactly,
// with a single space.
std::optional<Expression::BinaryOp> Expression::binaryOp(std::string_view raw) {
    for (size_t i = 0; i < binaryRaw.size(); ++i)
        if (binaryRaw[i] == raw) return static_cast<BinaryOp>(i);
    return std::nullopt;
}

// Built once on first use and returned by reference. The listed order matches unaryRaw.
const std::vector<Expression::UnaryOp>& Expression::allUnaryOps() {
    static const std::vector<UnaryOp> all = {UnaryOp::not_, UnaryOp::minus, UnaryOp::plus, UnaryOp::splat};
    return all;
}

// Casts each index of binaryRaw back to BinaryOp, so the list holds exactly the 18 operators in
// table order.
const std::vector<Expression::BinaryOp>& Expression::allBinaryOps() {
    static const std::vector<BinaryOp> all = [] {
        std::vector<BinaryOp> ops;
        for (size_t i = 0; i < binaryRaw.size(); ++i) ops.push_back(static_cast<BinaryOp>(i));
        return ops;
    }();
    return all;
}

// ---------------------------------------------------------------------------------------------
// Equality

bool operator==(const Expression& a, const Expression& b) {
    // Values sharing the same box are equal without walking their contents, which keeps
    // comparisons of shared subtrees cheap.
    if (a.box_ == b.box_) return true;
    // From here on both sides are known to hold the same case, so each as<…>() below reads the
    // matching payload type.
    if (a.kind() != b.kind()) return false;
    using E = Expression;
    switch (a.kind()) {
        // Strings compare by canonical equivalence, not bytes, which is why hashText normalizes
        // before hashing.
        case E::Case::string: return fastText::canonicallyEqual(a.as<E::String>()->value, b.as<E::String>()->value);
        // Plain double comparison, so number(0.0) equals number(-0.0). An integer and a number
        // with the same value never compare equal, because their kinds differ.
        case E::Case::number: return a.as<E::Number>()->value == b.as<E::Number>()->value;
        case E::Case::integer: return a.as<E::Integer>()->value == b.as<E::Integer>()->value;
        case E::Case::boolean: return a.as<E::Boolean>()->value == b.as<E::Boolean>()->value;
        case E::Case::null: return true;
        case E::Case::array: return listEqual(a.as<E::Array>()->elements, b.as<E::Array>()->elements);
        case E::Case::tuple: return listEqual(a.as<E::Tuple>()->elements, b.as<E::Tuple>()->elements);
        // Object literals keep insertion order, and entries in a different order make the
        // expressions unequal.
        case E::Case::object: return orderedEqual(a.as<E::Object>()->entries, b.as<E::Object>()->entries);
        case E::Case::identifier: return fastText::canonicallyEqual(a.as<E::Identifier>()->name, b.as<E::Identifier>()->name);
        case E::Case::unary: {
            auto x = a.as<E::Unary>(), y = b.as<E::Unary>();
            return x->op == y->op && x->operand == y->operand;
        }
        case E::Case::binary: {
            auto x = a.as<E::Binary>(), y = b.as<E::Binary>();
            return x->op == y->op && x->left == y->left && x->right == y->right;
        }
        case E::Case::ternary: {
            auto x = a.as<E::Ternary>(), y = b.as<E::Ternary>();
            return x->value == y->value && x->test == y->test && optionalEqual(x->alternate, y->alternate);
        }
        case E::Case::call: {
            auto x = a.as<E::Call>(), y = b.as<E::Call>();
            // Positional arguments must match in order, while keyword arguments match regardless
            // of order.
            return x->callee == y->callee && listEqual(x->args, y->args) && unorderedEqual(x->kwargs, y->kwargs);
        }
        case E::Case::member: {
            auto x = a.as<E::Member>(), y = b.as<E::Member>();
            // The computed flag takes part, so a.b and a["b"] style accesses differ even with
            // equal object and property.
            return x->object == y->object && x->property == y->property && x->computed == y->computed;
        }
        case E::Case::slice: {
            auto x = a.as<E::Slice>(), y = b.as<E::Slice>();
            return x->value == y->value && optionalEqual(x->start, y->start) && optionalEqual(x->stop, y->stop) &&
                   optionalEqual(x->step, y->step);
        }
        case E::Case::filter: {
            auto x = a.as<E::Filter>(), y = b.as<E::Filter>();
            return x->operand == y->operand && fastText::canonicallyEqual(x->name, y->name) && listEqual(x->args, y->args) &&
                   unorderedEqual(x->kwargs, y->kwargs);
        }
        case E::Case::test: {
            auto x = a.as<E::Test>(), y = b.as<E::Test>();
            return x->operand == y->operand && fastText::canonicallyEqual(x->name, y->name) && listEqual(x->args, y->args) &&
                   x->negated == y->negated;
        }
    }
    // Reached only if the kind falls outside the declared cases.
    return false;
}

// Loop variables are equal when they are the same kind and their names match one by one under
// canonical text equality.
bool operator==(const Statement::LoopVar& a, const Statement::LoopVar& b) {
    return a.kind == b.kind && stringListEqual(a.names, b.names);
}

bool operator==(const Statement& a, const Statement& b) {
    // Same shortcut and kind check as for expressions.
    if (a.box_ == b.box_) return true;
    if (a.kind() != b.kind()) return false;
    using S = Statement;
    switch (a.kind()) {
        case S::Case::program: return listEqual(a.as<S::Program>()->nodes, b.as<S::Program>()->nodes);
        case S::Case::set: {
            auto x = a.as<S::Set>(), y = b.as<S::Set>();
            return x->target == y->target && optionalEqual(x->value, y->value) && listEqual(x->body, y->body);
        }
        case S::Case::if_: {
            auto x = a.as<S::If>(), y = b.as<S::If>();
            return x->condition == y->condition && listEqual(x->body, y->body) && listEqual(x->alternate, y->alternate);
        }
        case S::Case::for_: {
            auto x = a.as<S::For>(), y = b.as<S::For>();
            return x->loopVar == y->loopVar && x->iterable == y->iterable && listEqual(x->body, y->body) &&
                   listEqual(x->defaultBlock, y->defaultBlock) && optionalEqual(x->test, y->test);
        }
        case S::Case::macro: {
            auto x = a.as<S::Macro>(), y = b.as<S::Macro>();
            return fastText::canonicallyEqual(x->name, y->name) && stringListEqual(x->parameters, y->parameters) &&
                   orderedEqual(x->defaults, y->defaults) && listEqual(x->body, y->body);
        }
        // Break and continue carry no payload, so matching kinds are enough.
        case S::Case::break_:
        case S::Case::continue_: return true;
        case S::Case::call: {
            auto x = a.as<S::Call>(), y = b.as<S::Call>();
            // A call with no caller arguments differs from one with an empty caller-argument list.
            if (!(x->callable == y->callable) || x->callerArgs.has_value() != y->callerArgs.has_value()) return false;
            if (x->callerArgs && !listEqual(*x->callerArgs, *y->callerArgs)) return false;
            return listEqual(x->body, y->body);
        }
        case S::Case::filter: {
            auto x = a.as<S::Filter>(), y = b.as<S::Filter>();
            return x->filterExpr == y->filterExpr && listEqual(x->body, y->body);
        }
        case S::Case::generation: return listEqual(a.as<S::Generation>()->nodes, b.as<S::Generation>()->nodes);
    }
    return false;
}

// Same shortcut and kind check. Expression and statement nodes then defer to those types'
// equality.
bool operator==(const Node& a, const Node& b) {
    if (a.box_ == b.box_) return true;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Node::Case::text: return fastText::canonicallyEqual(a.as<Node::Text>()->value, b.as<Node::Text>()->value);
        case Node::Case::expression: return *a.as<Expression>() == *b.as<Expression>();
        case Node::Case::statement: return *a.as<Statement>() == *b.as<Statement>();
        case Node::Case::comment: return fastText::canonicallyEqual(a.as<Node::Comment>()->value, b.as<Node::Comment>()->value);
    }
    return false;
}

// Macros have no case tag and compare field by field, with defaults order-sensitive.
bool operator==(const Macro& a, const Macro& b) {
    return fastText::canonicallyEqual(a.name, b.name) && stringListEqual(a.parameters, b.parameters) &&
           orderedEqual(a.defaults, b.defaults) && listEqual(a.body, b.body);
}

// ---------------------------------------------------------------------------------------------
// Hashing

size_t Expression::hash() const {
    // The case index is mixed in first, so an array and a tuple with the same elements hash
    // differently. Each case then mixes exactly the fields its operator== compares, using the same
    // text, ordered and unordered helpers, so equal expressions hash alike.
    size_t seed = 0;
    hashCombine(seed, static_cast<size_t>(kind()));
    switch (kind()) {
        case Case::string: hashCombine(seed, hashText(as<String>()->value)); break;
        case Case::number: hashCombine(seed, hashDouble(as<Number>()->value)); break;
        case Case::integer: hashCombine(seed, std::hash<int64_t>{}(as<Integer>()->value)); break;
        case Case::boolean: hashCombine(seed, as<Boolean>()->value ? 1 : 0); break;
        case Case::null: break;
        case Case::array: hashList(seed, as<Array>()->elements); break;
        case Case::tuple: hashList(seed, as<Tuple>()->elements); break;
        case Case::object: hashOrdered(seed, as<Object>()->entries); break;
        case Case::identifier: hashCombine(seed, hashText(as<Identifier>()->name)); break;
        case Case::unary:
            // Operators are hashed by their spelling rather than their enum value, and the result
            // is still one hash per operator.
            hashCombine(seed, std::hash<std::string_view>{}(rawValue(as<Unary>()->op)));
            hashCombine(seed, as<Unary>()->operand.hash());
            break;
        case Case::binary: {
            auto b = as<Binary>();
            hashCombine(seed, std::hash<std::string_view>{}(rawValue(b->op)));
            hashCombine(seed, b->left.hash());
            hashCombine(seed, b->right.hash());
            break;
        }
        case Case::ternary: {
            auto t = as<Ternary>();
            hashCombine(seed, t->value.hash());
            hashCombine(seed, t->test.hash());
            // hashOptional adds a presence flag, so a ternary without an alternate differs from
            // one whose alternate hashes to 0.
            hashOptional(seed, t->alternate);
            break;
        }
        case Case::call: {
            auto c = as<Call>();
            hashCombine(seed, c->callee.hash());
            hashList(seed, c->args);
            hashUnordered(seed, c->kwargs);
            break;
        }
        case Case::member: {
            auto m = as<Member>();
            hashCombine(seed, m->object.hash());
            hashCombine(seed, m->property.hash());
            // Mixed in because equality compares computed as well.
            hashCombine(seed, m->computed ? 1 : 0);
            break;
        }
        case Case::slice: {
            auto s = as<Slice>();
            hashCombine(seed, s->value.hash());
            hashOptional(seed, s->start);
            hashOptional(seed, s->stop);
            hashOptional(seed, s->step);
            break;
        }
        case Case::filter: {
            auto f = as<Filter>();
            hashCombine(seed, f->operand.hash());
            hashCombine(seed, hashText(f->name));
            hashList(seed, f->args);
            hashUnordered(seed, f->kwargs);
            break;
        }
        case Case::test: {
            auto t = as<Test>();
            hashCombine(seed, t->operand.hash());
            hashCombine(seed, hashText(t->name));
            hashList(seed, t->args);
            hashCombine(seed, t->negated ? 1 : 0);
            break;
        }
    }
    return seed;
}

// A single variable with exactly one name hashes only that name. Any other shape hashes the whole
// list with its count. The kind is mixed in first, so the two shapes cannot collide on the same
// names.
size_t Statement::LoopVar::hash() const {
    size_t seed = 0;
    hashCombine(seed, static_cast<size_t>(kind));
    if (kind == Case::single && names.size() == 1)
        hashCombine(seed, hashText(names[0]));
    else
        hashStrings(seed, names);
    return seed;
}

// Follows the same pattern as Expression::hash: the case index first, then every field Statement
// equality compares, in the same order.
size_t Statement::hash() const {
    size_t seed = 0;
    hashCombine(seed, static_cast<size_t>(kind()));
    switch (kind()) {
        case Case::program: hashList(seed, as<Program>()->nodes); break;
        case Case::set: {
            auto s = as<Set>();
            hashCombine(seed, s->target.hash());
            hashOptional(seed, s->value);
            hashList(seed, s->body);
            break;
        }
        case Case::if_: {
            auto s = as<If>();
            hashCombine(seed, s->condition.hash());
            hashList(seed, s->body);
            hashList(seed, s->alternate);
            break;
        }
        case Case::for_: {
            auto s = as<For>();
            hashCombine(seed, s->loopVar.hash());
            hashCombine(seed, s->iterable.hash());
            hashList(seed, s->body);
            hashList(seed, s->defaultBlock);
            hashOptional(seed, s->test);
            break;
        }
        case Case::macro: {
            auto s = as<Macro>();
            hashCombine(seed, hashText(s->name));
            hashStrings(seed, s->parameters);
            // The macro statement's defaults are order-sensitive, matching orderedEqual in its
            // equality.
            hashOrdered(seed, s->defaults);
            hashList(seed, s->body);
            break;
        }
        case Case::break_:
        case Case::continue_: break;
        case Case::call: {
            auto s = as<Call>();
            hashCombine(seed, s->callable.hash());
            // The presence flag keeps "no caller args" and "empty caller args" apart, as equality
            // does.
            hashCombine(seed, s->callerArgs ? 1 : 0);
            if (s->callerArgs) hashList(seed, *s->callerArgs);
            hashList(seed, s->body);
            break;
        }
        case Case::filter: {
            auto s = as<Filter>();
            hashCombine(seed, s->filterExpr.hash());
            hashList(seed, s->body);
            break;
        }
        case Case::generation: hashList(seed, as<Generation>()->nodes); break;
    }
    return seed;
}

// The node case is mixed in before the payload, so a text node and a comment node with the same
// text hash differently.
size_t Node::hash() const {
    size_t seed = 0;
    hashCombine(seed, static_cast<size_t>(kind()));
    switch (kind()) {
        case Case::text: hashCombine(seed, hashText(as<Text>()->value)); break;
        case Case::expression: hashCombine(seed, as<Expression>()->hash()); break;
        case Case::statement: hashCombine(seed, as<Statement>()->hash()); break;
        case Case::comment: hashCombine(seed, hashText(as<Comment>()->value)); break;
    }
    return seed;
}

// Has no case tag, so the name is the first thing mixed in.
size_t Macro::hash() const {
    size_t seed = 0;
    hashCombine(seed, hashText(name));
    hashStrings(seed, parameters);
    hashOrdered(seed, defaults);
    hashList(seed, body);
    return seed;
}

// ---------------------------------------------------------------------------------------------
// Debug rendering (used in "Invalid target for assignment: " messages)

std::string Expression::debugDescription() const {
    // Gives only the case name plus a short detail: the literal value, the operator, an element
    // count or a filter/test name. Nested expressions are never rendered, so output stays short
    // for any tree size.
    switch (kind()) {
        case Case::string: return "string(" + foundation::debugQuoted(as<String>()->value) + ")";
        // formatDouble keeps the text consistent with how numbers are shown elsewhere in the
        // program.
        case Case::number: return "number(" + foundation::formatDouble(as<Number>()->value) + ")";
        case Case::integer: return "integer(" + std::to_string(as<Integer>()->value) + ")";
        case Case::boolean: return std::string("boolean(") + (as<Boolean>()->value ? "true" : "false") + ")";
        case Case::null: return "null";
        case Case::array: return "array(" + std::to_string(as<Array>()->elements.size()) + " elements)";
        case Case::tuple: return "tuple(" + std::to_string(as<Tuple>()->elements.size()) + " elements)";
        case Case::object: return "object(" + std::to_string(as<Object>()->entries.size()) + " entries)";
        case Case::identifier: return "identifier(" + foundation::debugQuoted(as<Identifier>()->name) + ")";
        case Case::unary: return "unary(" + std::string(rawValue(as<Unary>()->op)) + ")";
        case Case::binary: return "binary(" + std::string(rawValue(as<Binary>()->op)) + ")";
        case Case::ternary: return "ternary";
        case Case::call: return "call";
        case Case::member: return "member";
        case Case::slice: return "slice";
        case Case::filter: return "filter(" + foundation::debugQuoted(as<Filter>()->name) + ")";
        case Case::test: return "test(" + foundation::debugQuoted(as<Test>()->name) + ")";
    }
    // Reached only for a kind outside the declared cases.
    return "expression";
}


// ---------------------------------------------------------------------------------------------
// Keyed form: each enumeration value is {"<case>": {payload members}}; unlabelled payload elements
// are named "_<position>".

namespace {

using foundation::JSONType;
using foundation::JSONValue;
using foundation::JSONWriter;

// Case names indexed by Expression::Case value. encode writes expressionCases[kind], and Reader
// maps a key back to its index, so the order must follow the enum.
constexpr std::array<std::string_view, 17> expressionCases = {
    "string", "number", "integer", "boolean", "null", "array", "tuple", "object", "identifier",
    "unary", "binary", "ternary", "call", "member", "slice", "filter", "test"};
// Keys are the plain words "if", "for", "break" and "continue", even though the matching
// enumerators carry a trailing underscore.
constexpr std::array<std::string_view, 10> statementCases = {
    "program", "set", "if", "for", "macro", "break", "continue", "call", "filter", "generation"};
constexpr std::array<std::string_view, 4> nodeCases = {"text", "expression", "statement", "comment"};
// Index 0 is single and index 1 is tuple, matching LoopVar::Case.
constexpr std::array<std::string_view, 2> loopVarCases = {"single", "tuple"};

// Each element writes its own keyed form through encode, so the array holds nested case objects.
template <class T>
void writeList(JSONWriter& w, const std::vector<T>& list) {
    w.beginArray();
    for (const auto& item : list) item.encode(w);
    w.endArray();
}

void writeStrings(JSONWriter& w, const std::vector<std::string>& list) {
    w.beginArray();
    for (const auto& item : list) w.value(item);
    w.endArray();
}

// Writes a flat array that alternates key and value to keep entry order. For example, {a: 1, b: x}
// becomes ["a", {…}, "b", {…}]. Reader::ordered reads this form back two items at a time.
void writeOrdered(JSONWriter& w, const Expression::Entries& map) {
    w.beginArray();
    for (const auto& [key, value] : map) {
        w.value(key);
        value.encode(w);
    }
    w.endArray();
}

// Keyword maps become a JSON object keyed by argument name, since their order does not matter for
// equality.
void writeKeyed(JSONWriter& w, const Expression::Keywords& map) {
    w.beginObject();
    for (const auto& [key, value] : map) {
        w.key(key);
        value.encode(w);
    }
    w.endObject();
}

// Names used in mismatch messages. Integer and floating JSON values are both called "Number", and
// a missing value is called "nothing".
const char* typeDescription(const JSONValue& json) {
    if (!json.exists()) return "nothing";
    switch (json.type()) {
        case JSONType::null: return "null";
        case JSONType::boolean: return "Bool";
        case JSONType::integer:
        case JSONType::number: return "Number";
        case JSONType::string: return "String";
        case JSONType::array: return "Array";
        case JSONType::object: return "Dictionary";
    }
    return "nothing";
}

// Reads with a coding path for the errors it throws.
class Reader {
public:
    // The current path is copied into the error, so the path must be pushed before the failing
    // check to name the offending member.
    [[noreturn]] void fail(DecodingError::Case kind, std::string description) const {
        throw DecodingError(kind, path_, std::move(description));
    }
    // Produces messages such as "Expected to decode String but found Number instead."
    [[noreturn]] void mismatch(const char* expected, const JSONValue& found) const {
        fail(DecodingError::Case::typeMismatch,
             std::string("Expected to decode ") + expected + " but found " + typeDescription(found) + " instead.");
    }

    // Every push is paired with a pop on the success path. Failure paths throw with the pushed
    // entries still in place, so they appear in the error.
    void push(std::string key) { path_.push_back(std::move(key)); }
    void pop() { path_.pop_back(); }

    // Returns the value unchanged once it is known to be an object. array below does the same for
    // arrays.
    JSONValue object(const JSONValue& json) const {
        if (!json.exists() || !json.isObject()) mismatch("Dictionary<String, Any>", json);
        return json;
    }
    JSONValue array(const JSONValue& json) const {
        if (!json.exists() || !json.isArray()) mismatch("Array<Any>", json);
        return json;
    }

    // The one recognised case member of an enumeration value: its index and its payload container.
    template <size_t N>
    std::pair<size_t, JSONValue> enumeration(const JSONValue& json, const std::array<std::string_view, N>& cases,
                                             const char* typeName) {
        // Counts the keys that name a known case and ignores any others. For example, {"string":
        // {…}, "x": 1} is accepted, but {"string": …, "integer": …} gives a count of 2 and fails.
        // The chosen key is pushed only while its payload is checked to be an object, so a
        // non-object payload is reported under that case name.
        JSONValue container = object(json);
        std::optional<std::pair<size_t, JSONValue>> found;
        size_t count = 0;
        std::string name;
        for (const auto& [key, value] : container.members()) {
            for (size_t i = 0; i < N; ++i) {
                if (cases[i] == key) {
                    ++count;
                    found = std::make_pair(i, value);
                    name = key;
                }
            }
        }
        // No recognised key, or more than one, is reported as a type mismatch.
        if (count != 1)
            fail(DecodingError::Case::typeMismatch, "Invalid number of keys found, expected one.");
        (void)typeName;
        push(name);
        JSONValue payload = object(found->second);
        pop();
        return {found->first, payload};
    }

    // A missing key fails with keyNotFound, and the path does not include the key. A null value
    // fails with valueNotFound, and the key is pushed first. On success the value is returned
    // without touching the path, and callers push the key themselves.
    JSONValue required(const JSONValue& container, const std::string& key, const char* typeName) {
        JSONValue value = container.member(key);
        if (!value.exists())
            fail(DecodingError::Case::keyNotFound, "No value associated with key \"" + key + "\".");
        if (value.isNull()) {
            push(key);
            fail(DecodingError::Case::valueNotFound, std::string("Expected ") + typeName + " value but found null instead.");
        }
        return value;
    }

    // The key is on the path during the type check, so an error reads as at that member.
    std::string string(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "String");
        push(key);
        if (!v.isString()) mismatch("String", v);
        pop();
        return v.asString();
    }
    // asInt64 can still throw for an integer that does not fit. That JSONError is turned into a
    // dataCorrupted DecodingError carrying the current path.
    int64_t integer(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Int");
        push(key);
        if (!v.isInteger()) mismatch("Int", v);
        int64_t result;
        try {
            result = v.asInt64();
        } catch (const foundation::JSONError&) {
            fail(DecodingError::Case::dataCorrupted, "Parsed JSON number does not fit in Int.");
        }
        pop();
        return result;
    }
    double number(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Double");
        push(key);
        if (!v.isNumber()) mismatch("Double", v);
        pop();
        return v.asDouble();
    }
    bool boolean(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Bool");
        push(key);
        if (!v.isBool()) mismatch("Bool", v);
        pop();
        return v.asBool();
    }

    // Recurses through readExpression with the key pushed, so nested errors carry the full path
    // down to the failing member.
    Expression expression(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Expression");
        push(key);
        Expression e = readExpression(v);
        pop();
        return e;
    }
    // Unlike required, an absent key and an explicit null both mean "no value". This matches
    // encode, which leaves absent optionals out.
    std::optional<Expression> optionalExpression(const JSONValue& container, const std::string& key) {
        JSONValue v = container.member(key);
        if (!v.exists() || v.isNull()) return std::nullopt;
        push(key);
        Expression e = readExpression(v);
        pop();
        return e;
    }
    // Each element's path gets an "Index n" entry, counted from 0. The container key is pushed by
    // the caller.
    std::vector<Expression> expressions(const JSONValue& json) {
        std::vector<Expression> list;
        size_t index = 0;
        for (const auto& item : array(json).items()) {
            push("Index " + std::to_string(index++));
            list.push_back(readExpression(item));
            pop();
        }
        return list;
    }
    std::vector<Expression> expressions(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Array<Expression>");
        push(key);
        auto list = expressions(v);
        pop();
        return list;
    }
    // Same per-element "Index n" path as expressions. Each element is decoded through readNode, so
    // the depth guard applies.
    std::vector<Node> nodes(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Array<Node>");
        push(key);
        std::vector<Node> list;
        size_t index = 0;
        for (const auto& item : array(v).items()) {
            push("Index " + std::to_string(index++));
            list.push_back(readNode(item));
            pop();
        }
        pop();
        return list;
    }
    // Every element must be a string. The first one that is not fails with its "Index n" on the
    // path.
    std::vector<std::string> strings(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Array<String>");
        push(key);
        std::vector<std::string> list;
        size_t index = 0;
        for (const auto& item : array(v).items()) {
            push("Index " + std::to_string(index++));
            if (!item.isString()) mismatch("String", item);
            list.push_back(item.asString());
            pop();
        }
        pop();
        return list;
    }
    // Reads the flat key/value array from writeOrdered: even positions must be string keys and odd
    // positions their values. A repeated key is checked first and fails as dataCorrupted. A key
    // with no value after it fails next. For example, ["a", {…}, "b"] reads "a", then at i = 2
    // finds that 3 >= 3 and fails.
    Expression::Entries ordered(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Array<Any>");
        push(key);
        auto items = array(v).items();
        Expression::Entries map;
        for (size_t i = 0; i < items.size(); i += 2) {
            if (!items[i].isString()) {
                push("Index " + std::to_string(i));
                mismatch("String", items[i]);
            }
            std::string name = items[i].asString();
            if (map.contains(name))
                fail(DecodingError::Case::dataCorrupted, "Duplicate key at offset " + std::to_string(i));
            if (i + 1 >= items.size())
                fail(DecodingError::Case::dataCorrupted, "Unkeyed container reached end before value in key-value pair");
            push("Index " + std::to_string(i + 1));
            map.set(name, readExpression(items[i + 1]));
            pop();
        }
        pop();
        return map;
    }
    // Reads a JSON object as keyword arguments, each value under its own name on the path. Entries
    // are inserted in the order members() yields them.
    Expression::Keywords keyed(const JSONValue& container, const std::string& key) {
        JSONValue v = required(container, key, "Dictionary<String, Expression>");
        push(key);
        Expression::Keywords map;
        for (const auto& [name, item] : object(v).members()) {
            push(name);
            map.set(name, readExpression(item));
            pop();
        }
        pop();
        return map;
    }
    // Reads the spelling as a required string, then parses it with the given table lookup such as
    // Expression::binaryOp. An unknown spelling fails as dataCorrupted with the key on the path.
    template <class Op>
    Op op(const JSONValue& container, const std::string& key, std::optional<Op> (*parse)(std::string_view)) {
        std::string raw = string(container, key);
        auto result = parse(raw);
        if (!result) {
            push(key);
            fail(DecodingError::Case::dataCorrupted, "Cannot initialize operator from invalid String value " + raw);
        }
        return *result;
    }

    Expression readExpression(const JSONValue& json);
    Statement readStatement(const JSONValue& json);
    Node readNode(const JSONValue& json);
    Statement::LoopVar readLoopVar(const JSONValue& json);
    Macro readMacro(const JSONValue& json);

    // The number of nested readExpression, readStatement and readNode calls currently active, kept
    // by ReadDepth.
    size_t depth = 0;

private:
    // Keys and "Index n" entries from the root down to the value being read, copied into each
    // DecodingError.
    std::vector<std::string> path_;
};

// Bounds how deeply a keyed form read from outside may nest.
class ReadDepth {
public:
    // Each guarded read raises the count on entry. The 1001st nested level fails with
    // dataCorrupted, which bounds recursion on deeply nested input.
    explicit ReadDepth(Reader& reader) : reader_(reader) {
        if (++reader_.depth > 1000) reader_.fail(DecodingError::Case::dataCorrupted, "Nesting is too deep");
    }
    // Runs on every exit from a guarded read that got past the check, including exceptions thrown
    // deeper, so the count falls back as frames unwind.
    ~ReadDepth() { --reader_.depth; }
    // Copying is disabled so one guard always stands for exactly one increment.
    ReadDepth(const ReadDepth&) = delete;
    ReadDepth& operator=(const ReadDepth&) = delete;

private:
    Reader& reader_;
};

// Finds the case, pushes its name, then reads that case's payload members. Index comes from
// enumeration and is always below 17, so the cast names a real case, and every case sets result
// before it is dereferenced.
Expression Reader::readExpression(const JSONValue& json) {
    ReadDepth guard(*this);
    auto [index, p] = enumeration(json, expressionCases, "Expression");
    push(std::string(expressionCases[index]));
    using E = Expression;
    std::optional<Expression> result;
    switch (static_cast<E::Case>(index)) {
        case E::Case::string: result = E(E::String{string(p, "_0")}); break;
        case E::Case::number: result = E(E::Number{number(p, "_0")}); break;
        case E::Case::integer: result = E(E::Integer{integer(p, "_0")}); break;
        case E::Case::boolean: result = E(E::Boolean{boolean(p, "_0")}); break;
        // The null case still needs an object payload from enumeration, even though no member is
        // read from it.
        case E::Case::null: result = E(E::Null{}); break;
        case E::Case::array: result = E(E::Array{expressions(p, "_0")}); break;
        case E::Case::tuple: result = E(E::Tuple{expressions(p, "_0")}); break;
        case E::Case::object: result = E(E::Object{ordered(p, "_0")}); break;
        case E::Case::identifier: result = E(E::Identifier{string(p, "_0")}); break;
        case E::Case::unary: {
            auto o = op<E::UnaryOp>(p, "_0", &E::unaryOp);
            result = E(E::Unary{o, expression(p, "_1")});
            break;
        }
        case E::Case::binary: {
            auto o = op<E::BinaryOp>(p, "_0", &E::binaryOp);
            // Members are read into locals one at a time, so they are decoded in written order and
            // the first bad member is the one reported.
            Expression left = expression(p, "_1");
            result = E(E::Binary{o, std::move(left), expression(p, "_2")});
            break;
        }
        case E::Case::ternary: {
            Expression value = expression(p, "_0");
            // The test and alternate members are named rather than positional, and alternate may
            // be missing or null.
            Expression test = expression(p, "test");
            result = E(E::Ternary{std::move(value), std::move(test), optionalExpression(p, "alternate")});
            break;
        }
        case E::Case::call: {
            Expression callee = expression(p, "_0");
            auto args = expressions(p, "_1");
            result = E(E::Call{std::move(callee), std::move(args), keyed(p, "_2")});
            break;
        }
        case E::Case::member: {
            Expression object = expression(p, "_0");
            Expression property = expression(p, "_1");
            // The computed flag is a required named member, and a missing one fails with
            // keyNotFound.
            result = E(E::Member{std::move(object), std::move(property), boolean(p, "computed")});
            break;
        }
        case E::Case::slice: {
            Expression value = expression(p, "_0");
            auto start = optionalExpression(p, "start");
            auto stop = optionalExpression(p, "stop");
            // start, stop and step are each optional, and absent or null gives nullopt.
            result = E(E::Slice{std::move(value), std::move(start), std::move(stop), optionalExpression(p, "step")});
            break;
        }
        case E::Case::filter: {
            Expression operand = expression(p, "_0");
            std::string name = string(p, "_1");
            auto args = expressions(p, "_2");
            result = E(E::Filter{std::move(operand), std::move(name), std::move(args), keyed(p, "_3")});
            break;
        }
        case E::Case::test: {
            Expression operand = expression(p, "_0");
            std::string name = string(p, "_1");
            auto args = expressions(p, "_2");
            result = E(E::Test{std::move(operand), std::move(name), std::move(args), boolean(p, "negated")});
            break;
        }
    }
    pop();
    return *result;
}

// Has no depth guard because a loop variable holds only strings. Index 0 expects one string under
// "_0", and index 1 expects an array of strings.
Statement::LoopVar Reader::readLoopVar(const JSONValue& json) {
    auto [index, p] = enumeration(json, loopVarCases, "LoopVar");
    push(std::string(loopVarCases[index]));
    Statement::LoopVar result;
    if (index == 0) {
        result = Statement::LoopVar::single(string(p, "_0"));
    } else {
        result = Statement::LoopVar::tuple(strings(p, "_0"));
    }
    pop();
    return result;
}

// Follows the same steps as readExpression, but uses the statement case table and payload layouts.
Statement Reader::readStatement(const JSONValue& json) {
    ReadDepth guard(*this);
    auto [index, p] = enumeration(json, statementCases, "Statement");
    push(std::string(statementCases[index]));
    using S = Statement;
    std::optional<Statement> result;
    switch (static_cast<S::Case>(index)) {
        case S::Case::program: result = S(S::Program{nodes(p, "_0")}); break;
        case S::Case::set: {
            Expression target = expression(p, "target");
            auto value = optionalExpression(p, "value");
            result = S(S::Set{std::move(target), std::move(value), nodes(p, "body")});
            break;
        }
        case S::Case::if_: {
            Expression condition = expression(p, "_0");
            auto body = nodes(p, "_1");
            result = S(S::If{std::move(condition), std::move(body), nodes(p, "_2")});
            break;
        }
        case S::Case::for_: {
            // There is no helper that reads a loop variable by key, so "_0" is fetched with
            // required and pushed by hand around readLoopVar.
            JSONValue loopVarJSON = required(p, "_0", "LoopVar");
            push("_0");
            auto loopVar = readLoopVar(loopVarJSON);
            pop();
            Expression iterable = expression(p, "_1");
            auto body = nodes(p, "_2");
            auto elseBody = nodes(p, "_3");
            result = S(S::For{std::move(loopVar), std::move(iterable), std::move(body), std::move(elseBody),
                              optionalExpression(p, "test")});
            break;
        }
        case S::Case::macro: {
            std::string name = string(p, "_0");
            auto parameters = strings(p, "_1");
            auto defaults = ordered(p, "_2");
            result = S(S::Macro{std::move(name), std::move(parameters), std::move(defaults), nodes(p, "_3")});
            break;
        }
        case S::Case::break_: result = S(S::Break{}); break;
        case S::Case::continue_: result = S(S::Continue{}); break;
        case S::Case::call: {
            Expression callable = expression(p, "callable");
            std::optional<std::vector<Expression>> callerArgs;
            // Caller arguments are read by hand so that an absent or null value gives nullopt. An
            // empty array gives an empty list, which compares and hashes differently.
            JSONValue args = p.member("callerArgs");
            if (args.exists() && !args.isNull()) {
                push("callerArgs");
                callerArgs = expressions(args);
                pop();
            }
            result = S(S::Call{std::move(callable), std::move(callerArgs), nodes(p, "body")});
            break;
        }
        case S::Case::filter: {
            Expression filterExpr = expression(p, "filterExpr");
            result = S(S::Filter{std::move(filterExpr), nodes(p, "body")});
            break;
        }
        case S::Case::generation: result = S(S::Generation{nodes(p, "_0")}); break;
    }
    pop();
    return *result;
}

// Follows the same steps as readExpression. An expression payload is read through the expression
// helper, and a statement payload is fetched and pushed by hand as in the for case.
Node Reader::readNode(const JSONValue& json) {
    ReadDepth guard(*this);
    auto [index, p] = enumeration(json, nodeCases, "Node");
    push(std::string(nodeCases[index]));
    std::optional<Node> result;
    switch (static_cast<Node::Case>(index)) {
        case Node::Case::text: result = Node::text(string(p, "_0")); break;
        case Node::Case::expression: result = Node(expression(p, "_0")); break;
        case Node::Case::statement: {
            JSONValue v = required(p, "_0", "Statement");
            push("_0");
            result = Node(readStatement(v));
            pop();
            break;
        }
        case Node::Case::comment: result = Node::comment(string(p, "_0")); break;
    }
    pop();
    return *result;
}

// A macro has no case wrapper; it is a plain object with named members. Its defaults are read from
// a JSON object, unlike the macro statement's flat key/value array, which matches Macro::encode.
Macro Reader::readMacro(const JSONValue& json) {
    JSONValue container = object(json);
    Macro macro;
    macro.name = string(container, "name");
    macro.parameters = strings(container, "parameters");
    macro.defaults = keyed(container, "defaults");
    macro.body = nodes(container, "body");
    return macro;
}

}  // namespace

// Writes {"<case>": {payload}} in the same layout Reader expects. Optional members are left out
// when absent rather than written as null.
void Expression::encode(JSONWriter& w) const {
    w.beginObject();
    w.key(expressionCases[static_cast<size_t>(kind())]);
    w.beginObject();
    switch (kind()) {
        // field writes a key and its scalar value together. Composite members use key followed by
        // a nested encode.
        case Case::string: w.field("_0", as<String>()->value); break;
        case Case::number: w.field("_0", as<Number>()->value); break;
        case Case::integer: w.field("_0", as<Integer>()->value); break;
        case Case::boolean: w.field("_0", as<Boolean>()->value); break;
        case Case::null: break;
        case Case::array: w.key("_0"); writeList(w, as<Array>()->elements); break;
        case Case::tuple: w.key("_0"); writeList(w, as<Tuple>()->elements); break;
        // Object literals use the flat alternating array so that entry order survives the round
        // trip.
        case Case::object: w.key("_0"); writeOrdered(w, as<Object>()->entries); break;
        case Case::identifier: w.field("_0", as<Identifier>()->name); break;
        case Case::unary:
            w.field("_0", rawValue(as<Unary>()->op));
            w.key("_1");
            as<Unary>()->operand.encode(w);
            break;
        case Case::binary: {
            auto b = as<Binary>();
            w.field("_0", rawValue(b->op));
            w.key("_1");
            b->left.encode(w);
            w.key("_2");
            b->right.encode(w);
            break;
        }
        case Case::ternary: {
            auto t = as<Ternary>();
            w.key("_0");
            t->value.encode(w);
            w.key("test");
            t->test.encode(w);
            // An absent alternate is left out, and optionalExpression reads it back as nullopt.
            if (t->alternate) {
                w.key("alternate");
                t->alternate->encode(w);
            }
            break;
        }
        case Case::call: {
            auto c = as<Call>();
            w.key("_0");
            c->callee.encode(w);
            w.key("_1");
            writeList(w, c->args);
            w.key("_2");
            writeKeyed(w, c->kwargs);
            break;
        }
        case Case::member: {
            auto m = as<Member>();
            w.key("_0");
            m->object.encode(w);
            w.key("_1");
            m->property.encode(w);
            // computed is always written, because the reader requires it.
            w.field("computed", m->computed);
            break;
        }
        case Case::slice: {
            auto s = as<Slice>();
            w.key("_0");
            s->value.encode(w);
            // Each bound is written only when present, so a slice like x[:2] carries only stop.
            if (s->start) { w.key("start"); s->start->encode(w); }
            if (s->stop) { w.key("stop"); s->stop->encode(w); }
            if (s->step) { w.key("step"); s->step->encode(w); }
            break;
        }
        case Case::filter: {
            auto f = as<Filter>();
            w.key("_0");
            f->operand.encode(w);
            w.field("_1", f->name);
            w.key("_2");
            writeList(w, f->args);
            w.key("_3");
            writeKeyed(w, f->kwargs);
            break;
        }
        case Case::test: {
            auto t = as<Test>();
            w.key("_0");
            t->operand.encode(w);
            w.field("_1", t->name);
            w.key("_2");
            writeList(w, t->args);
            w.field("negated", t->negated);
            break;
        }
    }
    w.endObject();
    w.endObject();
}

// A single variable with exactly one name writes a bare string under "_0". Every other shape
// writes a string array.
void Statement::LoopVar::encode(JSONWriter& w) const {
    w.beginObject();
    w.key(loopVarCases[static_cast<size_t>(kind)]);
    w.beginObject();
    w.key("_0");
    if (kind == Case::single && names.size() == 1)
        w.value(names[0]);
    else
        writeStrings(w, names);
    w.endObject();
    w.endObject();
}

// Mirrors readStatement member for member: positional keys for program, if, for, macro and
// generation, and named keys for set, call and filter.
void Statement::encode(JSONWriter& w) const {
    w.beginObject();
    w.key(statementCases[static_cast<size_t>(kind())]);
    w.beginObject();
    switch (kind()) {
        case Case::program: w.key("_0"); writeList(w, as<Program>()->nodes); break;
        case Case::set: {
            auto s = as<Set>();
            w.key("target");
            s->target.encode(w);
            // An absent value is left out and reads back as nullopt.
            if (s->value) { w.key("value"); s->value->encode(w); }
            w.key("body");
            writeList(w, s->body);
            break;
        }
        case Case::if_: {
            auto s = as<If>();
            w.key("_0");
            s->condition.encode(w);
            w.key("_1");
            writeList(w, s->body);
            w.key("_2");
            writeList(w, s->alternate);
            break;
        }
        case Case::for_: {
            auto s = as<For>();
            w.key("_0");
            s->loopVar.encode(w);
            w.key("_1");
            s->iterable.encode(w);
            w.key("_2");
            writeList(w, s->body);
            w.key("_3");
            writeList(w, s->defaultBlock);
            if (s->test) { w.key("test"); s->test->encode(w); }
            break;
        }
        case Case::macro: {
            auto s = as<Macro>();
            w.field("_0", s->name);
            w.key("_1");
            writeStrings(w, s->parameters);
            w.key("_2");
            writeOrdered(w, s->defaults);
            w.key("_3");
            writeList(w, s->body);
            break;
        }
        case Case::break_:
        case Case::continue_: break;
        case Case::call: {
            auto s = as<Call>();
            w.key("callable");
            s->callable.encode(w);
            // Caller arguments are written only when present. An empty list is still written as
            // [], which keeps it distinct from absent.
            if (s->callerArgs) { w.key("callerArgs"); writeList(w, *s->callerArgs); }
            w.key("body");
            writeList(w, s->body);
            break;
        }
        case Case::filter: {
            auto s = as<Filter>();
            w.key("filterExpr");
            s->filterExpr.encode(w);
            w.key("body");
            writeList(w, s->body);
            break;
        }
        case Case::generation: w.key("_0"); writeList(w, as<Generation>()->nodes); break;
    }
    w.endObject();
    w.endObject();
}

// The payload's "_0" holds either the text or the nested keyed form of the expression or
// statement.
void Node::encode(JSONWriter& w) const {
    w.beginObject();
    w.key(nodeCases[static_cast<size_t>(kind())]);
    w.beginObject();
    switch (kind()) {
        case Case::text: w.field("_0", as<Text>()->value); break;
        case Case::expression: w.key("_0"); as<Expression>()->encode(w); break;
        case Case::statement: w.key("_0"); as<Statement>()->encode(w); break;
        case Case::comment: w.field("_0", as<Comment>()->value); break;
    }
    w.endObject();
    w.endObject();
}

// Writes a plain object with named members, with no case wrapper. Defaults go out as a JSON
// object, matching readMacro.
void Macro::encode(JSONWriter& w) const {
    w.beginObject();
    w.field("name", name);
    w.key("parameters");
    writeStrings(w, parameters);
    w.key("defaults");
    writeKeyed(w, defaults);
    w.key("body");
    writeList(w, body);
    w.endObject();
}

// Each decode starts a fresh Reader, so every call begins with an empty path and zero depth.
Expression Expression::decode(const JSONValue& json) { return Reader().readExpression(json); }
Statement Statement::decode(const JSONValue& json) { return Reader().readStatement(json); }
Node Node::decode(const JSONValue& json) { return Reader().readNode(json); }
Statement::LoopVar Statement::LoopVar::decode(const JSONValue& json) { return Reader().readLoopVar(json); }
Macro Macro::decode(const JSONValue& json) { return Reader().readMacro(json); }

}  // namespace jinja
