/*
 * Builds the per-model compute units and the facade's configuration from their parameter structs.
 * Only the encoder's compute units are resolved here. An absent value becomes
 * defaultAudioEncoderCompute() with its default argument, which yields cpuAndNeuralEngine. Every
 * other optional stays absent for the facade to resolve.
 */
#include "Lexiphonic/Core/Configurations.hpp"

namespace lexiphonic {

ModelComputeOptions::ModelComputeOptions(const Params& p)
    : melCompute(p.melCompute),
      audioEncoderCompute(p.audioEncoderCompute.value_or(defaultAudioEncoderCompute())),
      textDecoderCompute(p.textDecoderCompute),
      prefillCompute(p.prefillCompute) {}

coreml::MLComputeUnits ModelComputeOptions::defaultAudioEncoderCompute(bool systemIsCurrent) {
    // Example: true gives cpuAndNeuralEngine and false gives cpuAndGPU; no other input changes the
    // result.
    return systemIsCurrent ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::cpuAndGPU;
}

// Params is taken by value, so moving each member out empties only this copy; each field takes the
// member of the same name.
LexiphonicConfig::LexiphonicConfig(Params p)
    : model(std::move(p.model)),
      downloadBase(std::move(p.downloadBase)),
      modelRepo(std::move(p.modelRepo)),
      modelToken(std::move(p.modelToken)),
      modelEndpoint(std::move(p.modelEndpoint)),
      modelFolder(std::move(p.modelFolder)),
      tokenizerFolder(std::move(p.tokenizerFolder)),
      computeOptions(p.computeOptions),
      audioInputConfig(std::move(p.audioInputConfig)),
      audioProcessor(std::move(p.audioProcessor)),
      featureExtractor(std::move(p.featureExtractor)),
      audioEncoder(std::move(p.audioEncoder)),
      textDecoder(std::move(p.textDecoder)),
      logitsFilters(std::move(p.logitsFilters)),
      segmentSeeker(std::move(p.segmentSeeker)),
      voiceActivityDetector(std::move(p.voiceActivityDetector)),
      verbose(p.verbose),
      logLevel(p.logLevel),
      prewarm(p.prewarm),
      load(p.load),
      download(p.download),
      useBackgroundDownloadSession(p.useBackgroundDownloadSession),
      modelDownloadCallback(std::move(p.modelDownloadCallback)) {}

}  // namespace lexiphonic
