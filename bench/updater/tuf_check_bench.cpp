// Wall time of one forced update check (root rotation probe, timestamp, snapshot, targets, choice of
// release) from an empty metadata cache against a repository served on 127.0.0.1, for this client and
// for tuf-js on the same repository in the same run.
// Usage: updater_tuf_check_bench [RUNS]   (needs scripts/install-test-tools to have run)
#include "repo_server.h"
#include "updater/tuf/update_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    std::printf("%-44s runs %3zu  median %8.2f ms  mean %8.2f ms  min %8.2f ms  max %8.2f ms\n", what, ms.size(),
                ms[ms.size() / 2], mean, ms.front(), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string node = QUILLORA_NODE_EXECUTABLE;
    const std::string tools = QUILLORA_TUF_TOOLS_DIR;
    std::string pattern = (fs::temp_directory_path() / "tuf-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    run("'" + node + "' '" + tools + "/make-repo.mjs' update '" + (dir / "gen").string() + "'");
    if (!fs::exists(dir / "gen" / "root.json")) {
        std::cerr << "cannot build the repository (run scripts/install-test-tools)\n";
        return 1;
    }
    quillora::tuf::testing::RepoServer server(dir / "gen" / "repo");

    std::vector<double> ours;
    for (int i = 0; i < runs; ++i) {
        const fs::path cache = dir / ("client-" + std::to_string(i));
        fs::create_directories(cache / "metadata");
        fs::copy_file(dir / "gen" / "root.json", cache / "metadata" / "root.json");
        const auto start = Clock::now();
        quillora::tuf::UpdateClient client({"quillora", cache / "install", "0.2.1", cache / "metadata",
                                            server.url() + "/metadata/", cache / "targets",
                                            server.url() + "/targets/", cache / "staging"});
        auto release = client.check_for_updates();
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!release) {
            std::cerr << "this client found no update\n";
            return 1;
        }
    }

    // tuf-js times each check inside one Node process (no start-up), then once with start-up included.
    const std::string reference = "'" + node + "' '" + tools + "/reference-client.mjs' '" +
                                  (dir / "gen" / "root.json").string() + "' '" + (dir / "tufjs").string() + "' '" +
                                  server.url() + "' '' 10000 ";
    const auto timed = nlohmann::json::parse(run(reference + std::to_string(runs)), nullptr, false);
    if (!timed.is_object() || !timed.value("ok", false)) {
        std::cerr << "tuf-js failed: " << timed.dump() << "\n";
        return 1;
    }
    std::vector<double> theirs = timed["millis"].get<std::vector<double>>();
    std::vector<double> theirs_process;
    for (int i = 0; i < std::min(runs, 5); ++i) {
        fs::remove_all(dir / "tufjs");
        const auto start = Clock::now();
        run(reference + "1");
        theirs_process.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    report("this client (forced check, empty cache)", ours);
    report("tuf-js (forced check, empty cache)", theirs);
    report("tuf-js incl. Node start-up (one process)", theirs_process);
    fs::remove_all(dir);
    return 0;
}
