#include "audio/device_manager.h"

#include "audio_test_env.h"
#include "core/config_manager.h"
#include "core/python_json.h"
#include "fake_audio_backend.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillora {
namespace {

using test::FakeAudioBackend;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// --- name normalisation ----------------------------------------------------------------------

struct NormalizeCase {
    const char* raw;
    const char* expected;
};

void PrintTo(const NormalizeCase& c, std::ostream* os) {
    for (const char* p = c.expected; *p; ++p) *os << (*p >= 0x20 && *p < 0x7f ? *p : '?');
}

class NormalizeDeviceName : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeDeviceName, Normalises) {
    EXPECT_EQ(DeviceManager::_normalize_device_name(GetParam().raw), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeDeviceName,
    ::testing::Values(
        NormalizeCase{"Microphone (USB Audio", "Microphone (USB Audio)"},
        NormalizeCase{"  Line\t In  ", "Line In"},
        NormalizeCase{"Mic ((", "Mic (())"},
        NormalizeCase{"Mic ))", "Mic ))"},                      // a surplus of ")" stays
        NormalizeCase{"(a) (b", "(a) (b)"},
        NormalizeCase{"\n\r Mic \v\f Array \t", "Mic Array"},
        // Unicode blanks: no-break space, em space, ideographic space, next line.
        NormalizeCase{"\u00A0Mic\u2003\u3000Array\u0085", "Mic Array"},
        NormalizeCase{"Micr\u00F3fono (Realtek\u00AE", "Micr\u00F3fono (Realtek\u00AE)"},
        // Stripped blanks do not count, the trailing ")" goes after the last visible character.
        NormalizeCase{"Headset (  ", "Headset ()"},
        NormalizeCase{"", ""},
        NormalizeCase{" \t ", ""}),
    [](const ::testing::TestParamInfo<NormalizeCase>& info) { return "case" + std::to_string(info.index); });

// --- enumeration, scoring and merge ------------------------------------------------------------

struct Listed {
    int device_id;
    std::string display_text;
    std::string hostapi_name;

    bool operator==(const Listed&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Listed& l) {
        return os << "{" << l.device_id << ", \"" << l.display_text << "\", " << l.hostapi_name << "}";
    }
};

std::vector<Listed> listed(const std::vector<AudioDevice>& devices) {
    std::vector<Listed> out;
    for (const AudioDevice& d : devices) out.push_back({d.device_id, d.display_text(), d.hostapi_name});
    return out;
}

struct MergeCase {
    const char* what;
    std::vector<std::string> host_apis;
    std::vector<FakeAudioBackend::Device> devices;
    PaDeviceIndex default_input;
    std::vector<Listed> expected;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.what; }

class DeviceMerge : public ::testing::TestWithParam<MergeCase> {
protected:
    test::PrivateDataRoot data_root;
};

TEST_P(DeviceMerge, ListsFoldedAndOrdered) {
    const MergeCase& c = GetParam();
    auto backend = std::make_shared<FakeAudioBackend>();
    backend->host_api_names = c.host_apis;
    backend->devices = c.devices;
    backend->default_input = c.default_input;
    DeviceManager manager(std::make_shared<ConfigManager>(), test::loader_for(backend));
    EXPECT_EQ(listed(manager.refresh_devices()), c.expected) << c.what;
}

// Host APIs used below: 0 MME, 1 Windows DirectSound, 2 Windows WASAPI, 3 ALSA, 4 mme.
const std::vector<std::string> kApis = {"MME", "Windows DirectSound", "Windows WASAPI", "ALSA", "mme"};

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceMerge,
    ::testing::Values(
        MergeCase{"one device under WASAPI and MME folds into the MME entry",
                  kApis,
                  {{"Microphone (USB Audio)", 2}, {"Microphone (USB Audio", 0}},
                  paNoDevice,
                  {{1, "Microphone (USB Audio)", "MME"}}},
        MergeCase{"the default device is labelled with its normalised name",
                  kApis,
                  {{"Line In", 3}, {"Microphone (USB Audio", 3}},
                  1,
                  {{1, "Microphone (USB Audio) (Default)", "ALSA"}, {0, "Line In", "ALSA"}}},
        MergeCase{"equal names and scores: the lower index stays where the name first appeared",
                  kApis,
                  {{"Mic", 3}, {"Line", 3}, {" Mic ", 3}},
                  paNoDevice,
                  {{0, "Mic", "ALSA"}, {1, "Line", "ALSA"}}},
        MergeCase{"an outscoring copy replaces the first one in its place among equal scores",
                  kApis,
                  {{"X", 3}, {"Y", 2}, {"X", 2}},
                  paNoDevice,
                  {{2, "X", "Windows WASAPI"}, {1, "Y", "Windows WASAPI"}}},
        MergeCase{"scores add up and order the list",
                  kApis,
                  {{"Plain", 3},
                   {"Capture", 2},
                   {"Primary Sound Capture Driver", 1},
                   {"Microsoft Sound Mapper - Input", 0},
                   {"Headset", 0}},
                  4,
                  {{4, "Headset (Default)", "MME"},                      // 150
                   {3, "Microsoft Sound Mapper - Input", "MME"},          // 80
                   {2, "Primary Sound Capture Driver", "Windows DirectSound"},  // 70
                   {1, "Capture", "Windows WASAPI"},                      // 20
                   {0, "Plain", "ALSA"}}},                                // 0
        MergeCase{"lower case and split words earn nothing",
                  kApis,
                  {{"First", 3}, {"primary mic", 3}, {"Sound  Mapper", 3}, {"Lower", 4}},
                  paNoDevice,
                  {{0, "First", "ALSA"}, {1, "primary mic", "ALSA"}, {2, "Sound Mapper", "ALSA"},
                   {3, "Lower", "mme"}}},
        MergeCase{"output-only devices are left out",
                  kApis,
                  {{"Speakers", 3, 0}, {"Mic", 3, 2}},
                  paNoDevice,
                  {{1, "Mic", "ALSA"}}},
        MergeCase{"an unreadable host API reads as Unknown",
                  kApis,
                  {{"Mic", 17}},
                  paNoDevice,
                  {{0, "Mic", "Unknown"}}},
        MergeCase{"a default device without input channels marks nothing",
                  kApis,
                  {{"Speakers", 3, 0}, {"Mic", 3}},
                  0,
                  {{1, "Mic", "ALSA"}}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return "case" + std::to_string(info.index); });

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_shared<FakeAudioBackend>();
        config = std::make_shared<ConfigManager>();
        backend->host_api_names = {"ALSA", "Windows WASAPI"};
        backend->devices = {{"Speakers", 0, 0}, {"USB Mic", 0, 1}, {"Webcam Mic", 0, 2}, {"USB Mic", 1, 1}};
        backend->default_input = 2;
    }

    DeviceManager make_manager() { return DeviceManager(config, test::loader_for(backend)); }

    test::PrivateDataRoot data_root;
    std::shared_ptr<FakeAudioBackend> backend;
    std::shared_ptr<ConfigManager> config;
};

TEST_F(DeviceManagerTest, FoundLineCountsInputDevicesBeforeFolding) {
    LogCapture log("utils.device_manager");
    DeviceManager manager = make_manager();
    const auto devices = manager.refresh_devices();
    EXPECT_EQ(listed(devices), (std::vector<Listed>{{2, "Webcam Mic (Default)", "ALSA"},
                                                    {3, "USB Mic", "Windows WASAPI"}}));
    EXPECT_THAT(log.formatted(), ElementsAre("INFO Found 2 input devices (filtered from 3 total)"));
    EXPECT_EQ(manager.get_default_device()->device_id, 2);
    EXPECT_EQ(manager.get_device_by_id(3)->name, "USB Mic");
    EXPECT_FALSE(manager.get_device_by_id(1).has_value());  // folded into device 3
}

TEST_F(DeviceManagerTest, ListIsCachedUntilRefreshed) {
    DeviceManager manager = make_manager();
    manager.get_devices();
    manager.get_default_device();
    manager.get_device_by_id(2);
    EXPECT_EQ(backend->count_calls, 1);
    manager.refresh_devices();
    EXPECT_EQ(backend->count_calls, 2);
}

TEST_F(DeviceManagerTest, FailedRefreshKeepsEarlierList) {
    struct Failure {
        const char* what;
        std::function<void(FakeAudioBackend&)> break_it;
        const char* reason;
    };
    const std::vector<Failure> failures = {
        {"device count", [](FakeAudioBackend& b) { b.count_error = paNotInitialized; }, "cannot count devices"},
        {"device information", [](FakeAudioBackend& b) { b.missing_info = 1; }, "device 1"},
        {"undecodable name", [](FakeAudioBackend& b) { b.devices[1].name = "Mic \xff\xfe"; }, "UTF-8"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.what);
        SetUp();  // a fresh stand-in
        DeviceManager manager = make_manager();
        const auto before = manager.refresh_devices();
        ASSERT_EQ(before.size(), 2u);
        failure.break_it(*backend);
        LogCapture log("utils.device_manager");
        EXPECT_THAT(manager.refresh_devices(), IsEmpty());
        const auto lines = log.formatted();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith("ERROR Failed to enumerate devices: "));
        EXPECT_THAT(lines[0], HasSubstr(failure.reason));
        EXPECT_EQ(manager.get_devices(), before);
    }
}

TEST_F(DeviceManagerTest, NoInputDevicesAtAll) {
    backend->devices = {{"Speakers", 0, 0}};
    backend->default_input = paNoDevice;
    LogCapture log("utils.device_manager");
    DeviceManager manager = make_manager();
    EXPECT_THAT(manager.refresh_devices(), IsEmpty());
    EXPECT_THAT(log.formatted(), ElementsAre("INFO Found 0 input devices (filtered from 0 total)"));
    EXPECT_FALSE(manager.get_default_device().has_value());
    EXPECT_FALSE(manager.get_effective_device_id().has_value());
    const int calls = backend->count_calls;
    manager.get_devices();
    EXPECT_EQ(backend->count_calls, calls + 1);  // an empty list is enumerated again
}

TEST_F(DeviceManagerTest, NoDefaultReportedFallsBackToFirstDevice) {
    backend->default_input = paNoDevice;
    DeviceManager manager = make_manager();
    for (const AudioDevice& d : manager.refresh_devices()) EXPECT_FALSE(d.is_default);
    EXPECT_EQ(manager.get_default_device()->device_id, 3);  // WASAPI outscores the ALSA webcam
    EXPECT_EQ(manager.get_effective_device_id(), 3);
}

TEST_F(DeviceManagerTest, BackendLoadFailureReachesCallerAndIsRetried) {
    int attempts = 0;
    AudioBackendLoader flaky = [&]() -> std::shared_ptr<AudioBackend> {
        ++attempts;
        if (attempts == 1) throw AudioLibraryMissingError("cannot load libportaudio.so.2");
        if (attempts == 2) throw std::runtime_error("PortAudio initialisation failed: boom");
        return backend;
    };
    LogCapture log("utils.device_manager");
    DeviceManager manager(config, flaky);
    try {
        manager.refresh_devices();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("PortAudio library is required for device enumeration"));
        EXPECT_THAT(e.what(), HasSubstr("install"));
    }
    try {
        manager.get_effective_device_id();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PortAudio initialisation failed: boom");
    }
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(manager.refresh_devices().size(), 2u);
    EXPECT_EQ(attempts, 3);
    manager.refresh_devices();
    EXPECT_EQ(attempts, 3);  // loaded once, then kept
}

TEST_F(DeviceManagerTest, SelectingListedDeviceSavesIt) {
    LogCapture log("utils.device_manager");
    DeviceManager manager = make_manager();
    ASSERT_TRUE(manager.set_selected_device(2));
    EXPECT_EQ(manager.get_selected_device_id(), 2);
    EXPECT_EQ(manager.get_selected_device()->device_id, 2);
    EXPECT_THAT(log.texts(spdlog::level::info, "Selected"), ElementsAre("Selected device: Webcam Mic (Default)"));
    // A fresh store reads the saved choice back from the settings document.
    EXPECT_EQ(ConfigManager().get("device.selected_device_id"), nlohmann::json(2));
}

TEST_F(DeviceManagerTest, SelectingUnlistedDeviceChangesNothing) {
    DeviceManager manager = make_manager();
    ASSERT_TRUE(manager.set_selected_device(3));
    LogCapture log("utils.device_manager");
    EXPECT_FALSE(manager.set_selected_device(1));  // folded away
    EXPECT_FALSE(manager.set_selected_device(42));
    EXPECT_THAT(log.formatted(), ElementsAre("WARNING Device with ID 1 not found", "WARNING Device with ID 42 not found"));
    EXPECT_EQ(manager.get_selected_device_id(), 3);
    EXPECT_EQ(ConfigManager().get("device.selected_device_id"), nlohmann::json(3));
}

TEST_F(DeviceManagerTest, FailedSaveReportsFalseButKeepsSelectionInMemory) {
    DeviceManager manager = make_manager();
    manager.get_devices();
    // Put a plain file where the settings folder was, so the save cannot write there.
    const auto folder = config->config_file.parent_path();
    std::filesystem::remove_all(folder);
    std::ofstream(folder).put('x');
    LogCapture log("utils.device_manager");
    EXPECT_FALSE(manager.set_selected_device(2));
    EXPECT_EQ(manager.get_selected_device_id(), 2);
    EXPECT_THAT(log.formatted(), ElementsAre("ERROR Failed to save device selection to config"));
}

TEST_F(DeviceManagerTest, SavedDeviceThatIsGoneFallsBackToDefault) {
    ASSERT_TRUE(config->set("device.selected_device_id", 7));
    DeviceManager manager = make_manager();
    manager.load_config();
    EXPECT_EQ(manager.get_selected_device_id(), 7);
    EXPECT_FALSE(manager.get_selected_device().has_value());
    EXPECT_EQ(manager.get_effective_device_id(), 2);
}

TEST_F(DeviceManagerTest, EffectiveDeviceBeforeLoadingIgnoresSavedSelection) {
    ASSERT_TRUE(config->set("device.selected_device_id", 3));
    DeviceManager manager = make_manager();
    EXPECT_EQ(manager.get_effective_device_id(), 2);
    EXPECT_EQ(backend->count_calls, 1);
    manager.load_config();
    EXPECT_EQ(manager.get_effective_device_id(), 3);
}

struct LoadCase {
    const char* what;
    nlohmann::json stored;  // discarded: leave the key out
    std::optional<int> expected;
    std::vector<std::string> log;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

class LoadSavedSelection : public ::testing::TestWithParam<LoadCase> {
protected:
    test::PrivateDataRoot data_root;
};

TEST_P(LoadSavedSelection, ConvertsOrKeepsPrevious) {
    const LoadCase& c = GetParam();
    auto config = std::make_shared<ConfigManager>();
    auto backend = std::make_shared<FakeAudioBackend>();
    DeviceManager manager(config, test::loader_for(backend));
    ASSERT_TRUE(config->set("device.selected_device_id", 4));
    manager.load_config();  // previous selection: 4
    if (!c.stored.is_discarded()) {
        ASSERT_TRUE(config->set("device.selected_device_id", c.stored));
    } else {
        ASSERT_TRUE(config->set("device", nlohmann::json::object()));
    }
    LogCapture log("utils.device_manager");
    manager.load_config();
    EXPECT_EQ(manager.get_selected_device_id(), c.expected) << c.what;
    const auto lines = log.formatted();
    ASSERT_EQ(lines.size(), c.log.size()) << c.what;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.log[i])) << c.what;
    EXPECT_EQ(backend->count_calls, 0);  // loading a selection does not enumerate
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSavedSelection,
    ::testing::Values(
        LoadCase{"whole number", 5, 5, {"INFO Loaded saved device selection ID: 5"}},
        LoadCase{"text", "5", 5, {"INFO Loaded saved device selection ID: 5"}},
        LoadCase{"text with sign and blanks", " -3 ", -3, {"INFO Loaded saved device selection ID:  -3 "}},
        LoadCase{"fraction", 2.9, 2, {"INFO Loaded saved device selection ID: 2.9"}},
        LoadCase{"negative fraction", -2.9, -2, {"INFO Loaded saved device selection ID: -2.9"}},
        LoadCase{"boolean", true, 1, {"INFO Loaded saved device selection ID: true"}},
        LoadCase{"null", nullptr, 4, {}},
        LoadCase{"missing", nlohmann::json(nlohmann::json::value_t::discarded), 4, {}},
        LoadCase{"letters", "abc", 4, {"ERROR Failed to load device config: "}},
        LoadCase{"text with a fraction", "2.5", 4, {"ERROR Failed to load device config: "}},
        LoadCase{"list", nlohmann::json::array({1}), 4, {"ERROR Failed to load device config: "}},
        LoadCase{"too large", 1e12, 4, {"ERROR Failed to load device config: "}},
        LoadCase{"beyond 64 bits", python_json::big_integer<nlohmann::json>("-18446744073709551616"), 4,
                 {"ERROR Failed to load device config: device index out of range: -18446744073709551616"}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace quillora
