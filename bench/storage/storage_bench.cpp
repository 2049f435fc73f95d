// Figures for the secure storage: one encrypt+decrypt of a 2 KB session record (here and, in the
// same run, Python's cryptography doing the same), and one storage key selection per road.
// Run: bench_storage [--benchmark_filter=...]

#include "core/logger_service.h"
#include "core/python_json.h"
#include "platform/credential_store.h"
#include "storage/fernet.h"
#include "storage/secure_storage.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace quillora;

class MemoryStore : public CredentialStore {
 public:
  CredentialReadResult::Status status = CredentialReadResult::Status::found;
  std::string key;
  CredentialReadResult read(const std::string&, const std::string&) override {
    if (status != CredentialReadResult::Status::found) return {status, {}, "not available"};
    return {CredentialReadResult::Status::found, key, {}};
  }
  void write(const std::string&, const std::string&, const std::string&) override {
    throw CredentialStoreError("not available");
  }
};

// A session document of about 2 KB, as the user store keeps it.
nlohmann::ordered_json session_record() {
  nlohmann::ordered_json session = {
      {"access_token", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(1350, 'a') + ".sig"},
      {"refresh_token", "r3fr3sh-" + std::string(40, 'b')},
      {"expires_at", 1767225600},
      {"token_type", "bearer"},
      {"user", {{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"email", "ren\xc3\xa9@example.com"},
                {"user_metadata", {{"full_name", "Ren\xc3\xa9 Example"}, {"avatar_url", "https://example.com/" + std::string(300, 'c')}}}}}};
  return {{"session", python_json::dumps_compact(session)}};
}

std::filesystem::path scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("quillora-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_RecordEncryptDecrypt2KB(benchmark::State& state) {
  auto store = std::make_shared<MemoryStore>();
  store->key = fernet::generate_key();
  SecureStorage storage(SecureStorageOptions{store, scratch_dir() / "unused", MachineFacts{}, nullptr});
  const auto record = session_record();
  state.counters["record_bytes"] = static_cast<double>(python_json::dumps_compact(record).size());
  for (auto _ : state) {
    const std::string token = storage.encrypt_data(record);
    benchmark::DoNotOptimize(storage.decrypt_data(token));
  }
}
BENCHMARK(BM_RecordEncryptDecrypt2KB);

void BM_FernetOnlyEncryptDecrypt2KB(benchmark::State& state) {
  const fernet::Fernet cipher(fernet::generate_key());
  const std::string plain = python_json::dumps_compact(session_record());
  for (auto _ : state) benchmark::DoNotOptimize(cipher.decrypt(cipher.encrypt(plain)));
}
BENCHMARK(BM_FernetOnlyEncryptDecrypt2KB);

void BM_KeySelectionCredentialStore(benchmark::State& state) {
  auto store = std::make_shared<MemoryStore>();
  store->key = fernet::generate_key();
  SecureStorage storage(SecureStorageOptions{store, scratch_dir() / "unused", MachineFacts{}, nullptr});
  for (auto _ : state) benchmark::DoNotOptimize(storage.get_encryption_key_with_fallback());
}
BENCHMARK(BM_KeySelectionCredentialStore)->Unit(benchmark::kMicrosecond);

// The real Secret Service: run the program inside tests/storage/with_dbus.sh keyring.
void BM_KeySelectionSecretService(benchmark::State& state) {
  auto store = make_secret_service_credential_store();
  if (store->read(SERVICE_NAME, KEYRING_USERNAME).status == CredentialReadResult::Status::unavailable) {
    state.SkipWithError("no Secret Service on the session bus");
    return;
  }
  store->write(SERVICE_NAME, KEYRING_USERNAME, fernet::generate_key());
  SecureStorage storage(SecureStorageOptions{store, scratch_dir() / "unused", MachineFacts{}, nullptr});
  for (auto _ : state) benchmark::DoNotOptimize(storage.get_encryption_key_with_fallback());
}
BENCHMARK(BM_KeySelectionSecretService)->Unit(benchmark::kMillisecond);

void BM_KeySelectionFallbackFile(benchmark::State& state) {
  auto store = std::make_shared<MemoryStore>();
  store->status = CredentialReadResult::Status::unavailable;
  const auto path = scratch_dir() / ".keyfile.enc";
  SecureStorage storage(SecureStorageOptions{store, path, std::nullopt, nullptr});
  storage._save_key_to_fallback(fernet::generate_key());
  for (auto _ : state) benchmark::DoNotOptimize(storage.get_encryption_key_with_fallback());
}
BENCHMARK(BM_KeySelectionFallbackFile)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Only(benchmark::State& state) {
  const std::string fp(64, 'a');
  const std::string salt = fallback_salt_for(fp);
  for (auto _ : state) benchmark::DoNotOptimize(_derive_master_key(fp, salt));
}
BENCHMARK(BM_Pbkdf2Only)->Unit(benchmark::kMillisecond);

// Python's cryptography on the same record: json.dumps + Fernet encrypt, decrypt + json.loads.
void python_figures() {
  const auto dir = scratch_dir();
  const auto record_path = dir / "record.json";
  std::ofstream(record_path) << python_json::dumps_compact(session_record());
  const std::string script =
      "import json, sys, timeit\n"
      "from cryptography.fernet import Fernet\n"
      "record = json.load(open(sys.argv[1]))\n"
      "f = Fernet(Fernet.generate_key())\n"
      "def rec():\n"
      "    json.loads(f.decrypt(f.encrypt(json.dumps(record, separators=(',', ':')).encode())).decode())\n"
      "plain = json.dumps(record, separators=(',', ':')).encode()\n"
      "def raw():\n"
      "    f.decrypt(f.encrypt(plain))\n"
      "for name, fn in (('python_record_encrypt_decrypt_2KB', rec), ('python_fernet_only_encrypt_decrypt_2KB', raw)):\n"
      "    n = 5000\n"
      "    best = min(timeit.repeat(fn, number=n, repeat=5)) / n\n"
      "    print('%-45s %8.2f us' % (name, best * 1e6))\n";
  const auto script_path = dir / "bench.py";
  std::ofstream(script_path) << script;
  std::fflush(stdout);
  const std::string command = "/usr/bin/python3 " + script_path.string() + " " + record_path.string();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "python figures failed\n");
}

}  // namespace

int main(int argc, char** argv) {
  quillora::get_logger("utils.secure_storage")->set_level(spdlog::level::off);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nPython (cryptography %s) in the same run, best of 5 x 5000:\n", "via /usr/bin/python3");
  python_figures();
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
  return 0;
}
