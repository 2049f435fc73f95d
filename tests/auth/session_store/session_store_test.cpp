// The encrypted item store and the session store over the real secure storage (Fernet documents,
// a fallback key file in a private folder, an in-memory credential store).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/file_storage.h"
#include "auth/session_manager.h"
#include "support/log_capture.h"
#include "core/app_paths.h"
#include "platform/credential_store.h"
#include "storage/secure_storage.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::LogCapture;

class MemoryCredentialStore final : public CredentialStore {
 public:
  CredentialReadResult read(const std::string& service, const std::string& username) override {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(service + "/" + username);
    if (it == entries_.end()) return {CredentialReadResult::Status::not_found, "", ""};
    return {CredentialReadResult::Status::found, it->second, ""};
  }
  void write(const std::string& service, const std::string& username, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    entries_[service + "/" + username] = secret;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// One user's key homes: documents made with the same Keys object share the storage key.
struct Keys {
  explicit Keys(const fs::path& folder)
      : options{std::make_shared<MemoryCredentialStore>(), folder / ".keyfile.enc",
                MachineFacts{"Linux", "x86_64", "test cpu", "tester"}, std::make_shared<KeyCache>()} {}
  std::unique_ptr<SecureStorage> storage() const { return std::make_unique<SecureStorage>(options); }
  SecureStorageOptions options;
};

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    folder = fs::path(tmp != nullptr ? tmp : "/tmp") /
             ("quillora-session-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    keys = std::make_unique<Keys>(folder);
    path = (folder / "quillora_auth_token").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  std::shared_ptr<SecureFileStorage> store() { return std::make_shared<SecureFileStorage>(path, keys->storage()); }
  ordered_json read_document() { return *keys->storage()->load_encrypted_session(path); }
  std::string file_bytes() {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void write_bytes(const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  // A document under another user's key at our path.
  void write_under_other_key(const ordered_json& items) {
    Keys other(folder / "other");
    fs::create_directories(folder / "other");
    other.storage()->save_encrypted_session(items, path);
  }

  static ordered_json sample_session() {
    return ordered_json::parse(R"({
      "access_token": "eyJhbGciOiJIUzI1NiJ9.access.sig",
      "token_type": "bearer",
      "expires_in": 3600,
      "expires_at": 1767225600,
      "refresh_token": "refresh-abc-123",
      "user": {"id": "0b5c7e0e-1111-2222-3333-444455556666", "aud": "authenticated", "email": "zoe@example.com",
               "user_metadata": {"full_name": "Zoë Ångström 😀", "avatar_url": "https://example.com/a.png",
                                 "email_verified": true}}
    })");
  }

  fs::path folder;
  std::unique_ptr<Keys> keys;
  std::string path;
};

// ---- the encrypted item store ----

TEST_F(SessionStoreTest, ItemsRoundTripInOneEncryptedDocument) {
  auto items = store();
  EXPECT_FALSE(items->get_item("session").has_value());
  EXPECT_FALSE(fs::exists(path));  // a read creates nothing

  items->set_item("session", "first");
  items->set_item("other", "kept");
  items->set_item("session", "second");
  EXPECT_EQ(items->get_item("session").value_or(""), "second");
  EXPECT_EQ(items->get_item("other").value_or(""), "kept");
  EXPECT_FALSE(items->get_item("missing").has_value());
  // One Fernet token on disk, holding the items in order; a fresh store object reads the same.
  EXPECT_EQ(file_bytes().rfind("gAAAAA", 0), 0u);
  EXPECT_EQ(read_document().dump(), R"({"session":"second","other":"kept"})");
  EXPECT_EQ(store()->get_item("other").value_or(""), "kept");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SessionStoreTest, RemovingItems) {
  LogCapture log("auth.user_storage");
  auto items = store();
  items->set_item("session", "s");
  items->set_item("other", "o");
  const auto before = fs::last_write_time(path);
  const std::string bytes_before = file_bytes();

  EXPECT_EQ(items->remove_item("absent"), SecureFileStorage::RemoveResult::Absent);
  EXPECT_EQ(file_bytes(), bytes_before);  // not rewritten
  EXPECT_EQ(fs::last_write_time(path), before);

  EXPECT_EQ(items->remove_item("other"), SecureFileStorage::RemoveResult::Removed);
  EXPECT_EQ(read_document().dump(), R"({"session":"s"})");
  EXPECT_TRUE(log.contains("Encrypted session data updated, removed key: other"));
  EXPECT_FALSE(log.contains("Empty session file removed"));

  EXPECT_EQ(items->remove_item("session"), SecureFileStorage::RemoveResult::Removed);
  EXPECT_FALSE(fs::exists(path));
  const std::string text = log.all();
  EXPECT_LT(text.find("Empty session file removed"), text.find("Encrypted session data updated, removed key: session"));
  EXPECT_FALSE(items->get_item("session").has_value());
}

TEST_F(SessionStoreTest, UnreadableDocuments) {
  LogCapture log("auth.user_storage");
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"another key", [&] { write_under_other_key(ordered_json{{"session", "theirs"}, {"x", "y"}}); }},
      {"garbage", [&] { write_bytes("not a fernet token"); }},
      {"flipped byte",
       [&] {
         store()->set_item("session", "ours");
         std::string bytes = file_bytes();
         bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'A' ? 'B' : 'A';
         write_bytes(bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    c.damage();
    const std::string damaged = file_bytes();
    auto items = store();
    EXPECT_FALSE(items->get_item("session").has_value());
    // remove leaves the document alone
    EXPECT_NE(items->remove_item("session"), SecureFileStorage::RemoveResult::Removed);
    EXPECT_EQ(file_bytes(), damaged);
    // set replaces it with a document holding only the new item
    items->set_item("session", "fresh");
    EXPECT_EQ(read_document().dump(), R"({"session":"fresh"})");
  }
  EXPECT_TRUE(log.contains("Failed to load encrypted session data: "));
}

TEST_F(SessionStoreTest, AZeroByteFileIsNoDocument) {
  write_bytes("");
  auto items = store();
  EXPECT_FALSE(items->get_item("session").has_value());
  EXPECT_EQ(items->remove_item("session"), SecureFileStorage::RemoveResult::Absent);
  EXPECT_TRUE(fs::exists(path));
  items->set_item("session", "s");
  EXPECT_EQ(items->get_item("session").value_or(""), "s");
}

TEST_F(SessionStoreTest, AnEmptyPathFailsEveryOperationQuietly) {
  LogCapture log("auth.user_storage");
  SecureFileStorage items(std::string(), keys->storage());
  EXPECT_FALSE(items.get_item("session").has_value());
  items.set_item("session", "s");
  EXPECT_EQ(items.remove_item("session"), SecureFileStorage::RemoveResult::Failed);
  EXPECT_TRUE(log.contains("Unexpected error loading session data: "));
  EXPECT_TRUE(log.contains("Unexpected error saving session data: "));
  EXPECT_TRUE(log.contains("Unexpected error removing session data: "));
}

TEST_F(SessionStoreTest, TheDefaultDocumentIsInTheConfigFolder) {
  SecureFileStorage items;
  EXPECT_EQ(items.file_path, get_config_path("quillora_auth_token").string());
  EXPECT_FALSE(fs::exists(items.file_path));  // building the store touches nothing
}

TEST_F(SessionStoreTest, OverlappingWritersOnTheSameFileLoseNoItem) {
  // Each thread has its own store object, as the refresh thread and the callback thread would.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto items = store();
      for (int i = 0; i < 5; ++i) items->set_item("k" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_document().size(), 20u);
}

// ---- the session store ----

TEST_F(SessionStoreTest, SessionRecordRoundTrip) {
  LogCapture log("auth.user_storage");
  SessionManager sessions(store());
  const ordered_json session = sample_session();
  sessions.save_session(session);

  // The item is the record's JSON text, in the record's member order, plain ASCII.
  const std::string stored = store()->get_item("session").value();
  EXPECT_EQ(stored,
            R"({"access_token": "eyJhbGciOiJIUzI1NiJ9.access.sig", "refresh_token": "refresh-abc-123", )"
            R"("expires_at": 1767225600, "token_type": "bearer", "user": {"id": "0b5c7e0e-1111-2222-3333-444455556666", )"
            R"("email": "zoe@example.com", "user_metadata": {"full_name": "Zo\u00eb \u00c5ngstr\u00f6m \ud83d\ude00", )"
            R"("avatar_url": "https://example.com/a.png", "email_verified": true}}})");
  EXPECT_TRUE(read_document()["session"].is_string());

  const auto cached = sessions.get_cached_session();
  ASSERT_TRUE(cached.has_value());
  for (const char* key : {"access_token", "refresh_token", "expires_at", "token_type"}) {
    EXPECT_EQ((*cached)[key], session[key]) << key;
  }
  EXPECT_EQ((*cached)["user"]["user_metadata"], session["user"]["user_metadata"]);

  const auto user = sessions.restore_session();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ((*user)["id"], session["user"]["id"]);
  EXPECT_EQ((*user)["email"], "zoe@example.com");
  EXPECT_EQ((*user)["user_metadata"]["full_name"], "Zoë Ångström 😀");
  EXPECT_TRUE(sessions.has_session());

  const std::string when = format_expiration_timestamp(1767225600);
  EXPECT_TRUE(log.contains("Session saved - Access: ..., Refresh: ..., expires_at: " + when));
  EXPECT_TRUE(log.contains("Loaded cached session for zoe@example.com, expires_at: " + when));
  // No token character reaches the log, whatever the level.
  EXPECT_FALSE(log.contains("eyJ"));
  EXPECT_FALSE(log.contains("refresh-abc"));
}

TEST_F(SessionStoreTest, SaveSessionRefusesWhatItCannotStoreAndKeepsTheOldRecord) {
  LogCapture log("auth.user_storage");
  SessionManager sessions(store());
  sessions.save_session(sample_session());
  const std::string before = store()->get_item("session").value();

  sessions.save_session(nullptr);
  EXPECT_TRUE(log.contains("Attempted to save empty session"));

  ordered_json no_type = sample_session();
  no_type.erase("token_type");
  sessions.save_session(no_type);
  EXPECT_TRUE(log.contains("Session object missing required attributes: "));

  ordered_json bad_text = sample_session();
  bad_text["user"]["user_metadata"]["full_name"] = std::string("\xFF\xFE");
  sessions.save_session(bad_text);
  EXPECT_TRUE(log.contains("Unexpected error saving session: "));

  EXPECT_EQ(store()->get_item("session").value(), before);
}

TEST_F(SessionStoreTest, RecordsWithoutUserOrExpiry) {
  LogCapture log("auth.user_storage");
  SessionManager sessions(store());
  ordered_json session = sample_session();
  session["user"] = nullptr;
  sessions.save_session(session);
  ASSERT_TRUE(sessions.get_cached_session().has_value());
  EXPECT_TRUE((*sessions.get_cached_session())["user"].is_null());
  EXPECT_FALSE(sessions.restore_session().has_value());
  EXPECT_TRUE(log.contains("Cached session has no user metadata"));

  // Empty tokens: the line says None, the record counts as no session but stays stored.
  ordered_json empty_tokens = sample_session();
  empty_tokens["access_token"] = "";
  empty_tokens["refresh_token"] = "";
  empty_tokens.erase("expires_at");
  sessions.save_session(empty_tokens);
  EXPECT_TRUE(log.contains("Session saved - Access: None..., Refresh: None..., expires_at: None"));
  EXPECT_FALSE(sessions.get_cached_session().has_value());
  EXPECT_TRUE(log.contains("Cached session is missing a refresh token"));
  EXPECT_TRUE(sessions.has_session());

  // A user without an email and without expiry: restored, no "Loaded" line.
  store()->set_item("session", R"({"refresh_token": "r", "user": {"id": "u", "extra": [1, 2]}})");
  const std::string before = log.all();
  const auto user = sessions.restore_session();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ((*user)["extra"], ordered_json::parse("[1, 2]"));
  EXPECT_EQ(log.all().find("Loaded cached session", before.size()), std::string::npos);

  store()->set_item("session", R"({"refresh_token": "r", "expires_at": 1767225600, "user": {"id": "u"}})");
  ASSERT_TRUE(sessions.restore_session().has_value());
  EXPECT_TRUE(log.contains("Loaded cached session for unknown, expires_at: "));
}

TEST_F(SessionStoreTest, StoredRecordsThatAreNotSessions) {
  LogCapture log("auth.user_storage");
  SessionManager sessions(store());
  struct Case {
    std::string stored;
    std::string line;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"{not json: refresh-secret-9", "Failed to parse session data: ", true},
      {"[1, 2]", "Failed to read cached session: ", false},
      {"{}", "Cached session is missing a refresh token", false},
      {R"({"refresh_token": null})", "Cached session is missing a refresh token", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store()->set_item("session", c.stored);
    store()->set_item("other", "o");
    EXPECT_FALSE(sessions.get_cached_session().has_value());
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_EQ(store()->get_item("session").has_value(), !c.removed);
    EXPECT_EQ(sessions.has_session(), !c.removed);
  }
  // The parse failure is described without the stored text.
  EXPECT_FALSE(log.contains("refresh-secret"));
  // After the removal a second read finds nothing and says nothing of its own.
  store()->set_item("session", "{broken");
  EXPECT_FALSE(sessions.get_cached_session().has_value());
  const std::string before = log.all();
  EXPECT_FALSE(sessions.restore_session().has_value());
  const std::string after = log.all().substr(before.size());
  EXPECT_NE(after.find("No saved session found"), std::string::npos);
  EXPECT_EQ(after.find("Failed"), std::string::npos);
}

TEST_F(SessionStoreTest, ClearSessionReportsWhetherTheSessionIsGone) {
  LogCapture log("auth.user_storage");
  SessionManager sessions(store());

  EXPECT_TRUE(sessions.clear_session());  // nothing stored
  EXPECT_TRUE(log.contains("Session cleared successfully"));

  sessions.save_session(sample_session());
  EXPECT_TRUE(sessions.clear_session());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(sessions.has_session());

  // A document that can no longer be read (another key, damage) is deleted on sign-out.
  write_under_other_key(ordered_json{{"session", session_record_text(sample_session())}});
  EXPECT_FALSE(sessions.get_cached_session().has_value());
  EXPECT_TRUE(sessions.clear_session());
  EXPECT_FALSE(fs::exists(path));

  // A removal that cannot be written is reported, and the session is still there.
  sessions.save_session(sample_session());
  store()->set_item("other", "o");  // so that removing "session" means rewriting the document
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const bool cleared = sessions.clear_session();
  fs::permissions(folder, fs::perms::owner_all);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(cleared);
    EXPECT_TRUE(log.contains("Failed to clear session: "));
    EXPECT_TRUE(sessions.get_cached_session().has_value());
  }
}

TEST_F(SessionStoreTest, ClearSessionFailsWhenTheDocumentFileCannotBeDeleted) {
  LogCapture log("auth.user_storage");
  // A folder in place of the document: unreadable, and not deletable as a file.
  fs::create_directories(fs::path(path) / "inside");
  SessionManager sessions(store());
  EXPECT_FALSE(sessions.clear_session());
  EXPECT_TRUE(log.contains("Failed to clear session: "));
  EXPECT_FALSE(log.contains("Session cleared successfully"));
}

TEST(FormatExpirationTimestamp, LocalTimeOrTheValueMarkedInvalid) {
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(format_expiration_timestamp(0), "1970-01-01 00:00:00");
  EXPECT_EQ(format_expiration_timestamp(1767225600), "2026-01-01 00:00:00");
  ::setenv("TZ", "Europe/Berlin", 1);
  EXPECT_EQ(format_expiration_timestamp(1767225600), "2026-01-01 01:00:00");
  LogCapture log("auth.user_storage");
  EXPECT_EQ(format_expiration_timestamp(1000000000000000000), "1000000000000000000 (invalid timestamp)");
  EXPECT_TRUE(log.contains("Failed to format expiration timestamp 1000000000000000000: "));
  ::unsetenv("TZ");
}

}  // namespace
}  // namespace quillora
