#pragma once
// The encoder's multi-head self-attention, computed in blocks of query rows so each block's scores
// stay in cache and every (head, block) pair is an independent task.
#include <cstddef>
#include <vector>

#include "Platform/CoreML/Whisper/Gemm.hpp"

namespace coreml::whisper {

// qkv: [frames, 3d] with q, k and v side by side (q already biased); out: [frames, d].
// `packed` is scratch (resized as needed). `vectors` are the kernels the model's products go with
// (ModelProducts::vectors): sixteen-lane ones where they are wide, eight-lane ones otherwise, in
// bfloat16 where they are of reduced precision.
void encoderSelfAttention(const float* qkv, size_t frames, size_t d, size_t heads, float* out,
                          std::vector<float>& packed, GemmPath vectors);

}  // namespace coreml::whisper
