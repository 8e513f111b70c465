#pragma once
// The engine of this system's own speech module: the facade is made (with its model download, and the
// conversion of the published checkpoint where the model repository has no model) on the first dictation
// and kept while it works (one whose models fail to load or run is dropped, and the next dictation
// makes it again; one that ran short of memory serves the next dictation, and every shortage is told
// in the same words, starting "Out of memory: "). A newer model that the facade fetched in the
// background while the cached one served is loaded beside it, once, and takes over at the dictation
// after that (or at the next one to make a facade, which waits for that load rather than loading the
// model again); each recording is converted to 16 kHz mono and each of its windows is transcribed in
// the language detected in it (the app's locale is not used).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Lexiphonic/Core/Lexiphonic.hpp"
#include "Platform/Notifications/NSUserNotification.hpp"
#include "Quorvel/Console.hpp"
#include "Quorvel/Transcriber.hpp"

namespace quorvel {

class LexiphonicEngine : public TranscriberEngine {
public:
    // The variant the app asks the model repository for.
    static constexpr const char* modelVariant = "large-v3-turbo";
    // Makes the facade from the app's settings: the variant above, downloaded on creation, verbose at
    // level info, BM_ENDPOINT's hub, and the callback that tells the user about a download. A factory
    // may change them before it creates the facade.
    using FacadeFactory = std::function<std::shared_ptr<lexiphonic::Lexiphonic>(lexiphonic::LexiphonicConfig::Params)>;
    using Notify = std::function<void(const notifications::NSUserNotification&)>;

    // `makeFacade` defaults to creating the facade from those settings unchanged. `notify` is called on
    // the transcribing thread: it hands the notification to whoever delivers it. The locale does not
    // choose the decoding language: a dictation may be in any language the model knows.
    LexiphonicEngine(const std::string& localeIdentifier, PrintLine print, FacadeFactory makeFacade = {},
                     Notify notify = {});
    // Stops the background work and waits for it, but never past the deadline of a `finish` that came
    // before: a newer model's load still running then is left to the process's end. A facade kept by
    // someone else no longer tells this engine of updates.
    ~LexiphonicEngine() override;

    // On a pool thread; one transcription at a time (the dictation allows no other).
    std::string transcribe(const avfoundation::AVAudioPCMBuffer& audio) override;

    const std::shared_ptr<lexiphonic::Lexiphonic>& pipe() const { return pipe_; }

    // Whether a newer model is loaded and takes over at the next dictation.
    bool newerModelReady();

    // At the app's end: stops the background work (a newer model's download and conversion, and the
    // loading of the model that follows them, which stops between its stages), waiting until
    // `deadline` at most. False when some of it is still running then; no newer model is loaded after.
    bool finish(std::chrono::steady_clock::time_point deadline) override;

private:
    struct Background;
    static lexiphonic::LexiphonicConfig::Params appParams(const Background& background);
    // Has `facade` tell when a newer model is in place, and loads that one beside it then.
    void followUpdates(const std::shared_ptr<lexiphonic::Lexiphonic>& facade);
    // Starts loading the newer model, once the one loading before (if any) has stopped.
    static void makeSuccessor(const std::shared_ptr<Background>& background);
    // The newer model, loaded; with `wait`, once the one being loaded is (the dictation's stop ends the
    // wait). None when there is none.
    std::shared_ptr<lexiphonic::Lexiphonic> takeSuccessor(bool wait);
    // After a failure of the facade in use: its damaged files go, and so does the facade.
    void dropFailedFacade();

    // What the thread loading the newer model uses, kept by it too: after an end that could not wait
    // for it, the process ends without that thread, which then touches nothing of the engine's.
    std::shared_ptr<Background> background_;
    // Last: destroyed first, it stops its update before what the update's callback uses goes.
    std::shared_ptr<lexiphonic::Lexiphonic> pipe_;
};

}  // namespace quorvel
