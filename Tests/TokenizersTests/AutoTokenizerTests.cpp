/*
 * Tests how AutoTokenizer turns a tokenizer configuration and a definition into a tokenizer. It
 * covers the class chosen from tokenizer_class, Llama's legacy and non-legacy pipelines, and the
 * post-processor that Llama flags produce. It also covers loading from a model folder and from a
 * repository served by a loopback hub server. Every Llama case is built from one inline
 * definition, so ids such as 6 for ▁a and 7 for ▁b recur across tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <typeinfo>

#include "Hub/Hub.hpp"
#include "HubServer/HubServer.hpp"
#include "ModelTestSupport.hpp"
#include "Tokenizers/BPETokenizer.hpp"
#include "Tokenizers/Tokenizer.hpp"
#include "Tokenizers/UnigramTokenizer.hpp"

using namespace tokenizers;
using tokenizers::testing::byteLevelDefinition;
using tokenizers::testing::json;
using Tokens = std::vector<std::string>;

namespace {

// The type an object really has (a reference, so that no expression with effects stands in typeid).
const std::type_info& dynamicType(const Tokenizer& tokenizer) { return typeid(tokenizer); }

// A SentencePiece-style BPE as Llama tokenizers ship it: a normalizer that prepends U+2581 and replaces
// spaces, no pre-tokenizer, and a post-processor of another type than a template.
const char* llamaDefinition = R"({
    "added_tokens": [{"id": 0, "content": "<unk>", "special": true}, {"id": 1, "content": "<s>", "special": true},
                     {"id": 2, "content": "</s>", "special": true}],
    "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"},
                   {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
    "pre_tokenizer": null,
    "post_processor": {"type": "ByteLevel"},
    "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
                {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
    "model": {"type": "BPE", "vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "▁": 3, "a": 4, "b": 5, "▁a": 6, "▁b": 7,
                                       "ab": 8},
              "merges": ["▁ a", "▁ b", "a b"]}})";

// configExtras is pasted just before the config's closing brace, so it must be empty or begin with
// a comma.
std::shared_ptr<Tokenizer> llama(std::string_view configExtras) {
    return AutoTokenizer::from(json(R"({"tokenizer_class": "LlamaTokenizerFast", "bos_token": "<s>",
                                        "eos_token": "</s>", "unk_token": "<unk>")" +
                                    std::string(configExtras) + "}"),
                               json(llamaDefinition), true);
}

// An absent result becomes an empty Config, so a failed expectation shows a value instead of
// dereferencing an empty optional.
hub::Config section(const std::optional<hub::Config>& config) { return config.value_or(hub::Config()); }

}  // namespace

TEST(AutoTokenizer, ChoosesTheClass) {
    std::string data = byteLevelDefinition();
    auto fast = AutoTokenizer::from(json(R"({"tokenizer_class": "LlamaTokenizerFast"})"), json(data), true);
    auto* llamaTokenizer = dynamic_cast<LlamaPreTrainedTokenizer*>(fast.get());
    ASSERT_NE(llamaTokenizer, nullptr);
    // The config has no legacy key, and the Llama tokenizer comes out legacy.
    EXPECT_TRUE(llamaTokenizer->isLegacy());
    EXPECT_NE(dynamic_cast<const BPETokenizer*>(&llamaTokenizer->model()), nullptr);

    // T5Tokenizer gives a plain PreTrainedTokenizer, not a subclass, whose model is a T5Tokenizer
    // built from a vocabulary given as a list of pairs with unk_id.
    auto t5 = AutoTokenizer::from(json(R"({"tokenizer_class": "T5Tokenizer"})"),
                                  json(R"({"model": {"vocab": [["<unk>", 0]], "unk_id": 0}})"), true);
    ASSERT_EQ(dynamicType(*t5), typeid(PreTrainedTokenizer));
    EXPECT_NE(dynamic_cast<const T5Tokenizer*>(&static_cast<PreTrainedTokenizer&>(*t5).model()), nullptr);

    auto gpt2 = AutoTokenizer::from(json(R"({"tokenizer_class": "GPT2Tokenizer"})"), json(data), true);
    EXPECT_EQ(dynamicType(*gpt2), typeid(PreTrainedTokenizer));
    // With no merges, each byte of the Cyrillic and emoji text is its own token, and the
    // byte-level decoder joins them back into the same UTF-8.
    EXPECT_EQ(gpt2->decode(gpt2->encode("Привет 👋")), "Привет 👋");

    // A config naming no class is refused rather than given a default.
    try {
        AutoTokenizer::from(json("{}"), json(data), true);
        FAIL();
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error, TokenizerError::missingTokenizerClassInConfig());
    }
}

TEST(AutoTokenizer, LlamaLegacyAndNot) {
    auto legacy = llama("");
    // The data's normalizer turns "a b" into "▁a▁b", which the merges "▁ a" and "▁ b" reduce to
    // ids 6 and 7.
    EXPECT_EQ(legacy->tokenize("a b"), (Tokens{"▁a", "▁b"}));
    // Legacy keeps the data's stages: the byte-level post-processor adds nothing.
    EXPECT_EQ(legacy->encode("a"), (std::vector<int64_t>{6}));

    // legacy false switches to the non-legacy pipeline, and add_bos_token makes encode put <s> (id
    // 1) first.
    auto modern = llama(R"(, "legacy": false, "add_bos_token": true)");
    // The normalizer is gone and a Metaspace pre-tokenizer ("first") took its place; a U+2581 in the text is
    // a space, and a lone U+2581 before a special token is dropped.
    EXPECT_EQ(modern->tokenize("a b"), (Tokens{"▁a", "▁b"}));
    EXPECT_EQ(modern->tokenize("a▁b"), (Tokens{"▁a", "▁b"}));
    // Only the first section gets the ▁ prefix, so the "ab" after <s> stays unprefixed and the
    // merge "a b" makes it the single token ab (id 8).
    EXPECT_EQ(modern->tokenize("<s>ab"), (Tokens{"<s>", "ab"}));
    EXPECT_EQ(modern->encode("a"), (std::vector<int64_t>{1, 6}));
    // With the second argument false no <s> is added, which leaves just ▁a (6).
    EXPECT_EQ(modern->encode("a", false), (std::vector<int64_t>{6}));
    // Decoding with the second argument true returns the text without <s> and without a leading
    // space from the ▁ prefix.
    EXPECT_EQ(modern->decode(modern->encode("a b"), true), "a b");
}

TEST(AutoTokenizer, LlamaPostProcessorUpdate) {
    auto update = [](std::string_view config, std::optional<std::string_view> processor) {
        // maybeUpdatePostProcessor gives a new post-processor section, or nullopt when the
        // existing one is kept.
        return maybeUpdatePostProcessor(json(config), processor ? std::optional(json(*processor)) : std::nullopt);
    };
    // A template processor stays, whatever the flags say.
    EXPECT_FALSE(update(R"({"add_bos_token": true})",
                        std::string_view(R"({"type": "TemplateProcessing", "single": [], "pair": []})")));

    // add_eos_token given as the string "true" still counts, and bos_token may be an object whose
    // content names the token. Each half of a pair gets its own <s> and </s>, and the second half
    // has type_id 1.
    std::optional<hub::Config> both =
        update(R"({"add_bos_token": true, "add_eos_token": "true", "bos_token": {"content": "<s>"},
                   "eos_token": "</s>"})",
               std::string_view(R"({"type": "ByteLevel"})"));
    ASSERT_TRUE(both);
    EXPECT_EQ(section(both), json(R"({"type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": "</s>", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "</s>", "type_id": 0}}, {"SpecialToken": {"id": "<s>", "type_id": 1}},
                 {"Sequence": {"id": "B", "type_id": 1}}, {"SpecialToken": {"id": "</s>", "type_id": 1}}]})"));
    EXPECT_EQ(section(update("{}", std::nullopt)), json(R"({"type": "TemplateProcessing",
        "single": [{"Sequence": {"id": "A", "type_id": 0}}],
        "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}]})"));

    struct Mismatch {
        std::string config;
        std::string message;
    };
    // The second case has add_bos_token true and no bos_token key at all, which is treated as nil.
    // The bos check's message is the one expected, though add_eos_token is also true.
    for (const auto& c : std::vector<Mismatch>{
             {R"({"add_bos_token": true, "bos_token": null})", "add_bos_token is True but bos_token is nil"},
             {R"({"add_bos_token": true, "add_eos_token": true})", "add_bos_token is True but bos_token is nil"},
             {R"({"add_eos_token": true, "bos_token": "<s>"})", "add_eos_token is True but eos_token is nil"}}) {
        try {
            update(c.config, std::nullopt);
            ADD_FAILURE() << c.config;
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error, TokenizerError::mismatchedConfig(c.message));
        }
    }
    // The same refusal ends a Llama tokenizer's construction.
    EXPECT_THROW(llama(R"(, "add_eos_token": true, "eos_token": null)"), TokenizerError);
}

// --- Loading from a folder and from a repository of the (loopback) hosting service.

namespace {

// legacy is false here, so whichever loader builds a Llama tokenizer from this config takes the
// non-legacy pipeline.
const char* llamaConfig = R"({"tokenizer_class": "LlamaTokenizerFast", "bos_token": "<s>", "eos_token": "</s>",
                              "unk_token": "<unk>", "legacy": false})";

}  // namespace

TEST(AutoTokenizer, FromModelFolder) {
    hubtest::TemporaryFolder folder;
    folder.write("tokenizer.json", llamaDefinition);
    folder.write("tokenizer_config.json", llamaConfig);
    // A chat_template.jinja file beside the configs becomes the chat template.
    folder.write("chat_template.jinja", "{{ messages[0].content }} b");
    hub::HubApi api({.downloadBase = folder.path() / "cache", .useOfflineMode = true});
    std::shared_ptr<Tokenizer> tokenizer = AutoTokenizer::fromModelFolder(folder.path(), api, true);
    // The class table is not consulted here: no Llama behaviour, whatever the class name.
    ASSERT_EQ(dynamicType(*tokenizer), typeid(PreTrainedTokenizer));
    EXPECT_TRUE(tokenizer->hasChatTemplate());
    Message message{{"role", std::string("user")}, {"content", std::string("a")}};
    // The template renders "a b", and the definition's normalizer makes that "▁a▁b", giving ids 6
    // and 7. No <s> is added, since only the data's own stages run.
    EXPECT_EQ(tokenizer->applyChatTemplate({message}), (std::vector<int64_t>{6, 7}));

    hubtest::TemporaryFolder bare;
    bare.write("tokenizer.json", llamaDefinition);
    try {
        // A tokenizer.json without a tokenizer_config.json is refused with missingConfig.
        AutoTokenizer::fromModelFolder(bare.path(), api, true);
        FAIL();
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error, TokenizerError::missingConfig());
    }
    // The loader's own errors pass through.
    hubtest::TemporaryFolder empty;
    EXPECT_THROW(AutoTokenizer::fromModelFolder(empty.path(), api, true), hub::Hub::HubClientError);
}

TEST(AutoTokenizer, FromRepository) {
    // Each owner/name subfolder of this root is a repository the loopback server serves. Downloads
    // go to a separate folder, so the test can check where the files land.
    hubtest::TemporaryFolder repositories;
    repositories.write("owner/llama/tokenizer.json", llamaDefinition);
    repositories.write("owner/llama/tokenizer_config.json", llamaConfig);
    // A model whose tokenizer configuration names no class: its model type names it.
    repositories.write("owner/whisper/tokenizer.json", byteLevelDefinition({{"h", "i"}}));
    repositories.write("owner/whisper/tokenizer_config.json", R"({"clean_up_tokenization_spaces": false})");
    repositories.write("owner/whisper/config.json", R"({"model_type": "whisper"})");
    repositories.write("owner/untokenized/tokenizer.json", byteLevelDefinition());
    hubtest::HubServer server({.root = repositories.path()});
    hubtest::TemporaryFolder downloads;
    hub::HubApi api({.downloadBase = downloads.path(), .endpoint = server.baseURL(), .useOfflineMode = false});

    std::shared_ptr<Tokenizer> llamaTokenizer = AutoTokenizer::from(std::string("owner/llama"), api, true);
    ASSERT_NE(dynamic_cast<LlamaPreTrainedTokenizer*>(llamaTokenizer.get()), nullptr);
    EXPECT_EQ(llamaTokenizer->decode(llamaTokenizer->encode("a b ab"), true), "a b ab");
    // Downloaded files land under models/owner/name below the download base.
    EXPECT_TRUE(std::filesystem::exists(downloads.path() / "models" / "owner" / "llama" / "tokenizer.json"));

    std::shared_ptr<Tokenizer> whisper = AutoTokenizer::from(std::string("owner/whisper"), api, true);
    // The byte-level pre-tokenizer keeps the space with the second word as Ġ. No merge joins Ġ to
    // h, so it stays a token of its own before hi.
    EXPECT_EQ(whisper->tokenize("hi hi"), (Tokens{"hi", "\u0120", "hi"}));
    EXPECT_EQ(whisper->decode(whisper->encode("Привет, hi!")), "Привет, hi!");

    try {
        AutoTokenizer::from(std::string("owner/untokenized"), api, true);
        FAIL();
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error, TokenizerError::missingConfig());
    }
    // TokenizerError is caught first, so a missing repository reported as a tokenizer error fails
    // the test with its description. Only a foundation::Error passes.
    try {
        AutoTokenizer::from(std::string("owner/absent"), api, true);
        FAIL();
    } catch (const TokenizerError& error) {
        FAIL() << "the hub client's error should pass through, not " << error.describe();
    } catch (const foundation::Error&) {
    }
}
