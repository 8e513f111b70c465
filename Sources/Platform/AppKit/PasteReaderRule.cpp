#include "Platform/AppKit/PasteReaderRule.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/Text.hpp"

namespace appkit {

namespace {

using Asker = PasteReaderRule::Asker;

bool among(const std::vector<Asker>& programs, const Asker& asker) {
    return std::any_of(programs.begin(), programs.end(), [&](const Asker& program) { return PasteReaderRule::sameProgram(program, asker); });
}

// The connection itself is among them: what a program keeps of the clipboard is kept by the connection
// that read it, not by every connection of its process.
bool connectionAmong(const std::vector<Asker>& askers, const Asker& asker) {
    return std::any_of(askers.begin(), askers.end(), [&](const Asker& other) { return other.client == asker.client; });
}

// Enough for every clipboard manager a desktop runs at once.
constexpr size_t kLearnedManagers = 16;

// A request for the text itself, as a paste reads it: not the types a program asks for at each change
// of owner.
bool readsText(std::string_view type) { return PasteReaderRule::isTextType(type) || type == "text/html"; }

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

void PasteReaderRule::pasteStarts(std::string text, Time now, std::optional<Asker> focused, std::vector<Asker> managers) {
    ownerChange_.reset();
    paste_ = Paste{std::move(text), now, std::move(focused), std::move(managers), {}, true, std::nullopt, {}};
}

void PasteReaderRule::learn(const Asker& asker) {
    if (connectionAmong(learned_, asker)) return;
    if (learned_.size() == kLearnedManagers) learned_.erase(learned_.begin());
    learned_.push_back(asker);
}

bool PasteReaderRule::held(const Paste& paste, Time now) { return paste.held && now - paste.keystroke < lateReaderLimit; }

bool PasteReaderRule::isManager(const Paste& paste, const Asker& asker) const {
    return among(paste.managers, asker) || among(learned_, asker);
}

bool PasteReaderRule::isFocused(const Paste& paste, const Asker& asker) { return paste.focused && sameProgram(*paste.focused, asker); }

bool PasteReaderRule::focusedTookText(const Paste& paste) {
    return std::any_of(paste.readers.begin(), paste.readers.end(),
                       [&](const Reader& reader) { return reader.tookText && isFocused(paste, reader.asker); });
}

bool PasteReaderRule::forPaste(const Asker& asker, std::string_view type, Time now) {
    // Reading contents of ours soon after they were set, before a keystroke followed, is what a
    // clipboard manager does at every change; the window that had the keys then reads for itself.
    const bool atChange = type != "TARGETS" && ownerChange_ && now - *ownerChange_ < atOwnerChange &&
                          !(focusedAtChange_ && sameProgram(*focusedAtChange_, asker));
    const bool forThePaste = admits(asker, type, now);
    if (atChange && !forThePaste) learn(asker);
    return forThePaste;
}

bool PasteReaderRule::admits(const Asker& asker, std::string_view type, Time now) {
    if (!paste_ || !held(*paste_, now)) return false;
    Paste& paste = *paste_;
    const auto reader =
        std::find_if(paste.readers.begin(), paste.readers.end(), [&](const Reader& r) { return sameProgram(r.asker, asker); });
    if (reader != paste.readers.end() && reader->tookText) return now - *reader->tookText < burst;
    // The program whose window got the keystroke reads its paste whenever it asks, until another read
    // it for that window (where processes cannot be named, the window's program on a connection of its
    // own): what it asks for then is its user's own paste.
    if (isFocused(paste, asker)) {
        if (pasteRead(now) == true) return false;
    } else if (reader == paste.readers.end() && !readsOnBehalf(paste, asker, type, now)) {
        return false;
    }
    if (reader == paste.readers.end()) paste.readers.push_back(Reader{asker, std::nullopt});
    return true;
}

bool PasteReaderRule::readsOnBehalf(const Paste& paste, const Asker& asker, std::string_view type, Time now) const {
    if (!readsText(type) || pasteOver(now)) return false;
    // Keys that no window takes: whoever reads while the paste is under way.
    if (!paste.focused) return true;
    // Once the window's own program has the text, a program reading it too is not reading for it.
    if (focusedTookText(paste) || isManager(paste, asker)) return false;
    // Where the window's process is known, the one reading for it is a local process too.
    return !paste.focused->process || asker.process.has_value();
}

void PasteReaderRule::answered(const std::optional<Asker>& asker, bool fromPaste, Time now) {
    if (!fromPaste) {
        if (asker && !connectionAmong(contentsReaders_, *asker)) contentsReaders_.push_back(*asker);
        return;
    }
    if (!paste_ || !asker) return;
    for (auto& reader : paste_->readers)
        if (sameProgram(reader.asker, *asker) && !reader.tookText) reader.tookText = now;
}

bool PasteReaderRule::pasteOver(Time now) const {
    if (!paste_ || !held(*paste_, now) || paste_->contentsSince) return true;
    const Paste& paste = *paste_;
    std::optional<Time> first, over;
    for (const auto& reader : paste.readers) {
        if (!reader.tookText) continue;
        first = std::min(first.value_or(*reader.tookText), *reader.tookText);
        over = std::max(over.value_or(*reader.tookText), *reader.tookText + burst);
    }
    if (!over) return now - paste.keystroke >= patience;
    // The first program on the window's behalf may be a history tool not seen yet: the one reading for
    // the window may come after it, later as the machine is busier.
    if (!focusedTookText(paste)) over = std::max(*over, *first + onBehalfWithin);
    return now >= *over;
}

std::optional<bool> PasteReaderRule::pasteRead(Time now) const {
    if (!paste_) return false;
    const Paste& paste = *paste_;
    // A manager not seen before reads the contents set after the paste within atOwnerChange; once
    // nothing is held for the paste any more, none will be seen.
    const bool judged = !held(paste, now) || (paste.contentsSince && now - *paste.contentsSince >= atOwnerChange);
    bool judging = false;
    for (const auto& reader : paste.readers) {
        if (!reader.tookText) continue;
        if (isFocused(paste, reader.asker)) return true;
        if (isManager(paste, reader.asker)) continue;
        if (judged) return true;
        judging = true;
    }
    if (judging) return std::nullopt;
    return false;
}

void PasteReaderRule::takenOver() {
    if (paste_) paste_->held = false;
}

bool PasteReaderRule::managersHaveRead() const {
    const auto hasRead = [&](const Asker& reader) { return connectionAmong(contentsReaders_, reader); };
    if (!std::all_of(learned_.begin(), learned_.end(), hasRead)) return false;
    // A program that took the paste's text other than for itself may be a manager not seen at a change
    // before (one that reads a while after each change, in a fresh app): on the window's behalf, or
    // handed it as the clipboard's contents once the window's program had it. The contents set since
    // are for it too.
    if (!paste_ || !paste_->contentsSince) return true;
    const Paste& paste = *paste_;
    const auto keepsNothing = [&](const Asker& asker) { return isFocused(paste, asker) || hasRead(asker); };
    return std::all_of(paste.readers.begin(), paste.readers.end(),
                       [&](const Reader& reader) { return !reader.tookText || keepsNothing(reader.asker); }) &&
           std::all_of(paste.handedAsContents.begin(), paste.handedAsContents.end(), keepsNothing);
}

bool PasteReaderRule::managersDone(Time now) const {
    return !contentsAt_ || now - *contentsAt_ >= atOwnerChange || managersHaveRead();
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
