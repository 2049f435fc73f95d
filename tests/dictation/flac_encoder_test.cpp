#include "dictation/flac_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace quillora {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> make_pcm(std::size_t frames) {
    std::mt19937 noise(7);
    std::uniform_int_distribution<int> jitter(-300, 300);
    std::vector<std::uint8_t> pcm;
    pcm.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double tone = 9000.0 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0);
        int sample = static_cast<int>(tone) + jitter(noise);
        if (i % 4000 == 0) sample = (i / 4000) % 2 ? 32767 : -32768;  // the extremes survive too
        const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
        pcm.push_back(static_cast<std::uint8_t>(value & 0xff));
        pcm.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return pcm;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FlacEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("flac-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the stream, checks it with the reference decoder and returns the samples it decodes.
    std::vector<std::uint8_t> decode_with_flac_tool(const std::vector<std::uint8_t>& flac) {
        const fs::path encoded = dir_ / "recording.flac";
        const fs::path decoded = dir_ / "recording.raw";
        std::ofstream(encoded, std::ios::binary)
            .write(reinterpret_cast<const char*>(flac.data()), static_cast<std::streamsize>(flac.size()));
        const std::string quiet = " >/dev/null 2>&1";
        EXPECT_EQ(std::system(("flac -s -t '" + encoded.string() + "'" + quiet).c_str()), 0);
        EXPECT_EQ(std::system(("flac -s -d -f --force-raw-format --endian=little --sign=signed -o '" +
                               decoded.string() + "' '" + encoded.string() + "'" + quiet).c_str()),
                  0);
        return read_file(decoded);
    }

    fs::path dir_;
};

TEST_F(FlacEncoderTest, ReferenceDecoderGivesBackEverySample) {
    for (std::size_t frames : {std::size_t{1}, std::size_t{4095}, std::size_t{81234}}) {
        SCOPED_TRACE(frames);
        const auto pcm = make_pcm(frames);
        const auto flac = encode_flac(pcm);
        ASSERT_GE(flac.size(), 4u);
        EXPECT_EQ(std::string(flac.begin(), flac.begin() + 4), "fLaC");
        EXPECT_EQ(decode_with_flac_tool(flac), pcm);
    }
}

TEST_F(FlacEncoderTest, StreamInfoDeclaresSixteenKilohertzMonoSixteenBit) {
    const auto flac = encode_flac(make_pcm(16000));
    const fs::path encoded = dir_ / "info.flac";
    std::ofstream(encoded, std::ios::binary)
        .write(reinterpret_cast<const char*>(flac.data()), static_cast<std::streamsize>(flac.size()));
    const std::string command = "metaflac --show-sample-rate --show-channels --show-bps --show-total-samples '" +
                                encoded.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(output, "16000\n1\n16\n16000\n");
}

}  // namespace
}  // namespace quillora
