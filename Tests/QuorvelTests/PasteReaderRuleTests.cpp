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
// of at every change of owner); a plug embedded in another process's socket, which has the focus; a
// clipboard history tool that owns no CLIPBOARD_MANAGER, reading a while after each change.
const Asker notepad{0xe00000, 50}, wineDesktop{0x1000000, 60}, socket{0x1200000, 70}, plug{0x1400000, 80},
    historyTool{0x1600000, 90};
// The same programs on a remote display: no process known.
const Asker remoteWindow{0x400000, std::nullopt}, remoteSecond{0x600000, std::nullopt}, remoteManager{0xa00000, std::nullopt},
    remoteTool{0x1600000, std::nullopt}, remoteOther{0x1800000, std::nullopt};

// Whether a program read the paste: not known yet, while only programs that may turn out to be
// clipboard managers did.
const std::optional<bool> judging = std::nullopt;

struct Step {
    enum Kind {
        set,      // contents of ours set, `who` focused
        paste,    // the keystroke goes to `who`; clipman owns CLIPBOARD_MANAGER
        ask,      // `who` asks for the text (UTF8_STRING); `expected`: it is the paste's
        html,     // the same for text/html
        targets,  // `who` asks for TARGETS (never a read); `expected`: it is the paste's
        copy,     // another application's copy
        stands,   // the paste is over (`expected`) and was read (`read`)
    };
    Kind kind;
    std::chrono::milliseconds at;
    std::optional<Asker> who = std::nullopt;
    bool expected = false;
    std::optional<bool> read = false;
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
            case Step::paste: rule.pasteStarts("dictated", now, step.who, {clipman}); break;
            case Step::ask:
            case Step::html:
            case Step::targets: {
                const char* type = step.kind == Step::ask ? "UTF8_STRING" : step.kind == Step::html ? "text/html" : "TARGETS";
                const bool forPaste = rule.forPaste(*step.who, type, now);
                EXPECT_EQ(forPaste, step.expected) << type;
                if (step.kind != Step::targets) rule.answered(step.who, forPaste, now);
                break;
            }
            case Step::copy: rule.takenOver(); break;
            case Step::stands:
                EXPECT_EQ(rule.pasteOver(now), step.expected) << "over";
                EXPECT_EQ(rule.pasteRead(now), step.read) << "read";
                break;
        }
    }
}

using S = Step;
// The paste under way, or over, and whether a program read it.
Step underWay(std::chrono::milliseconds at, std::optional<bool> read = false) { return Step{Step::stands, at, std::nullopt, false, read}; }
Step over(std::chrono::milliseconds at, std::optional<bool> read) { return Step{Step::stands, at, std::nullopt, true, read}; }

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
          {S::ask, 51ms, clipman, false}, {S::ask, 52ms, poller, false}, underWay(60ms)}},
        {"a poller seen at the change is not the reader right after the keystroke",
         {{S::set, 0ms, writerWindow}, {S::ask, 30ms, poller, false}, {S::paste, 50ms, writerWindow},
          {S::ask, 60ms, poller, false}, {S::ask, 250ms, writerClipboard, true}}},
        {"a reader asking TARGETS twice gets the paste's types each time",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::targets, 60ms, writerWindow, true},
          {S::targets, 70ms, writerWindow, true}, underWay(100ms)}},
        {"the reader's paste ends a while after it took the text: its next is the user's own",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, writerClipboard, true},
          {S::ask, 300ms, writerWindow, true}, {S::ask, 700ms, writerWindow, false}}},
        {"the hold ends at the keystroke's bound",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 30100ms, writerWindow, false}}},
        {"a copy by the user after a paste nobody read ends the hold",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::copy, 2000ms}, over(2000ms, false),
          {S::ask, 2100ms, writerWindow, false}}},
        {"a client whose process the display cannot name is not the known process's reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, remoteSecond, false}, underWay(100ms)}},
        {"on a remote display the first to ask after the keystroke is a reader",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::ask, 100ms, remoteSecond, true},
          {S::ask, 110ms, remoteManager, false}}},
        {"on a remote display a client asking at owner changes is a manager",
         {{S::set, 0ms, remoteWindow}, {S::ask, 20ms, remoteManager, false}, {S::paste, 50ms, remoteWindow},
          {S::ask, 100ms, remoteManager, false}, {S::ask, 120ms, remoteWindow, true}}},
        {"on a remote display the owner of CLIPBOARD_MANAGER reading late is not the reader",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::ask, 130ms, remoteManager, false}, underWay(200ms)}},
        {"with no window focused any reader is the paste's",
         {{S::set, 0ms, std::nullopt}, {S::paste, 50ms, std::nullopt}, {S::ask, 60ms, clipman, true}}},
        {"with no window focused a reader of the user's copy back is not the paste's",
         {{S::set, 0ms, std::nullopt}, {S::paste, 50ms, std::nullopt}, {S::set, 5050ms, std::nullopt},
          {S::ask, 5060ms, clipman, false}, {S::ask, 6000ms, clipman, false}, {S::ask, 6010ms, poller, false}}},
        // Where processes are unknown, another connection reads for the window only while the paste is
        // under way: one reading later (the user's own paste elsewhere) gets the user's copy.
        {"on a remote display a manager reading the user's copy at its change, or a connection reading later, is no reader",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, over(5050ms, false), {S::set, 5050ms, remoteWindow},
          {S::ask, 5060ms, remoteManager, false}, {S::ask, 5100ms, mousepad, false}, {S::ask, 8000ms, remoteSecond, false},
          {S::ask, 8100ms, remoteWindow, true}}},
    };
    for (const Row& row : rows) play(row);
}

// When the focused window's process does not read, the process that reads the text while the paste
// is under way reads on its behalf, however late while nobody else reads; the paste lasts at least
// onBehalfWithin after its read, so that the user's copy is back within a second of a prompt read. No manager,
// poller or program that only asks the types is taken for it, nor a program reading once the window's
// own process has the text.
TEST(PasteReaderRule, AProcessReadingTheTextWhileThePasteIsUnderWayReadsOnTheFocusedWindowsBehalf) {
    const Row rows[] = {
        {"a compatibility layer's desktop process, which asks the types at every change",
         {{S::set, 0ms, notepad}, {S::targets, 10ms, wineDesktop, false}, {S::paste, 50ms, notepad},
          {S::targets, 70ms, wineDesktop, false}, {S::ask, 75ms, wineDesktop, true}, underWay(100ms, judging),
          {S::ask, 300ms, wineDesktop, true}, {S::ask, 700ms, wineDesktop, false}, underWay(974ms, judging),
          over(975ms, judging), {S::set, 1000ms, notepad}, {S::targets, 1010ms, wineDesktop, false},
          over(1999ms, judging), over(2000ms, true)}},
        {"the same beside a poller seen at the change and a manager",
         {{S::set, 0ms, notepad}, {S::ask, 5ms, poller, false}, {S::targets, 10ms, wineDesktop, false},
          {S::paste, 50ms, notepad}, {S::ask, 55ms, poller, false}, {S::ask, 60ms, clipman, false},
          {S::ask, 80ms, wineDesktop, true}, {S::ask, 105ms, poller, false}, underWay(979ms, judging), over(980ms, judging)}},
        {"a plug's process, in the focused socket's window",
         {{S::set, 0ms, socket}, {S::paste, 50ms, socket}, {S::html, 65ms, plug, true}, {S::ask, 80ms, plug, true},
          underWay(600ms, judging), underWay(964ms, judging), over(965ms, judging)}},
        {"a program that only asks the types, at the change and after the keystroke, is none",
         {{S::set, 0ms, notepad}, {S::targets, 10ms, wineDesktop, false}, {S::paste, 50ms, notepad},
          {S::targets, 250ms, wineDesktop, false}, underWay(5049ms), over(5050ms, false)}},
        {"a program reading once the window's own process has the text is none",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, writerClipboard, true},
          {S::ask, 70ms, wineDesktop, false}, underWay(100ms, true)}},
        {"a program reading more than a second after the keystroke, nobody else having read, is a reader",
         {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}, {S::ask, 1250ms, wineDesktop, true},
          underWay(2149ms, judging), over(2150ms, judging), {S::set, 2150ms, notepad}, over(3150ms, true)}},
        {"once a program reads for the window, the window's own process still reads its paste",
         {{S::set, 0ms, socket}, {S::paste, 50ms, socket}, {S::ask, 60ms, plug, true}, {S::ask, 400ms, socket, true},
          underWay(899ms, true), over(900ms, true), {S::ask, 950ms, socket, false}}},
    };
    for (const Row& row : rows) play(row);
}

// A clipboard history tool that owns no CLIPBOARD_MANAGER reads every change of ours a while later: in
// a fresh app its first read comes after the keystroke, like a read for the window. It does not end
// the paste: the program reading for the window late on a loaded machine (Wine's desktop process, 850 ms
// after the keystroke) still gets the dictation for its whole paste. The tool reads the user's copy
// back as well, and is a manager from then on; the program that read for the window is not.
TEST(PasteReaderRule, AHistoryToolReadingAfterTheKeystrokeTakesNoReadersPlace) {
    const Row rows[] = {
        {"the tool reads 300 ms after each change, the window's reader 850 ms after the keystroke, twice in one app",
         {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}, {S::ask, 300ms, historyTool, true}, underWay(850ms, judging),
          {S::ask, 900ms, wineDesktop, true}, {S::ask, 1200ms, wineDesktop, true}, underWay(1399ms, judging),
          over(1400ms, judging), {S::set, 1400ms, notepad}, {S::targets, 1410ms, wineDesktop, false},
          {S::ask, 1700ms, historyTool, false}, over(2399ms, judging), over(2400ms, true),
          // The second dictation: the tool is known; the window's reader is not taken for a manager.
          {S::set, 3000ms, notepad}, {S::paste, 3050ms, notepad}, {S::ask, 3300ms, historyTool, false},
          {S::ask, 3900ms, wineDesktop, true}, underWay(4799ms, judging), over(4800ms, judging), {S::set, 4800ms, notepad},
          {S::ask, 5100ms, historyTool, false}, over(5799ms, judging), over(5800ms, true)}},
        {"on a busier machine both come later: the tool 400 ms after the keystroke, the window's reader 1250 ms after it",
         {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}, {S::ask, 450ms, historyTool, true},
          {S::ask, 1300ms, wineDesktop, true}, underWay(1799ms, judging), over(1800ms, judging)}},
        {"the same when the window never reads: nobody read it, as the tool's read of the user's copy shows",
         {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}, {S::ask, 300ms, historyTool, true}, underWay(1199ms, judging), over(1200ms, judging),
          {S::set, 1200ms, notepad}, {S::ask, 1500ms, historyTool, false}, over(1600ms, false), over(2200ms, false),
          {S::set, 3000ms, notepad}, {S::paste, 3050ms, notepad}, {S::ask, 3300ms, historyTool, false},
          underWay(8049ms), over(8050ms, false)}},
        {"a tool polling every half second, beside a plug read at once",
         {{S::set, 0ms, socket}, {S::paste, 50ms, socket}, {S::ask, 60ms, plug, true}, {S::ask, 400ms, poller, true},
          {S::ask, 900ms, poller, false}, underWay(959ms, judging), over(960ms, judging), {S::set, 960ms, socket},
          {S::ask, 1400ms, poller, false}, over(1959ms, judging), over(1960ms, true),
          {S::set, 3000ms, socket}, {S::paste, 3050ms, socket}, {S::ask, 3100ms, poller, false}, {S::ask, 3110ms, plug, true},
          underWay(4009ms, judging), over(4010ms, judging)}},
        {"a tool polling every half second, the window never reading",
         {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}, {S::ask, 400ms, poller, true}, {S::ask, 900ms, poller, false},
          underWay(1299ms, judging), over(1300ms, judging), {S::set, 1300ms, notepad}, {S::ask, 1400ms, poller, false},
          over(1410ms, false)}},
        // Where processes are unknown, connections stand for programs, bound to the paste's time all
        // the same.
        {"on a remote display, the tool before the office suite's second connection",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::ask, 300ms, remoteTool, true},
          {S::html, 700ms, remoteSecond, true}, underWay(1199ms, judging), over(1200ms, judging), {S::set, 1200ms, remoteWindow},
          {S::ask, 1500ms, remoteTool, false}, {S::targets, 1600ms, remoteSecond, false}, over(2200ms, true),
          {S::ask, 6000ms, remoteOther, false}}},
    };
    for (const Row& row : rows) play(row);
}

// A program that asks the types on one connection (its window's) and reads the text on another (an
// office suite): its paste is over within a second of its read, not at the patience, and its next
// paste is its own, where processes are known and where they are not.
TEST(PasteReaderRule, AProgramReadingOnAnotherConnectionThanItAskedTheTypesOnReadsItsOwnPastes) {
    const Row rows[] = {
        {"processes known",
         {{S::set, 0ms, writerWindow}, {S::targets, 200ms, writerClipboard, false}, {S::set, 1000ms, writerWindow},
          {S::paste, 1050ms, writerWindow}, {S::targets, 1060ms, writerWindow, true}, {S::html, 1080ms, writerClipboard, true},
          underWay(1579ms, true), over(1580ms, true), {S::set, 1580ms, writerWindow},
          {S::targets, 1700ms, writerClipboard, false}, {S::ask, 4000ms, writerWindow, false},
          {S::set, 6000ms, writerWindow}, {S::paste, 6050ms, writerWindow}, {S::targets, 6060ms, writerWindow, true},
          {S::html, 6080ms, writerClipboard, true}, over(6580ms, true)}},
        {"a remote display",
         {{S::set, 0ms, remoteWindow}, {S::targets, 200ms, remoteSecond, false}, {S::set, 1000ms, remoteWindow},
          {S::paste, 1050ms, remoteWindow}, {S::targets, 1060ms, remoteWindow, true}, {S::html, 1080ms, remoteSecond, true},
          underWay(1979ms, judging), over(1980ms, judging), {S::set, 1980ms, remoteWindow},
          {S::targets, 2000ms, remoteSecond, false}, over(2979ms, judging), over(2980ms, true), {S::ask, 4000ms, remoteWindow, false},
          {S::set, 6000ms, remoteWindow}, {S::paste, 6050ms, remoteWindow}, {S::targets, 6060ms, remoteWindow, true},
          {S::html, 6080ms, remoteSecond, true}, underWay(6979ms, judging), over(6980ms, judging)}},
    };
    for (const Row& row : rows) play(row);
}

// The paste is over once its reader's paste is (a browser under load reads the text twice, 200 ms
// apart, and drops its paste when the clipboard changed in between), or after the patience when no
// reader took the text, or once contents are set since.
TEST(PasteReaderRule, ThePasteIsOverAfterItsReadersBurstOrAfterThePatience) {
    const Row rows[] = {
        {"a browser reading twice",
         {{S::set, 0ms, mousepad}, {S::paste, 50ms, mousepad}, underWay(60ms), {S::targets, 65ms, mousepad, true},
          underWay(66ms), {S::ask, 70ms, mousepad, true}, underWay(280ms, true), {S::ask, 280ms, mousepad, true},
          underWay(569ms, true), over(570ms, true), {S::set, 600ms, mousepad}, over(610ms, true)}},
        {"a reader that takes the text just before the patience is over keeps its paste",
         {{S::set, 0ms, mousepad}, {S::paste, 50ms, mousepad}, {S::ask, 5000ms, mousepad, true}, underWay(5100ms, true),
          over(5500ms, true)}},
        {"nobody reads",
         {{S::set, 0ms, mousepad}, {S::ask, 20ms, clipman, false}, {S::paste, 50ms, mousepad}, underWay(5049ms),
          over(5050ms, false), {S::set, 5100ms, mousepad}, {S::ask, 5150ms, clipman, false}, over(5160ms, false),
          {S::ask, 9000ms, mousepad, true}, over(9100ms, true)}},
    };
    for (const Row& row : rows) play(row);
}

// What the end waits for: the paste is over once its reader's paste is, after the patience, once the
// user's copy is back (whether anyone read it), or at another application's copy.
TEST(PasteReaderRule, ThePasteIsOverForTheEndOnceItsReadersPasteIsOrTheUsersCopyIsBack) {
    using T = PasteReaderRule::Time;
    PasteReaderRule rule;
    EXPECT_TRUE(rule.pasteOver(T(0)));
    EXPECT_EQ(rule.pasteRead(T(0)), false);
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
    EXPECT_TRUE(rule.pasteOver(T(7500ms)));
    rule.pasteStarts("dictated", T(8s), mousepad, {});
    rule.takenOver();
    EXPECT_TRUE(rule.pasteOver(T(8100ms)));
    EXPECT_EQ(rule.pasteData("UTF8_STRING"), std::nullopt);

    // A program that read for the window counts as its reader once nothing is held for the paste: no
    // read of the user's copy can tell otherwise.
    rule.contentsSet(T(9s), notepad);
    rule.pasteStarts("dictated", T(9050ms), notepad, {});
    EXPECT_TRUE(rule.forPaste(wineDesktop, "UTF8_STRING", T(9100ms)));
    rule.answered(wineDesktop, true, T(9100ms));
    EXPECT_EQ(rule.pasteRead(T(9200ms)), judging);
    rule.takenOver();
    EXPECT_TRUE(rule.pasteOver(T(9200ms)));
    EXPECT_EQ(rule.pasteRead(T(9200ms)), true);
}

// What the paste's reader is handed: the dictation's types only, HTML escaped.
TEST(PasteReaderRule, ThePastesDataIsTheTextInEveryTextTypeAndNothingElse) {
    PasteReaderRule rule;
    EXPECT_EQ(rule.pasteData("UTF8_STRING"), std::nullopt) << "no paste";
    rule.contentsSet(PasteReaderRule::Time(0), writerWindow);
    const std::string text = "a <b> & \"c\" 'd'\nе";
    rule.pasteStarts(text, PasteReaderRule::Time(0), writerWindow, {});
    for (const char* type : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"})
        EXPECT_EQ(rule.pasteData(type), text) << type;
    EXPECT_EQ(rule.pasteData("text/html"), "<meta charset=\"utf-8\">a &lt;b&gt; &amp; &#34;c&#34; &#39;d&#39;<br>е");
    EXPECT_EQ(rule.pasteData("TARGETS"), "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\nTEXT\ntext/plain\n");
    EXPECT_EQ(rule.pasteData("image/png"), std::nullopt);
}

// The end waits for every connection seen reading at owner changes to have read the contents set last.
TEST(PasteReaderRule, ManagersHaveReadOnceEachOneSeenAtAnOwnerChangeReadTheLastContents) {
    PasteReaderRule rule;
    EXPECT_TRUE(rule.managersHaveRead());
    rule.contentsSet(PasteReaderRule::Time(0), writerWindow);
    EXPECT_FALSE(rule.forPaste(clipman, "UTF8_STRING", PasteReaderRule::Time(10ms)));
    rule.answered(clipman, false, PasteReaderRule::Time(10ms));
    EXPECT_TRUE(rule.managersHaveRead());
    rule.contentsSet(PasteReaderRule::Time(1s), writerWindow);
    EXPECT_FALSE(rule.managersHaveRead());
    rule.answered(std::nullopt, false, PasteReaderRule::Time(1s));  // a read in the pasteboard's own process
    EXPECT_FALSE(rule.managersHaveRead());
    // Another connection of the manager's process (a second client in one program) keeps no copy for it.
    rule.answered(Asker{0xa40000, 30}, false, PasteReaderRule::Time(1s));
    EXPECT_FALSE(rule.managersHaveRead());
    rule.answered(clipman, false, PasteReaderRule::Time(1s));
    EXPECT_TRUE(rule.managersHaveRead());

    // One that reads 300 ms after each change is one too, seen at a change that no keystroke followed.
    rule.contentsSet(PasteReaderRule::Time(2s), writerWindow);
    EXPECT_FALSE(rule.forPaste(poller, "UTF8_STRING", PasteReaderRule::Time(2300ms)));
    rule.answered(poller, false, PasteReaderRule::Time(2300ms));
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

    // A window's program reading its paste late, once the user's copy is back and another window has
    // the keys, reads for itself: no manager, which the end would wait for.
    PasteReaderRule late;
    late.contentsSet(PasteReaderRule::Time(0), mousepad);
    late.pasteStarts("dictated", PasteReaderRule::Time(50ms), mousepad, {});
    late.contentsSet(PasteReaderRule::Time(5050ms), writerWindow);
    EXPECT_TRUE(late.forPaste(mousepad, "UTF8_STRING", PasteReaderRule::Time(5500ms)));
    late.answered(mousepad, true, PasteReaderRule::Time(5500ms));
    late.contentsSet(PasteReaderRule::Time(8s), writerWindow);
    EXPECT_TRUE(late.managersHaveRead());

    // A keeper that reads 80 ms after each change, in a fresh app, reads the first paste for the window
    // (nothing told it apart yet): once the user's copy is back, the end waits for its read of it too.
    PasteReaderRule fresh;
    fresh.contentsSet(PasteReaderRule::Time(0), notepad);
    fresh.pasteStarts("dictated", PasteReaderRule::Time(50ms), notepad, {});
    EXPECT_TRUE(fresh.forPaste(poller, "UTF8_STRING", PasteReaderRule::Time(80ms)));
    fresh.answered(poller, true, PasteReaderRule::Time(80ms));
    EXPECT_TRUE(fresh.managersHaveRead()) << "the paste's text is still what is set";
    fresh.contentsSet(PasteReaderRule::Time(950ms), notepad);
    EXPECT_FALSE(fresh.managersHaveRead());
    EXPECT_FALSE(fresh.forPaste(poller, "UTF8_STRING", PasteReaderRule::Time(1030ms)));
    fresh.answered(poller, false, PasteReaderRule::Time(1030ms));
    EXPECT_TRUE(fresh.managersHaveRead());
}

// The end hands the clipboard over once the managers have read the contents set last, or once those
// have been on offer for as long as a manager takes to read them: a manager that has not read by then
// (its program gone) holds up no later end.
TEST(PasteReaderRule, TheEndWaitsForAManagersReadForAsLongAsAManagerTakes) {
    PasteReaderRule rule;
    EXPECT_TRUE(rule.managersDone(PasteReaderRule::Time(0))) << "nothing set";
    rule.contentsSet(PasteReaderRule::Time(0), writerWindow);
    EXPECT_FALSE(rule.forPaste(clipman, "UTF8_STRING", PasteReaderRule::Time(700ms)));
    rule.answered(clipman, false, PasteReaderRule::Time(700ms));
    rule.contentsSet(PasteReaderRule::Time(5s), writerWindow);  // the user's copy, back at the end
    EXPECT_FALSE(rule.managersDone(PasteReaderRule::Time(5600ms))) << "a read 700 ms after a change is a manager's";
    rule.answered(clipman, false, PasteReaderRule::Time(5700ms));
    EXPECT_TRUE(rule.managersDone(PasteReaderRule::Time(5700ms)));
    rule.contentsSet(PasteReaderRule::Time(8s), writerWindow);
    EXPECT_FALSE(rule.managersDone(PasteReaderRule::Time(8999ms)));
    EXPECT_TRUE(rule.managersDone(PasteReaderRule::Time(9s))) << "gone";

    // In a fresh app a keeper reading 700 ms after each change is handed the dictation as the
    // clipboard's contents once the window's program read its paste: it is waited for as well.
    PasteReaderRule fresh;
    fresh.contentsSet(PasteReaderRule::Time(0), notepad);
    fresh.pasteStarts("dictated", PasteReaderRule::Time(50ms), notepad, {});
    EXPECT_TRUE(fresh.forPaste(notepad, "UTF8_STRING", PasteReaderRule::Time(450ms)));
    fresh.answered(notepad, true, PasteReaderRule::Time(450ms));
    EXPECT_FALSE(fresh.forPaste(poller, "UTF8_STRING", PasteReaderRule::Time(700ms)));
    fresh.answered(poller, false, PasteReaderRule::Time(700ms));
    fresh.contentsSet(PasteReaderRule::Time(950ms), notepad);
    EXPECT_FALSE(fresh.managersDone(PasteReaderRule::Time(1500ms)));
    fresh.answered(poller, false, PasteReaderRule::Time(1650ms));
    EXPECT_TRUE(fresh.managersDone(PasteReaderRule::Time(1650ms)));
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
