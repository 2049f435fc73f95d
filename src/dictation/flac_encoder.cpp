#include "dictation/flac_encoder.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillora {
namespace {

// A growable byte buffer that libsndfile reads, writes and seeks through its virtual I/O.
struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    sf_count_t position = 0;
};

sf_count_t memory_length(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    sf_count_t base = 0;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = file->position; break;
        case SEEK_END: base = static_cast<sf_count_t>(file->bytes.size()); break;
        default: return -1;
    }
    if (base + offset < 0) return -1;
    file->position = base + offset;
    return file->position;
}

sf_count_t memory_read(void* destination, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(file->bytes.size());
    if (file->position >= size || count <= 0) return 0;
    const sf_count_t available = std::min(count, size - file->position);
    std::memcpy(destination, file->bytes.data() + file->position, static_cast<std::size_t>(available));
    file->position += available;
    return available;
}

sf_count_t memory_write(const void* source, sf_count_t count, void* user) {
    auto* file = static_cast<MemoryFile*>(user);
    if (count <= 0) return 0;
    const auto end = static_cast<std::size_t>(file->position + count);
    if (end > file->bytes.size()) file->bytes.resize(end);
    std::memcpy(file->bytes.data() + file->position, source, static_cast<std::size_t>(count));
    file->position += count;
    return count;
}

sf_count_t memory_tell(void* user) {
    return static_cast<MemoryFile*>(user)->position;
}

struct SndfileCloser {
    void operator()(SNDFILE* handle) const { sf_close(handle); }
};

}  // namespace

std::vector<std::uint8_t> encode_flac(std::span<const std::uint8_t> pcm, int sample_rate) {
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    MemoryFile file;
    // FLAC is rarely larger than its PCM. Reserving that much address space avoids regrowth (which
    // would hold two copies at once); only the pages actually written take memory.
    file.bytes.reserve(pcm.size() + 65536);

    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;

    std::unique_ptr<SNDFILE, SndfileCloser> handle(sf_open_virtual(&io, SFM_WRITE, &info, &file));
    if (!handle) {
        throw std::runtime_error(std::string("FLAC encoder could not start: ") + sf_strerror(nullptr));
    }

    // Converted a block at a time, so a long recording is never held twice as samples.
    const std::size_t frames = pcm.size() / 2;
    constexpr std::size_t kBlockFrames = 4096;
    std::vector<short> samples(std::min(frames, kBlockFrames));
    for (std::size_t first = 0; first < frames; first += kBlockFrames) {
        const std::size_t count = std::min(kBlockFrames, frames - first);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = 2 * (first + i);
            samples[i] = static_cast<short>(static_cast<std::uint16_t>(pcm[at]) |
                                            (static_cast<std::uint16_t>(pcm[at + 1]) << 8));
        }
        const sf_count_t written = sf_writef_short(handle.get(), samples.data(), static_cast<sf_count_t>(count));
        if (written != static_cast<sf_count_t>(count)) {
            throw std::runtime_error(std::string("FLAC encoding failed: ") + sf_strerror(handle.get()));
        }
    }
    // Closing flushes the last frame and rewrites the stream header with the final counts.
    if (sf_close(handle.release()) != 0) {
        throw std::runtime_error("FLAC encoding failed while finishing the stream");
    }
    return std::move(file.bytes);
}

}  // namespace quillora
