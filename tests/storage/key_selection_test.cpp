// Storage key selection over a scripted credential store and a real fallback key file, and the
// fallback key file itself against an independent Python implementation.

#include "storage/fernet.h"
#include "storage/secure_storage.h"
#include "storage_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

namespace quillora {
namespace {

using Status = CredentialReadResult::Status;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

const MachineFacts kFacts{"Linux", "x86_64", "Test CPU @ 2.00GHz", "alice"};

class KeySelection : public ::testing::Test {
 protected:
  std::unique_ptr<SecureStorage> make(std::shared_ptr<KeyCache> cache = nullptr,
                                      std::optional<MachineFacts> facts = kFacts) {
    return std::make_unique<SecureStorage>(SecureStorageOptions{store, key_path, facts, std::move(cache)});
  }
  mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  test::TempDir dir;
  std::filesystem::path key_path = dir / ".keyfile.enc";
  std::shared_ptr<test::FakeCredentialStore> store = std::make_shared<test::FakeCredentialStore>();
  test::LogCapture log{"utils.secure_storage"};
};

TEST_F(KeySelection, KeyFromTheCredentialStoreIsCachedForLaterCalls) {
  const std::string key = fernet::generate_key();
  store->stored = key;
  auto storage = make();
  log.clear();
  EXPECT_EQ(storage->_get_or_create_encryption_key(), key);
  EXPECT_EQ(store->last_target, "quillora_client/encryption_key");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Encryption key retrieved from Secret Service"});
  log.clear();
  EXPECT_EQ(storage->_get_or_create_encryption_key(), key);
  EXPECT_EQ(store->reads, 1);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(key_path));
}

TEST_F(KeySelection, NewKeyGoesToTheCredentialStoreOnly) {
  auto storage = make();
  const std::string key = storage->_get_or_create_encryption_key();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(store->stored, key);
  EXPECT_FALSE(std::filesystem::exists(key_path));
  EXPECT_TRUE(log.has(info, "Generating new encryption key (keyring and fallback unavailable)"));
  EXPECT_TRUE(log.has(info, "New key saved to Secret Service"));
  EXPECT_EQ(log.all().find(key), std::string::npos);
}

TEST_F(KeySelection, RefusedStoreSendsTheNewKeyToTheFallbackFileAndLaterRunsMigrateIt) {
  store->write_error = "Secret Service refused the entry: no default collection";
  const std::string key = make()->_get_or_create_encryption_key();
  EXPECT_TRUE(log.has(warn, "Failed to save new key to Secret Service: Secret Service refused the entry: no default collection"));
  EXPECT_TRUE(log.has(info, "New key saved to fallback file"));
  EXPECT_TRUE(log.has_prefix(info, "Encryption key saved to fallback file: " + key_path.string()));
  EXPECT_EQ(mode_of(key_path), 0600u);

  // Still refused: the file's key, with the migration warning.
  log.clear();
  EXPECT_EQ(make()->_get_or_create_encryption_key(), key);
  EXPECT_TRUE(log.has(info, "Encryption key retrieved from fallback file"));
  EXPECT_TRUE(log.has(warn, "Failed to migrate key to Secret Service: Secret Service refused the entry: no default collection"));

  // The store works again: the key moves there, the file stays, and the next run reads the store.
  store->write_error.clear();
  log.clear();
  EXPECT_EQ(make()->_get_or_create_encryption_key(), key);
  EXPECT_TRUE(log.has(info, "Key migrated from fallback to Secret Service"));
  EXPECT_EQ(store->stored, key);
  EXPECT_TRUE(std::filesystem::exists(key_path));
  log.clear();
  EXPECT_EQ(make()->_get_or_create_encryption_key(), key);
  EXPECT_TRUE(log.has(info, "Encryption key retrieved from Secret Service"));
  EXPECT_FALSE(log.has(info, "Encryption key loaded from fallback file"));
}

TEST_F(KeySelection, InvalidStoredTextIsReplacedByTheFallbackKeyOrANewOne) {
  store->stored = "not a fernet key";
  const std::string new_key = make()->_get_or_create_encryption_key();
  EXPECT_TRUE(log.has_prefix(warn, "Secret Service access failed: "));
  EXPECT_EQ(store->stored, new_key);

  const std::string file_key = fernet::generate_key();
  make()->_save_key_to_fallback(file_key);
  store->stored = "AAAA";
  EXPECT_EQ(make()->_get_or_create_encryption_key(), file_key);
  EXPECT_EQ(store->stored, file_key);
}

// A store that cannot be read may hold the key of every saved document: it is never overwritten.
TEST_F(KeySelection, FailedReadNeverWritesOverTheStoredKey) {
  store->stored = fernet::generate_key();
  store->read_status = Status::failed;
  store->read_error = "the credential entry is locked";

  // No fallback file: a new key, kept in the fallback file only.
  const std::string key = make()->_get_or_create_encryption_key();
  EXPECT_TRUE(log.has(warn, "Secret Service access failed: the credential entry is locked"));
  EXPECT_EQ(store->writes, 0);
  EXPECT_NE(store->stored, key);
  EXPECT_TRUE(log.has_prefix(warn, "Failed to save new key to Secret Service: the stored entry could not be read"));
  EXPECT_TRUE(log.has(info, "New key saved to fallback file"));

  // With the fallback file: its key, and no migration over the unreadable entry.
  log.clear();
  EXPECT_EQ(make()->_get_or_create_encryption_key(), key);
  EXPECT_EQ(store->writes, 0);
  EXPECT_TRUE(log.has_prefix(warn, "Failed to migrate key to Secret Service: the stored entry could not be read"));

  // Neither home: the selection fails and the store is still untouched.
  std::filesystem::remove(key_path);
  std::filesystem::create_directory(key_path);  // a folder where the file should go
  EXPECT_THROW(make()->_get_or_create_encryption_key(), SecureStorageError);
  EXPECT_EQ(store->writes, 0);
}

TEST_F(KeySelection, NoSecretServiceUsesTheFallbackFileAsTheOnlyHome) {
  store->read_status = Status::unavailable;
  store->read_error = "Secret Service is not available: Could not connect: No such file or directory";
  const std::string key = make()->_get_or_create_encryption_key();
  EXPECT_FALSE(log.has_prefix(warn, "Secret Service access failed"));
  EXPECT_TRUE(log.has(warn, "Failed to save new key to Secret Service: " + store->read_error));
  EXPECT_EQ(store->writes, 0);
  log.clear();
  EXPECT_EQ(make()->_get_or_create_encryption_key(), key);
  EXPECT_TRUE(log.has(warn, "Failed to migrate key to Secret Service: " + store->read_error));
}

TEST_F(KeySelection, NeitherHomeTakesANewKey) {
  store->write_error = "refused";
  std::filesystem::create_directory(key_path);
  auto storage = make();
  try {
    storage->_get_or_create_encryption_key();
    FAIL() << "no error";
  } catch (const SecureStorageError& e) {
    EXPECT_STREQ(e.what(), "Key management failed completely: Failed to save encryption key to any storage method");
  }
  // The folder at the key path makes the load fail too; its message carries the prefix twice.
  EXPECT_TRUE(log.has_prefix(warn, "Fallback key load failed: Fallback key load failed: "));
  EXPECT_TRUE(log.has_prefix(err, "Failed to save new key to fallback: Fallback key save failed: "));
  EXPECT_TRUE(log.has(err, "All key retrieval methods failed: Failed to save encryption key to any storage method"));
  // Nothing cached: the next use runs the whole selection again.
  std::filesystem::remove(key_path);
  store->write_error.clear();
  EXPECT_EQ(storage->_get_or_create_encryption_key().size(), 44u);
  EXPECT_EQ(store->reads, 2);
}

TEST_F(KeySelection, TwoThreadsNeverCreateTwoKeys) {
  store->read_delay = std::chrono::milliseconds(50);
  auto cache = std::make_shared<KeyCache>();
  auto a = make(cache);
  auto b = make(cache);
  std::string key_a;
  std::string key_b;
  std::thread ta([&] { key_a = a->_get_or_create_encryption_key(); });
  std::thread tb([&] { key_b = b->_get_or_create_encryption_key(); });
  ta.join();
  tb.join();
  EXPECT_EQ(key_a, key_b);
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(store->reads, 1);
}

// ---- the fallback key file ----

TEST_F(KeySelection, FallbackFileRoundTripAndLayout) {
  auto storage = make();
  const std::string key = fernet::generate_key();
  storage->_save_key_to_fallback(key);
  EXPECT_EQ(storage->_load_key_from_fallback(), key);
  EXPECT_TRUE(log.has(info, "Encryption key loaded from fallback file"));
  EXPECT_EQ(mode_of(key_path), 0600u);

  const std::string file = test::read_all(key_path);
  EXPECT_EQ(file.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="), std::string::npos);

  // A second save replaces the file; an empty key is kept as an empty text.
  const std::string second = fernet::generate_key();
  storage->_save_key_to_fallback(second);
  EXPECT_EQ(storage->_load_key_from_fallback(), second);
  storage->_save_key_to_fallback("");
  EXPECT_EQ(storage->_load_key_from_fallback(), std::string());
  EXPECT_EQ(log.all().find(key), std::string::npos);
  EXPECT_EQ(log.all().find(second), std::string::npos);
}

TEST_F(KeySelection, FallbackFileIsMadePrivateWhenRead) {
  auto storage = make();
  const std::string key = fernet::generate_key();
  storage->_save_key_to_fallback(key);
  std::filesystem::permissions(key_path, static_cast<std::filesystem::perms>(0644));
  EXPECT_EQ(storage->_load_key_from_fallback(), key);
  EXPECT_EQ(mode_of(key_path), 0600u);
}

// One start under another login name (the facts come from LOGNAME, as in the client) makes a key
// of its own; the key file of the real name is set aside, never written over, so the next start
// under that name opens its documents again.
TEST_F(KeySelection, AnotherLoginNameNeverCostsTheKeyFile) {
  store->read_status = Status::unavailable;
  store->read_error = "no Secret Service";
  const char* saved_login = std::getenv("LOGNAME");
  const std::string saved = saved_login ? saved_login : "";
  const auto as = [&](const std::string& login) {
    ::setenv("LOGNAME", login.c_str(), 1);
    return make(nullptr, std::nullopt);
  };
  const std::string document = (dir / "quillora_auth_token").string();

  const std::string alice_key = as("alice")->_get_or_create_encryption_key();
  as("alice")->save_encrypted_session({{"session", "alice's"}}, document);
  const std::string alice_file = test::read_all(key_path);
  const MachineFacts alice = gather_machine_facts();

  const std::string mallory_key = as("mallory")->_get_or_create_encryption_key();
  EXPECT_NE(mallory_key, alice_key);
  const auto aside = dir / ".keyfile.enc.aside";
  EXPECT_EQ(test::read_all(aside), alice_file);
  EXPECT_TRUE(log.has(warn, "Kept the previous fallback key file as " + aside.string()));
  const std::string mallory_file = test::read_all(key_path);

  EXPECT_EQ(as("alice")->_get_or_create_encryption_key(), alice_key);
  EXPECT_EQ(as("alice")->load_encrypted_session(document), nlohmann::ordered_json({{"session", "alice's"}}));
  EXPECT_EQ(as("mallory")->_get_or_create_encryption_key(), mallory_key);

  // A third name sets the second file aside under a new name; the first stays as it was.
  EXPECT_NE(as("carol")->_get_or_create_encryption_key(), alice_key);
  EXPECT_EQ(test::read_all(aside), alice_file);
  EXPECT_EQ(test::read_all(dir / ".keyfile.enc.aside.1"), mallory_file);
  EXPECT_EQ(as("alice")->_get_or_create_encryption_key(), alice_key);
  EXPECT_EQ(as("mallory")->_get_or_create_encryption_key(), mallory_key);
  if (saved_login) ::setenv("LOGNAME", saved.c_str(), 1);
  else ::unsetenv("LOGNAME");

  // The file set aside is still the one Python's reader opens with alice's facts.
  nlohmann::json read = {{"op", "read_keyfile"}, {"path", aside.string()}, {"app_id", QUILLORA_KEYFILE_APP_ID},
                         {"salt_text", QUILLORA_KEYFILE_SALT_TEXT},
                         {"facts", {{"platform", alice.platform}, {"machine", alice.machine},
                                    {"processor", alice.processor}, {"username", alice.username}}}};
  EXPECT_EQ(test::python_peer(nlohmann::json::array({read}))[0]["key"], alice_key);
}

// Reading under a login name that no key file was written for (a start with another LOGNAME) makes
// no key: the document stays unread, nothing is saved and the key file of the usual name stays where
// it is, so however many such starts there are, the usual name never loses the key of its documents.
TEST_F(KeySelection, ReadingUnderAnotherLoginNameMakesNoKey) {
  store->read_status = Status::unavailable;
  store->read_error = "no Secret Service";
  const std::string document = (dir / "quillora_auth_token").string();
  make()->save_encrypted_session({{"session", "alice's"}}, document);
  const std::string alice_file = test::read_all(key_path);
  for (const std::string name : {"bob", "carol", "dave"}) {
    SCOPED_TRACE(name);
    MachineFacts other = kFacts;
    other.username = name;
    log.clear();
    EXPECT_THROW(make(nullptr, other)->load_encrypted_session(document), SecureStorageError);
    EXPECT_TRUE(log.has(info, "No encryption key found; none is made to open existing data")) << log.all();
    EXPECT_FALSE(log.has(info, "Generating new encryption key (keyring and fallback unavailable)"));
  }
  EXPECT_EQ(test::read_all(key_path), alice_file);
  EXPECT_FALSE(std::filesystem::exists(dir / ".keyfile.enc.aside"));
  EXPECT_EQ(make()->load_encrypted_session(document), nlohmann::ordered_json({{"session", "alice's"}}));

  // A save under a new name still makes that name's key.
  MachineFacts bob = kFacts;
  bob.username = "bob";
  make(nullptr, bob)->save_encrypted_session({{"session", "bob's"}}, document);
  EXPECT_EQ(test::read_all(dir / ".keyfile.enc.aside"), alice_file);
  EXPECT_EQ(make(nullptr, bob)->load_encrypted_session(document), nlohmann::ordered_json({{"session", "bob's"}}));
}

// Saves of new keys under ever new login names (the facts hold the name, as LOGNAME gives it)
// never fail for the number of key files set aside; the oldest beyond the bound go.
TEST_F(KeySelection, ANewKeyIsSavedWhateverTheNumberOfKeyFilesSetAside) {
  const auto facts_of = [](std::size_t n) {
    MachineFacts facts = kFacts;
    facts.username = "user-" + std::to_string(n);
    return facts;
  };
  const std::size_t names = MAX_SET_ASIDE_KEY_FILES + 3;
  std::vector<std::string> keys;
  for (std::size_t n = 0; n + 1 < names; ++n) {
    keys.push_back(fernet::generate_key());
    ASSERT_NO_THROW(make(nullptr, facts_of(n))->_save_key_to_fallback(keys.back())) << "login name " << n;
  }
  // The last name goes the whole way: no key anywhere, so a new one for the key file.
  store->read_status = Status::unavailable;
  keys.push_back(make(nullptr, facts_of(names - 1))->_get_or_create_encryption_key());

  std::size_t set_aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    set_aside += entry.path().filename().string().starts_with(".keyfile.enc.aside");
  }
  EXPECT_EQ(set_aside, MAX_SET_ASIDE_KEY_FILES);
  EXPECT_EQ(log.count_prefix(warn, "Removed the oldest fallback key file kept aside: "), 2u);
  // The two oldest keys are gone; the oldest kept one and the newest still open.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}}) {
    EXPECT_EQ(make(nullptr, facts_of(n))->_load_key_from_fallback(), std::nullopt) << n;
  }
  for (std::size_t n : {std::size_t{2}, names - 2, names - 1}) {
    EXPECT_EQ(make(nullptr, facts_of(n))->_load_key_from_fallback(), keys[n]) << n;
  }
}

// A record written under a key that a key file of this user and machine still holds opens, though
// the storage key is another one; a key of other facts is never tried.
TEST_F(KeySelection, RecordsUnderAnEarlierKeyOfThisUserStillOpen) {
  const std::string document = (dir / "quillora_auth_token").string();
  const auto write_record_under = [&](const std::string& key) {
    test::write_all(document, fernet::Fernet(key).encrypt(R"({"session":"s"})"));
  };
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"its key file set aside by a second start's key",
       [&] {
         store->read_status = Status::unavailable;
         const std::string first = fernet::generate_key();
         make()->_save_key_to_fallback(first);
         write_record_under(first);
         make()->_save_key_to_fallback(fernet::generate_key());
       },
       true},
      {"the key file's key while the credential store holds another",
       [&] {
         const std::string file_key = fernet::generate_key();
         make()->_save_key_to_fallback(file_key);
         write_record_under(file_key);
         store->stored = fernet::generate_key();
       },
       true},
      {"a key set aside that belongs to another login name",
       [&] {
         store->read_status = Status::unavailable;
         MachineFacts bob = kFacts;
         bob.username = "bob";
         const std::string bobs = fernet::generate_key();
         make(nullptr, bob)->_save_key_to_fallback(bobs);
         write_record_under(bobs);
         make()->_save_key_to_fallback(fernet::generate_key());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry.path());
    store->stored.reset();
    store->read_status = Status::found;
    c.prepare();
    log.clear();
    auto storage = make();
    if (c.opens) {
      EXPECT_EQ(storage->load_encrypted_session(document), nlohmann::ordered_json({{"session", "s"}}));
      EXPECT_TRUE(log.has_prefix(info, "Data opened with an earlier key of this user kept in ")) << log.all();
    } else {
      EXPECT_THROW(storage->load_encrypted_session(document), SecureStorageError);
      EXPECT_TRUE(log.has(err, "Decryption failed: Encryption key mismatch - data was encrypted with a different key"));
    }
  }
}

TEST_F(KeySelection, FallbackFileOfAnotherUserOrMachineIsNotUsed) {
  make()->_save_key_to_fallback(fernet::generate_key());
  MachineFacts other_user = kFacts, other_machine = kFacts, other_cpu = kFacts;
  other_user.username = "bob";
  other_machine.machine = "aarch64";
  other_cpu.processor = "Other CPU";
  for (const MachineFacts& other : {other_user, other_machine, other_cpu}) {
    log.clear();
    EXPECT_EQ(make(nullptr, other)->_load_key_from_fallback(), std::nullopt);
    EXPECT_TRUE(log.has_prefix(warn, "Failed to decrypt fallback key file: ")) << log.all();
  }
}

TEST_F(KeySelection, FallbackFileFaultsGiveNoKeyOrAnError) {
  auto storage = make();
  // Missing: a debug line, no file created.
  EXPECT_EQ(storage->_load_key_from_fallback(), std::nullopt);
  EXPECT_TRUE(log.has(debug, "Fallback key file not found"));
  EXPECT_FALSE(std::filesystem::exists(key_path));

  // Empty, or not a token.
  for (const std::string& content : {std::string(), std::string("garbage\n")}) {
    test::write_all(key_path, content);
    log.clear();
    EXPECT_EQ(storage->_load_key_from_fallback(), std::nullopt);
    EXPECT_TRUE(log.has_prefix(warn, "Failed to decrypt fallback key file: "));
  }

  // Documents that open under the file key but are unusable. The file key is derived the same
  // way the loader derives it.
  const std::string fp = system_fingerprint_from(kFacts);
  const std::string salt = fallback_salt_for(fp);
  const fernet::Fernet file_cipher(fernet::urlsafe_b64encode(_derive_master_key(fp, salt)));
  const std::string key = fernet::generate_key();
  struct Doc {
    std::string json;
    bool mismatch;
  };
  const std::vector<Doc> docs = {
      {R"({"key":")" + key + R"(","salt":"00","created_at":1})", true},
      {R"({"key":")" + key + R"(","salt":"00","created_at":1,"system_fingerprint":"other"})", true},
      {R"({"salt":"00","created_at":1,"system_fingerprint":")" + fp + R"("})", false},
      {R"({"key":5,"system_fingerprint":")" + fp + R"("})", false},
      {R"(["not","an","object"])", false},
      {"not json", false},
  };
  for (const auto& d : docs) {
    test::write_all(key_path, file_cipher.encrypt(d.json));
    log.clear();
    EXPECT_EQ(storage->_load_key_from_fallback(), std::nullopt) << d.json;
    if (d.mismatch) {
      EXPECT_TRUE(log.has(warn, "System fingerprint mismatch - key file may be from different system"));
    } else {
      EXPECT_TRUE(log.has_prefix(warn, "Failed to decrypt fallback key file: ")) << log.all();
    }
    EXPECT_EQ(log.all().find(key), std::string::npos);
  }
  // The stored salt is not used: a different one still yields the key.
  test::write_all(key_path, file_cipher.encrypt(R"({"key":")" + key + R"(","salt":"ffff","created_at":1,"system_fingerprint":")" + fp + R"("})"));
  EXPECT_EQ(storage->_load_key_from_fallback(), key);

  // A folder at the path: raised, for loading and saving.
  std::filesystem::remove(key_path);
  std::filesystem::create_directory(key_path);
  try {
    storage->_load_key_from_fallback();
    ADD_FAILURE();
  } catch (const SecureStorageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Fallback key load failed: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(log.has_prefix(err, "Failed to load key from fallback file: "));
  try {
    storage->_save_key_to_fallback(key);
    ADD_FAILURE();
  } catch (const SecureStorageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Fallback key save failed: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(log.has_prefix(err, "Failed to save key to fallback file: "));
}

TEST(MachineBinding, FingerprintIsStableLowerCaseHex) {
  // Same five entries, same digest, whatever computes it.
  const std::string fp = system_fingerprint_from(kFacts);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fallback_fingerprint_from("Linux", "alice"), fp);
  EXPECT_EQ(_get_system_fingerprint(), _get_system_fingerprint());
}

TEST(MachineBinding, LoginNameComesFromTheEnvironmentThenThePasswordEntry) {
  const char* saved[4];
  const char* names[4] = {"LOGNAME", "USER", "LNAME", "USERNAME"};
  for (int i = 0; i < 4; ++i) {
    const char* v = std::getenv(names[i]);
    saved[i] = v ? strdup(v) : nullptr;
    unsetenv(names[i]);
  }
  setenv("LNAME", "from-lname", 1);
  EXPECT_EQ(get_login_name(), "from-lname");
  setenv("USER", "from-user", 1);
  EXPECT_EQ(get_login_name(), "from-user");
  unsetenv("USER");
  unsetenv("LNAME");
  EXPECT_FALSE(get_login_name().empty());  // the password entry of this uid
  for (int i = 0; i < 4; ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i], 1);
      free(const_cast<char*>(saved[i]));
    }
  }
}

// ---- against Python: hashlib.pbkdf2_hmac and a key file written from the file's description ----

TEST(FallbackKeyFileWithPython, Pbkdf2AndFingerprintMatchHashlib) {
  const std::string fp = system_fingerprint_from(kFacts);
  const std::string salt = fallback_salt_for(fp);
  const auto answers = test::python_peer(nlohmann::json::array({
      {{"op", "pbkdf2"}, {"password", fp}, {"salt_hex", test::to_hex(salt)}, {"iterations", PBKDF2_ITERATIONS}},
      {{"op", "fingerprint"},
       {"facts", {{"platform", kFacts.platform}, {"machine", kFacts.machine}, {"processor", kFacts.processor},
                  {"username", kFacts.username}}},
       {"app_id", QUILLORA_KEYFILE_APP_ID}},
  }));
  EXPECT_EQ(test::to_hex(_derive_master_key(fp, salt)), answers[0]["hex"].get<std::string>());
  EXPECT_EQ(fp, answers[1]["hex"].get<std::string>());
}

TEST(FallbackKeyFileWithPython, FilesWrittenByEitherSideOpenOnTheOther) {
  test::TempDir dir;
  const auto facts_json = nlohmann::json{{"platform", kFacts.platform}, {"machine", kFacts.machine},
                                         {"processor", kFacts.processor}, {"username", kFacts.username}};
  const nlohmann::json settings = {{"app_id", QUILLORA_KEYFILE_APP_ID},
                                   {"salt_text", QUILLORA_KEYFILE_SALT_TEXT}};
  const std::string python_key = fernet::generate_key();
  const std::string our_key = fernet::generate_key();
  const auto ours = dir / "ours.enc";
  const auto theirs = dir / "theirs.enc";
  SecureStorage writer(SecureStorageOptions{std::make_shared<test::FakeCredentialStore>(), ours, kFacts, nullptr});
  writer._save_key_to_fallback(our_key);

  nlohmann::json write_req = {{"op", "write_keyfile"}, {"path", theirs.string()}, {"key", python_key}, {"facts", facts_json}};
  nlohmann::json read_req = {{"op", "read_keyfile"}, {"path", ours.string()}, {"facts", facts_json}};
  write_req.update(settings);
  read_req.update(settings);
  const auto answers = test::python_peer(nlohmann::json::array({write_req, read_req}));

  SecureStorage reader(SecureStorageOptions{std::make_shared<test::FakeCredentialStore>(), theirs, kFacts, nullptr});
  EXPECT_EQ(reader._load_key_from_fallback(), python_key);

  const auto& read = answers[1];
  ASSERT_FALSE(read.contains("error")) << read.dump();
  EXPECT_EQ(read["key"], our_key);
  EXPECT_EQ(read["members"], nlohmann::json::array({"key", "salt", "created_at", "system_fingerprint"}));
  EXPECT_TRUE(read["fingerprint_matches"].get<bool>());
  EXPECT_TRUE(read["created_at_is_int"].get<bool>());
  EXPECT_TRUE(read["file_is_one_line"].get<bool>());
  EXPECT_EQ(read["plain"].get<std::string>().find(' '), std::string::npos);
}

}  // namespace
}  // namespace quillora
