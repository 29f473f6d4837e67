#include "run.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pkt64::test {

namespace fs = std::filesystem;

bool under_valgrind() { return std::getenv("PKT64_TEST_UNDER_VALGRIND") != nullptr; }

fs::path fresh_dir(std::string const& name)
{
    fs::path const d = fs::temp_directory_path() / ("pkt64-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string read_file(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(fs::path const& p, std::string const& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string le_bytes(std::vector<Words> const& packets)
{
    std::string s;
    for (auto const& p : packets)
        for (std::uint32_t w : {p.ew1, p.ew2})
            for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((w >> (8 * i)) & 0xFFu));
    return s;
}

void exec_program(std::string const& program, std::vector<std::string> const& argv)
{
    std::vector<char*> args;
    std::string const emulator = PKT64_TEST_EMULATOR;
    std::string const argv0 = argv.empty() ? std::string() : argv[0];
    std::string const* exe = &program;
    if (!emulator.empty()) {
        // qemu-user: `qemu -0 ARGV0 PROGRAM ARGS...` gives the program its argv[0].
        exe = &emulator;
        for (char const* a : {emulator.c_str(), "-0", argv0.c_str(), program.c_str()})
            args.push_back(const_cast<char*>(a));
        for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    } else {
        for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    char* const no_env[] = {nullptr};
    execve(exe->c_str(), args.data(), no_env);
}

Result run(std::string const& program, std::vector<std::string> const& argv, Options const& opt)
{
    static int serial = 0;
    fs::path const dir = fresh_dir("run" + std::to_string(serial++));
    fs::path const out_path = dir / "stdout";
    fs::path const err_path = dir / "stderr";

    int broken[2] = {-1, -1};
    if (opt.stdout_kind == Stdout::broken_pipe) {
        if (pipe(broken) != 0) throw std::runtime_error("pipe");
        close(broken[0]);  // no reader anywhere before the program writes
    }

    pid_t const pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        int const err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        close(err);
        switch (opt.stdout_kind) {
        case Stdout::capture:
        case Stdout::to_path: {
            std::string const path = opt.stdout_kind == Stdout::capture ? out_path.string() : opt.stdout_path;
            int const out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            close(out);
            break;
        }
        case Stdout::closed: close(1); break;
        case Stdout::broken_pipe:
            dup2(broken[1], 1);
            close(broken[1]);
            signal(SIGPIPE, SIG_DFL);
            break;
        }
        exec_program(program, argv);
        _exit(127);
    }
    if (broken[1] >= 0) close(broken[1]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    Result r;
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    fs::remove_all(dir);
    return r;
}

}  // namespace pkt64::test
