#pragma once
// Where a dictation's text goes once it is there: pasted at the cursor (Injector) and written as a
// transcript (TranscriptStorage) on the task pool, neither waiting for the other: a window may take
// seconds to read, or never, and the disk may be slow. Every way a paste ends comes here, and so does
// every write's outcome; once both are known for a text, words that no window is known to have and
// no transcript holds are kept beside the failed recordings, and a notification says where and why.
// A paste that no program read (and no other application's copy took over), or whose window seems to
// have pasted the user's earlier clipboard instead, or that was not pasted because the window's program
// would not have pasted it at its cursor, is told too, with the transcript that holds the words: one
// notification for a text, whatever else went wrong.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/TaskPool.hpp"
#include "Platform/Notifications/NSUserNotification.hpp"
#include "Quorvel/Console.hpp"
#include "Quorvel/Injector.hpp"
#include "Quorvel/Storage.hpp"

namespace quorvel {

class Delivery : public std::enable_shared_from_this<Delivery> {
public:
    // Every service outlives the delivery and the writes it has started.
    struct Services {
        Injector& injector;
        std::shared_ptr<TranscriptStorage> storage;  // shared with the writes on the pool
        foundation::TaskPool& taskPool;
        foundation::MainExecutor& mainExecutor;
        notifications::NSUserNotificationCenter& notifications;
        PrintLine print;
    };
    static std::shared_ptr<Delivery> make(Services services);

    // Main thread: pastes the text and writes its transcript at once, not once a window has read it.
    void deliver(const std::string& text, const std::optional<std::string>& sourceApp);
    // Main thread, at the app's end: text that arrived but was never pasted; its transcript is written
    // now, and the words kept elsewhere when it cannot be.
    void saveUnpasted(const std::string& text, const std::optional<std::string>& sourceApp);
    // Main thread, once the app's loop has ended: waits for the transcript writes, ends the paste still
    // under way and hands the pasteboards over (Injector::finish), then settles every text whose
    // outcome is known. All of it by `deadline`; false when a write was still running then.
    bool finish(std::chrono::steady_clock::time_point deadline);

    // Use make(); public only for make_shared.
    struct Token {};
    Delivery(Token, Services services);

private:
    struct Text;
    struct Writes;
    void write(const std::shared_ptr<Text>& text);
    // Once both the paste and the write are over for the text.
    void settle(const std::shared_ptr<Text>& text);
    void keepUnsaved(const std::string& text, const std::optional<std::string>& sourceApp, PasteEnding ending,
                     const std::string& failure);

    Services services_;
    std::shared_ptr<Writes> writes_;
    std::vector<std::shared_ptr<Text>> unsettled_;
};

}  // namespace quorvel
