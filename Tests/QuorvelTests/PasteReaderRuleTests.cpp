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
// A program under a compatibility layer, whose clipboard its desktop process reads (and asks the types
// of at every change of owner); a plug embedded in another process's socket, which has the focus.
const Asker notepad{0xe00000, 50}, wineDesktop{0x1000000, 60}, socket{0x1200000, 70}, plug{0x1400000, 80};
// The same programs on a remote display: no process known.
const Asker remoteWindow{0x400000, std::nullopt}, remoteSecond{0x600000, std::nullopt}, remoteManager{0xa00000, std::nullopt};

using Stage = PasteReaderRule::Stage;

struct Step {
    enum Kind {
        set,      // contents of ours set, `who` focused
        paste,    // the keystroke goes to `who`; clipman owns CLIPBOARD_MANAGER
        ask,      // `who` asks for the text (UTF8_STRING); `expected`: it is the paste's
        html,     // the same for text/html
        targets,  // `who` asks for TARGETS (never a read); `expected`: it is the paste's
        copy,     // another application's copy
        stands,   // the paste stands at `stage`
    };
    Kind kind;
    std::chrono::milliseconds at;
    std::optional<Asker> who = std::nullopt;
    bool expected = false;
    Stage stage = Stage::waiting;
};

struct Row {
    const char* name;
    std::vector<Step> steps;
};

void play(const Row& row) {
    SCOPED_TRACE(row.name);
    PasteReaderRule rule;
    for (const Step& step : row.steps) {
        SCOPED_TRACE(std::to_string(step.at.count()) + " ms");
        const auto now = PasteReaderRule::Time(step.at);
        switch (step.kind) {
            case Step::set: rule.contentsSet(now, step.who); break;
            case Step::paste: rule.pasteStarts("dictated", now, step.who, {clipman.client}); break;
            case Step::ask:
            case Step::html:
            case Step::targets: {
                const char* type = step.kind == Step::ask ? "UTF8_STRING" : step.kind == Step::html ? "text/html" : "TARGETS";
                const bool forPaste = rule.forPaste(*step.who, type, now);
                EXPECT_EQ(forPaste, step.expected) << type;
                if (step.kind != Step::targets) rule.answered(step.who, forPaste, now);
                break;
            }
            case Step::copy: rule.copiedElsewhere(); break;
            case Step::stands: EXPECT_EQ(static_cast<int>(rule.stage(now)), static_cast<int>(step.stage)); break;
        }
    }
}

using S = Step;
Step stageAt(std::chrono::milliseconds at, Stage stage) { return Step{Step::stands, at, std::nullopt, false, stage}; }

TEST(PasteReaderRule, TellsThePastesReaderApartByProcessAndElseByTiming) {
    const Row rows[] = {
        {"an office suite reads from a second connection of its process",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 400ms, writerClipboard, true}}},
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
          {S::ask, 5320ms, writerClipboard, true}}},
        {"a manager that owns CLIPBOARD_MANAGER and reads late is never the reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 130ms, clipman, false},
          {S::ask, 600ms, writerClipboard, true}}},
        {"a manager's request sent before the keystroke and handled after is not the reader",
         {{S::set, 0ms, writerWindow}, {S::ask, 10ms, poller, false}, {S::paste, 50ms, writerWindow},
          {S::ask, 51ms, clipman, false}, {S::ask, 52ms, poller, false}, stageAt(60ms, Stage::waiting)}},
        {"a poller seen at the change is not the reader right after the keystroke",
         {{S::set, 0ms, writerWindow}, {S::ask, 30ms, poller, false}, {S::paste, 50ms, writerWindow},
          {S::ask, 60ms, poller, false}, {S::ask, 250ms, writerClipboard, true}}},
        {"a reader asking TARGETS twice gets the paste's types each time",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::targets, 60ms, writerWindow, true},
          {S::targets, 70ms, writerWindow, true}, stageAt(100ms, Stage::waiting)}},
        {"the reader's paste ends a while after it took the text: its next is the user's own",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, writerClipboard, true},
          {S::ask, 300ms, writerWindow, true}, {S::ask, 700ms, writerWindow, false}}},
        {"the hold ends at the keystroke's bound",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 30100ms, writerWindow, false}}},
        {"a copy by the user after a paste nobody read ends the hold",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::copy, 2000ms}, {S::ask, 2100ms, writerWindow, false}}},
        {"a client whose process the display cannot name is not the known process's reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, remoteSecond, false},
          stageAt(100ms, Stage::waiting)}},
        {"on a remote display the first to ask after the keystroke is the reader",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::ask, 100ms, remoteSecond, true},
          {S::ask, 110ms, remoteManager, false}}},
        {"on a remote display a client asking at owner changes is a manager",
         {{S::set, 0ms, remoteWindow}, {S::ask, 20ms, remoteManager, false}, {S::paste, 50ms, remoteWindow},
          {S::ask, 100ms, remoteManager, false}, {S::ask, 120ms, remoteWindow, true}}},
        {"on a remote display the owner of CLIPBOARD_MANAGER reading late is not the reader",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::ask, 130ms, remoteManager, false},
          stageAt(200ms, Stage::waiting)}},
        // An office suite on a remote display asks the targets a while after every change of owner,
        // also while another window has the keys: that makes it no manager, and its frozen paste,
        // after the user's copy came back, reads HTML.
        {"on a remote display a second connection that asks the types at owner changes reads its window's paste",
         {{S::set, 0ms, remoteWindow}, {S::targets, 200ms, remoteSecond, false},
          {S::set, 1000ms, remoteWindow}, {S::paste, 1050ms, remoteWindow},
          {S::targets, 1200ms, remoteSecond, false}, {S::set, 6050ms, remoteWindow},
          {S::targets, 8000ms, remoteSecond, false}, {S::html, 8010ms, remoteSecond, true}}},
        {"with no window focused any reader is the paste's",
         {{S::set, 0ms, std::nullopt}, {S::paste, 50ms, std::nullopt}, {S::ask, 60ms, clipman, true}}},
        {"with no window focused a reader of the user's copy back is not the paste's",
         {{S::set, 0ms, std::nullopt}, {S::paste, 50ms, std::nullopt}, {S::set, 5050ms, std::nullopt},
          {S::ask, 5060ms, clipman, false}, {S::ask, 6000ms, clipman, false}, {S::ask, 6010ms, poller, false}}},
        {"a manager reading the user's copy at its change is not a late reader of the paste",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::set, 5050ms, remoteWindow},
          {S::ask, 5060ms, remoteManager, false}, {S::ask, 5100ms, mousepad, false}, {S::ask, 8000ms, remoteSecond, true}}},
    };
    for (const Row& row : rows) play(row);
}

// When the focused window's process does not read, the process that reads the text right after the
// keystroke reads on its behalf; no manager, poller or program that only asks the types is taken for
// it, nor a program reading once the paste has a reader or long after the keystroke.
TEST(PasteReaderRule, AProcessReadingTheTextRightAfterTheKeystrokeReadsOnTheFocusedWindowsBehalf) {
    const Row rows[] = {
        {"a compatibility layer's desktop process, which asks the types at every change",
         {{S::set, 0ms, notepad}, {S::targets, 10ms, wineDesktop, false}, {S::paste, 50ms, notepad},
          {S::targets, 70ms, wineDesktop, false}, {S::ask, 75ms, wineDesktop, true}, stageAt(100ms, Stage::reading),
          {S::ask, 300ms, wineDesktop, true}, stageAt(574ms, Stage::reading), stageAt(575ms, Stage::read),
          {S::ask, 700ms, wineDesktop, false}}},
        {"the same beside a poller seen at the change and a manager",
         {{S::set, 0ms, notepad}, {S::ask, 5ms, poller, false}, {S::targets, 10ms, wineDesktop, false},
          {S::paste, 50ms, notepad}, {S::ask, 55ms, poller, false}, {S::ask, 60ms, clipman, false},
          {S::ask, 80ms, wineDesktop, true}, {S::ask, 105ms, poller, false}, stageAt(579ms, Stage::reading),
          stageAt(580ms, Stage::read)}},
        {"a plug's process, in the focused socket's window",
         {{S::set, 0ms, socket}, {S::paste, 50ms, socket}, {S::html, 65ms, plug, true}, {S::ask, 80ms, plug, true},
          stageAt(600ms, Stage::read)}},
        {"a program that only asks the types, at the change and after the keystroke, is none",
         {{S::set, 0ms, notepad}, {S::targets, 10ms, wineDesktop, false}, {S::paste, 50ms, notepad},
          {S::targets, 250ms, wineDesktop, false}, stageAt(5049ms, Stage::waiting), stageAt(5050ms, Stage::unread)}},
        {"a program reading once the window's own process has the text is none",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, writerClipboard, true},
          {S::ask, 70ms, wineDesktop, false}}},
        {"a program reading long after the keystroke is none",
         {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}, {S::ask, 1050ms, wineDesktop, false},
          stageAt(1100ms, Stage::waiting)}},
        {"once a program reads for the window, the window's own process still reads its paste",
         {{S::set, 0ms, socket}, {S::paste, 50ms, socket}, {S::ask, 60ms, plug, true}, {S::ask, 400ms, socket, true},
          stageAt(899ms, Stage::reading), stageAt(900ms, Stage::read), {S::ask, 950ms, socket, false}}},
    };
    for (const Row& row : rows) play(row);
}

// The paste is over once its reader's paste is (a browser under load reads the text twice, 200 ms
// apart, and drops its paste when the clipboard changed in between), or after the patience when no
// reader took the text; the user's copy set then is the contents' own.
TEST(PasteReaderRule, ThePasteIsOverAfterItsReadersBurstOrAfterThePatience) {
    const Row rows[] = {
        {"a browser reading twice",
         {{S::set, 0ms, mousepad}, {S::paste, 50ms, mousepad}, stageAt(60ms, Stage::waiting),
          {S::targets, 65ms, mousepad, true}, stageAt(66ms, Stage::waiting), {S::ask, 70ms, mousepad, true},
          stageAt(280ms, Stage::reading), {S::ask, 280ms, mousepad, true}, stageAt(569ms, Stage::reading),
          stageAt(570ms, Stage::read), {S::set, 600ms, mousepad}, stageAt(610ms, Stage::waiting)}},
        {"a reader that takes the text just before the patience is over keeps its paste",
         {{S::set, 0ms, mousepad}, {S::paste, 50ms, mousepad}, {S::ask, 5000ms, mousepad, true},
          stageAt(5100ms, Stage::reading), stageAt(5500ms, Stage::read)}},
        {"nobody reads",
         {{S::set, 0ms, mousepad}, {S::ask, 20ms, clipman, false}, {S::paste, 50ms, mousepad},
          stageAt(5049ms, Stage::waiting), stageAt(5050ms, Stage::unread), {S::set, 5100ms, mousepad},
          stageAt(5110ms, Stage::waiting), {S::ask, 5150ms, clipman, false}, stageAt(5160ms, Stage::read),
          {S::ask, 9000ms, mousepad, true}}},
    };
    for (const Row& row : rows) play(row);
}

// What the end waits for: the paste is over once its reader's paste is, after the patience, once the
// user's copy is back (whether anyone read it), or at another application's copy.
TEST(PasteReaderRule, ThePasteIsOverForTheEndOnceItsReadersPasteIsOrTheUsersCopyIsBack) {
    using T = PasteReaderRule::Time;
    PasteReaderRule rule;
    EXPECT_TRUE(rule.pasteOver(T(0)));
    rule.contentsSet(T(0), mousepad);
    rule.pasteStarts("dictated", T(50ms), mousepad, {});
    EXPECT_FALSE(rule.pasteOver(T(100ms)));
    EXPECT_TRUE(rule.forPaste(mousepad, "UTF8_STRING", T(200ms)));
    rule.answered(mousepad, true, T(200ms));
    EXPECT_FALSE(rule.pasteOver(T(699ms)));
    EXPECT_TRUE(rule.pasteOver(T(700ms)));

    rule.pasteStarts("dictated", T(1s), mousepad, {});
    EXPECT_FALSE(rule.pasteOver(T(5049ms)));
    EXPECT_TRUE(rule.pasteOver(T(6050ms)));
    rule.pasteStarts("dictated", T(7s), mousepad, {});
    rule.contentsSet(T(7500ms), mousepad);
    EXPECT_EQ(rule.stage(T(7500ms)), Stage::waiting) << "the user's copy, not read yet";
    EXPECT_TRUE(rule.pasteOver(T(7500ms)));
    rule.pasteStarts("dictated", T(8s), mousepad, {});
    rule.copiedElsewhere();
    EXPECT_TRUE(rule.pasteOver(T(8100ms)));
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
    EXPECT_FALSE(rule.forPaste(clipman, "UTF8_STRING", PasteReaderRule::Time(10ms)));
    rule.answered(clipman, false, PasteReaderRule::Time(10ms));
    EXPECT_TRUE(rule.managersHaveRead());
    rule.contentsSet(PasteReaderRule::Time(1s), writerWindow);
    EXPECT_FALSE(rule.managersHaveRead());
    EXPECT_EQ(rule.stage(PasteReaderRule::Time(1s)), Stage::waiting);
    rule.answered(std::nullopt, false, PasteReaderRule::Time(1s));
    EXPECT_EQ(rule.stage(PasteReaderRule::Time(1s)), Stage::read) << "a read in the pasteboard's own process";
    EXPECT_FALSE(rule.managersHaveRead());
    rule.answered(clipman, false, PasteReaderRule::Time(1s));
    EXPECT_TRUE(rule.managersHaveRead());

    // One that reads 80 ms after each change is one too, seen at a change that no keystroke followed.
    rule.contentsSet(PasteReaderRule::Time(2s), writerWindow);
    EXPECT_FALSE(rule.forPaste(poller, "UTF8_STRING", PasteReaderRule::Time(2080ms)));
    rule.answered(poller, false, PasteReaderRule::Time(2080ms));
    rule.contentsSet(PasteReaderRule::Time(3s), writerWindow);
    EXPECT_FALSE(rule.managersHaveRead());
    // Asking only the types at a change is no manager's read.
    rule.contentsSet(PasteReaderRule::Time(4s), writerWindow);
    rule.answered(clipman, false, PasteReaderRule::Time(4010ms));
    rule.answered(poller, false, PasteReaderRule::Time(4010ms));
    EXPECT_FALSE(rule.forPaste(mousepad, "TARGETS", PasteReaderRule::Time(4020ms)));
    rule.contentsSet(PasteReaderRule::Time(5s), writerWindow);
    rule.answered(clipman, false, PasteReaderRule::Time(5010ms));
    rule.answered(poller, false, PasteReaderRule::Time(5010ms));
    EXPECT_TRUE(rule.managersHaveRead());

    // A keeper that reads 80 ms after each change, in a fresh app, reads the first paste for the window
    // (nothing told it apart yet): once the user's copy is back, the end waits for its read of it too.
    PasteReaderRule fresh;
    fresh.contentsSet(PasteReaderRule::Time(0), notepad);
    fresh.pasteStarts("dictated", PasteReaderRule::Time(50ms), notepad, {});
    EXPECT_TRUE(fresh.forPaste(poller, "UTF8_STRING", PasteReaderRule::Time(80ms)));
    fresh.answered(poller, true, PasteReaderRule::Time(80ms));
    EXPECT_TRUE(fresh.managersHaveRead()) << "the paste's text is still what is set";
    fresh.contentsSet(PasteReaderRule::Time(600ms), notepad);
    EXPECT_FALSE(fresh.managersHaveRead());
    EXPECT_FALSE(fresh.forPaste(poller, "UTF8_STRING", PasteReaderRule::Time(680ms)));
    fresh.answered(poller, false, PasteReaderRule::Time(680ms));
    EXPECT_TRUE(fresh.managersHaveRead());
}

// The window that had the keys is one program over all its connections where processes are known: an
// office suite's second connection reading at a change it made itself is no manager (the end would
// wait for it), while on a remote display a second connection is a program of its own.
TEST(PasteReaderRule, TheFocusedProgramIsItsProcessWhereProcessesAreKnown) {
    EXPECT_TRUE(PasteReaderRule::sameProgram(writerWindow, writerClipboard));
    EXPECT_FALSE(PasteReaderRule::sameProgram(writerWindow, mousepad));
    EXPECT_FALSE(PasteReaderRule::sameProgram(remoteWindow, remoteSecond));
    EXPECT_FALSE(PasteReaderRule::sameProgram(writerWindow, remoteSecond));
    EXPECT_TRUE(PasteReaderRule::sameProgram(writerWindow, remoteWindow)) << "the same connection";

    for (const bool processesKnown : {true, false}) {
        SCOPED_TRACE(processesKnown ? "processes known" : "a remote display");
        const Asker window = processesKnown ? writerWindow : remoteWindow, second = processesKnown ? writerClipboard : remoteSecond;
        PasteReaderRule rule;
        rule.contentsSet(PasteReaderRule::Time(0), window);
        EXPECT_FALSE(rule.forPaste(second, "UTF8_STRING", PasteReaderRule::Time(20ms)));
        rule.answered(second, false, PasteReaderRule::Time(20ms));
        rule.contentsSet(PasteReaderRule::Time(1s), window);
        EXPECT_EQ(rule.managersHaveRead(), processesKnown);
    }
}

}  // namespace
