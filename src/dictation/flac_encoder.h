#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillora {

// Encodes signed 16-bit little-endian mono PCM as a complete FLAC stream (PCM_16 subtype,
// libsndfile's default settings) without touching the disk. Throws std::runtime_error when
// libsndfile refuses the stream.
std::vector<std::uint8_t> encode_flac(std::span<const std::uint8_t> pcm, int sample_rate = 16000);

}  // namespace quillora
