/*
 * Builds Whisper's mel filterbank. The Nyquist frequency is converted to Slaney mels, and melCount
 * + 2 edges are spaced evenly in mel and mapped back to Hz. Each band's row then holds a triangle
 * over the FFT bin frequencies, scaled to unit area.
 */
#include "Platform/CoreML/Whisper/MelFilterbank.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/CoreML/Whisper/WhisperTensors.hpp"

namespace coreml::whisper {

namespace {

// The Slaney scale: 3 mels per 200 Hz up to 1 kHz (15 mels), then 27 mels per factor of 6.4.
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
// kBreakMel is 15 mels, so both pieces of the scale meet at 1 kHz.
constexpr double kBreakMel = kBreakHz / kLinearHzPerMel;

// Each mel above the break multiplies Hz by 6.4^(1/27).
double logStep() { return std::log(6.4) / 27.0; }

double hzToMel(double hz) {
    if (hz < kBreakHz) return hz / kLinearHzPerMel;
    return kBreakMel + std::log(hz / kBreakHz) / logStep();
}

double melToHz(double mel) {
    if (mel < kBreakMel) return mel * kLinearHzPerMel;
    return kBreakHz * std::exp(logStep() * (mel - kBreakMel));
}

}  // namespace

std::vector<float> computeMelFilterbank(int melCount, int samplingRate, int fftSize) {
    if (melCount <= 0 || melCount > 1024 || samplingRate <= 0 || fftSize < 2 || fftSize > (1 << 16))
        throw WhisperModelError("No mel filterbank of " + std::to_string(melCount) + " bands for an FFT of " +
                                std::to_string(fftSize) + " points at " + std::to_string(samplingRate) + " Hz");
    const int bins = fftSize / 2 + 1;
    const double top = hzToMel(samplingRate / 2.0);
    // melCount + 2 edges: band m rises from edge m to edge m + 1 and falls to edge m + 2.
    std::vector<double> edges(static_cast<size_t>(melCount) + 2);
    // Example: 80 bands at 16 kHz give top ≈ 45.25 mels, so edge i sits at melToHz(45.25 * i /
    // 81), from 0 Hz up to 8000 Hz.
    for (size_t i = 0; i < edges.size(); ++i) edges[i] = melToHz(top * static_cast<double>(i) / (melCount + 1));

    std::vector<float> bank(static_cast<size_t>(melCount) * bins);
    for (int m = 0; m < melCount; ++m) {
        const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
        const double area = 2.0 / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            // Bin k lies at k * rate / fftSize Hz, which is 40 Hz per bin for 400 points at 16
            // kHz.
            const double hz = static_cast<double>(k) * samplingRate / fftSize;
            const double rising = (hz - lower) / (centre - lower), falling = (upper - hz) / (upper - centre);
            // The smaller slope traces the triangle, and anything negative outside the band clamps
            // to zero.
            bank[static_cast<size_t>(m) * bins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)) * area);
        }
    }
    return bank;
}

}  // namespace coreml::whisper
