// The rule that tells a paste's reader apart, on its own: each row is what a desktop's programs do
// around one or two pastes, step by step on one clock, and what the rule says of each request.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/PasteReaderRule.hpp"

namespace {

using appkit::PasteOutcome;
using appkit::PasteReaderRule;
using appkit::PasteResult;
using Asker = PasteReaderRule::Asker;
using namespace std::chrono_literals;

// Connections, the processes they belong to, and the files those run.
const Asker writerWindow{0x400000, 10, "soffice.bin"}, writerClipboard{0x600000, 10, "soffice.bin"}, mousepad{0x800000, 20, "mousepad"},
    clipman{0xa00000, 30, "xfce4-clipman"}, poller{0xc00000, 40, "parcellite"};
// A program under a compatibility layer, whose clipboard its desktop process reads (and asks the types
// of at every change of owner) through the same loader; a 32-bit one, whose loader is another; a plug
// embedded in another program's socket, which has the focus; clipboard tools that own no
// CLIPBOARD_MANAGER, one of them on two connections.
const Asker notepad{0xe00000, 50, "wine64-preloader"}, wineDesktop{0x1000000, 60, "wine64-preloader"},
    notepad32{0x1800000, 100, "wine-preloader"}, socket{0x1200000, 70, "tabbed"}, plug{0x1400000, 80, "gtk-editor"},
    historyTool{0x1600000, 90, "copyq"}, keeper{0x1a00000, 110, "diodon"}, keeperSecond{0x1a40000, 110, "diodon"};
// Programs of one interpreter: an editor, a clipboard tool, a script.
const Asker pythonEditor{0x2400000, 120, "python3.11"}, pythonTool{0x2600000, 130, "python3.11"},
    pythonScript{0x2800000, 140, "python3.11"};
// The same programs on a remote display: no process known.
const Asker remoteWindow{0x400000, std::nullopt, std::nullopt}, remoteSecond{0x600000, std::nullopt, std::nullopt},
    remoteManager{0xa00000, std::nullopt, std::nullopt}, remoteTool{0x1600000, std::nullopt, std::nullopt},
    remoteOther{0x1800000, std::nullopt, std::nullopt};

// A new short-lived process reading the clipboard (xclip -o in a loop), the n-th; on a remote display.
Asker xclip(int n) { return Asker{0x2000000 + 0x200000ul * static_cast<unsigned long>(n), 1000 + n, "xclip"}; }
Asker remoteXclip(int n) { return Asker{0x2000000 + 0x200000ul * static_cast<unsigned long>(n), std::nullopt, std::nullopt}; }

// What a paste came to: read or not, known for good or not yet (a program that read it may yet turn out
// to be a clipboard tool; the window's late reader may yet read the user's copy back).
const PasteResult read{PasteOutcome::read, true}, judging{PasteOutcome::read, false}, unread{PasteOutcome::unread, true},
    waiting{PasteOutcome::unread, false}, earlier{PasteOutcome::earlierPasted, true};

}  // namespace

namespace appkit {
void PrintTo(const PasteResult& result, std::ostream* out) {
    *out << (result.outcome == PasteOutcome::read ? "read" : result.outcome == PasteOutcome::unread ? "unread" : "earlierPasted")
         << (result.final ? "" : " (not final)");
}
}  // namespace appkit

namespace {

struct Step {
    enum Kind {
        set,      // contents of ours set, `who` focused
        paste,    // the keystroke goes to `who` (a socket's window holds the plug); clipman owns CLIPBOARD_MANAGER
        ask,      // `who` asks for the text (UTF8_STRING); `expected`: it is the paste's
        html,     // the same for text/html
        targets,  // `who` asks for TARGETS (never a read); `expected`: it is the paste's
        copy,     // another application's copy
        stands,   // the paste is over (`expected`) and came to `result`
    };
    Kind kind;
    std::chrono::milliseconds at;
    std::optional<Asker> who = std::nullopt;
    bool expected = false;
    PasteResult result = unread;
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
            case Step::paste: {
                std::vector<Asker> inWindow;
                if (step.who) inWindow.push_back(*step.who);
                if (step.who == socket) inWindow.push_back(plug);
                rule.pasteStarts("dictated", now, step.who, {clipman}, inWindow);
                break;
            }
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
                EXPECT_EQ(rule.pasteResult(now), step.result);
                break;
        }
    }
}

using S = Step;
// The paste under way, or over, and what it came to.
Step underWay(std::chrono::milliseconds at, PasteResult result) { return Step{Step::stands, at, std::nullopt, false, result}; }
Step over(std::chrono::milliseconds at, PasteResult result) { return Step{Step::stands, at, std::nullopt, true, result}; }

// Who reads for the window is told by what the desktop says: the window's process over all its
// connections, a plug that owns a window inside the focused window, a process running the window's
// executable (a compatibility layer's desktop process). Each reads whenever it asks, also late and
// after a history tool read first, and the user's copy comes back once its paste is over. Nobody else
// reads for it once one of them has the text.
TEST(PasteReaderRule, TheWindowsReadersArePlacedByWhatTheDesktopSays) {
    const Row rows[] = {
        {"an office suite reads from a second connection of its process",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::targets, 60ms, writerWindow, true},
          {S::html, 80ms, writerClipboard, true}, underWay(579ms, read), over(580ms, read)}},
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
        {"a plug in the focused socket's window reads 2 s late, after a tool polling every 0.5 s read",
         {{S::set, 0ms, socket}, {S::paste, 50ms, socket}, {S::ask, 400ms, poller, true}, underWay(2000ms, judging),
          {S::html, 2050ms, plug, true}, {S::ask, 2060ms, plug, true}, underWay(2549ms, read), over(2550ms, read),
          {S::set, 2550ms, socket}, {S::ask, 2700ms, plug, false}, {S::ask, 2900ms, poller, false}, over(6000ms, read)}},
        {"the desktop process of the window's loader reads 1.3 s late, after a history tool read",
         {{S::set, 0ms, notepad}, {S::targets, 10ms, wineDesktop, false}, {S::paste, 50ms, notepad}, {S::ask, 350ms, historyTool, true},
          {S::ask, 1350ms, wineDesktop, true}, {S::ask, 1400ms, historyTool, false}, underWay(1849ms, read), over(1850ms, read),
          {S::set, 1850ms, notepad}, {S::targets, 1860ms, wineDesktop, false}, {S::ask, 2150ms, historyTool, false}, over(4000ms, read)}},
        {"one of the window's kind that read first keeps the window's own program from none of its paste",
         {{S::set, 0ms, pythonEditor}, {S::paste, 50ms, pythonEditor}, {S::ask, 100ms, pythonScript, true}, underWay(599ms, read),
          over(600ms, read), {S::set, 600ms, pythonEditor}, {S::ask, 900ms, pythonEditor, true}, {S::ask, 1000ms, mousepad, false}}},
        {"a clipboard tool of the window's interpreter, reading at our changes, is a manager and none of the window's kind",
         {{S::set, 0ms, mousepad}, {S::ask, 10ms, pythonTool, false}, {S::set, 1000ms, mousepad}, {S::ask, 1010ms, pythonTool, false},
          {S::set, 3000ms, pythonEditor}, {S::paste, 3050ms, pythonEditor}, {S::ask, 3100ms, pythonTool, false}, underWay(3200ms, waiting)}},
        {"a manager that owns CLIPBOARD_MANAGER and reads late is never the reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 130ms, clipman, false},
          {S::ask, 600ms, writerClipboard, true}}},
        {"a reader asking TARGETS twice gets the paste's types each time",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::targets, 60ms, writerWindow, true},
          {S::targets, 70ms, writerWindow, true}, underWay(100ms, waiting)}},
        {"the reader's paste ends a while after it took the text: its next is the user's own",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, writerClipboard, true},
          {S::ask, 300ms, writerWindow, true}, {S::ask, 700ms, writerWindow, false}}},
        {"the window's readers read whenever they ask, until one of them read it and the paste is over",
         {{S::set, 0ms, socket}, {S::paste, 50ms, socket}, underWay(5049ms, waiting), over(5050ms, waiting), {S::set, 5050ms, socket},
          {S::ask, 6000ms, plug, true}, over(6000ms, read), {S::ask, 6100ms, socket, false}, {S::ask, 6700ms, plug, false}}},
        {"once one of the window's readers read, another still reads while the paste is under way",
         {{S::set, 0ms, socket}, {S::paste, 50ms, socket}, {S::ask, 60ms, plug, true}, {S::ask, 400ms, socket, true},
          underWay(899ms, read), over(900ms, read), {S::ask, 950ms, socket, false}}},
        {"a program reading once the window's own process has the text is none",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, writerClipboard, true},
          {S::ask, 70ms, mousepad, false}, underWay(100ms, read)}},
        {"a client whose process the display cannot name is not the known process's reader",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 60ms, remoteSecond, false}, underWay(100ms, waiting)}},
        {"the hold ends at the keystroke's bound",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::ask, 30100ms, writerWindow, false}}},
        {"a copy by the user after a paste nobody read ends the hold",
         {{S::set, 0ms, writerWindow}, {S::paste, 50ms, writerWindow}, {S::copy, 2000ms}, over(2000ms, unread),
          {S::ask, 2100ms, writerWindow, false}}},
    };
    for (const Row& row : rows) play(row);
}

// A program the desktop cannot place (a compatibility layer's desktop process running another loader
// than the window's 32-bit program, a history tool, a script) reads the text for its paste while the
// paste is under way; the user's copy waits for the patience then, for the window's late reader may
// yet come. What it came to: read where such a program read within unplacedWithin of the keystroke
// and did not read the user's copy back, as a clipboard tool reads every change; otherwise unread, or
// earlierPasted where a program that could be the window's late reader was handed the user's copy
// just after the paste's time.
TEST(PasteReaderRule, ProgramsTheDesktopCannotPlaceReadUntilThePatienceAndCountForTheWindowOnlyInItsTime) {
    const Row rows[] = {
        {"the desktop process of another loader than the window's reads 1.3 s late",
         {{S::set, 0ms, notepad32}, {S::paste, 50ms, notepad32}, {S::ask, 1350ms, wineDesktop, true}, {S::ask, 1500ms, wineDesktop, true},
          underWay(5049ms, judging), over(5050ms, judging), {S::set, 5050ms, notepad32}, {S::targets, 5060ms, wineDesktop, false},
          over(7049ms, judging), over(7050ms, read)}},
        {"the same after a history tool read, which reads the user's copy back",
         {{S::set, 0ms, notepad32}, {S::paste, 50ms, notepad32}, {S::ask, 300ms, historyTool, true}, {S::ask, 1350ms, wineDesktop, true},
          underWay(5049ms, judging), over(5050ms, judging), {S::set, 5050ms, notepad32}, {S::ask, 5350ms, historyTool, false},
          over(7049ms, judging), over(7050ms, read)}},
        {"the window never reads; a program reads once 2.5 s after the keystroke",
         {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}, {S::ask, 2550ms, mousepad, true}, underWay(5049ms, waiting),
          over(5050ms, waiting), {S::set, 5050ms, notepad}, over(7049ms, waiting), over(7050ms, unread)}},
        {"the window never reads; a tool reads 1.2 s after each change",
         {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}, {S::ask, 1250ms, historyTool, true}, underWay(5049ms, judging),
          over(5050ms, judging), {S::set, 5050ms, notepad}, {S::ask, 6250ms, historyTool, false}, over(6300ms, waiting),
          over(7050ms, unread)}},
        {"the window never reads; a tool polling every 0.5 s read it, and a manager read at once",
         {{S::set, 0ms, notepad}, {S::ask, 10ms, clipman, false}, {S::paste, 50ms, notepad}, {S::ask, 400ms, poller, true},
          {S::ask, 900ms, poller, false}, over(5050ms, judging), {S::set, 5050ms, notepad}, {S::ask, 5060ms, clipman, false},
          {S::ask, 5400ms, poller, false}, over(5410ms, waiting), over(7050ms, unread)}},
        {"the window never reads; a program that could be its late reader reads the user's copy just after the patience",
         {{S::set, 0ms, notepad32}, {S::paste, 50ms, notepad32}, over(5050ms, waiting), {S::set, 5050ms, notepad32},
          {S::ask, 5400ms, wineDesktop, false}, over(5400ms, earlier)}},
        {"... but not a program seen reading at our changes, nor a manager, nor a read later than the paste's time",
         {{S::set, 0ms, notepad32}, {S::ask, 20ms, poller, false}, {S::paste, 50ms, notepad32}, over(5050ms, waiting),
          {S::set, 5050ms, notepad32}, {S::ask, 5060ms, clipman, false}, {S::ask, 5100ms, poller, false},
          {S::ask, 7100ms, wineDesktop, false}, over(7100ms, unread)}},
        {"with no window focused any reader is the paste's, for its paste",
         {{S::set, 0ms, std::nullopt}, {S::paste, 50ms, std::nullopt}, {S::ask, 60ms, clipman, true}, {S::ask, 70ms, poller, true},
          underWay(959ms, judging), over(960ms, judging), {S::set, 960ms, std::nullopt}, {S::ask, 1000ms, poller, false},
          over(1010ms, unread)}},
        {"with no window focused a reader of the user's copy back is not the paste's",
         {{S::set, 0ms, std::nullopt}, {S::paste, 50ms, std::nullopt}, {S::set, 5050ms, std::nullopt}, over(5050ms, unread),
          {S::ask, 5060ms, clipman, false}, {S::ask, 6000ms, clipman, false}, {S::ask, 6010ms, poller, false}}},
    };
    for (const Row& row : rows) play(row);
}

// Where the display names no process, connections stand for programs as they always did: the first
// connection reading while the paste is under way reads for the window, and the paste is over
// onBehalfWithin after it (a history tool first, the office suite's second connection after it).
TEST(PasteReaderRule, WhereNoProcessIsKnownConnectionsReadForTheWindowWhileThePasteIsUnderWay) {
    const Row rows[] = {
        {"the tool before the office suite's second connection",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, {S::ask, 300ms, remoteTool, true},
          {S::html, 700ms, remoteSecond, true}, underWay(1199ms, judging), over(1200ms, judging), {S::set, 1200ms, remoteWindow},
          {S::ask, 1500ms, remoteTool, false}, {S::targets, 1600ms, remoteSecond, false}, over(3199ms, judging), over(3200ms, read),
          {S::ask, 6000ms, remoteOther, false}}},
        {"the first to ask after the keystroke is a reader; a manager reading at owner changes is not",
         {{S::set, 0ms, remoteWindow}, {S::ask, 20ms, remoteManager, false}, {S::set, 1000ms, remoteWindow},
          {S::ask, 1020ms, remoteManager, false}, {S::paste, 1050ms, remoteWindow}, {S::ask, 1100ms, remoteManager, false},
          {S::ask, 1120ms, remoteSecond, true}, {S::ask, 1130ms, remoteWindow, true}}},
        {"a manager reading the user's copy at its change, or a connection reading later, is no reader",
         {{S::set, 0ms, remoteWindow}, {S::paste, 50ms, remoteWindow}, over(5050ms, waiting), {S::set, 5050ms, remoteWindow},
          {S::ask, 5060ms, remoteManager, false}, {S::ask, 8000ms, remoteSecond, false}, {S::ask, 8100ms, remoteWindow, true}}},
    };
    for (const Row& row : rows) play(row);
}

// However many programs read (a new short-lived process every 0.1 s), the paste holds nothing open for
// a read begun after its patience; one of the window's readers ends it at its own read.
TEST(PasteReaderRule, AStreamOfNewProcessesReadingCannotHoldThePasteOpen) {
    for (const bool processesKnown : {true, false}) {
        SCOPED_TRACE(processesKnown ? "processes known" : "a remote display");
        const auto reader = [&](int n) { return processesKnown ? xclip(n) : remoteXclip(n); };
        Row row{"a stream, the window never reading", {{S::set, 0ms, processesKnown ? notepad32 : remoteWindow}}};
        row.steps.push_back({S::paste, 50ms, processesKnown ? notepad32 : remoteWindow});
        for (int n = 0; n < 50; ++n) row.steps.push_back({S::ask, 100ms + n * 100ms, reader(n), true});
        row.steps.push_back({S::ask, 5100ms, reader(50), false});
        row.steps.push_back(underWay(5499ms, judging));
        row.steps.push_back(over(5500ms, judging));
        play(row);
    }
    Row placed{"a stream, the window's loader's desktop process reading 1.3 s late",
               {{S::set, 0ms, notepad}, {S::paste, 50ms, notepad}}};
    for (int n = 0; n < 13; ++n) placed.steps.push_back({S::ask, 100ms + n * 100ms, xclip(n), true});
    placed.steps.push_back({S::ask, 1350ms, wineDesktop, true});
    placed.steps.push_back({S::ask, 1400ms, xclip(13), false});
    placed.steps.push_back(underWay(1849ms, read));
    placed.steps.push_back(over(1850ms, read));
    play(placed);
}

// A clipboard manager is learnt from what managers do: reading contents of ours soon after we set
// them, with no paste under way, at two changes (the user's own paste elsewhere reads once). Not from
// a read of a paste for the window, nor from a read just after the user's copy came back over the
// reader's own paste. One that reads for the focused window is a manager no more; one reading on a
// second connection of its process is the same manager.
TEST(PasteReaderRule, AManagerIsLearntOnlyFromWhatManagersDo) {
    const Row rows[] = {
        {"read at two changes: a manager; at one: it may read for the window",
         {{S::set, 0ms, mousepad}, {S::ask, 30ms, poller, false}, {S::ask, 40ms, historyTool, false}, {S::paste, 50ms, mousepad},
          {S::ask, 60ms, mousepad, true}, {S::set, 560ms, mousepad}, {S::ask, 600ms, poller, false},
          {S::set, 3000ms, notepad32}, {S::paste, 3050ms, notepad32}, {S::ask, 3300ms, poller, false}, {S::ask, 3310ms, historyTool, true}}},
        {"a reader of the paste reading the user's copy back is not learnt from that",
         {{S::set, 0ms, notepad32}, {S::paste, 50ms, notepad32}, {S::ask, 300ms, historyTool, true}, {S::ask, 1350ms, wineDesktop, true},
          {S::set, 5050ms, notepad32}, {S::ask, 5350ms, historyTool, false}, {S::ask, 5400ms, wineDesktop, false},
          {S::set, 9000ms, notepad32}, {S::ask, 9010ms, historyTool, false}, {S::ask, 9020ms, wineDesktop, false},
          {S::paste, 9050ms, notepad32}, {S::ask, 9300ms, historyTool, true}, {S::ask, 10350ms, wineDesktop, true}}},
        {"a program learnt wrongly is a manager no more once it reads for the focused window",
         {{S::set, 0ms, mousepad}, {S::ask, 20ms, plug, false}, {S::paste, 50ms, mousepad}, {S::ask, 60ms, mousepad, true},
          {S::set, 560ms, mousepad}, {S::ask, 580ms, plug, false},
          {S::set, 3000ms, notepad32}, {S::paste, 3050ms, notepad32}, {S::ask, 3100ms, plug, false},
          {S::set, 6000ms, socket}, {S::paste, 6050ms, socket}, {S::ask, 6100ms, plug, true},
          {S::set, 9000ms, notepad32}, {S::paste, 9050ms, notepad32}, {S::ask, 9100ms, plug, true}}},
        {"a manager reading on a second connection of its process is the manager",
         {{S::set, 0ms, mousepad}, {S::ask, 10ms, keeper, false}, {S::paste, 50ms, mousepad}, {S::ask, 60ms, mousepad, true},
          {S::set, 560ms, mousepad}, {S::ask, 570ms, keeper, false}, {S::set, 3000ms, notepad32}, {S::paste, 3050ms, notepad32},
          {S::ask, 3100ms, keeperSecond, false}, underWay(8049ms, waiting)}},
        {"the window that had the keys at a change reads for itself, not as a manager",
         {{S::set, 0ms, mousepad}, {S::ask, 10ms, mousepad, false}, {S::set, 1000ms, mousepad}, {S::ask, 1010ms, mousepad, false},
          {S::set, 3000ms, notepad32}, {S::paste, 3050ms, notepad32}, {S::ask, 3100ms, mousepad, true}}},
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
          underWay(1579ms, read), over(1580ms, read), {S::set, 1580ms, writerWindow},
          {S::targets, 1700ms, writerClipboard, false}, {S::ask, 4000ms, writerWindow, false},
          {S::set, 6000ms, writerWindow}, {S::paste, 6050ms, writerWindow}, {S::targets, 6060ms, writerWindow, true},
          {S::html, 6080ms, writerClipboard, true}, over(6580ms, read)}},
        {"a remote display",
         {{S::set, 0ms, remoteWindow}, {S::targets, 200ms, remoteSecond, false}, {S::set, 1000ms, remoteWindow},
          {S::paste, 1050ms, remoteWindow}, {S::targets, 1060ms, remoteWindow, true}, {S::html, 1080ms, remoteSecond, true},
          underWay(1979ms, judging), over(1980ms, judging), {S::set, 1980ms, remoteWindow},
          {S::targets, 2000ms, remoteSecond, false}, over(3979ms, judging), over(3980ms, read), {S::ask, 4000ms, remoteSecond, false},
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
         {{S::set, 0ms, mousepad}, {S::paste, 50ms, mousepad}, underWay(60ms, waiting), {S::targets, 65ms, mousepad, true},
          underWay(66ms, waiting), {S::ask, 70ms, mousepad, true}, underWay(280ms, read), {S::ask, 280ms, mousepad, true},
          underWay(569ms, read), over(570ms, read), {S::set, 600ms, mousepad}, over(610ms, read)}},
        {"a reader that takes the text just before the patience is over keeps its paste",
         {{S::set, 0ms, mousepad}, {S::paste, 50ms, mousepad}, {S::ask, 5000ms, mousepad, true}, underWay(5100ms, read),
          over(5500ms, read)}},
        {"nobody reads",
         {{S::set, 0ms, mousepad}, {S::ask, 20ms, clipman, false}, {S::paste, 50ms, mousepad}, underWay(5049ms, waiting),
          over(5050ms, waiting), {S::set, 5100ms, mousepad}, {S::ask, 5150ms, clipman, false}, over(5160ms, waiting),
          over(7100ms, unread), {S::ask, 9000ms, mousepad, true}, over(9100ms, read)}},
    };
    for (const Row& row : rows) play(row);
}

// What the end waits for: the paste is over once its reader's paste is, after the patience, once the
// user's copy is back (whether anyone read it), or at another application's copy.
TEST(PasteReaderRule, ThePasteIsOverForTheEndOnceItsReadersPasteIsOrTheUsersCopyIsBack) {
    using T = PasteReaderRule::Time;
    PasteReaderRule rule;
    EXPECT_TRUE(rule.pasteOver(T(0)));
    EXPECT_EQ(rule.pasteResult(T(0)), unread);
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

    // A program that read for the window, unplaced, counts as its reader once nothing is held for the
    // paste: no read of the user's copy can tell otherwise.
    rule.contentsSet(T(9s), notepad32);
    rule.pasteStarts("dictated", T(9050ms), notepad32, {});
    EXPECT_TRUE(rule.forPaste(wineDesktop, "UTF8_STRING", T(9100ms)));
    rule.answered(wineDesktop, true, T(9100ms));
    EXPECT_EQ(rule.pasteResult(T(9200ms)), judging);
    rule.takenOver();
    EXPECT_TRUE(rule.pasteOver(T(9200ms)));
    EXPECT_EQ(rule.pasteResult(T(9200ms)), read);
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

// The end hands the clipboard over once every connection that may keep a copy of its own has read the
// contents set last (one seen reading at our changes, one handed the last paste's text other than as
// the window's reader), or once those have been on offer for as long as such a program takes to read
// them: one that has not read by then (its program gone) holds up no later end.
TEST(PasteReaderRule, TheEndWaitsForEveryProgramThatMayKeepACopyOfItsOwn) {
    using T = PasteReaderRule::Time;
    PasteReaderRule rule;
    EXPECT_TRUE(rule.handOverReady(T(0))) << "nothing set";
    rule.contentsSet(T(0), writerWindow);
    EXPECT_FALSE(rule.forPaste(clipman, "UTF8_STRING", T(10ms)));
    rule.answered(clipman, false, T(10ms));
    EXPECT_TRUE(rule.handOverReady(T(10ms)));
    rule.contentsSet(T(1s), writerWindow);
    EXPECT_FALSE(rule.handOverReady(T(1s)));
    rule.answered(std::nullopt, false, T(1s));  // a read in the pasteboard's own process
    EXPECT_FALSE(rule.handOverReady(T(1s)));
    // Another connection of the manager's process (a second client in one program) keeps no copy for it.
    const Asker clipmanSecond{0xa40000, 30, "xfce4-clipman"};
    rule.answered(clipmanSecond, false, T(1s));
    EXPECT_FALSE(rule.handOverReady(T(1s)));
    rule.answered(clipman, false, T(1s));
    EXPECT_TRUE(rule.handOverReady(T(1s)));

    // One that reads 700 ms after each change, seen at a change that no keystroke followed once, is
    // waited for; asking only the types is no read.
    rule.contentsSet(T(2s), writerWindow);
    EXPECT_FALSE(rule.forPaste(poller, "UTF8_STRING", T(2700ms)));
    rule.answered(poller, false, T(2700ms));
    rule.contentsSet(T(5s), writerWindow);  // the user's copy, back at the end
    rule.answered(clipman, false, T(5010ms));
    rule.answered(clipmanSecond, false, T(5010ms));
    EXPECT_FALSE(rule.forPaste(poller, "TARGETS", T(5020ms)));
    EXPECT_FALSE(rule.handOverReady(T(5600ms)));
    rule.answered(poller, false, T(5700ms));
    EXPECT_TRUE(rule.handOverReady(T(5700ms)));
    rule.contentsSet(T(8s), writerWindow);
    EXPECT_FALSE(rule.handOverReady(T(8999ms)));
    EXPECT_TRUE(rule.handOverReady(T(9s))) << "gone";

    // A window's program reading its paste late, once the user's copy is back and another window has
    // the keys, reads for itself: no manager, which the end would wait for.
    PasteReaderRule late;
    late.contentsSet(T(0), mousepad);
    late.pasteStarts("dictated", T(50ms), mousepad, {});
    late.contentsSet(T(5050ms), writerWindow);
    EXPECT_TRUE(late.forPaste(mousepad, "UTF8_STRING", T(5500ms)));
    late.answered(mousepad, true, T(5500ms));
    late.contentsSet(T(8s), writerWindow);
    EXPECT_TRUE(late.handOverReady(T(8s)));

    // In a fresh app a keeper that reads each change late reads the first paste for the window (nothing
    // told it apart yet), or is handed it as the clipboard's contents once the window's program read its
    // paste: once the user's copy is back, the end waits for its read of it too.
    for (const bool windowReadFirst : {false, true}) {
        SCOPED_TRACE(windowReadFirst ? "handed as the contents" : "read for the window");
        PasteReaderRule fresh;
        fresh.contentsSet(T(0), notepad32);
        fresh.pasteStarts("dictated", T(50ms), notepad32, {});
        if (windowReadFirst) {
            EXPECT_TRUE(fresh.forPaste(notepad32, "UTF8_STRING", T(60ms)));
            fresh.answered(notepad32, true, T(60ms));
        }
        EXPECT_EQ(fresh.forPaste(poller, "UTF8_STRING", T(80ms)), !windowReadFirst);
        fresh.answered(poller, !windowReadFirst, T(80ms));
        EXPECT_TRUE(fresh.handOverReady(T(80ms))) << "the paste's text is still what is set";
        fresh.contentsSet(T(950ms), notepad32);
        EXPECT_FALSE(fresh.handOverReady(T(1500ms)));
        EXPECT_FALSE(fresh.forPaste(poller, "UTF8_STRING", T(1650ms)));
        fresh.answered(poller, false, T(1650ms));
        EXPECT_TRUE(fresh.handOverReady(T(1650ms)));
    }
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
        EXPECT_EQ(rule.handOverReady(PasteReaderRule::Time(1s)), processesKnown);
    }
}

}  // namespace
