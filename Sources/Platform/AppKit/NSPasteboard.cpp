#include "Platform/AppKit/NSPasteboard.hpp"

#include <algorithm>

namespace appkit {

std::vector<NSPasteboardType> NSPasteboardItem::types() const {
    std::vector<NSPasteboardType> result;
    result.reserve(entries.size());
    for (auto& entry : entries) result.push_back(entry.first);
    return result;
}

std::optional<std::string> NSPasteboardItem::data(std::string_view type) const {
    for (auto& [name, bytes] : entries)
        if (name == type) return bytes;
    return std::nullopt;
}

void NSPasteboardItem::setData(std::string_view type, std::string bytes) {
    for (auto& [name, existing] : entries) {
        if (name == type) {
            existing = std::move(bytes);
            return;
        }
    }
    entries.emplace_back(std::string(type), std::move(bytes));
}

namespace {

bool contains(const std::vector<PasteReaders::Client>& clients, PasteReaders::Client client) {
    return std::find(clients.begin(), clients.end(), client) != clients.end();
}

// Enough for every clipboard manager a desktop runs at once.
constexpr size_t kLearnedManagers = 16;

}  // namespace

void PasteReaders::contentsSet(Time now, std::optional<Client> focused) {
    ownerChange_ = now;
    focusedAtChange_ = focused;
}

void PasteReaders::pasteStarts(std::string text, Time now, std::optional<Client> focused, std::vector<Client> managers) {
    ownerChange_.reset();
    paste_ = Paste{std::move(text), now, focused, std::move(managers), {}};
}

bool PasteReaders::isManager(const Paste& paste, Client client) const {
    return contains(paste.managers, client) || contains(learned_, client);
}

void PasteReaders::learn(Client client) {
    if (contains(learned_, client)) return;
    if (learned_.size() == kLearnedManagers) learned_.erase(learned_.begin());
    learned_.push_back(client);
}

bool PasteReaders::forPaste(Client client, Time now) {
    const bool atChange = ownerChange_ && now - *ownerChange_ < atOwnerChange && focusedAtChange_ != client;
    if (paste_ && now - paste_->keystroke >= holdLimit) paste_.reset();
    if (!paste_) {
        if (atChange) learn(client);
        return false;
    }
    Paste& paste = *paste_;
    const auto reader = std::find_if(paste.readers.begin(), paste.readers.end(), [&](const Reader& r) { return r.client == client; });
    if (reader != paste.readers.end()) return !reader->tookText || now - *reader->tookText < burst;
    // The window the keystroke went to is the paste's, whenever it asks. Anyone else is the paste's
    // only as the first to ask after the keystroke (an application may read from a connection of its
    // own), and a clipboard manager never is, while there is a window that takes keys.
    if (paste.focused != client) {
        if (atChange) {
            learn(client);
            return false;
        }
        if (!paste.readers.empty() || (paste.focused && isManager(paste, client))) return false;
    }
    paste.readers.push_back(Reader{client, std::nullopt});
    return true;
}

void PasteReaders::tookText(Client client, Time now) {
    if (!paste_) return;
    for (auto& reader : paste_->readers)
        if (reader.client == client && !reader.tookText) reader.tookText = now;
}

bool PasteReaders::read() const {
    return paste_ && std::any_of(paste_->readers.begin(), paste_->readers.end(), [](const Reader& r) { return r.tookText.has_value(); });
}

bool PasteReaders::pending(Time now) const {
    return paste_ && paste_->focused && !read() && now - paste_->keystroke < holdLimit;
}

bool PasteReaders::isTextType(std::string_view type) {
    return type == NSPasteboardTypeString || type == "UTF8_STRING" || type == "text/plain;charset=utf-8" || type == "STRING" ||
           type == "TEXT" || type == "text/plain";
}

const std::vector<std::string>& PasteReaders::pasteTypes() {
    static const std::vector<std::string> types{"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"};
    return types;
}

std::optional<std::string> PasteReaders::pasteData(std::string_view type) const {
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
