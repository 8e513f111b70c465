#pragma once
// User defaults: small values an application keeps between launches, by key. Only data values are
// used by the system; the persistent store is one JSON file per application.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The bytes stored under the key, or nothing.
    virtual std::optional<std::string> data(std::string_view key) const = 0;
    virtual void setData(std::string_view key, std::string_view bytes) = 0;
    virtual void removeObject(std::string_view key) = 0;
    // Whether the store held a value under the key that could not be read (or could not be read at
    // all), so that the application can say its saved choice was lost; false once the key is set.
    virtual bool isDamaged(std::string_view key) const {
        (void)key;
        return false;
    }
    // Why the persistent store could not be read at all ("<file> is a folder"); nothing when it was
    // read, or did not exist yet.
    virtual std::optional<std::string> readFailure() const { return std::nullopt; }
    // Why the last change was kept in memory only, for this process ("<file> is a folder"); nothing
    // when it was stored.
    virtual std::optional<std::string> writeFailure() const { return std::nullopt; }
};

// Defaults that live as long as the object (the volatile domain; tests use it as a fake). Safe to
// use from several threads.
class InMemoryUserDefaults : public UserDefaults {
public:
    std::optional<std::string> data(std::string_view key) const override;
    void setData(std::string_view key, std::string_view bytes) override;
    void removeObject(std::string_view key) override;

protected:
    // Called after every change, under the lock, with the whole store.
    virtual void changed(const std::map<std::string, std::string, std::less<>>&) {}

    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

// Defaults kept in one file, read once when made and rewritten atomically on every change, so a crash
// never leaves a half-written store. A missing, damaged or unreadable file starts empty; a failed write
// keeps the value in memory for this process only. Only a regular file is opened: a folder, a FIFO or a
// device in its place (or behind a link there) is told and never read, nor written over, and neither
// is a file that could not be read, which may hold what the user keeps.
class FileUserDefaults : public InMemoryUserDefaults {
public:
    explicit FileUserDefaults(std::filesystem::path file);
    // "$XDG_CONFIG_HOME/<application>/defaults.json", else "~/.config/<application>/defaults.json".
    static std::filesystem::path standardFile(std::string_view application);

    bool isDamaged(std::string_view key) const override;
    std::optional<std::string> readFailure() const override { return readFailure_; }
    std::optional<std::string> writeFailure() const override;

protected:
    void changed(const std::map<std::string, std::string, std::less<>>& values) override;

private:
    std::filesystem::path file_;
    bool unreadable_ = false;  // the file held no JSON object
    std::optional<std::string> readFailure_;
    std::optional<std::string> writeFailure_;  // of the last change
    bool guardUnread_ = false;  // the file that could not be read is still there to keep
    std::map<std::string, bool, std::less<>> damaged_;
};

}  // namespace foundation
