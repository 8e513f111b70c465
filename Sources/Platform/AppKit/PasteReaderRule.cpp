#include "Platform/AppKit/PasteReaderRule.hpp"

#include <algorithm>
#include <utility>

namespace appkit {

namespace {

bool contains(const std::vector<PasteReaderRule::Client>& clients, PasteReaderRule::Client client) {
    return std::find(clients.begin(), clients.end(), client) != clients.end();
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
    ownerChange_ = now;
    focusedAtChange_ = std::move(focused);
    ++generation_;
    contentsRead_ = false;
    contentsReaders_.clear();
}

void PasteReaderRule::pasteStarts(std::string text, Time now, std::optional<Asker> focused, std::vector<Client> managers) {
    ownerChange_.reset();
    paste_ = Paste{std::move(text), now, std::move(focused), std::move(managers), {}};
    pastedGeneration_ = generation_;
}

void PasteReaderRule::learn(Client client) {
    if (contains(learned_, client)) return;
    if (learned_.size() == kLearnedManagers) learned_.erase(learned_.begin());
    learned_.push_back(client);
}

bool PasteReaderRule::isManager(const Paste& paste, Client client) const {
    return contains(paste.managers, client) || contains(learned_, client);
}

bool PasteReaderRule::forPaste(const Asker& asker, std::string_view type, Time now) {
    // Reading contents of ours at once after they were set, before a keystroke followed, is what a
    // clipboard manager does at every change; the window that had the keys then reads for itself.
    const bool atChange = ownerChange_ && now - *ownerChange_ < atOwnerChange && !(focusedAtChange_ && sameProgram(*focusedAtChange_, asker));
    if (atChange && type != "TARGETS") learn(asker.client);
    if (paste_ && now - paste_->keystroke >= lateReaderLimit) paste_.reset();
    if (!paste_) return false;
    Paste& paste = *paste_;
    const auto reader =
        std::find_if(paste.readers.begin(), paste.readers.end(), [&](const Reader& r) { return sameProgram(r.asker, asker); });
    if (reader != paste.readers.end()) return !reader->tookText || now - *reader->tookText < burst;
    // The program whose window got the keystroke is the paste's, whenever it asks.
    if (!(paste.focused && sameProgram(*paste.focused, asker)) && (atChange || !readsOnBehalf(paste, asker, type, now)))
        return false;
    paste.readers.push_back(Reader{asker, std::nullopt});
    return true;
}

bool PasteReaderRule::readsOnBehalf(const Paste& paste, const Asker& asker, std::string_view type, Time now) const {
    if (!readsText(type)) return false;
    // Once a reader has the text, a program reading it too is not reading for the window.
    if (std::any_of(paste.readers.begin(), paste.readers.end(), [](const Reader& r) { return r.tookText.has_value(); }))
        return false;
    // Keys that no window takes: whoever reads first, while the paste's text is on offer (a manager
    // reading the user's copy at the app's end is not reading a paste).
    if (!paste.focused) return pastedGeneration_ == generation_;
    if (isManager(paste, asker.client)) return false;
    // Where the window's process is known, the one reading for it is a local process that reads at
    // once; on a remote display it is a second connection of the window's program, which may be slow.
    if (paste.focused->process) return asker.process && now - paste.keystroke < onBehalfWithin;
    return true;
}

void PasteReaderRule::answered(const std::optional<Asker>& asker, bool fromPaste, Time now) {
    if (!fromPaste) {
        contentsRead_ = true;
        if (asker && !contains(contentsReaders_, asker->client)) contentsReaders_.push_back(asker->client);
        return;
    }
    if (!paste_ || !asker) return;
    for (auto& reader : paste_->readers)
        if (sameProgram(reader.asker, *asker) && !reader.tookText) reader.tookText = now;
}

PasteReaderRule::Stage PasteReaderRule::stage(Time now) const {
    if (pastedGeneration_ != generation_) return contentsRead_ ? Stage::read : Stage::waiting;
    // Held no more (the reader's bound passed): long over.
    if (!paste_) return contentsRead_ ? Stage::read : Stage::unread;
    std::optional<Time> pastesOver;
    for (const auto& reader : paste_->readers)
        if (reader.tookText && (!pastesOver || *reader.tookText + burst > *pastesOver)) pastesOver = *reader.tookText + burst;
    if (pastesOver) return now < *pastesOver ? Stage::reading : Stage::read;
    return now - paste_->keystroke < patience ? Stage::waiting : Stage::unread;
}

bool PasteReaderRule::pasteOver(Time now) const {
    if (!paste_ || pastedGeneration_ != generation_) return true;
    const Stage at = stage(now);
    return at == Stage::read || at == Stage::unread;
}

bool PasteReaderRule::managersHaveRead() const {
    const auto hasRead = [&](Client client) { return contains(contentsReaders_, client); };
    if (!std::all_of(learned_.begin(), learned_.end(), hasRead)) return false;
    // A program that read the paste for the window may be a manager not seen at a change before (one
    // that reads a while after each change, in a fresh app): the contents set since are for it too.
    if (!paste_ || pastedGeneration_ == generation_) return true;
    return std::all_of(paste_->readers.begin(), paste_->readers.end(), [&](const Reader& reader) {
        return !reader.tookText || (paste_->focused && sameProgram(*paste_->focused, reader.asker)) || hasRead(reader.asker.client);
    });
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
    if (!paste_) return std::nullopt;
    const std::string& text = paste_->text;
    if (type == "TARGETS") {
        std::string names;
        for (auto& name : pasteTypes()) names += name + "\n";
        return names;
    }
    if (isTextType(type)) return text;
    // A rich editor asks for HTML first: the same text, as HTML, its line breaks kept.
    if (type == "text/html") {
        std::string html = "<meta charset=\"utf-8\">";
        for (const char c : text) {
            switch (c) {
                case '&': html += "&amp;"; break;
                case '<': html += "&lt;"; break;
                case '>': html += "&gt;"; break;
                case '"': html += "&quot;"; break;
                case '\'': html += "&#39;"; break;
                case '\n': html += "<br>"; break;
                default: html += c;
            }
        }
        return html;
    }
    return std::nullopt;
}

}  // namespace appkit
