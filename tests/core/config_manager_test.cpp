#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/app_paths.h"
#include "core/config_manager.h"
#include "core/logger_service.h"
#include "core/python_json.h"
#include "core_test_util.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What Python's json module writes for a document read from `source`, after `script` ran on it.
std::string python_dump(const fs::path& source, const std::string& script = "") {
  test::TempDir out_dir;
  const fs::path out = out_dir.path() / "out.json";
  const std::string program =
      "import json, sys\n"
      "with open(sys.argv[1], encoding='utf-8') as f:\n"
      "    doc = json.load(f)\n" +
      script +
      "with open(sys.argv[2], 'w', encoding='utf-8') as f:\n"
      "    json.dump(doc, f, indent=2, ensure_ascii=True)\n";
  const auto result = test::run_process("/usr/bin/python3", {"-c", QString::fromStdString(program),
                                                             QString::fromStdString(source.string()),
                                                             QString::fromStdString(out.string())});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return test::read_file(out);
}

std::vector<std::string> manager_messages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  const std::string marker = "] [quillora.utils.config_manager] ";
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    auto level_start = line.rfind('[', at);
    messages.push_back(line.substr(level_start + 1, at - level_start - 1) + " " + line.substr(at + marker.size()));
  }
  return messages;
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_app_data_dir_cache();
    QuilloraLogger::setup_with(spdlog::level::debug, true, false);
    capture_ = std::make_unique<test::StderrCapture>();
  }
  void TearDown() override {
    capture_.reset();
    detail::reset_app_data_dir_cache();
  }
  fs::path config_dir() const { return dir_.path() / "Quillora" / "config"; }
  fs::path settings_file() const { return config_dir() / "quillora_config.json"; }
  void write_settings(const std::string& text) {
    fs::create_directories(config_dir());
    test::write_file(settings_file(), text);
  }
  std::vector<std::string> messages() { return manager_messages(capture_->text()); }
  bool logged(const std::string& prefix) {
    for (const auto& message : messages()) {
      if (message.starts_with(prefix)) return true;
    }
    return false;
  }

  test::TempDir dir_;
  test::ScopedEnv env_{{"LOCALAPPDATA", dir_.path().string()}};
  std::unique_ptr<test::StderrCapture> capture_;
};

// ---- the written form, byte for byte against Python ------------------------------------------

TEST_F(ConfigManagerTest, WrittenFormMatchesPythonForRichDocument) {
  const std::string source = R"({
 "firstRun": {"0.2.1": true, "0.2.0": false},
 "hotkey": {"key": "Ctrl+R"},
 "transcription": {"glossary": "caf\u00e9, na\u00efve, \u65e5\u672c\u8a9e, \ud83d\ude00, tab\tend, \"quoted\" back\\slash /slash \u007f \u0001 \b\f\n\r",
                   "model": "whisper-literal"},
 "numbers": [0, -1, 42, 9223372036854775807, -9223372036854775808, 18446744073709551615,
             0.0, -0.0, 1.0, 1.5, 0.1, 100.0, -3.14159, 1e15, 1e16, 1e22, 123456789012345680.0,
             0.0001, 1e-05, 2.5e-07, 1.7976931348623157e308, 5e-324, 12345.678],
 "empties": {"object": {}, "list": [], "text": ""},
 "nested": {"a": {"b": {"c": [true, false, null, [1, [2, {}]]]}}},
 "cl\u00e9 \ud834\udd1e": "value"
})";
  write_settings(source);
  const fs::path source_copy = dir_.path() / "source.json";
  test::write_file(source_copy, source);

  ConfigManager manager;
  ASSERT_TRUE(manager.set("extra.deep.\xc3\xbc", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xa4"));
  ASSERT_TRUE(manager.set("hotkey.key", "F10"));  // replaced in place
  const std::string expected = python_dump(
      source_copy,
      "doc.setdefault('extra', {}).setdefault('deep', {})['\\u00fc'] = 'gr\\u00fc\\u00df \\U0001f3a4'\n"
      "doc['hotkey']['key'] = 'F10'\n");
  EXPECT_EQ(test::read_file(settings_file()), expected);
  // And Python reads our file back to the same text.
  EXPECT_EQ(python_dump(settings_file()), expected);
}

TEST_F(ConfigManagerTest, WrittenFormOfTheStoresOwnWrites) {
  ConfigManager manager;
  ASSERT_TRUE(manager.mark_first_run_complete("0.2.1"));
  ASSERT_TRUE(manager.set("device.selected_device_id", 3));
  const std::string written = test::read_file(settings_file());
  EXPECT_EQ(written, "{\n  \"firstRun\": {\n    \"0.2.1\": true\n  },\n  \"device\": {\n    \"selected_device_id\": 3\n  }\n}");
  EXPECT_EQ(python_dump(settings_file()), written);
  struct stat info {};
  ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the settings file is left in the folder: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigManagerTest, EmptyDocumentIsTwoBytes) {
  ConfigManager manager;
  ASSERT_TRUE(manager.save());
  EXPECT_EQ(test::read_file(settings_file()), "{}");
}

// ---- reading and writing by dotted keys -------------------------------------------------------

TEST_F(ConfigManagerTest, NoFileGivesDefaultsAndWritesNothingUntilTheFirstSet) {
  ConfigManager manager;
  EXPECT_EQ(manager.config_file, settings_file());
  EXPECT_EQ(manager.get_hotkey(), "F9");
  EXPECT_EQ(manager.get_typing_method(), "clipboard");
  EXPECT_EQ(manager.get_transcription_model(), "gemini-3-flash-enhanced");
  EXPECT_EQ(manager.get_glossary(), "");
  EXPECT_TRUE(manager.get("device.selected_device_id").is_null());
  EXPECT_TRUE(manager.is_first_run("0.2.1"));
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(messages().front(), "INFO No config file found, starting with empty config");

  fs::remove_all(config_dir());
  ASSERT_TRUE(manager.set_glossary("alpha, beta"));
  EXPECT_EQ(ConfigManager().get_glossary(), "alpha, beta");
}

TEST_F(ConfigManagerTest, DottedKeysKeepMemberOrder) {
  ConfigManager manager;
  ASSERT_TRUE(manager.set("a.b.c", 1));
  ASSERT_TRUE(manager.set("a.x", 2));
  ASSERT_TRUE(manager.set("a.b.c", 5));
  ASSERT_TRUE(manager.set("a..", "empty parts are names"));
  EXPECT_EQ(test::read_file(settings_file()),
            "{\n  \"a\": {\n    \"b\": {\n      \"c\": 5\n    },\n    \"x\": 2,\n    \"\": {\n      \"\": \"empty parts are names\"\n    }\n  }\n}");
  EXPECT_EQ(manager.get("a.b"), json({{"c", 5}}));
  EXPECT_EQ(manager.get("a.b.c.d", "dflt"), "dflt");
  EXPECT_EQ(manager.get("A.b", 7), 7);  // names are compared exactly
}

TEST_F(ConfigManagerTest, StoredValuesThatBlockOrShadowAKey) {
  write_settings(R"({"hotkey": "F10", "typing": {"method": null}, "transcription": {"model": 5}})");
  ConfigManager manager;
  EXPECT_EQ(manager.get_hotkey(), "F9");  // the path does not lead to a value
  EXPECT_TRUE(manager.get("typing.method", "clipboard").is_null());
  EXPECT_EQ(manager.get_typing_method(), "");  // a stored value that is not text
  EXPECT_EQ(manager.get_transcription_model(), "");
  EXPECT_EQ(manager.get("hotkey"), "F10");

  const std::string before = test::read_file(settings_file());
  EXPECT_FALSE(manager.set_hotkey("F11"));
  EXPECT_TRUE(logged("ERROR Failed to set config key 'hotkey.key': ")) << capture_->text();
  EXPECT_EQ(test::read_file(settings_file()), before);
  EXPECT_EQ(manager.get("hotkey"), "F10");
}

TEST_F(ConfigManagerTest, TopLevelThatIsNotAnObject) {
  for (const std::string text : {"[1, 2]", "42", "\"text\"", "null"}) {
    SCOPED_TRACE(text);
    write_settings(text);
    ConfigManager manager;
    EXPECT_TRUE(logged("INFO Loaded configuration from " + settings_file().string()));
    EXPECT_EQ(manager.get_hotkey(), "F9");
    EXPECT_FALSE(manager.set_glossary("x"));
    EXPECT_TRUE(manager.is_first_run("0.2.1"));
    EXPECT_FALSE(manager.mark_first_run_complete("0.2.1"));
    EXPECT_TRUE(logged("ERROR Failed to mark first run complete for version: 0.2.1"));
    EXPECT_EQ(test::read_file(settings_file()), text);
  }
}

TEST_F(ConfigManagerTest, FirstRunFlags) {
  struct Case {
    std::string document;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"firstRun": {"0.2.1": true}})", false},   {R"({"firstRun": {"0.2.1": false}})", true},
      {R"({"firstRun": {"0.2.1": 0}})", true},       {R"({"firstRun": {"0.2.1": 2}})", false},
      {R"({"firstRun": {"0.2.1": ""}})", true},      {R"({"firstRun": {"0.2.1": "x"}})", false},
      {R"({"firstRun": {"0.2.1": []}})", true},      {R"({"firstRun": {"0.2.1": {"a": 1}}})", false},
      {R"({"firstRun": {"0.2.0": true}})", true},    {R"({"firstRun": {"0": {"2": {"1": true}}}})", true},
      {R"({"firstRun": "0.2.1"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    write_settings(c.document);
    ConfigManager manager;
    EXPECT_EQ(manager.is_first_run("0.2.1"), c.expected);
  }
  EXPECT_TRUE(logged("ERROR Failed to check first run status for 0.2.1: "));
  EXPECT_TRUE(logged("DEBUG First run check for 0.2.1: True"));
  EXPECT_TRUE(logged("DEBUG First run check for 0.2.1: False"));

  write_settings(R"({"firstRun": {"0.2.0": true}})");
  ConfigManager manager;
  ASSERT_TRUE(manager.mark_first_run_complete("0.2.1"));
  EXPECT_FALSE(manager.is_first_run("0.2.1"));
  EXPECT_EQ(manager.get("firstRun"), json({{"0.2.0", true}, {"0.2.1", true}}));
  EXPECT_TRUE(logged("INFO Marked first run complete for version: 0.2.1"));

  write_settings(R"({"firstRun": [1]})");
  ConfigManager broken;
  EXPECT_FALSE(broken.mark_first_run_complete("0.2.1"));
  EXPECT_TRUE(logged("ERROR Failed to mark first run complete for 0.2.1: "));
}

// ---- failures and their mending ---------------------------------------------------------------

TEST_F(ConfigManagerTest, UnreadableFileIsMovedAsideBeforeItWouldBeReplaced) {
  for (const std::string& bad : {std::string("{\"hotkey\": "), std::string("\xEF\xBB\xBF{\"a\": 1}")}) {
    SCOPED_TRACE(bad);
    fs::remove_all(config_dir());
    write_settings(bad);
    ConfigManager manager;
    EXPECT_TRUE(logged("ERROR Failed to load configuration: "));
    EXPECT_EQ(manager.get_hotkey(), "F9");
    EXPECT_EQ(test::read_file(settings_file()), bad);  // untouched by the load
    ASSERT_TRUE(manager.set_hotkey("F8"));
    EXPECT_EQ(test::read_file(fs::path(settings_file()) += ".corrupt"), bad);
    EXPECT_EQ(ConfigManager().get_hotkey(), "F8");
  }
  // An older copy that was set aside stays; the next one takes a new name.
  write_settings("not json");
  ConfigManager manager;
  ASSERT_TRUE(manager.set_hotkey("F7"));
  EXPECT_EQ(test::read_file(fs::path(settings_file()) += ".corrupt"), "\xEF\xBB\xBF{\"a\": 1}");
  EXPECT_EQ(test::read_file(fs::path(settings_file()) += ".corrupt.1"), "not json");
}

TEST_F(ConfigManagerTest, FilesThatPythonReadsAreKept) {
  // Lone surrogates, numbers beyond a double, NaN and a repeated key: all of it Python reads.
  const std::string source = R"({
  "transcription": {"glossary": "caf\u00e9 \ud800 half, \udfff other half", "model": "whisper-literal"},
  "\udc00 key": [1e400, -1e400, 1e-400, NaN, Infinity, -Infinity],
  "hotkey": {"key": "F7"},
  "hotkey": {"key": "F6"}
})";
  write_settings(source);
  const fs::path source_copy = dir_.path() / "source.json";
  test::write_file(source_copy, source);

  ConfigManager manager;
  EXPECT_FALSE(logged("ERROR Failed to load configuration: ")) << capture_->text();
  EXPECT_EQ(manager.get_hotkey(), "F6");
  EXPECT_EQ(manager.get_transcription_model(), "whisper-literal");
  ASSERT_TRUE(manager.set("device.selected_device_id", 2));
  EXPECT_FALSE(fs::exists(fs::path(settings_file()) += ".corrupt"));
  // What was saved is what Python itself writes for the file with that change.
  EXPECT_EQ(test::read_file(settings_file()), python_dump(source_copy, "doc['device'] = {'selected_device_id': 2}\n"));
}

TEST_F(ConfigManagerTest, IntegersBeyond64BitsAreKeptExactlyThroughASave) {
  const std::string digits_4300(4300, '9');
  const std::string source = R"({
  "device": {"selected_device_id": 18446744073709551616},
  "counts": [18446744073709551615, 18446744073709551616, -9223372036854775809, -)" + digits_4300 + R"(],
  "firstRun": {"0.2.1": 100000000000000000000000000000}
})";
  write_settings(source);
  const fs::path source_copy = dir_.path() / "source.json";
  test::write_file(source_copy, source);

  ConfigManager manager;
  EXPECT_FALSE(manager.is_first_run("0.2.1"));  // a big integer is not zero
  EXPECT_EQ(manager.get("counts")[3], python_json::big_integer("-" + digits_4300));
  ASSERT_TRUE(manager.set_hotkey("F8"));
  EXPECT_EQ(test::read_file(settings_file()), python_dump(source_copy, "doc['hotkey'] = {'key': 'F8'}\n"));

  // One digit more than Python reads: the file is unreadable, as it is for Python, and set aside.
  write_settings(R"({"n": )" + std::string(4301, '1') + "}");
  ConfigManager refused;
  EXPECT_TRUE(logged("ERROR Failed to load configuration: Exceeds the limit (4300 digits) for integer string "
                     "conversion: value has 4301 digits"))
      << capture_->text();
  ASSERT_TRUE(refused.set_hotkey("F8"));
  EXPECT_TRUE(fs::exists(fs::path(settings_file()) += ".corrupt"));
}

TEST_F(ConfigManagerTest, SettingsFileIsMadePrivateWhenRead) {
  write_settings(R"({"hotkey": {"key": "F4"}})");
  fs::permissions(settings_file(), static_cast<fs::perms>(0644));
  EXPECT_EQ(ConfigManager().get_hotkey(), "F4");
  struct stat info {};
  ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A client start (a process of its own, where a stack overflow would show as a crash) with a
// settings file nested far too deeply: the file counts as unreadable and is set aside by the
// first save, so the next start is a clean one.
TEST_F(ConfigManagerTest, DeeplyNestedFileIsSetAsideWithoutACrash) {
  const auto nested = [](const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += open;
    for (int i = 0; i < 50000; ++i) text += close;
    return text;
  };
  const std::vector<std::string> documents = {
      "{\"firstRun\": " + nested("[", "]") + "}",
      "{\"firstRun\": {}, \"other\": " + nested("{\"a\": ", "}") + "}",
      nested("[", "]"),
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document.substr(0, 20));
    fs::remove_all(config_dir());
    write_settings(document);
    const auto first = test::run_process(QUILLORA_CORE_PROBE, {"settings"});
    EXPECT_EQ(first.exit_code, 0) << first.err.substr(0, 2000);
    EXPECT_EQ(first.out, "first run yes\nmarked yes\n");
    EXPECT_NE(first.err.find("Failed to load configuration: Document is nested too deeply"), std::string::npos)
        << first.err.substr(0, 2000);
    EXPECT_EQ(test::read_file(fs::path(settings_file()) += ".corrupt"), document);
    EXPECT_EQ(test::read_file(settings_file()), "{\n  \"firstRun\": {\n    \"0.2.1\": true\n  }\n}");
    const auto next = test::run_process(QUILLORA_CORE_PROBE, {"settings"});
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_EQ(next.out, "first run no\nmarked yes\n");
  }
}

TEST_F(ConfigManagerTest, FailedSaveKeepsTheValueInMemory) {
  ConfigManager manager;
  ASSERT_TRUE(manager.set_hotkey("F2"));
  fs::remove_all(config_dir());
  test::write_file(config_dir(), "a file where the folder belongs");
  EXPECT_FALSE(manager.set_hotkey("F3"));
  EXPECT_TRUE(logged("ERROR Failed to save configuration: "));
  EXPECT_EQ(manager.get_hotkey(), "F3");
}

TEST_F(ConfigManagerTest, TextThatIsNotUtf8IsNeverWritten) {
  ConfigManager manager;
  ASSERT_TRUE(manager.set_glossary("fine"));
  EXPECT_FALSE(manager.set_glossary("broken \xff text"));
  EXPECT_TRUE(logged("ERROR Failed to save configuration: "));
  EXPECT_EQ(ConfigManager().get_glossary(), "fine");
}

TEST_F(ConfigManagerTest, ConcurrentReadersSeeWholeValues) {
  ConfigManager manager;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      const std::string glossary = manager.get_glossary();
      if (!glossary.empty() && glossary.find_first_not_of(glossary.front()) != std::string::npos) ++bad;
    }
  });
  for (int i = 0; i < 100; ++i) manager.set_glossary(std::string(50 + i, static_cast<char>('a' + i % 26)));
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

// ---- the legacy device file -------------------------------------------------------------------

class LegacyDeviceTest : public ConfigManagerTest {
 protected:
  fs::path legacy() const { return program_dir_.path() / ".device_config.json"; }
  fs::path backup() const { return program_dir_.path() / ".device_config.json.backup"; }
  test::TempDir program_dir_;
};

TEST_F(LegacyDeviceTest, SelectionIsMovedOnce) {
  test::write_file(legacy(), R"({"selected_device_id": 2, "other": "ignored"})");
  ConfigManager manager;
  EXPECT_TRUE(manager.migrate_device_config(legacy()));
  EXPECT_EQ(manager.get("device.selected_device_id"), 2);
  EXPECT_EQ(ConfigManager().get("device.selected_device_id"), 2);  // saved
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_TRUE(logged("INFO Migrated device selection: 2"));
  EXPECT_TRUE(logged("INFO Migrated device config (backed up to " + backup().string() + ")"));
  EXPECT_TRUE(manager.migrate_device_config(legacy()));
}

TEST_F(LegacyDeviceTest, OutcomesByContent) {
  struct Case {
    std::string content;
    bool result;
    bool moved;
    json stored;
  };
  const std::vector<Case> cases = {
      {"{}", true, true, nullptr},
      {"[1, 2]", true, true, nullptr},
      {"\"no selection here\"", true, true, nullptr},
      {"[\"selected_device_id\"]", false, false, nullptr},
      {"\"has selected_device_id inside\"", false, false, nullptr},
      {"7", false, false, nullptr},
      {"true", false, false, nullptr},
      {"null", false, false, nullptr},
      {"{broken", false, false, nullptr},
      {R"({"selected_device_id": null})", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove_all(config_dir());
    fs::remove(backup());
    test::write_file(legacy(), c.content);
    ConfigManager manager;
    EXPECT_EQ(manager.migrate_device_config(legacy()), c.result);
    EXPECT_EQ(fs::exists(legacy()), !c.moved);
    EXPECT_EQ(fs::exists(backup()), c.moved);
    EXPECT_EQ(manager.get("device.selected_device_id", "missing"), c.moved && c.content.find("selected") != std::string::npos ? json(nullptr) : json("missing"));
    if (!c.result) {
      EXPECT_TRUE(logged("ERROR Failed to migrate device configuration: "));
    }
  }
}

TEST_F(LegacyDeviceTest, ExistingBackupIsNeverReplaced) {
  test::write_file(legacy(), R"({"selected_device_id": 4})");
  test::write_file(backup(), "older backup");
  ConfigManager manager;
  ASSERT_TRUE(manager.set("device.selected_device_id", 1));
  EXPECT_FALSE(manager.migrate_device_config(legacy()));
  EXPECT_TRUE(logged("ERROR Failed to migrate device configuration: "));
  EXPECT_EQ(test::read_file(backup()), "older backup");
  EXPECT_TRUE(fs::exists(legacy()));
  // The value was copied and saved, and is copied again at every later start.
  EXPECT_EQ(ConfigManager().get("device.selected_device_id"), 4);
}

TEST_F(LegacyDeviceTest, LegacyFileStaysWhenTheValueCouldNotBeSaved) {
  test::write_file(legacy(), R"({"selected_device_id": 5})");
  ConfigManager manager;
  fs::create_directories(config_dir().parent_path());
  fs::remove_all(config_dir());
  test::write_file(config_dir(), "a file where the folder belongs");
  EXPECT_FALSE(manager.migrate_device_config(legacy()));
  EXPECT_TRUE(logged("ERROR Failed to save configuration: "));
  EXPECT_TRUE(logged("ERROR Failed to migrate device configuration: "));
  EXPECT_TRUE(fs::exists(legacy()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(LegacyDeviceTest, DefaultPlaceIsBesideTheExecutable) {
  ConfigManager manager;
  ASSERT_FALSE(fs::exists(get_executable_dir() / ".device_config.json"));
  EXPECT_TRUE(manager.migrate_device_config());
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
}  // namespace quillora
