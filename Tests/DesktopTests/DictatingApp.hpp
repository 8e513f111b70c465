#pragma once
// A test of the app dictating on the virtual desktop: a model hub of its own, a microphone that plays
// the speech clip, a home whose transcripts tell what was dictated, and a typist for the hotkey.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "DesktopTests/DesktopSession.hpp"
#include "DesktopTests/DesktopTestSupport.hpp"
#include "HubServer/HubServer.hpp"
#include "Platform/Foundation/Files.hpp"

namespace desktoptest {

class DictatingApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(QUORVEL_SPEECH)) GTEST_SKIP() << "the build made no speech clip (espeak-ng and sox are missing)";
        REQUIRE_DESKTOP();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "whole dictations under ThreadSanitizer outlast the test's time limit";
#endif
        hub = std::make_unique<ModelHub>(std::chrono::seconds(120));
        microphone = std::make_unique<FedMicrophone>(home.path(), QUORVEL_SPEECH);
        ASSERT_TRUE(microphone->ready());
        typist = XOpenDisplay(displayName().c_str());
        ASSERT_TRUE(typist);
    }
    void TearDown() override {
        if (typist) XCloseDisplay(typist);
    }

    static std::string displayName() { return desktopSession()->name(); }

    // Started and ready; this process's loop turns meanwhile, for it may serve the app's clipboard reads.
    std::unique_ptr<AppProcess> startApp(const std::string& log = "app.log") {
        return desktoptest::startApp({.home = home.path(), .hub = hub->baseURL(), .log = log});
    }
    // Two presses of the hotkey, a second and a half apart.
    void dictate() {
        pressKey(typist, {"Alt_L"}, "space");
        spinFor(std::chrono::milliseconds(1500));
        pressKey(typist, {"Alt_L"}, "space");
    }
    std::vector<std::filesystem::path> transcripts() const {
        std::vector<std::filesystem::path> found;
        std::error_code ignored;
        for (auto& entry : std::filesystem::directory_iterator(home.path() / "Transcripts" / "dictations", ignored))
            if (entry.path().extension() == ".md") found.push_back(entry.path());
        return found;
    }
    // The text of the transcript written last (what was dictated last); empty when there is none.
    std::string lastDictation() const {
        std::filesystem::path last;
        std::error_code ignored;
        for (auto& path : transcripts())
            if (last.empty() || std::filesystem::last_write_time(path, ignored) >= std::filesystem::last_write_time(last, ignored))
                last = path;
        if (last.empty()) return {};
        const std::string transcript = foundation::readFile(last);
        const size_t body = transcript.find("\n---\n\n");
        return body == std::string::npos ? std::string() : transcript.substr(body + 6);
    }

    hubtest::TemporaryFolder home;
    std::unique_ptr<ModelHub> hub;
    std::unique_ptr<FedMicrophone> microphone;
    Display* typist = nullptr;
};

}  // namespace desktoptest
