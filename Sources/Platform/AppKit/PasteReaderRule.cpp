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

// The same program as the window that had the keys: its process where both are known, else its
// connection.
bool sameProgram(const std::optional<PasteReaderRule::Asker>& focused, const PasteReaderRule::Asker& asker) {
    if (!focused) return false;
    if (focused->process) return focused->process == asker.process;
    return focused->client == asker.client;
}

}  // namespace

void PasteReaderRule::contentsSet(Time now, std::optional<Asker> focused) {
    ownerChange_ = now;
    lastChange_ = now;
    focusedAtChange_ = std::move(focused);
    ++generation_;
    contentsRead_ = false;
    contentsReaders_.clear();
}

void PasteReaderRule::pasteStarts(std::string text, Time now, std::optional<Asker> focused, std::vector<Client> managers) {
    ownerChange_.reset();
    paste_ = Paste{std::move(text), now, std::move(focused), std::move(managers), {}};
    pastedGeneration_ = generation_;
    pasteRead_ = false;
}

void PasteReaderRule::learn(Client client) {
    if (contains(learned_, client)) return;
    if (learned_.size() == kLearnedManagers) learned_.erase(learned_.begin());
    learned_.push_back(client);
}

bool PasteReaderRule::forPaste(const Asker& asker, Time now) {
    const bool atChange = ownerChange_ && now - *ownerChange_ < atOwnerChange && !sameProgram(focusedAtChange_, asker);
    if (paste_ && now - paste_->keystroke >= holdLimit) paste_.reset();
    if (!paste_) {
        if (atChange) learn(asker.client);
        return false;
    }
    if (paste_->focused && paste_->focused->process) return forPasteByProcess(*paste_, asker, now, atChange);
    return forPasteByTiming(*paste_, asker, now, atChange);
}

bool PasteReaderRule::forPasteByProcess(Paste& paste, const Asker& asker, Time now, bool atChange) {
    // Another process (or one the display cannot name) is never the paste's, whenever it asks; one
    // asking at an owner change keeps a copy of its own.
    if (asker.process != paste.focused->process) {
        // A keystroke since makes no difference: a manager reading late still reads at each change.
        if (atChange || (lastChange_ && now - *lastChange_ < atOwnerChange && !sameProgram(focusedAtChange_, asker)))
            learn(asker.client);
        return false;
    }
    std::optional<Time> firstTook;
    for (const auto& reader : paste.readers)
        if (reader.tookText && (!firstTook || *reader.tookText < *firstTook)) firstTook = reader.tookText;
    if (firstTook && now - *firstTook >= burst) return false;
    if (std::none_of(paste.readers.begin(), paste.readers.end(), [&](const Reader& r) { return r.client == asker.client; }))
        paste.readers.push_back(Reader{asker.client, std::nullopt});
    return true;
}

bool PasteReaderRule::forPasteByTiming(Paste& paste, const Asker& asker, Time now, bool atChange) {
    const Client client = asker.client;
    const auto reader = std::find_if(paste.readers.begin(), paste.readers.end(), [&](const Reader& r) { return r.client == client; });
    if (reader != paste.readers.end()) return !reader->tookText || now - *reader->tookText < burst;
    // The window the keystroke went to is the paste's, whenever it asks. Anyone else is the paste's
    // only as the first to ask after the keystroke (an application may read from a connection of its
    // own), and a clipboard manager never is, while there is a window that takes keys.
    const bool focused = paste.focused && paste.focused->client == client;
    if (!focused) {
        if (atChange) {
            learn(client);
            return false;
        }
        const bool manager = contains(paste.managers, client) || contains(learned_, client);
        if (!paste.readers.empty() || (paste.focused && manager)) return false;
    }
    paste.readers.push_back(Reader{client, std::nullopt});
    return true;
}

void PasteReaderRule::answered(std::optional<Client> client, bool fromPaste, Time now) {
    if (!fromPaste) {
        contentsRead_ = true;
        if (client && !contains(contentsReaders_, *client)) contentsReaders_.push_back(*client);
        return;
    }
    if (!paste_ || !client) return;
    for (auto& reader : paste_->readers)
        if (reader.client == *client && !reader.tookText) reader.tookText = now;
    pasteRead_ = true;
}

bool PasteReaderRule::read() const { return pastedGeneration_ == generation_ ? pasteRead_ : contentsRead_; }

bool PasteReaderRule::pending(Time now) const {
    return paste_ && paste_->focused && !pasteRead_ && now - paste_->keystroke < holdLimit;
}

bool PasteReaderRule::managersHaveRead() const {
    return std::all_of(learned_.begin(), learned_.end(), [&](Client manager) { return contains(contentsReaders_, manager); });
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
