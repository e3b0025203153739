// Shared by the download benchmarks: a scratch folder, a large generated
// file, and timing of a child program with its peak memory.
#pragma once

#include "ossilan/testing/temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

using ScratchDir = ossilan::testing::TempDir;

// `bytes` of varied content, written in 1 MiB pieces.
inline void make_file(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& c : block) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written));
        out.write(block.data(), n);
        written += static_cast<std::uint64_t>(n);
    }
}

// Reads the file once so every contender starts from the page cache.
inline void warm(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
}

struct ChildRun {
    double seconds = 0;
    long peak_rss_kib = 0;
    int status = -1;
};

// Runs `argv` with standard output sent to /dev/null.
inline ChildRun run_child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    ChildRun run;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_rss_kib = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline std::uint64_t size_from_args(int argc, char** argv, std::uint64_t default_mib = 1024) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : default_mib;
    return (mib == 0 ? default_mib : mib) << 20;
}

}  // namespace bench
