#pragma once

// The per-user credential store that keeps one secret text under a service name and a user name.
// On Linux it is the Secret Service (libsecret): a password item with the attributes
// target = "<service>/<username>" and user name = <username>.

#include <memory>
#include <stdexcept>
#include <string>

namespace quillora {

// A write that the store refused, or a store that cannot be reached.
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CredentialReadResult {
  enum class Status {
    found,        // `secret` holds the stored text (may be empty)
    not_found,    // the store answered and holds no such entry
    unavailable,  // no store to ask (no session bus, no Secret Service on it)
    failed,       // the store is there but the read failed (locked entry, bus error, bad data)
  };
  Status status = Status::not_found;
  std::string secret;
  std::string error;  // why, for unavailable and failed; never holds the secret
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialReadResult read(const std::string& service, const std::string& username) = 0;
  // Creates the entry or replaces the one with the same target. Throws CredentialStoreError.
  virtual void write(const std::string& service, const std::string& username,
                     const std::string& secret) = 0;
};

// The Secret Service on the session bus. Reads never prompt to unlock a locked collection: a locked
// entry is reported as `failed`, so that nothing is written over a key that could not be read.
std::shared_ptr<CredentialStore> make_secret_service_credential_store();

}  // namespace quillora
