#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/secure_storage.h"

// A few named text items kept in one encrypted document (by default config/quillora_auth_token).
// Every operation reads the whole document anew; the changing ones write it back whole, or delete
// the file when no item is left. Nothing is thrown: failures are logged ("auth.user_storage") and the
// operation returns normally. Operations on the same file are serialised by one lock per file, so
// overlapping calls from the Qt thread, the refresh thread and the callback server's thread never
// interleave their read-modify-write.
namespace quillora {

class SecureFileStorage {
 public:
  // What remove_item found and did.
  enum class RemoveResult {
    Removed,     // the item was there and is gone (document rewritten, or the file deleted)
    Absent,      // nothing stored under the key (or no document): nothing written
    Unreadable,  // the document could not be read: nothing written, the file stays
    Failed,      // the rewrite or the deletion failed: the item may still be stored
  };

  // No path: the text form of get_config_path("quillora_auth_token"). A given path is kept unchanged.
  explicit SecureFileStorage(std::optional<std::string> file_path = std::nullopt);
  // With a secure-storage object of the caller's (tests give one with its own key homes).
  SecureFileStorage(std::optional<std::string> file_path, std::unique_ptr<SecureStorage> secure_storage);

  // The item's value, or nullopt (also when the document cannot be read).
  std::optional<std::string> get_item(const std::string& key);
  // Stores the item, replacing an earlier value; a document that cannot be read is replaced by one
  // holding only this item.
  void set_item(const std::string& key, const std::string& value);
  // Removes the item; see RemoveResult.
  RemoveResult remove_item(const std::string& key);
  // Deletes the document file (used to sign out when the document cannot be read any more).
  // True when no file is left at the path.
  bool delete_document();

  const std::string file_path;
  const std::unique_ptr<SecureStorage> secure_storage;
};

// The name under which the authentication service makes its store.
using FileStorage = SecureFileStorage;

}  // namespace quillora
