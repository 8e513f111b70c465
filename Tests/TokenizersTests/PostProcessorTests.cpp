/*
 * Checks the post-processor factory and the processors it builds from JSON definitions. It covers
 * which sections give no processor and which are rejected with an invalidDefinition error and a
 * given message. It also covers the token list postProcess returns for a first sequence A, an
 * optional second sequence B and the flag that asks for special tokens. Each test builds through
 * buildPostProcessor, which parses the text with json and hands it to
 * PostProcessorFactory::fromConfig, then compares whole token vectors. The Roberta cases also pin
 * how white space at the ends of tokens is trimmed.
 */
#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "Tokenizers/PostProcessor.hpp"
#include "Tokenizers/Tokenizer.hpp"

using namespace tokenizers;
using tokenizers::testing::json;
using Tokens = std::vector<std::string>;

namespace {

// Returns the factory's result unchanged, so a definition without a type gives a null pointer;
// callers that dereference it must pass a typed definition.
std::unique_ptr<PostProcessor> buildPostProcessor(std::string_view definition) {
    return PostProcessorFactory::fromConfig(json(definition));
}

// The pair template mixes items the processor must tolerate: a Sequence id C that is neither A nor
// B, an item of kind Other, and a SpecialToken whose id is the number 5. Several items also leave
// out type_id.
const std::string templateDefinition = R"({"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "[CLS]"}}, {"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "[SEP]"}},
             {"Sequence": {"id": "B", "type_id": 1}}, {"Sequence": {"id": "C"}}, {"Other": {"id": "x"}},
             {"SpecialToken": {"id": 5}}, {"SpecialToken": {"id": "[SEP]", "type_id": 1}}]})";

// sep and cls are given as [token, id] pairs with the token string first; the Bert case with the
// number first is rejected as a missing sep.
const std::string roberta =
    R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})";

}  // namespace

// An absent section, a JSON null and an object with no type all give nullptr rather than an error.
TEST(PostProcessor, MissingOrUntypedSectionsGiveNone) {
    EXPECT_EQ(PostProcessorFactory::fromConfig(std::nullopt), nullptr);
    EXPECT_EQ(PostProcessorFactory::fromConfig(json("null")), nullptr);
    EXPECT_EQ(buildPostProcessor(R"({"single": []})"), nullptr);
}

TEST(PostProcessor, RejectedDefinitions) {
    struct Case {
        std::string definition;
        std::string message;
    };
    // Every definition must throw; reaching ADD_FAILURE means it was built. An empty type is
    // reported like any unknown name, and a bad processor inside a Sequence is reported with its
    // own type name.
    for (const auto& c : std::vector<Case>{
             {R"({"type": "Foo"})", "Unsupported PostProcessor type: Foo"},
             {R"({"type": ""})", "Unsupported PostProcessor type: "},
             {R"({"type": "TemplateProcessing"})", "Missing `single` processor configuration"},
             {R"({"type": "TemplateProcessing", "pair": []})", "Missing `single` processor configuration"},
             {R"({"type": "TemplateProcessing", "single": []})", "Missing `pair` processor configuration"},
             {R"({"type": "BertProcessing"})", "Missing `sep` processor configuration"},
             {R"({"type": "BertProcessing", "sep": [2, "</s>"], "cls": ["<s>", 0]})",
              "Missing `sep` processor configuration"},
             {R"({"type": "RobertaProcessing", "sep": ["</s>", 2]})", "Missing `cls` processor configuration"},
             {R"({"type": "Sequence"})", "Missing `processors` configuration"},
             {R"({"type": "Sequence", "processors": [{"type": "Nope"}]})", "Unsupported PostProcessor type: Nope"},
         }) {
        try {
            buildPostProcessor(c.definition);
            ADD_FAILURE() << c.definition;
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.errorCase(), TokenizerError::Case::invalidDefinition);
            EXPECT_EQ(error.localizedDescription(), c.message);
        }
    }
}

TEST(PostProcessor, Template) {
    auto processor = buildPostProcessor(templateDefinition);
    // With the flag false the template is not applied at all and A comes back as given.
    EXPECT_EQ(processor->postProcess({"a", "b"}, std::nullopt, true), (Tokens{"[CLS]", "a", "b", "[SEP]"}));
    EXPECT_EQ(processor->postProcess({"a", "b"}, std::nullopt, false), (Tokens{"a", "b"}));
    // The pair template: unknown sequence ids, unknown items and non-string ids add nothing.
    EXPECT_EQ(processor->postProcess({"a"}, Tokens{"b"}, true), (Tokens{"[CLS]", "a", "[SEP]", "b", "[SEP]"}));
    // An empty B still selects the pair template: the B slot adds nothing, but the trailing [SEP]
    // stays, so two [SEP] tokens end up side by side.
    EXPECT_EQ(processor->postProcess({"a"}, Tokens{}, true), (Tokens{"[CLS]", "a", "[SEP]", "[SEP]"}));
    // The call operator on one sequence gives the same result as postProcess with no B and special
    // tokens on.
    EXPECT_EQ((*processor)({"a"}), (Tokens{"[CLS]", "a", "[SEP]"}));
    // A single template that names B while no B is given appends nothing for it.
    auto namesB = buildPostProcessor(R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "B"}}, {"Sequence": {"id": "A"}}],
                            "pair": []})");
    // The empty pair list is accepted, because only a missing pair key is rejected.
    EXPECT_EQ(namesB->postProcess({"x"}, std::nullopt, true), Tokens{"x"});
}

TEST(PostProcessor, ByteLevelAndBert) {
    auto byteLevel = buildPostProcessor(R"({"type": "ByteLevel", "trim_offsets": true})");
    // ByteLevel returns A unchanged and drops B.
    EXPECT_EQ(byteLevel->postProcess({"a"}, Tokens{"b"}, true), Tokens{"a"});
    auto bert = buildPostProcessor(R"({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})");
    EXPECT_EQ(bert->postProcess({"a"}, Tokens{"b"}, true), (Tokens{"[CLS]", "a", "[SEP]", "b", "[SEP]"}));
    EXPECT_EQ(bert->postProcess({"a"}, Tokens{}, true), (Tokens{"[CLS]", "a", "[SEP]"}));
    // With the flag false, Bert still keeps B and simply appends it to A.
    EXPECT_EQ(bert->postProcess({"a"}, Tokens{"b"}, false), (Tokens{"a", "b"}));
}

TEST(PostProcessor, Roberta) {
    auto processor = buildPostProcessor(roberta);
    // Roberta adds <s> and </s> even when the flag is false.
    EXPECT_EQ(processor->postProcess({"a"}, std::nullopt, false), (Tokens{"<s>", "a", "</s>"}));
    // A pair gets two </s> between the sequences, as in <s> A </s></s> B </s>.
    EXPECT_EQ(processor->postProcess({"a"}, Tokens{"b"}, true), (Tokens{"<s>", "a", "</s>", "</s>", "b", "</s>"}));
    EXPECT_EQ(processor->postProcess({"a"}, Tokens{}, true), (Tokens{"<s>", "a", "</s>"}));
    // Runs of white space at either end keep one Character; a token of white space only loses all of it.
    EXPECT_EQ(processor->postProcess({"   x", " y", "z  ", "\u3000\u3000w\t", "  ", "   "}, std::nullopt, true),
              (Tokens{"<s>", " x", " y", "z ", "\u3000w\t", "", "", "</s>"}));
    auto spacesAndTabs = buildPostProcessor(R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
                                   "add_prefix_space": false})");
    // With add_prefix_space false, leading white space of any kind, including tab, no-break space
    // and em space, is removed entirely, while trailing white space such as " \n" is kept.
    EXPECT_EQ(spacesAndTabs->postProcess({" \t\u00A0x \n", "\u2003y"}, std::nullopt, true),
              (Tokens{"<s>", "x \n", "y", "</s>"}));
    auto untrimmed = buildPostProcessor(R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
                               "trim_offset": false})");
    // The key trim_offset set to false turns trimming off; the next case shows that trim_offsets
    // set to false still trims "   x" to " x".
    EXPECT_EQ(untrimmed->postProcess({"   x"}, std::nullopt, true), (Tokens{"<s>", "   x", "</s>"}));
    auto plural = buildPostProcessor(R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0], "trim_offsets": false})");
    EXPECT_EQ(plural->postProcess({"   x"}, std::nullopt, true), (Tokens{"<s>", " x", "</s>"}));
}

TEST(PostProcessor, Sequence) {
    auto empty = buildPostProcessor(R"({"type": "Sequence", "processors": []})");
    // An empty Sequence returns A alone and drops B.
    EXPECT_EQ(empty->postProcess({"a"}, Tokens{"b"}, true), Tokens{"a"});
    // The later processors never see B.
    auto sequence = buildPostProcessor(R"({"type": "Sequence", "processors": [null, {"type": "ByteLevel"}, )" +
                          templateDefinition + "]}");
    // The null entry is skipped and ByteLevel runs first, so the template receives only A and
    // applies its single form.
    EXPECT_EQ(sequence->postProcess({"a"}, Tokens{"b"}, true), (Tokens{"[CLS]", "a", "[SEP]"}));
}
