// The credential entry against a real Secret Service (gnome-keyring in a private D-Bus session),
// and the whole key road with no Secret Service at all (a bus without one, a dead bus address, no
// bus address). with_dbus.sh sets up the session and names
// it in QUILLORA_SECRET_SERVICE_MODE; each suite runs only in its own mode.

#include "core/app_paths.h"
#include "platform/credential_store.h"
#include "storage/fernet.h"
#include "storage/secure_storage.h"
#include "storage_test_support.h"
#include "support/log_capture.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace quillora {
namespace {

using Status = CredentialReadResult::Status;
const std::string kTarget = "quillora_client/encryption_key";
const MachineFacts kFacts{"Linux", "x86_64", "Test CPU", "alice"};

std::string mode() {
  const char* m = std::getenv("QUILLORA_SECRET_SERVICE_MODE");
  return m ? m : "";
}

std::string secret_tool(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv = {"/usr/bin/secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, input).out;
}

int count_items() {
  const std::string out = secret_tool({"search", "--all", "target", kTarget});
  int n = 0;
  for (std::size_t at = out.find("label = "); at != std::string::npos; at = out.find("label = ", at + 1)) ++n;
  return n;
}

// Lock or unlock gnome-keyring's login collection over D-Bus, as a session would.
void call_service(const char* iface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", iface,
                                                method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
  g_object_unref(bus);
}

void lock_login_collection() {
  const char* paths[] = {"/org/freedesktop/secrets/collection/login"};
  call_service("org.freedesktop.Secret.Service", "Lock",
               g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
}

void unlock_login_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr);
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  ASSERT_NE(opened, nullptr) << (error ? error->message : "");
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  const char* password = std::getenv("QUILLORA_KEYRING_PASSWORD");
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mode() != "keyring") GTEST_SKIP() << "runs inside with_dbus.sh keyring";
    secret_tool({"clear", "target", kTarget});
  }
  std::unique_ptr<SecureStorage> make() {
    return std::make_unique<SecureStorage>(SecureStorageOptions{nullptr, dir / ".keyfile.enc", kFacts, nullptr});
  }
  std::shared_ptr<CredentialStore> store = make_secret_service_credential_store();
  test::TempDir dir;
};

TEST_F(Keyring, EntryWrittenHereIsReadBySecretToolAndBack) {
  EXPECT_EQ(store->read("quillora_client", "encryption_key").status, Status::not_found);
  const std::string key = fernet::generate_key();
  store->write("quillora_client", "encryption_key", key);
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}), key);
  EXPECT_EQ(secret_tool({"lookup", "username", "encryption_key"}), key);
  const auto read = store->read("quillora_client", "encryption_key");
  EXPECT_EQ(read.status, Status::found);
  EXPECT_EQ(read.secret, key);

  // Writing again replaces the entry rather than adding a second one.
  const std::string second = fernet::generate_key();
  store->write("quillora_client", "encryption_key", second);
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}), second);
  EXPECT_EQ(count_items(), 1);
}

TEST_F(Keyring, EntryStoredBySecretToolIsRead) {
  secret_tool({"store", "--label=quillora", "target", kTarget, "username", "encryption_key"}, "t\xc3\xa9xt");
  const auto read = store->read("quillora_client", "encryption_key");
  EXPECT_EQ(read.status, Status::found);
  EXPECT_EQ(read.secret, "t\xc3\xa9xt");
}

TEST_F(Keyring, SelectionKeepsANewKeyInTheKeyringOnly) {
  const std::string key = make()->_get_or_create_encryption_key();
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}), key);
  EXPECT_FALSE(std::filesystem::exists(dir / ".keyfile.enc"));
  test::LogCapture log{"utils.secure_storage"};
  EXPECT_EQ(make()->_get_or_create_encryption_key(), key);
  EXPECT_TRUE(log.has(spdlog::level::info, "Encryption key retrieved from Secret Service"));
}

TEST_F(Keyring, LockedEntryIsNeverOverwritten) {
  const std::string stored = fernet::generate_key();
  store->write("quillora_client", "encryption_key", stored);
  lock_login_collection();

  const auto read = store->read("quillora_client", "encryption_key");
  EXPECT_EQ(read.status, Status::failed);
  EXPECT_EQ(read.error, "the credential entry is locked");

  test::LogCapture log{"utils.secure_storage"};
  const std::string key = make()->_get_or_create_encryption_key();
  EXPECT_NE(key, stored);
  EXPECT_TRUE(log.has(spdlog::level::warn, "Secret Service access failed: the credential entry is locked"));
  EXPECT_TRUE(log.has(spdlog::level::info, "New key saved to fallback file"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".keyfile.enc"));

  unlock_login_collection();
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}), stored);
  EXPECT_EQ(count_items(), 1);
}

TEST_F(Keyring, SessionHelpersKeepTheirKeyInTheKeyring) {
  const std::string file = (get_config_dir() / "quillora_auth_token").string();
  save_session_securely({{"session", "{\"refresh_token\":\"r\"}"}}, file);
  EXPECT_EQ(load_session_securely(file), (nlohmann::ordered_json{{"session", "{\"refresh_token\":\"r\"}"}}));
  EXPECT_EQ(secret_tool({"lookup", "target", kTarget}).size(), 44u);
  EXPECT_FALSE(std::filesystem::exists(get_config_dir() / ".keyfile.enc"));
}

// ---- no Secret Service: a bus without one, or no bus at all ----

class NoSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mode() != "bus-only" && mode() != "no-bus" && mode() != "unset") {
      GTEST_SKIP() << "runs inside with_dbus.sh bus-only, no-bus or unset";
    }
  }
};

TEST_F(NoSecretService, ReadsFindNothingAndWritesFail) {
  auto store = make_secret_service_credential_store();
  const auto read = store->read("quillora_client", "encryption_key");
  EXPECT_EQ(read.status, Status::unavailable) << read.error;
  EXPECT_EQ(read.error.rfind("Secret Service is not available: ", 0), 0u) << read.error;
  EXPECT_THROW(store->write("quillora_client", "encryption_key", fernet::generate_key()), CredentialStoreError);
  if (mode() == "unset") {
    // Without an address nothing is started: no dbus-launch on the display, no activated keyring.
    EXPECT_EQ(read.error, "Secret Service is not available: no session bus");
  }
}

TEST_F(NoSecretService, FallbackKeyFileIsTheKeysOnlyHome) {
  test::LogCapture log{"utils.secure_storage"};
  const std::string file = (get_config_dir() / "quillora_auth_token").string();
  const nlohmann::ordered_json doc = {{"session", "{\"refresh_token\":\"r\"}"}};
  save_session_securely(doc, file);
  EXPECT_TRUE(log.has_prefix(spdlog::level::warn, "Failed to save new key to Secret Service: Secret Service is not available: "));
  EXPECT_TRUE(log.has(spdlog::level::info, "New key saved to fallback file"));
  const auto key_file = get_config_dir() / ".keyfile.enc";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another object in this process shares the cached key; a fresh selection finds the file.
  EXPECT_EQ(load_session_securely(file), doc);
  SecureStorage fresh(SecureStorageOptions{nullptr, key_file, std::nullopt, nullptr});
  log.clear();
  EXPECT_EQ(fresh.load_encrypted_session(file), doc);
  EXPECT_TRUE(log.has(spdlog::level::info, "Encryption key retrieved from fallback file"));
  EXPECT_TRUE(log.has_prefix(spdlog::level::warn, "Failed to migrate key to Secret Service: Secret Service is not available: "));
}

// ---- two first starts at once ----

// Starts the storage probe: it waits for a byte on `go`, then saves {"session": text} to
// `document` with LOCALAPPDATA at `appdata`; what it says goes to `out`.
pid_t start_probe(int go, const std::filesystem::path& appdata, const std::string& document, const std::string& text,
                  const std::filesystem::path& out) {
  std::vector<std::string> env_entries{"LOCALAPPDATA=" + appdata.string()};
  for (char** item = environ; *item; ++item) {
    if (!std::string(*item).starts_with("LOCALAPPDATA=")) env_entries.emplace_back(*item);
  }
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{QUILLORA_STORAGE_PROBE, "save-session", document, text};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Two processes start at once with no key anywhere, each saving a session of its own: they are to
// end with one key, which opens both sessions.
class TwoFirstStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mode() != "keyring" && mode() != "no-bus") GTEST_SKIP() << "runs inside with_dbus.sh keyring or no-bus";
  }
};

TEST_F(TwoFirstStarts, EndWithOneKeyThatOpensBothSessions) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (mode() == "keyring") secret_tool({"clear", "target", kTarget});
    test::TempDir appdata;
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<std::string> documents;
    std::vector<pid_t> probes;
    for (int i = 0; i < 2; ++i) {
      documents.push_back((appdata / ("session-" + std::to_string(i))).string());
      probes.push_back(start_probe(go[0], appdata.path(), documents.back(), "session " + std::to_string(i),
                                   appdata / ("probe-" + std::to_string(i))));
      ASSERT_GT(probes.back(), 0);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);  // both go at once
    ::close(go[1]);
    for (int i = 0; i < 2; ++i) {
      int status = -1;
      ::waitpid(probes[i], &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(test::read_all(appdata / ("probe-" + std::to_string(i))), "saved\n");
    }

    const auto config = appdata / "Quillora" / "config";
    SecureStorage fresh(SecureStorageOptions{nullptr, config / ".keyfile.enc", std::nullopt, nullptr});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(fresh.load_encrypted_session(documents[i]),
                (nlohmann::ordered_json{{"session", "session " + std::to_string(i)}}));
    }
    EXPECT_FALSE(std::filesystem::exists(config / ".keyfile.enc.aside"));
    if (mode() == "keyring") {
      EXPECT_EQ(count_items(), 1);
      EXPECT_FALSE(std::filesystem::exists(config / ".keyfile.enc"));
    } else {
      EXPECT_TRUE(std::filesystem::exists(config / ".keyfile.enc"));
    }
  }
}

}  // namespace
}  // namespace quillora
