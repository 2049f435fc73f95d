#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace quillora {
namespace {

// Items carry the attributes target and username; lookups match the target alone, whichever
// program stored the item.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.quillora.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string message() const {
    return error && error->message ? std::string(error->message) : std::string("unknown error");
  }
};

// No session bus, or nothing that owns or can start the Secret Service name on it.
bool means_no_service(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == G_DBUS_ERROR) {
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  }
  return false;
}

// A session bus that this session set up: the address in the environment, or the per-user bus
// socket of the runtime folder. Anything else would make GLib start a bus of its own through
// dbus-launch, whose Secret Service (activated without an unlocked keyring) may wait forever on an
// unlock prompt; without a session bus there is simply no store.
bool session_bus_configured(std::string& why_not) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  why_not = "Secret Service is not available: no session bus";
  return false;
}

bool valid_utf8(const char* data, gsize size) {
  return g_utf8_validate(data, static_cast<gssize>(size), nullptr) != FALSE;
}

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  CredentialReadResult read(const std::string& service, const std::string& username) override {
    using Status = CredentialReadResult::Status;
    CredentialReadResult result;
    const std::string target = service + "/" + username;

    if (!session_bus_configured(result.error)) {
      result.status = Status::unavailable;
      return result;
    }
    GErrorHolder bus_error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error.error);
    if (bus == nullptr) {
      result.status = Status::unavailable;
      result.error = "Secret Service is not available: " + bus_error.message();
      return result;
    }
    g_object_unref(bus);

    GErrorHolder open_error;
    SecretService* secret_service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                                 &open_error.error);
    if (secret_service == nullptr) {
      result.status = means_no_service(open_error.error) ? Status::unavailable : Status::failed;
      result.error = "Secret Service is not available: " + open_error.message();
      return result;
    }

    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    GErrorHolder search_error;
    // Locked items are listed too, but never unlocked: an unlock would prompt, and a locked entry
    // must not pass for a missing one.
    GList* items = secret_service_search_sync(
        secret_service, credential_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &search_error.error);
    g_hash_table_unref(attributes);

    if (search_error.error != nullptr) {
      result.status = means_no_service(search_error.error) ? Status::unavailable : Status::failed;
      result.error = "Secret Service search failed: " + search_error.message();
    } else if (items == nullptr) {
      result.status = Status::not_found;
    } else {
      // The newest unlocked item wins; only locked ones means the entry cannot be read.
      SecretItem* chosen = nullptr;
      for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        if (secret_item_get_locked(item)) continue;
        if (chosen == nullptr || secret_item_get_modified(item) > secret_item_get_modified(chosen)) {
          chosen = item;
        }
      }
      if (chosen == nullptr) {
        result.status = Status::failed;
        result.error = "the credential entry is locked";
      } else {
        SecretValue* value = secret_item_get_secret(chosen);
        if (value == nullptr) {
          result.status = Status::failed;
          result.error = "the credential entry's secret could not be loaded";
        } else {
          gsize size = 0;
          const gchar* data = secret_value_get(value, &size);
          if (!valid_utf8(data, size)) {
            result.status = Status::failed;
            result.error = "the credential entry's secret is not valid UTF-8 text";
          } else {
            result.status = Status::found;
            result.secret.assign(data, size);
          }
          secret_value_unref(value);
        }
      }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(secret_service);
    return result;
  }

  void write(const std::string& service, const std::string& username, const std::string& secret) override {
    const std::string target = service + "/" + username;
    std::string no_bus;
    if (!session_bus_configured(no_bus)) throw CredentialStoreError(no_bus);
    GErrorHolder open_error;
    SecretService* secret_service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                                 &open_error.error);
    if (secret_service == nullptr) {
      throw CredentialStoreError("Secret Service is not available: " + open_error.message());
    }
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>(username.c_str()));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GErrorHolder store_error;
    // Same attributes, same item: the store replaces an earlier one.
    const gboolean stored =
        secret_service_store_sync(secret_service, credential_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                  target.c_str(), value, nullptr, &store_error.error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(secret_service);
    if (!stored) throw CredentialStoreError("Secret Service refused the entry: " + store_error.message());
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace quillora
