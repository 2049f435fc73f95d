// Every scenario builds a signed repository with the Node tooling, serves it on 127.0.0.1 and runs it
// through this client and through the reference client (tuf-js); both must reach the expected verdict.
#include "updater/tuf/update_client.h"

#include "repo_server.h"
#include "support/process.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "updater/updater_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::tuf {
namespace {

namespace fs = std::filesystem;

enum class Stage { none, construct, refresh, download, unpack };

const char* to_string(Stage stage) {
    switch (stage) {
    case Stage::none: return "none";
    case Stage::construct: return "construct";
    case Stage::refresh: return "refresh";
    case Stage::download: return "download";
    case Stage::unpack: return "unpack";
    }
    return "?";
}

enum class Serve { normally, refused_port, stalling };

struct Scenario {
    const char* name;
    Stage fails_at;              // where this client must stop (none: the whole road succeeds)
    FailureReason reason;        // why, when it stops
    const char* release;         // the release this client must choose ("" for none)
    std::optional<std::string> prerelease = std::nullopt;
    bool two_runs = false;       // a first run on repo/ succeeds, the verdict is the run on repo2/
    Serve serve = Serve::normally;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

struct Verdict {
    Stage failed_at = Stage::none;
    std::optional<FailureReason> reason;
    bool transport = false;
    std::string message;
    std::string release;
    bool absorbed = false;  // the check answered "no release" and kept the refresh failure
    std::vector<std::uint64_t> progress;
    std::optional<InstallRequest> install;
};

std::string node(const std::vector<std::string>& args) {
    std::vector<std::string> command{QUILLORA_NODE_EXECUTABLE};
    command.insert(command.end(), args.begin(), args.end());
    return test::run_command(test::command_line(command) + " 2>&1");
}

// One generated repository served on 127.0.0.1, with a private cache for each client.
class RepoFixture : public ::testing::Test {
protected:
    void prepare(const Scenario& scenario) {
        scenario_ = scenario;
        ASSERT_TRUE(test::npm_test_tool_installed("tuf", "tuf-js"));
        ASSERT_NO_FATAL_FAILURE(quillora::testing::make_scenario_repo(scenario_.name, dir_ / "gen"));
        server_ = std::make_unique<testing::RepoServer>(dir_ / "gen" / "repo");
        if (scenario_.serve == Serve::stalling) server_->stall("timestamp.json");
        url_ = scenario_.serve == Serve::refused_port ? "http://127.0.0.1:" + std::to_string(quillora::testing::free_port())
                                                       : server_->url();
    }

    int reference_timeout_ms() const { return scenario_.serve == Serve::stalling ? 1000 : 10000; }

    nlohmann::json run_reference() {
        std::vector<std::string> args = {std::string(QUILLORA_TUF_TOOLS_DIR) + "/reference-client.mjs",
                                         (dir_ / "gen" / "root.json").string(), (dir_ / "tufjs").string(), url_,
                                         scenario_.release, std::to_string(reference_timeout_ms())};
        const std::string out = node(args);
        auto result = nlohmann::json::parse(out, nullptr, false);
        EXPECT_TRUE(result.is_object()) << out;
        return result.is_object() ? result : nlohmann::json{{"ok", false}, {"error", out}};
    }

    Verdict run_client(const std::function<void(UpdaterOptions&)>& adjust = {}) {
        Verdict verdict;
        ClientConfig config{"quillora",
                            dir_ / "install",
                            "0.2.1",
                            dir_ / "client" / "metadata",
                            url_ + "/metadata/",
                            dir_ / "client" / "targets",
                            url_ + "/targets/",
                            dir_ / "client" / "staging"};
        fs::create_directories(config.metadata_dir);
        if (!fs::exists(config.metadata_dir / "root.json")) {
            fs::copy_file(dir_ / "gen" / "root.json", config.metadata_dir / "root.json");
        }
        UpdaterOptions options;
        options.fetch.connect_timeout = std::chrono::milliseconds(2000);
        options.fetch.idle_timeout = std::chrono::milliseconds(1000);
        if (adjust) adjust(options);

        Stage stage = Stage::construct;
        try {
            UpdateClient client(config, options);
            stage = Stage::refresh;
            auto release = client.check_for_updates(scenario_.prerelease);
            if (auto error = client.refresh_error()) {
                verdict.absorbed = true;
                EXPECT_FALSE(release.has_value());
                EXPECT_FALSE(client.new_targets().has_value());
                std::rethrow_exception(error);
            }
            if (!release) return verdict;
            verdict.release = release->filename;
            stage = Stage::download;
            bool started = client.download_and_apply_update(
                [&](std::uint64_t done, std::uint64_t expected) {
                    EXPECT_EQ(expected, release->info.length);
                    verdict.progress.push_back(done);
                },
                [&](const InstallRequest& request) {
                    verdict.install = request;
                    return true;
                });
            EXPECT_TRUE(started);
        } catch (const TufError& e) {
            verdict.failed_at = e.reason() == FailureReason::archive ? Stage::unpack : stage;
            verdict.reason = e.reason();
            verdict.transport = e.is_transport();
            verdict.message = e.what();
        }
        return verdict;
    }

    void expect_verdicts(const Verdict& mine, const nlohmann::json& reference) {
        const Scenario& s = scenario_;
        EXPECT_EQ(to_string(mine.failed_at), std::string(to_string(s.fails_at))) << mine.message;
        if (s.fails_at != Stage::none) {
            ASSERT_TRUE(mine.reason.has_value());
            EXPECT_EQ(to_string(*mine.reason), std::string(to_string(s.reason))) << mine.message;
            EXPECT_EQ(mine.transport, s.reason == FailureReason::transport);
            // Transport failures, size caps and missing signatures end the check quietly with the failure
            // kept; every other refresh failure is thrown.
            const bool quiet = s.reason == FailureReason::transport || s.reason == FailureReason::length_exceeded ||
                               s.reason == FailureReason::unsigned_metadata;
            EXPECT_EQ(mine.absorbed, s.fails_at == Stage::refresh && quiet);
        }
        if (s.fails_at == Stage::none || s.fails_at >= Stage::download) {
            EXPECT_EQ(mine.release, s.release);
        }
        // tuf-js checks metadata and the archive download; unpacking is this client's own step.
        const bool reference_accepts = s.fails_at == Stage::none || s.fails_at == Stage::unpack;
        EXPECT_EQ(reference.value("ok", false), reference_accepts) << reference.dump();
        if (reference_accepts && *s.release) {
            EXPECT_EQ(reference["target"]["path"], s.release);
        }
    }

    Scenario scenario_{};
    test::TempDir dir_;  // outlives the server, which is declared after it
    std::unique_ptr<testing::RepoServer> server_;
    std::string url_;
};

class ConformanceTest : public RepoFixture, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override { prepare(GetParam()); }
};

TEST_P(ConformanceTest, BothClientsReachTheSameVerdict) {
    const Scenario& s = GetParam();
    if (s.two_runs) {
        const Verdict first = run_client();
        ASSERT_EQ(first.failed_at, Stage::none) << first.message;
        ASSERT_TRUE(run_reference().value("ok", false));
        server_->set_root(dir_ / "gen" / "repo2");
    }
    const Verdict mine = run_client();
    const nlohmann::json reference = run_reference();
    expect_verdicts(mine, reference);

    if (s.fails_at == Stage::none && *s.release) {
        // Progress after every chunk, rising to the signed length; then the unpacked release is handed over.
        ASSERT_FALSE(mine.progress.empty());
        EXPECT_TRUE(std::is_sorted(mine.progress.begin(), mine.progress.end()));
        ASSERT_TRUE(mine.install.has_value());
        EXPECT_EQ(mine.install->src_dir, dir_ / "client" / "staging");
        EXPECT_EQ(mine.install->dst_dir, dir_ / "install");
        struct stat st {};
        ASSERT_EQ(::stat((mine.install->src_dir / "app" / "quillora").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR);
        EXPECT_TRUE(fs::exists(dir_ / "client" / "targets" / s.release));
    }
    if (std::string(s.name) == "root_rotation") {
        // Each verified root version replaced the cached one.
        std::ifstream in(dir_ / "client" / "metadata" / "root.json");
        EXPECT_EQ(nlohmann::json::parse(in)["signed"]["version"], 3);
    }
    if (std::string(s.name) == "update") {
        // Damaged cached metadata is fetched anew; a cached archive is reused only while it verifies.
        std::ofstream(dir_ / "client" / "metadata" / "targets.json") << "{damaged";
        const Verdict cached = run_client();
        EXPECT_EQ(cached.failed_at, Stage::none) << cached.message;
        EXPECT_TRUE(cached.progress.empty());
        std::ofstream(dir_ / "client" / "targets" / s.release, std::ios::app) << "tampered";
        const Verdict fetched = run_client();
        EXPECT_EQ(fetched.failed_at, Stage::none) << fetched.message;
        EXPECT_FALSE(fetched.progress.empty());
    }
    if (s.fails_at == Stage::unpack) {
        EXPECT_FALSE(fs::exists(dir_ / "client" / "escaped.txt"));
        EXPECT_FALSE(fs::exists(dir_ / "client" / "staging" / "app"));
    }
}

using R = FailureReason;
const Scenario kScenarios[] = {
    {"no_update", Stage::none, R::transport, ""},
    {"update", Stage::none, R::transport, "quillora-0.3.0.tar.gz"},
    {"required", Stage::none, R::transport, "quillora-0.2.2.tar.gz"},
    {"prerelease", Stage::none, R::transport, ""},
    {"prerelease", Stage::none, R::transport, "quillora-0.3.0b1.tar.gz", "b"},
    {"version_order", Stage::none, R::transport, "quillora-0.10.0.tar.gz"},
    {"consistent_snapshot", Stage::none, R::transport, "quillora-0.2.2.tar.gz"},
    {"root_rotation", Stage::none, R::transport, "quillora-0.2.2.tar.gz"},
    {"root_rotation_without_old_threshold", Stage::refresh, R::unsigned_metadata, ""},
    {"expired_root", Stage::refresh, R::expired, ""},
    {"expired_timestamp", Stage::refresh, R::expired, ""},
    {"expired_snapshot", Stage::refresh, R::expired, ""},
    {"expired_targets", Stage::refresh, R::expired, ""},
    {"bad_signature", Stage::refresh, R::unsigned_metadata, ""},
    {"too_few_signatures", Stage::refresh, R::unsigned_metadata, ""},
    {"rollback_timestamp", Stage::refresh, R::bad_version, "", std::nullopt, true},
    {"rollback_snapshot", Stage::refresh, R::bad_version, "", std::nullopt, true},
    {"rollback_targets", Stage::refresh, R::bad_version, "", std::nullopt, true},
    {"snapshot_hash_mismatch", Stage::refresh, R::length_or_hash_mismatch, ""},
    {"snapshot_length_mismatch", Stage::refresh, R::length_exceeded, ""},
    {"targets_hash_mismatch", Stage::refresh, R::length_or_hash_mismatch, ""},
    {"targets_length_mismatch", Stage::refresh, R::length_exceeded, ""},
    {"oversized_timestamp", Stage::refresh, R::length_exceeded, ""},
    {"archive_bad_hash", Stage::download, R::length_or_hash_mismatch, "quillora-0.2.2.tar.gz"},
    {"archive_bad_length", Stage::download, R::length_exceeded, "quillora-0.2.2.tar.gz"},
    {"archive_escaping_path", Stage::unpack, R::archive, "quillora-0.2.2.tar.gz"},
    {"unreachable", Stage::refresh, R::transport, "", std::nullopt, false, Serve::refused_port},
    {"stalling_server", Stage::refresh, R::transport, "", std::nullopt, false, Serve::stalling},
    {"damaged_cached_root", Stage::construct, R::unsigned_metadata, ""},
};

std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) {
    std::string name = info.param.name;
    if (info.param.prerelease) name += "_with_" + *info.param.prerelease;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ConformanceTest, ::testing::ValuesIn(kScenarios), scenario_name);

class ClientLimitsTest : public RepoFixture {};

TEST_F(ClientLimitsTest, RootRotationStopsAfterTheConfiguredNumberOfSteps) {
    prepare({"root_rotation", Stage::none, R::transport, ""});
    // Only version 2 is taken; the timestamp, signed under version 3's keys, then fails.
    const Verdict verdict = run_client([](UpdaterOptions& options) { options.max_root_rotations = 1; });
    EXPECT_EQ(verdict.failed_at, Stage::refresh);
    EXPECT_EQ(verdict.reason, R::unsigned_metadata) << verdict.message;
    std::ifstream in(dir_ / "client" / "metadata" / "root.json");
    EXPECT_EQ(nlohmann::json::parse(in)["signed"]["version"], 2);
}

TEST_F(ClientLimitsTest, ExpiryIsJudgedAtTheInjectedReferenceTime) {
    prepare({"update", Stage::none, R::transport, ""});
    // The repository's metadata expires in 30 days.
    const Verdict later = run_client([](UpdaterOptions& options) {
        options.clock = [] { return std::time(nullptr) + 31 * 86400; };
    });
    EXPECT_EQ(later.reason, R::expired) << later.message;
    const Verdict now = run_client();
    EXPECT_EQ(now.failed_at, Stage::none) << now.message;
}

}  // namespace
}  // namespace quillora::tuf
