// Linux form of the server's "job": a new process group led by the server,
// PR_SET_PDEATHSIG(SIGKILL) so the server dies with the spawning thread's
// process, SIGTERM to the group as the break signal, and SIGKILL to the group
// as the termination of the job.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "durations.h"
#include "process.h"

extern char** environ;

namespace ossilan::engine::detail {

namespace {

std::optional<ExitStatus> decode_wait_status(int status) {
    if (WIFEXITED(status)) return ExitStatus::code(static_cast<std::uint32_t>(WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) return ExitStatus::signal(static_cast<std::uint32_t>(WTERMSIG(status)));
    return std::nullopt;
}

// Waits for `pid` without limit and reaps it.
Result<ExitStatus, IoError> reap_blocking(int pid) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("waitpid"));
        }
        if (auto s = decode_wait_status(status)) return *s;
    }
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe, IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno("pipe2"));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Closes every descriptor from `first` to `last`, close-on-exec or not.
void close_fds(unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // Kernels before 5.9: one by one, up to the descriptor limit.
    struct rlimit limit{};
    unsigned top = last;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur - 1 < top)
        top = static_cast<unsigned>(limit.rlim_cur - 1);
    for (unsigned fd = first; fd <= top; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(int parent, int null_fd, int out_fd, int err_fd, int report_fd,
                             const char* path, char* const* argv, char* const* envp) {
    auto fail = [report_fd](int code) {
        while (::write(report_fd, &code, sizeof code) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) fail(ESRCH);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_fd, STDERR_FILENO) < 0)
        fail(errno);
    // Descriptors the program opened without close-on-exec (or that a library
    // opened) stay out of the server; only the report pipe is kept until exec
    // closes it.
    const unsigned first = STDERR_FILENO + 1;
    const unsigned keep = static_cast<unsigned>(report_fd);
    if (keep >= first) {
        if (keep > first) close_fds(first, keep - 1);
        close_fds(keep + 1, ~0U);
    } else {
        close_fds(first, ~0U);
    }
    ::execve(path, argv, envp);
    fail(errno);
    ::_exit(127);
}

}  // namespace

void pass_api_key(Command& command, const std::string& key) {
    std::erase_if(command.env, [](const auto& pair) { return pair.first == "LLAMA_API_KEY"; });
    command.env.emplace_back("LLAMA_API_KEY", key);
}

Result<SpawnedChild, IoError> spawn_in_job(const Command& command) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> arg_texts;
    arg_texts.push_back(command.program.string());
    arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_texts) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_texts;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                          [&](const auto& kv) { return kv.first == name; });
        if (!replaced) env_texts.emplace_back(entry);
    }
    // Set one after the other: a later pair of the same name wins.
    for (auto it = command.env.begin(); it != command.env.end(); ++it) {
        const bool set_again = std::any_of(std::next(it), command.env.end(),
                                           [&](const auto& kv) { return kv.first == it->first; });
        if (!set_again) env_texts.push_back(it->first + "=" + it->second);
    }
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto pump_stop = OSSILAN_TRY(PumpStop::make());
    UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd) return std::unexpected(IoError::from_errno("open"));
    auto out = OSSILAN_TRY(make_pipe());
    auto err = OSSILAN_TRY(make_pipe());
    auto report = OSSILAN_TRY(make_pipe());

    const std::string path = command.program.string();
    const int parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(IoError::from_errno("fork"));
    if (pid == 0)
        exec_child(parent, null_fd.get(), out.write.get(), err.write.get(), report.write.get(),
                   path.c_str(), argv.data(), envp.data());

    // The parent keeps no write end, so the pumps see end of data at the exit.
    out.write.reset();
    err.write.reset();
    report.write.reset();
    null_fd.reset();
    // Also set here, so the group exists whichever side runs first.
    ::setpgid(pid, pid);

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report.read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        ::kill(pid, SIGKILL);
        (void)reap_blocking(pid);
        return std::unexpected(IoError::from_os(OsError{"execve", child_errno}));
    }
    return SpawnedChild{pid, std::move(out.read), std::move(err.read), std::move(pump_stop)};
}

RunningChild::RunningChild(SpawnedChild child)
    : pid_(child.pid),
      process_held_(true),
      group_held_(true),
      stdout_(std::move(child.stdout_read)),
      stderr_(std::move(child.stderr_read)),
      pump_stop_(std::move(child.pump_stop)),
      pumps_(std::vector<std::thread>{}) {}

RunningChild::~RunningChild() {
    stop(std::chrono::milliseconds(200));
    (void)end_group();
}

void RunningChild::add_pump(std::thread pump) {
    if (!pumps_) pumps_.emplace();
    pumps_->push_back(std::move(pump));
}

Result<ExitStatus, IoError> RunningChild::end_group() {
    if (!group_held_) return std::unexpected(IoError::own(IoKind::InvalidInput, "child already reaped"));
    // The leader is not reaped yet, so the group id is still ours to signal.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // also if it has left its group
    group_held_ = false;
    return reap_blocking(pid_);
}

// The exit is read without reaping: the leader stays a zombie until the group
// has been killed, so its pid (the group id) cannot be handed to another
// process before the kill.
Result<std::optional<ExitStatus>, IoError> RunningChild::try_wait() {
    auto exit = OSSILAN_TRY(peek_exit());
    if (!exit) return std::nullopt;
    process_held_ = false;
    stdout_.reset();
    stderr_.reset();
    return exit;
}

Result<std::optional<ExitStatus>, IoError> RunningChild::peek_exit() const {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("waitid"));
        }
        if (info.si_pid == 0) return std::nullopt;
        if (info.si_code == CLD_EXITED) return ExitStatus::code(static_cast<std::uint32_t>(info.si_status));
        return ExitStatus::signal(static_cast<std::uint32_t>(info.si_status));
    }
}

Result<std::optional<ExitStatus>, IoError> RunningChild::wait_for_exit(Duration grace) {
    const auto start = Clock::now();
    grace = non_negative(grace);
    for (;;) {
        if (auto exit = OSSILAN_TRY(peek_exit())) return exit;
        const auto elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);
        if (elapsed >= grace) return std::nullopt;
        std::this_thread::sleep_for(std::min<Duration>(grace - elapsed, std::chrono::milliseconds(20)));
    }
}

Result<ExitStatus, IoError> RunningChild::graceful_stop(Duration grace) {
    if (!process_held_) {
        end_group();
        return std::unexpected(IoError::own(IoKind::InvalidInput, "child already reaped"));
    }
    std::optional<ExitStatus> seen;
    std::optional<IoError> poll_error;
    if (pid_ != 0 && ::kill(-pid_, SIGTERM) == 0) {
        if (auto r = wait_for_exit(grace)) seen = *r;
        else poll_error = r.error();
    }
    process_held_ = false;
    stdout_.reset();
    stderr_.reset();
    // The process is reaped in every case; an exit seen during the grace wins.
    auto reaped = end_group();
    if (poll_error) return std::unexpected(*poll_error);
    if (seen) return *seen;
    return reaped;
}

void RunningChild::stop(Duration grace) {
    (void)graceful_stop(grace);
    // The group is gone; whatever still holds the pipes does not hold the stop.
    pump_stop_.request();
    auto pumps = std::exchange(pumps_, std::nullopt);
    if (!pumps) return;
    for (auto& t : *pumps) {
        if (t.joinable()) t.join();
    }
}

}  // namespace ossilan::engine::detail
