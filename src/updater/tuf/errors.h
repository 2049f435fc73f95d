#pragma once

#include <stdexcept>
#include <string>

namespace quillora::tuf {

// Why an operation of the update client failed. Only `transport` means the repository could not be
// reached or did not deliver a whole answer; every other reason means that what arrived (or what is
// cached) cannot be trusted or used, or that local work failed.
enum class FailureReason {
    transport,               // refused, DNS, TLS, time-out, HTTP error status, short body
    length_exceeded,         // a download went past its size cap or signed length
    malformed,               // not valid metadata (JSON, fields, types, spec version)
    unsigned_metadata,       // threshold of valid signatures not reached
    bad_version,             // rollback, or a version other than the one expected
    expired,                 // metadata expired at the reference time
    length_or_hash_mismatch, // a file does not match the length or hashes recorded for it
    repository,              // any other inconsistency of the repository (missing entry, wrong type)
    archive,                 // the update archive cannot be unpacked safely
    local_io,                // the local cache or staging folder could not be read or written
};

const char* to_string(FailureReason reason) noexcept;

// Every failure of the update client is a TufError. `is_transport()` sorts it into the two kinds the
// updater reports: network (true) or verification (false).
class TufError : public std::runtime_error {
public:
    TufError(FailureReason reason, const std::string& message)
        : std::runtime_error(message), reason_(reason) {}

    FailureReason reason() const noexcept { return reason_; }
    bool is_transport() const noexcept { return reason_ == FailureReason::transport; }

private:
    FailureReason reason_;
};

}  // namespace quillora::tuf
