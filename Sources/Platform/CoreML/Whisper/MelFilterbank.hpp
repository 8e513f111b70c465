#pragma once
// The mel filterbank Whisper's models were trained with, for checkpoints whose
// preprocessor_config.json stores none.
#include <vector>

namespace coreml::whisper {

// `melCount` triangles over the fftSize / 2 + 1 bins of a real FFT, from 0 Hz to half the sampling
// rate: centres evenly spaced on the Slaney mel scale (linear below 1 kHz, logarithmic above), each
// triangle linear in Hz and scaled to unit area (2 / (upper edge - lower edge)). Computed in double,
// rounded to float once. [melCount, fftSize / 2 + 1], band-major. Throws WhisperModelError for
// numbers that describe no filterbank.
std::vector<float> computeMelFilterbank(int melCount, int samplingRate = 16000, int fftSize = 400);

}  // namespace coreml::whisper
