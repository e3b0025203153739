// The whole journey in the real program: serves the generated test model from
// a loopback HTTPS hub, runs the test host with a catalog row for it and the
// journey script, and afterwards looks for server processes left behind.
//
//   journey_driver <test host> <engine folder> <journey script> <model file> <artifacts folder>
//
// The program finds its engine beside its own executable, so the test host is
// copied into a folder of this run next to a link to the build's engine.
// Runs inside run_isolated.sh, so XDG_DATA_HOME is a fresh folder of this run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <ossilan/fetch/hash.h>
#include <ossilan/fetch/http.h>

#include "test_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace testing = ossilan::fetch::testing;

namespace {

std::string host_of(std::string_view prefix) {
    prefix.remove_prefix(std::string_view("https://").size());
    prefix.remove_suffix(1);
    return std::string(prefix);
}

// Processes whose command line names `needle` (the model path of this run).
std::vector<pid_t> processes_naming(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (line.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: journey_driver <test host> <engine> <script> <model> <artifacts>\n";
        return 2;
    }
    const fs::path built_host = argv[1], engine = argv[2], script = argv[3], model = argv[4], artifacts = argv[5];
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (!data_home || !*data_home) {
        std::cerr << "journey_driver: run it under run_isolated.sh (XDG_DATA_HOME unset)\n";
        return 2;
    }
    const fs::path work = fs::path(data_home).parent_path() / "journey";
    fs::create_directories(work / "bin");
    const fs::path host = work / "bin" / built_host.filename();
    fs::copy_file(built_host, host, fs::copy_options::overwrite_existing);
    fs::create_directory_symlink(fs::absolute(engine), work / "bin" / "engine");

    auto digest = ossilan::fetch::sha256_file(model);
    if (!digest) {
        std::cerr << "journey_driver: cannot read " << model << "\n";
        return 2;
    }
    const auto bytes = fs::file_size(model);
    const std::string hub = host_of(ossilan::fetch::hub_prefix);
    const std::string delivery = std::string(ossilan::fetch::delivery_prefixes[0]);
    const std::string file_name = "Tiny-Test-Q4_K_M.gguf";
    const std::string path = "/ossilan-test/Tiny-Test-GGUF/resolve/0123456789abcdef0123456789abcdef01234567/" + file_name;

    std::vector<std::string> names = {hub};
    for (auto prefix : ossilan::fetch::delivery_prefixes) names.push_back(host_of(prefix));
    fs::create_directories(work / "cert");
    const auto cert = testing::make_test_certificate(work / "cert", names);
    // The hub sends its one redirect to the delivery host, which serves the
    // file slowly enough for a pause by hand: 64 KiB every 60 ms.
    testing::TestServer server(cert, [&](const testing::Request& request) {
        if (request.host.starts_with(hub) && request.target == path) {
            return testing::Reply{.status = 302, .headers = {{"Location", delivery + "tiny" + path}}};
        }
        if (request.target == "/tiny" + path) {
            auto reply = testing::serve_file_range(request, model);
            reply.pace = 60ms;
            return reply;
        }
        return testing::Reply{.status = 404};
    });

    const nlohmann::json catalog = nlohmann::json::array({{
        {"id", "compact"},
        {"name", "Tiny Test"},
        {"url", std::string(ossilan::fetch::hub_prefix) + path.substr(1)},
        {"sha256", ossilan::fetch::to_hex(*digest)},
        {"bytes", bytes},
        {"kv_bytes", 1024},
    }});

    const pid_t child = fork();
    if (child == 0) {
        setenv("OSSILAN_TEST_SCRIPT", script.c_str(), 1);
        setenv("OSSILAN_TEST_ARTIFACTS", artifacts.c_str(), 1);
        setenv("OSSILAN_TEST_CATALOG", catalog.dump().c_str(), 1);
        setenv("OSSILAN_TEST_HUB_PORT", std::to_string(server.port()).c_str(), 1);
        setenv("OSSILAN_TEST_HUB_CA", cert.ca_file.c_str(), 1);
        setenv("OSSILAN_TEST_BUDGET_MIB", "8192", 1);
        // The server inherits the program's environment: one thread keeps it
        // quick on a machine busy with other tests (the command line stays).
        setenv("LLAMA_ARG_THREADS", "1", 1);
        // Five replies of the real server on a busy machine take their time.
        setenv("OSSILAN_TEST_DEADLINE_S", "240", 1);
        execl(host.c_str(), host.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    int failures = 0;
    if (code != 0) {
        std::cout << "FAIL the program ended with " << code << ", not 0\n";
        ++failures;
    }
    // The server gets its model path from this run's data folder.
    std::this_thread::sleep_for(200ms);
    auto left = processes_naming(fs::path(data_home) / "");
    std::erase(left, getpid());
    if (!left.empty()) {
        std::cout << "FAIL " << left.size() << " server process(es) left behind\n";
        for (pid_t pid : left) kill(pid, SIGKILL);
        ++failures;
    } else {
        std::cout << "ok   no server process left behind\n";
    }
    bool fetched = false;
    for (const auto& request : server.requests()) fetched |= request.target == "/tiny" + path;
    if (!fetched) {
        std::cout << "FAIL the model was never fetched from the loopback hub\n";
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
