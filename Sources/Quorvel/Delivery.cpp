#include "Quorvel/Delivery.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorvel {

// One dictation's text on its way.
struct Delivery::Text {
    std::string text;
    std::optional<std::string> sourceApp;
    std::optional<PasteEnding> ending;  // main thread: how the paste ended, once it has
    // Under Writes::mutex: the write is over, and where it wrote the transcript, or why it failed.
    bool written = false;
    std::optional<std::filesystem::path> transcript;
    std::optional<std::string> failure;
};

// Transcripts being written on the pool; the end of the app waits for them.
struct Delivery::Writes {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
};

namespace {

// Why words whose transcript could not be written are kept elsewhere, by how their paste ended: a
// clause after "The transcript could not be saved and". None where a window has them.
std::optional<std::string> whyKept(PasteEnding ending) {
    switch (ending) {
        case PasteEnding::read: return std::nullopt;
        case PasteEnding::unread:
        case PasteEnding::takenOver: return "no window took the text";
        case PasteEnding::earlierPasted: return "the window may have pasted the clipboard you had before";
        case PasteEnding::noKeystroke: return "the text could not be pasted (it is on the clipboard)";
        case PasteEnding::appInFront: return "the text was not pasted, a window of Quorvel being in front (it is on the clipboard)";
        case PasteEnding::notAtCursor: return "the text was not pasted, gvim not being in Insert mode (it is on the clipboard)";
        case PasteEnding::appEnded: return "Quorvel ended before a window took the text";
    }
    return "no window took the text";
}

// What the user is told of a paste that did not put the text in the window, the transcript having it.
std::optional<std::string> whatHappened(PasteEnding ending) {
    if (ending == PasteEnding::unread) return "No window took the text";
    if (ending == PasteEnding::earlierPasted) return "The window may have pasted the clipboard you had before instead";
    // Its paste would have gone to the last mouse click, or to the start of the file.
    if (ending == PasteEnding::notAtCursor)
        return "gvim was not in Insert mode (or did not say which mode it was in), so its paste would not have gone to "
               "the cursor: the text is on the clipboard";
    return std::nullopt;
}

}  // namespace

std::shared_ptr<Delivery> Delivery::make(Services services) { return std::make_shared<Delivery>(Token{}, std::move(services)); }

Delivery::Delivery(Token, Services services) : services_(std::move(services)), writes_(std::make_shared<Writes>()) {}

void Delivery::deliver(const std::string& text, const std::optional<std::string>& sourceApp) {
    auto delivered = std::make_shared<Text>();
    delivered->text = text;
    delivered->sourceApp = sourceApp;
    unsettled_.push_back(delivered);
    services_.injector.inject(text, [weak = weak_from_this(), delivered](PasteEnding ending) {
        delivered->ending = ending;
        if (auto self = weak.lock()) self->settle(delivered);
    });
    // Written now, not once a window has read the text: that may take seconds, or never come.
    write(delivered);
}

void Delivery::write(const std::shared_ptr<Text>& text) {
    {
        std::lock_guard lock(writes_->mutex);
        ++writes_->running;
    }
    services_.taskPool.post([storage = services_.storage, writes = writes_, print = services_.print,
                             executor = &services_.mainExecutor, weak = weak_from_this(), text] {
        std::optional<std::filesystem::path> transcript;
        std::optional<std::string> failure;
        try {
            transcript = storage->saveDictation(text->text, text->sourceApp);
        } catch (...) {
            failure = describeError(std::current_exception());
            print("[Quorvel] The transcript could not be saved: " + *failure);
        }
        {
            std::lock_guard lock(writes->mutex);
            text->written = true;
            text->transcript = std::move(transcript);
            text->failure = std::move(failure);
        }
        // Posted while the end still waits for this write, so the executor is there to take it.
        executor->post([weak, text] {
            if (auto self = weak.lock()) self->settle(text);
        });
        // Whatever went wrong, the end of the app must not wait for a write that is over.
        std::lock_guard lock(writes->mutex);
        --writes->running;
        writes->finished.notify_all();
    });
}

void Delivery::settle(const std::shared_ptr<Text>& text) {
    std::optional<std::filesystem::path> transcript;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(writes_->mutex);
        if (!text->written || !text->ending) return;
        transcript = text->transcript;
        failure = text->failure;
    }
    const auto at = std::find(unsettled_.begin(), unsettled_.end(), text);
    if (at == unsettled_.end()) return;  // settled already
    unsettled_.erase(at);
    // A transcript that was pasted but not written is only told on the console (by the write): the
    // text is where the user wanted it.
    if (failure) {
        keepUnsaved(text->text, text->sourceApp, *text->ending, *failure);
    } else if (const auto what = whatHappened(*text->ending); what && transcript) {
        // The keystroke went to a window that took nothing, or took the user's earlier clipboard, or was
        // not sent at all (gvim outside Insert mode): the user would think the text pasted.
        services_.print("[Quorvel] " + *what + ": it is saved in " + transcript->string());
        services_.notifications.deliver({"Dictation not pasted", *what + ".\nIt is saved in " + transcript->string()});
    }
}

void Delivery::saveUnpasted(const std::string& text, const std::optional<std::string>& sourceApp) {
    try {
        services_.storage->saveDictation(text, sourceApp);
    } catch (...) {
        const std::string failure = describeError(std::current_exception());
        services_.print("[Quorvel] The transcript could not be saved: " + failure);
        keepUnsaved(text, sourceApp, PasteEnding::appEnded, failure);
    }
}

void Delivery::keepUnsaved(const std::string& text, const std::optional<std::string>& sourceApp, PasteEnding ending,
                           const std::string& failure) {
    const auto why = whyKept(ending);
    if (!why) return;
    const auto kept = services_.storage->keepUndeliveredDictation(text, sourceApp);
    if (kept) services_.print("[Quorvel] The transcript could not be saved and " + *why + ": the words are kept in " + kept->string());
    services_.notifications.deliver({"Dictation not saved", "The transcript could not be saved (" + failure + ") and " + *why + ".\n" +
                                                                (kept ? "It is kept in " + kept->string() : "The text was: " + text)});
}

bool Delivery::finish(std::chrono::steady_clock::time_point deadline) {
    bool written = true;
    {
        std::unique_lock lock(writes_->mutex);
        if (!writes_->finished.wait_until(lock, deadline, [&] { return writes_->running == 0; })) written = false;
    }
    // The paste still under way ends here, and the clipboard outlives the app where a manager keeps it;
    // a manager that does not answer holds the end only until the deadline.
    services_.injector.finish(deadline);
    // Every paste is over now; the writes that ended after the loop did are settled here.
    for (const auto& text : std::vector(unsettled_)) settle(text);
    return written;
}

}  // namespace quorvel
