// Record encryption and the encrypted document files, with their error texts; the permission-denied
// roads run in a child process that has become user `nobody`.

#include "core/python_json.h"
#include "storage/fernet.h"
#include "storage/secure_storage.h"
#include "storage_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace quillora {
namespace {

using ojson = nlohmann::ordered_json;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;

const MachineFacts kFacts{"Linux", "x86_64", "Test CPU", "alice"};

class Records : public ::testing::Test {
 protected:
  void SetUp() override { store->stored = key; }
  std::unique_ptr<SecureStorage> make() {
    return std::make_unique<SecureStorage>(SecureStorageOptions{store, dir / ".keyfile.enc", kFacts, nullptr});
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  std::string key = fernet::generate_key();
  std::shared_ptr<test::FakeCredentialStore> store = std::make_shared<test::FakeCredentialStore>();
  test::TempDir dir;
  test::LogCapture log{"utils.secure_storage"};
};

template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected error type: ") + e.what();
  }
  return "no error";
}

TEST_F(Records, PayloadIsPythonsCompactJsonInsideAFernetToken) {
  ojson payload = ojson::object();
  payload["b"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f";
  payload["a"] = ojson::array({1, 2.5, nullptr, true});
  payload["session"] = "{\"refresh_token\":\"r/1\"}";
  auto storage = make();
  const std::string token = storage->encrypt_data(payload);
  EXPECT_TRUE(log.has(debug, "Data encrypted successfully"));
  const std::string plain = fernet::Fernet(key).decrypt(token);
  EXPECT_EQ(plain, R"({"b":"caf\u00e9 \ud83d\ude00 \u007f","a":[1,2.5,null,true],"session":"{\"refresh_token\":\"r/1\"}"})");
  const auto answers = test::python_peer(nlohmann::json::array(
      {{{"op", "decrypt"}, {"key", key}, {"token", token}}, {{"op", "dumps"}, {"json", payload.dump()}}}));
  EXPECT_EQ(test::from_hex(answers[0]["plain_hex"].get<std::string>()), answers[1]["text"].get<std::string>());
  EXPECT_EQ(storage->decrypt_data(token), payload);
  EXPECT_TRUE(log.has(debug, "Data decrypted successfully"));
  EXPECT_NE(storage->encrypt_data(payload), token);
  EXPECT_EQ(fernet::Fernet(key).decrypt(storage->encrypt_data(ojson::object())), "{}");
}

TEST_F(Records, TokensFromPythonOpenWhateverTheirValue) {
  const auto answers = test::python_peer(nlohmann::json::array({
      {{"op", "encrypt"}, {"key", key}, {"plain_hex", test::to_hex("[1,\"x\"]")}, {"time", 4102444800LL}},
      {{"op", "encrypt"}, {"key", key}, {"plain_hex", test::to_hex(" 42 ")}, {"time", nullptr}},
  }));
  auto storage = make();
  EXPECT_EQ(storage->decrypt_data(answers[0]["token"].get<std::string>()), ojson::array({1, "x"}));
  EXPECT_EQ(storage->decrypt_data(answers[1]["token"].get<std::string>()), ojson(42));
}

TEST_F(Records, EncryptionRefusesNonObjectsBeforeAskingForTheKey) {
  auto storage = make();
  EXPECT_EQ(error_of<TypeError>([&] { storage->encrypt_data(ojson::array({1})); }), "Expected dict, got list");
  EXPECT_TRUE(log.has(err, "Invalid input type for encryption: Expected dict, got list"));
  EXPECT_EQ(store->reads, 0);
  const std::string bad = error_of<TypeError>([&] { storage->encrypt_data(ojson{{"k", std::string("tok\xff")}}); });
  EXPECT_EQ(bad.find("tok"), std::string::npos);
  EXPECT_TRUE(log.has_prefix(err, "Invalid input type for encryption: "));
}

TEST_F(Records, KeyFailureWinsOverAnUnserializableValue) {
  store->read_status = CredentialReadResult::Status::failed;
  store->read_error = "locked";
  std::filesystem::create_directory(dir / ".keyfile.enc");
  auto storage = make();
  const std::string e = error_of<SecureStorageError>([&] { storage->encrypt_data(ojson{{"k", std::string("\xff")}}); });
  EXPECT_EQ(e.rfind("Encryption failed (SecureStorageError): Key management failed completely: ", 0), 0u) << e;
  EXPECT_TRUE(log.has_prefix(err, "Failed to encrypt data - SecureStorageError: Key management failed completely: "));
  const std::string d = error_of<SecureStorageError>([&] { storage->decrypt_data("gAAAA"); });
  EXPECT_EQ(d.rfind("Decryption failed (SecureStorageError): Key management failed completely: ", 0), 0u) << d;
}

TEST_F(Records, DecryptionFailuresNeverQuoteTheBytes) {
  auto storage = make();
  const fernet::Fernet cipher(key);
  const std::string secret = "refresh-token-123";
  struct Case {
    std::string name;
    std::string token;
    std::string error_prefix;
    std::string log_prefix;
  };
  const std::string other_key_token = fernet::Fernet(fernet::generate_key()).encrypt("{\"t\":\"" + secret + "\"}");
  std::string damaged = cipher.encrypt("{\"t\":\"" + secret + "\"}");
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  const std::string mismatch =
      "Encryption key mismatch - the current key cannot decrypt this data. This usually means the encryption key "
      "was regenerated or changed.";
  const std::string mismatch_log = "Decryption failed: Encryption key mismatch - data was encrypted with a different key";
  const std::vector<Case> cases = {
      {"empty", "", "Decryption failed (SecureStorageError): Cannot decrypt empty data",
       "Failed to decrypt data - SecureStorageError: Cannot decrypt empty data"},
      {"other key", other_key_token, mismatch, mismatch_log},
      {"damaged", damaged, mismatch, mismatch_log},
      {"typed by hand", secret, mismatch, mismatch_log},
      {"truncated", cipher.encrypt("{}").substr(0, 60), mismatch, mismatch_log},
      {"not JSON", cipher.encrypt("token=" + secret), "Decrypted data is corrupted or invalid JSON: ",
       "Decryption succeeded but data is not valid JSON: "},
      {"not UTF-8", cipher.encrypt("{\"t\":\"" + secret + "\xc3\x28\"}"), "Decryption failed (UnicodeDecodeError): ",
       "Failed to decrypt data - UnicodeDecodeError: "},
  };
  for (const auto& c : cases) {
    log.clear();
    const std::string e = error_of<SecureStorageError>([&] { storage->decrypt_data(c.token); });
    EXPECT_EQ(e.rfind(c.error_prefix, 0), 0u) << c.name << ": " << e;
    EXPECT_TRUE(log.has_prefix(err, c.log_prefix)) << c.name << ": " << log.all();
    EXPECT_EQ(e.find(secret), std::string::npos) << c.name;
    EXPECT_EQ(log.all().find(secret), std::string::npos) << c.name;
  }
  EXPECT_EQ(store->reads, 1);  // the empty argument asked for no key; the others shared one selection
}

TEST_F(Records, DocumentFilesRoundTripAndAreReplacedWhole) {
  auto storage = make();
  const std::string file = path("a/b/quillora_auth_token");
  ojson doc = {{"session", std::string(3000, 'x')}};
  storage->save_encrypted_session(doc, file);
  EXPECT_TRUE(log.has_prefix(spdlog::level::info, "Encrypted session data saved to " + file + " ("));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(storage->load_encrypted_session(file), doc);
  EXPECT_TRUE(log.has(spdlog::level::info, "Encrypted session data loaded from " + file + " (" + std::to_string(st.st_size) + " bytes)"));

  storage->save_encrypted_session(ojson::object(), file);
  const std::string content = test::read_all(file);
  EXPECT_EQ(fernet::Fernet(key).decrypt(content), "{}");
  EXPECT_EQ(storage->load_encrypted_session(file), ojson::object());
  // Only the document is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), std::filesystem::directory_iterator()), 1);
}

TEST_F(Records, DocumentFileIsMadePrivateWhenRead) {
  auto storage = make();
  const std::string file = path("quillora_auth_token");
  storage->save_encrypted_session({{"session", "s"}}, file);
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(0644));
  EXPECT_EQ(storage->load_encrypted_session(file), ojson({{"session", "s"}}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Records, RecordNestedTooDeeplyIsRefusedWithoutACrash) {
  std::string nested = "{\"session\":";
  for (int i = 0; i < 50000; ++i) nested += "[";
  for (int i = 0; i < 50000; ++i) nested += "]";
  nested += "}";
  const auto answers = test::python_peer(
      nlohmann::json::array({{{"op", "encrypt"}, {"key", key}, {"plain_hex", test::to_hex(nested)}, {"time", nullptr}}}));
  const std::string file = path("quillora_auth_token");
  test::write_all(file, answers[0]["token"].get<std::string>());
  auto storage = make();
  EXPECT_EQ(error_of<SecureStorageError>([&] { storage->load_encrypted_session(file); }),
            "Cannot load session file '" + file +
                "': Decrypted data is corrupted or invalid JSON: Document is nested too deeply: line 1 column 1011 "
                "(char 1010)");
}

TEST_F(Records, DocumentFileArgumentAndPathFaults) {
  auto storage = make();
  EXPECT_EQ(error_of<TypeError>([&] { storage->save_encrypted_session(ojson::array(), ""); }),
            "Expected dict for session_data, got list");
  EXPECT_TRUE(log.has(err, "Invalid input for save_encrypted_session: Expected dict for session_data, got list"));
  EXPECT_EQ(error_of<std::invalid_argument>([&] { storage->save_encrypted_session(ojson::object(), ""); }),
            "file_path must be a non-empty string");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { storage->load_encrypted_session(""); }),
            "file_path must be a non-empty string");
  EXPECT_TRUE(log.has(err, "Invalid input for load_encrypted_session: file_path must be a non-empty string"));

  // A value with no JSON form: the type error, nothing on disk.
  const std::string target = path("new/doc");
  EXPECT_THROW(storage->save_encrypted_session(ojson{{"k", std::string("\xff")}}, target), TypeError);
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));

  // Missing and empty files are no failure.
  log.clear();
  EXPECT_EQ(storage->load_encrypted_session(path("missing")), std::nullopt);
  EXPECT_TRUE(log.has(debug, "Encrypted session file not found: " + path("missing")));
  test::write_all(dir / "empty", "");
  EXPECT_EQ(storage->load_encrypted_session(path("empty")), std::nullopt);
  EXPECT_TRUE(log.has(warn, "Encrypted session file is empty: " + path("empty")));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty"));

  // A folder is no file.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(error_of<SecureStorageError>([&] { storage->load_encrypted_session(path("folder")); }),
            "Cannot load session file '" + path("folder") + "': Path is not a file: " + path("folder"));

  // A file where the folder should be.
  test::write_all(dir / "plain", "x");
  const std::string e = error_of<SecureStorageError>([&] { storage->save_encrypted_session(ojson::object(), path("plain/doc")); });
  EXPECT_EQ(e.rfind("Failed to create directory: ", 0), 0u) << e;
  EXPECT_TRUE(log.has(err, "Failed to save encrypted session to " + path("plain/doc") + ": " + e));

  // A token under another key: the key-mismatch text behind the file's name; the file stays.
  const std::string foreign = path("foreign");
  test::write_all(foreign, fernet::Fernet(fernet::generate_key()).encrypt("{}"));
  const std::string before = test::read_all(foreign);
  EXPECT_EQ(error_of<SecureStorageError>([&] { storage->load_encrypted_session(foreign); }),
            "Cannot load session file '" + foreign + "': Encryption key mismatch - the current key cannot decrypt this "
            "data. This usually means the encryption key was regenerated or changed.");
  EXPECT_EQ(test::read_all(foreign), before);
}

TEST_F(Records, NoKeyMeansNothingIsWritten) {
  store->read_status = CredentialReadResult::Status::failed;
  store->read_error = "locked";
  std::filesystem::create_directory(dir / ".keyfile.enc");
  auto storage = make();
  const std::string file = path("sub/doc");
  const std::string e = error_of<SecureStorageError>([&] { storage->save_encrypted_session(ojson::object(), file); });
  EXPECT_EQ(e.rfind("Encryption failed (SecureStorageError): Key management failed completely: ", 0), 0u) << e;
  EXPECT_TRUE(log.has(err, "Failed to save encrypted session to " + file + ": " + e));
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
  test::write_all(dir / "doc", "gAAAAA");
  const std::string l = error_of<SecureStorageError>([&] { storage->load_encrypted_session(path("doc")); });
  EXPECT_EQ(l.rfind("Cannot load session file '" + path("doc") + "': Decryption failed (SecureStorageError): Key management failed completely: ", 0), 0u) << l;
}

// ---- as user nobody ----

// Runs `body` in a child that has become nobody; the child's exit status is what the body returns.
int run_as_nobody(const std::function<int()>& body) {
  get_logger("utils.secure_storage");  // logging is set up by root, before the switch
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    try {
      _exit(body());
    } catch (...) {
      _exit(98);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(AsNobody, PermissionDeniedRoads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  // Under /tmp itself: the test's TMPDIR is root's own 0700 folder, which nobody cannot enter.
  test::TempDir dir("/tmp");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const auto locked = dir / "locked";  // 0755, owned by root: nobody may enter, not create
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, static_cast<std::filesystem::perms>(0755));
  const auto open = dir / "open";  // nobody's own folder
  std::filesystem::create_directory(open);
  ASSERT_EQ(chown(open.c_str(), 65534, 65534), 0);
  const auto secret_file = locked / "root_only";
  test::write_all(secret_file, "gAAAA");
  std::filesystem::permissions(secret_file, static_cast<std::filesystem::perms>(0600));
  const auto readonly_doc = open / "readonly";

  const std::string key = fernet::generate_key();
  const int status = run_as_nobody([&]() -> int {
    auto store = std::make_shared<test::FakeCredentialStore>();
    store->stored = key;
    SecureStorage storage(SecureStorageOptions{store, open / ".keyfile.enc", kFacts, nullptr});
    auto starts = [](const std::string& text, const std::string& prefix) {
      if (text.rfind(prefix, 0) == 0) return true;
      std::fprintf(stderr, "as nobody: got \"%s\", expected \"%s...\"\n", text.c_str(), prefix.c_str());
      return false;
    };
    // Creating a folder where nobody may not.
    std::string e = error_of<SecureStorageError>([&] { storage.save_encrypted_session({{"a", 1}}, (locked / "sub/doc").string()); });
    if (!starts(e, "Permission denied creating directory: ")) return 1;
    // Writing into a folder nobody may not write.
    e = error_of<SecureStorageError>([&] { storage.save_encrypted_session({{"a", 1}}, (locked / "doc").string()); });
    if (!starts(e, "Permission denied writing to file: ")) return 2;
    // Reading a file nobody may not read.
    e = error_of<SecureStorageError>([&] { storage.load_encrypted_session(secret_file.string()); });
    if (!starts(e, "Cannot load session file '" + secret_file.string() + "': Permission denied reading file: ")) return 3;
    // A read-only document in nobody's own folder is refused, not silently replaced.
    storage.save_encrypted_session({{"a", 1}}, readonly_doc.string());
    chmod(readonly_doc.c_str(), 0400);
    e = error_of<SecureStorageError>([&] { storage.save_encrypted_session({{"a", 2}}, readonly_doc.string()); });
    if (!starts(e, "Permission denied writing to file: ")) return 4;
    if (storage.load_encrypted_session(readonly_doc.string()) != ojson{{"a", 1}}) return 7;
    // A fallback key file nobody may not read: the load raises; the selection goes on.
    SecureStorage other(SecureStorageOptions{store, secret_file, kFacts, nullptr});
    e = error_of<SecureStorageError>([&] { other._load_key_from_fallback(); });
    if (!starts(e, "Fallback key load failed: ")) return 5;
    e = error_of<SecureStorageError>([&] { other._save_key_to_fallback(key); });
    if (!starts(e, "Fallback key save failed: ")) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quillora
