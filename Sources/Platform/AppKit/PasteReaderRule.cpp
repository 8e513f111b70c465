#include "Platform/AppKit/PasteReaderRule.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/Text.hpp"

namespace appkit {

namespace {

using Asker = PasteReaderRule::Asker;
using Time = PasteReaderRule::Time;

bool among(const std::vector<Asker>& programs, const Asker& asker) {
    return std::any_of(programs.begin(), programs.end(), [&](const Asker& program) { return PasteReaderRule::sameProgram(program, asker); });
}

// The connection itself is among them: what a program keeps of the clipboard is kept by the connection
// that read it, not by every connection of its process.
bool connectionAmong(const std::vector<Asker>& askers, const Asker& asker) {
    return std::any_of(askers.begin(), askers.end(), [&](const Asker& other) { return other.client == asker.client; });
}

// Enough for every clipboard manager a desktop runs at once, beside programs seen reading once.
constexpr size_t kSeen = 32;
// Readers a paste lets read on the window's behalf: a stream of new processes reading stops there.
constexpr size_t kReaders = 64;

// A request for the text itself, as a paste reads it: not the types a program asks for at each change
// of owner.
bool readsText(std::string_view type) { return PasteReaderRule::isTextType(type) || type == "text/html"; }

// Both run the same executable file, in processes of their own.
bool sameKind(const Asker& a, const Asker& b) {
    return a.process && b.process && a.process != b.process && a.executable && b.executable && *a.executable == *b.executable;
}

}  // namespace

bool PasteReaderRule::sameProgram(const Asker& a, const Asker& b) {
    if (a.process && b.process) return a.process == b.process;
    return a.client == b.client;
}

void PasteReaderRule::contentsSet(Time now, std::optional<Asker> focused) {
    if (paste_ && !paste_->contentsSince) {
        paste_->contentsSince = now;
        paste_->handedAsContents = std::move(contentsReaders_);
    }
    ownerChange_ = contentsAt_ = now;
    focusedAtChange_ = std::move(focused);
    contentsReaders_.clear();
}

void PasteReaderRule::pasteStarts(std::string text, Time now, std::optional<Asker> focused, std::vector<Asker> managers,
                                  std::vector<Asker> inWindow) {
    ownerChange_.reset();
    paste_ = Paste{.text = std::move(text),
                   .keystroke = now,
                   .focused = std::move(focused),
                   .managers = std::move(managers),
                   .inWindow = std::move(inWindow)};
}

bool PasteReaderRule::restoredAt(const Paste& paste, Time change) {
    return paste.contentsSince && change - *paste.contentsSince < managersRead;
}

bool PasteReaderRule::held(const Paste& paste, Time now) { return paste.held && now - paste.keystroke < lateReaderLimit; }

bool PasteReaderRule::ownsTheWindow(const Paste& paste, const Asker& asker) {
    if (!paste.focused) return false;
    if (sameProgram(*paste.focused, asker)) return true;
    // What the desktop says is a manager stays one, wherever its windows are.
    return !among(paste.managers, asker) && among(paste.inWindow, asker);
}

bool PasteReaderRule::isWindows(const Paste& paste, const Asker& asker) const {
    if (ownsTheWindow(paste, asker)) return true;
    // One of the window's kind that reads at our changes as managers do is a manager: a clipboard tool
    // run by the interpreter that runs the window's program too.
    return paste.focused && !isManager(paste, asker) && sameKind(*paste.focused, asker);
}

bool PasteReaderRule::windowsTookText(const Paste& paste, bool owners) const {
    return std::any_of(paste.readers.begin(), paste.readers.end(), [&](const Reader& reader) {
        return reader.tookText && (owners ? ownsTheWindow(paste, reader.asker) : isWindows(paste, reader.asker));
    });
}

bool PasteReaderRule::placesByProcess(const Paste& paste) { return paste.focused && paste.focused->process; }

bool PasteReaderRule::isManager(const Paste& paste, const Asker& asker) const {
    return among(paste.managers, asker) || learned(asker);
}

bool PasteReaderRule::mayReadOnBehalf(const Paste& paste, const Asker& asker) const {
    // Keys that no window takes: whoever reads while the paste is under way.
    if (!paste.focused) return true;
    if (isManager(paste, asker) || isWindows(paste, asker)) return false;
    // Where the window's process is known, the one reading for it is a local process too.
    return !placesByProcess(paste) || asker.process.has_value();
}

bool PasteReaderRule::learned(const Asker& asker) const {
    std::vector<Time> changes;
    for (const auto& seen : seen_) {
        if (!sameProgram(seen.asker, asker)) continue;
        for (const Time change : seen.changes)
            if (std::find(changes.begin(), changes.end(), change) == changes.end()) changes.push_back(change);
    }
    return changes.size() >= 2;
}

void PasteReaderRule::forget(const Asker& asker) {
    std::erase_if(seen_, [&](const Seen& seen) { return sameProgram(seen.asker, asker); });
}

bool PasteReaderRule::forPaste(const Asker& asker, std::string_view type, Time now) {
    if (!paste_ || !held(*paste_, now)) return false;
    Paste& paste = *paste_;
    const auto reader =
        std::find_if(paste.readers.begin(), paste.readers.end(), [&](const Reader& r) { return sameProgram(r.asker, asker); });
    if (reader != paste.readers.end() && reader->tookText) return now - *reader->tookText < burst;
    if (isWindows(paste, asker)) {
        // The window's readers read the paste whenever they ask, until one of them has read it and the
        // paste is over: what they ask for then is their user's own paste. Only the window's own
        // program or a plug in it keeps the window's own program from its paste: one of its kind may be
        // another program run by the same interpreter.
        if (pasteOver(now) && windowsTookText(paste, ownsTheWindow(paste, asker))) return false;
    } else if (reader == paste.readers.end() && !readsOnBehalf(paste, asker, type, now)) {
        return false;
    }
    if (reader == paste.readers.end()) paste.readers.push_back(Reader{asker, std::nullopt});
    return true;
}

bool PasteReaderRule::readsOnBehalf(const Paste& paste, const Asker& asker, std::string_view type, Time now) const {
    if (!readsText(type) || now - paste.keystroke >= patience || paste.readers.size() >= kReaders || pasteOver(now)) return false;
    // Once one of the window's readers has the text, a program reading it too is not reading for it.
    return !windowsTookText(paste, false) && mayReadOnBehalf(paste, asker);
}

void PasteReaderRule::answered(const std::optional<Asker>& asker, bool fromPaste, Time now) {
    if (!asker) return;
    if (!fromPaste) {
        if (!connectionAmong(contentsReaders_, *asker)) contentsReaders_.push_back(*asker);
        noteContentsRead(*asker, now);
        return;
    }
    if (!paste_) return;
    for (auto& reader : paste_->readers)
        if (sameProgram(reader.asker, *asker) && !reader.tookText) reader.tookText = now;
    // One reading for the window it owns or lies in is no manager, whatever was learnt of it.
    if (ownsTheWindow(*paste_, *asker)) forget(*asker);
}

void PasteReaderRule::noteContentsRead(const Asker& asker, Time now) {
    const bool tookPaste = paste_ && std::any_of(paste_->readers.begin(), paste_->readers.end(), [&](const Reader& reader) {
                               return reader.tookText && sameProgram(reader.asker, asker);
                           });
    // The user's copy back after the paste, read soon: by a program reading every change (a tool that
    // read the paste too did not read it for the window), or by the window's late reader, which then
    // pasted the user's copy.
    if (paste_ && paste_->contentsSince && now - *paste_->contentsSince < unplacedWithin && restoredAt(*paste_, *contentsAt_)) {
        Paste& paste = *paste_;
        if (!among(paste.readBack, asker)) paste.readBack.push_back(asker);
        const bool seenBefore = std::any_of(seen_.begin(), seen_.end(), [&](const Seen& seen) { return sameProgram(seen.asker, asker); });
        if (paste.focused && !tookPaste && !seenBefore && !among(paste.handedAsContents, asker) &&
            (isWindows(paste, asker) || mayReadOnBehalf(paste, asker)))
            paste.earlierServed = true;
    }
    // What managers do: read contents of ours soon after we set them, no paste under way, while another
    // program has the keys. The window's reader reading just after the user's copy came back over its
    // own paste does not.
    if (!ownerChange_ || now - *ownerChange_ >= atOwnerChange || (focusedAtChange_ && sameProgram(*focusedAtChange_, asker))) return;
    if (paste_ && (!pasteOver(now) || (restoredAt(*paste_, *ownerChange_) && (tookPaste || isWindows(*paste_, asker))))) return;
    auto entry = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& seen) { return seen.asker.client == asker.client; });
    if (entry == seen_.end()) {
        if (seen_.size() == kSeen) {
            // Programs seen at one change only make room first (a stream of new processes reading).
            seen_.erase(std::min_element(seen_.begin(), seen_.end(),
                                         [](const Seen& a, const Seen& b) { return a.changes.size() < b.changes.size(); }));
        }
        seen_.push_back(Seen{asker, {}});
        entry = std::prev(seen_.end());
    }
    if (std::find(entry->changes.begin(), entry->changes.end(), *ownerChange_) != entry->changes.end()) return;
    if (entry->changes.size() == 2) entry->changes.erase(entry->changes.begin());
    entry->changes.push_back(*ownerChange_);
}

bool PasteReaderRule::pasteOver(Time now) const {
    if (!paste_ || !held(*paste_, now) || paste_->contentsSince) return true;
    const Paste& paste = *paste_;
    const Time bound = paste.keystroke + patience;
    std::optional<Time> windowsOver, first, over;
    for (const auto& reader : paste.readers) {
        // A read begun after the patience holds nothing open, however many programs read.
        if (!reader.tookText || *reader.tookText >= bound) continue;
        const Time end = *reader.tookText + burst;
        if (isWindows(paste, reader.asker)) {
            windowsOver = std::max(windowsOver.value_or(end), end);
        } else {
            first = std::min(first.value_or(*reader.tookText), *reader.tookText);
            over = std::max(over.value_or(end), end);
        }
    }
    if (windowsOver) return now >= *windowsOver;
    if (!over) return now >= bound;
    // Reads that cannot be placed: the window's late reader may still come.
    if (placesByProcess(paste)) return now >= std::max(bound, *over);
    // Connections standing for programs: the first on the window's behalf may be a history tool, the
    // one reading for the window coming after it.
    return now >= std::max(*over, *first + onBehalfWithin);
}

PasteResult PasteReaderRule::pasteResult(Time now) const {
    if (!paste_) return {PasteOutcome::unread, true};
    const Paste& paste = *paste_;
    if (windowsTookText(paste, false)) return {PasteOutcome::read, true};
    // The user's copy has been back as long as a clipboard tool, or the window's late reader, takes to
    // read it; once nothing is held for the paste any more, nothing is to be seen.
    const bool judged = !held(paste, now) || (paste.contentsSince && now - *paste.contentsSince >= unplacedWithin);
    bool judging = false;
    for (const auto& reader : paste.readers) {
        if (!reader.tookText || isManager(paste, reader.asker) || among(paste.readBack, reader.asker)) continue;
        // Made after the paste's time: for someone else.
        if (*reader.tookText - paste.keystroke >= unplacedWithin) continue;
        if (judged) return {PasteOutcome::read, true};
        judging = true;
    }
    if (judging) return {PasteOutcome::read, false};
    if (paste.earlierServed) return {PasteOutcome::earlierPasted, true};
    // The window's late reader may yet read the user's copy back; with no window, nobody is late.
    return {PasteOutcome::unread, judged || (!paste.focused && paste.contentsSince)};
}

void PasteReaderRule::takenOver() {
    if (paste_) paste_->held = false;
}

bool PasteReaderRule::handOverReady(Time now) const {
    if (!contentsAt_ || now - *contentsAt_ >= atOwnerChange) return true;
    const auto hasRead = [&](const Asker& reader) { return connectionAmong(contentsReaders_, reader); };
    if (!std::all_of(seen_.begin(), seen_.end(), [&](const Seen& seen) { return hasRead(seen.asker); })) return false;
    // A program that took the paste's text other than as the window's reader may keep a copy of its own
    // (a history tool not seen at a change before): on the window's behalf, or handed it as the
    // clipboard's contents. The contents set since are for it too.
    if (!paste_ || !paste_->contentsSince) return true;
    const Paste& paste = *paste_;
    const auto keepsNothing = [&](const Asker& asker) { return ownsTheWindow(paste, asker) || hasRead(asker); };
    return std::all_of(paste.readers.begin(), paste.readers.end(),
                       [&](const Reader& reader) { return !reader.tookText || keepsNothing(reader.asker); }) &&
           std::all_of(paste.handedAsContents.begin(), paste.handedAsContents.end(), keepsNothing);
}

bool PasteReaderRule::isTextType(std::string_view type) {
    return type == "public.utf8-plain-text" || type == "UTF8_STRING" || type == "text/plain;charset=utf-8" || type == "STRING" ||
           type == "TEXT" || type == "text/plain";
}

const std::vector<std::string>& PasteReaderRule::pasteTypes() {
    static const std::vector<std::string> types{"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"};
    return types;
}

std::optional<std::string> PasteReaderRule::pasteData(std::string_view type) const {
    if (!paste_ || !paste_->held) return std::nullopt;
    const std::string& text = paste_->text;
    if (type == "TARGETS") {
        std::string names;
        for (auto& name : pasteTypes()) names += name + "\n";
        return names;
    }
    if (isTextType(type)) return text;
    // A rich editor asks for HTML first: the same text, as HTML, its line breaks kept.
    if (type == "text/html")
        return "<meta charset=\"utf-8\">" + foundation::text::replacingAll(foundation::text::htmlEscaped(text), "\n", "<br>");
    return std::nullopt;
}

}  // namespace appkit
