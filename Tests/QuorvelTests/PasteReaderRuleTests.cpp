// The rule that tells a paste's reader apart, on its own: each row is what a desktop's programs do
// around one or two pastes, step by step on one clock, and what the rule says of each request.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/PasteReaderRule.hpp"

namespace {

using appkit::PasteReaderRule;
using Asker = PasteReaderRule::Asker;
using namespace std::chrono_literals;

// Connections, and the processes they belong to.
const Asker writerWindow{0x400000, 10}, writerClipboard{0x600000, 10}, mousepad{0x800000, 20}, clipman{0xa00000, 30},
    poller{0xc00000, 40};
// The same programs on a remote display: no process known.
const Asker remoteWindow{0x400000, std::nullopt}, remoteSecond{0x600000, std::nullopt}, remoteManager{0xa00000, std::nullopt};

struct Step {
    enum Kind {
        set,     // contents of ours set, `who` focused
        paste,   // the keystroke goes to `who`; clipman owns CLIPBOARD_MANAGER
        ask,     // `who` asks for the text; `expected`: it is the paste's
        targets, // `who` asks for TARGETS (never a read); `expected`: it is the paste's
        copy,    // another application's copy
    };
    Kind kind;
    std::chrono::milliseconds at;
    std::optional<Asker> who = std::nullopt;
    bool expected = false;
};

struct Row {
    const char* name;
    std::vector<Step> steps;
    bool read;     // the contents set last count as read
    bool pending;  // the end would set the paste's text again
};

TEST(PasteReaderRule, TellsThePastesReaderApartByProcessAndElseByTiming) {
    using S = Step;
    const Row rows[] = {
        {"an office suite reads from a second connection of its process",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 400ms, writerClipboard, true}},
         true, false},
        {"a connection of the suite that asked at another program's owner change still reads the suite's paste",
         {{S::set, 0ms, mousepad},
          {S::targets, 30ms, writerClipboard, false},
          {S::paste, 50ms, mousepad},
          {S::ask, 60ms, mousepad, true},
          {S::set, 1000ms, mousepad},
          {S::targets, 1100ms, writerClipboard, false},
          {S::set, 5000ms, writerWindow},
          {S::targets, 5010ms, writerClipboard, false},
          {S::paste, 5050ms, writerWindow},
          {S::targets, 5300ms, writerClipboard, true},
          {S::ask, 5310ms, writerClipboard, true},
          {S::ask, 5320ms, writerClipboard, true}},
         true, false},
        {"a manager that owns CLIPBOARD_MANAGER and reads late is never the reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 130ms, clipman, false},
          {S::ask, 600ms, writerClipboard, true}},
         true, false},
        {"a manager's request sent before the keystroke and handled after is not the reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 51ms, clipman, false},
          {S::ask, 52ms, poller, false}},
         false, true},
        {"a poller asking right after the keystroke is not the reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, poller, false},
          {S::ask, 250ms, writerClipboard, true}},
         true, false},
        {"a reader asking TARGETS twice gets the paste's types each time",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::targets, 60ms, writerWindow, true},
          {S::targets, 70ms, writerWindow, true}},
         false, true},
        {"the reader's paste ends a while after it took the text: its next is the user's own",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, writerClipboard, true},
          {S::ask, 300ms, writerWindow, true}, {S::ask, 700ms, writerWindow, false}},
         true, false},
        {"the hold ends at the keystroke's bound",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 30100ms, writerWindow, false}},
         false, false},
        {"a copy by the user after a paste nobody read ends the hold",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::copy, 2000ms}, {S::ask, 2100ms, writerWindow, false}},
         false, false},
        {"a client whose process the display cannot name is not the known process's reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, remoteSecond, false}},
         false, true},
        {"on a remote display the first to ask after the keystroke is the reader",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::ask, 100ms, remoteSecond, true},
          {S::ask, 110ms, remoteManager, false}},
         true, false},
        {"on a remote display a client asking at owner changes is a manager",
         {{S::set, 0ms, remoteWindow}, {S::ask, 20ms, remoteManager, false}, {S::paste, 50ms, remoteWindow},
          {S::ask, 100ms, remoteManager, false}, {S::ask, 120ms, remoteWindow, true}},
         true, false},
        {"on a remote display the owner of CLIPBOARD_MANAGER reading late is not the reader",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::ask, 130ms, remoteManager, false}},
         false, true},
        {"with no window focused any reader is the paste's",
         {{S::set, 0ms, std::nullopt}, {S::paste, 50ms, std::nullopt}, {S::ask, 60ms, clipman, true}},
         true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PasteReaderRule rule;
        std::chrono::milliseconds last{0};
        for (const Step& step : row.steps) {
            const auto now = PasteReaderRule::Time(step.at);
            last = step.at;
            switch (step.kind) {
                case Step::set: rule.contentsSet(now, step.who); break;
                case Step::paste:
                    rule.pasteStarts("dictated", now, step.who, {clipman.client});
                    break;
                case Step::ask:
                case Step::targets: {
                    SCOPED_TRACE(std::to_string(step.at.count()) + " ms");
                    const bool forPaste = rule.forPaste(*step.who, now);
                    EXPECT_EQ(forPaste, step.expected);
                    if (step.kind == Step::ask) rule.answered(step.who->client, forPaste, now);
                    break;
                }
                case Step::copy: rule.end(); break;
            }
        }
        EXPECT_EQ(rule.read(), row.read);
        EXPECT_EQ(rule.pending(PasteReaderRule::Time(last)), row.pending);
    }
}

// What the paste's reader is handed: the dictation's types only, HTML escaped.
TEST(PasteReaderRule, ThePastesDataIsTheTextInEveryTextTypeAndNothingElse) {
    PasteReaderRule rule;
    EXPECT_EQ(rule.pasteData("UTF8_STRING"), std::nullopt) << "no paste";
    rule.contentsSet(PasteReaderRule::Time(0), writerWindow);
    rule.pasteStarts("a <b> & \"c\"\nd", PasteReaderRule::Time(0), writerWindow, {});
    for (const char* type : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"})
        EXPECT_EQ(rule.pasteData(type), "a <b> & \"c\"\nd") << type;
    EXPECT_EQ(rule.pasteData("text/html"), "<meta charset=\"utf-8\">a &lt;b&gt; &amp; &quot;c&quot;<br>d");
    EXPECT_EQ(rule.pasteData("TARGETS"), "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\nTEXT\ntext/plain\n");
    EXPECT_EQ(rule.pasteData("image/png"), std::nullopt);
}

// The end waits for every client seen reading at owner changes to have read the contents set last.
TEST(PasteReaderRule, ManagersHaveReadOnceEachOneSeenAtAnOwnerChangeReadTheLastContents) {
    PasteReaderRule rule;
    EXPECT_TRUE(rule.managersHaveRead());
    rule.contentsSet(PasteReaderRule::Time(0), writerWindow);
    EXPECT_FALSE(rule.forPaste(clipman, PasteReaderRule::Time(10ms)));
    rule.answered(clipman.client, false, PasteReaderRule::Time(10ms));
    EXPECT_TRUE(rule.managersHaveRead());
    rule.contentsSet(PasteReaderRule::Time(1s), writerWindow);
    EXPECT_FALSE(rule.managersHaveRead());
    EXPECT_FALSE(rule.read());
    rule.answered(std::nullopt, false, PasteReaderRule::Time(1s));
    EXPECT_TRUE(rule.read()) << "a read in the pasteboard's own process";
    EXPECT_FALSE(rule.managersHaveRead());
    rule.answered(clipman.client, false, PasteReaderRule::Time(1s));
    EXPECT_TRUE(rule.managersHaveRead());

    // One that reads 80 ms after each change, after the keystroke that followed at 50 ms, is one too.
    rule.contentsSet(PasteReaderRule::Time(2s), writerWindow);
    rule.pasteStarts("dictated", PasteReaderRule::Time(2050ms), writerWindow, {});
    EXPECT_FALSE(rule.forPaste(poller, PasteReaderRule::Time(2080ms)));
    rule.answered(poller.client, false, PasteReaderRule::Time(2080ms));
    rule.contentsSet(PasteReaderRule::Time(3s), writerWindow);
    EXPECT_FALSE(rule.managersHaveRead());
}

}  // namespace
