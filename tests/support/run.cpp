/*
 * Runs a program as a child process and gives back its exit status and output, with the file
 * helpers that tests need around that. Each run gets a fresh directory, points the child's
 * standard streams at files there, waits for the child to end, then reads the files and removes
 * the directory. Because output goes to files and not to pipes, the child cannot block on a full
 * pipe while the parent waits. The POSIX half uses fork and execve, the other half CreateProcess.
 */
#include "run.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#define PKT64_GETPID _getpid
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#define PKT64_GETPID getpid
#endif

namespace pkt64::test {

namespace fs = std::filesystem;

// Only the variable's presence counts, not its value.
bool under_valgrind() { return std::getenv("PKT64_TEST_UNDER_VALGRIND") != nullptr; }

fs::path temp_path(std::string const& name)
{
    // The process id keeps test processes that run at the same time apart.
    return fs::temp_directory_path() / ("pkt64-test-" + std::to_string(PKT64_GETPID()) + "-" + name);
}

fs::path fresh_dir(std::string const& name)
{
    fs::path const d = fs::temp_directory_path() / ("pkt64-test-" + std::to_string(PKT64_GETPID()) + "-" + name);
    // Clears what an earlier process with the same id may have left; a missing directory is no
    // error here.
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string read_file(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    // For a missing or empty file this inserts nothing, and the result is an empty string.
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
    // Shifts make the byte order independent of the host: 0x40000000 becomes 00 00 00 40, with ew1
    // ahead of ew2.
    for (auto const& p : packets)
        for (std::uint32_t w : {p.ew1, p.ew2})
            for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((w >> (8 * i)) & 0xFFu));
    return s;
}

#if !defined(_WIN32)

// Returns only if execve fails, so the caller must end the child itself.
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
        // Starts at 1 because argv[0] has already gone in after -0.
        for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    } else {
        for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    }
    // execve finds the end of the list by this null. The other entries borrow from strings that
    // must stay alive until the call.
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
        // Closed before fork, so the child does not inherit a read end either.
        close(broken[0]);  // no reader anywhere before the program writes
    }

    pid_t const pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Status 126 marks a failed chdir, 127 below a failed exec.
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
            // An ignored signal stays ignored across execve, and slow_test.cpp ignores SIGPIPE in
            // the parent. Without this reset the program would start with it ignored.
            signal(SIGPIPE, SIG_DFL);
            break;
        }
        exec_program(program, argv);
        // _exit, not exit: the child must not flush stdio buffers copied from the parent or run
        // its exit handlers.
        _exit(127);
    }
    if (broken[1] >= 0) close(broken[1]);
    int ws = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    Result r;
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    // Unless stdout was captured, this file was never created and r.out is empty.
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    fs::remove_all(dir);
    return r;
}

#else  // Windows: CreateProcess with the standard handles on files.

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string quote(std::string const& a)
{
    // Backslashes alone need no quoting, but an empty argument does, or it would vanish from the
    // command line.
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: one backslash and a quote become three
        // backslashes and a quote, while before other characters the run is copied as it is.
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q.push_back(c);
    }
    // The closing quote follows these, so they are doubled to keep it from being escaped.
    q.append(2 * backslashes, '\\');
    return q + "\"";
}

HANDLE inheritable_file(std::string const& path, DWORD access, DWORD creation)
{
    // TRUE makes the handle inheritable, which the child needs to use it as a standard stream.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, creation, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Standard output is in text mode on Windows: every line must end in CR LF.
// Gives the text with LF endings, or a text no test expects if a bare LF
// appeared.
std::string from_text_mode(std::string const& s)
{
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Drops a CR only when LF follows; a lone CR stays in the text.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return "<a line ended without CR LF>" + s;
        t.push_back(s[i]);
    }
    return t;
}

}  // namespace

Result run(std::string const& program, std::vector<std::string> const& argv, Options const& opt)
{
    if (argv.empty()) throw std::invalid_argument("Windows always passes a command line");
    if (opt.stdout_kind == Stdout::closed || opt.stdout_kind == Stdout::broken_pipe)
        throw std::invalid_argument("no closed standard output on Windows");
    static int serial = 0;
    fs::path const dir = fresh_dir("run" + std::to_string(serial++));
    std::string const out_path = opt.stdout_kind == Stdout::capture ? (dir / "stdout").string() : opt.stdout_path;
    std::string const err_path = (dir / "stderr").string();

    // NUL gives the child an immediate end of input.
    HANDLE const in = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE const out = inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE const err = inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    std::string cmd;
    for (auto const& a : argv) cmd += (cmd.empty() ? "" : " ") + quote(a);
    PROCESS_INFORMATION pi{};
    std::string const cwd = opt.cwd.string();
    // Handle inheritance is on for the three files. The null environment passes on the parent's,
    // unlike the empty one given to execve.
    BOOL const ok = CreateProcessA(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    // The child holds its own copies, so these are closed whether or not it started.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!ok) throw std::runtime_error("CreateProcess " + program);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    Result r;
    r.status = static_cast<int>(code);
    // With to_path the output stays in the caller's file and r.out is not set here.
    if (opt.stdout_kind == Stdout::capture) r.out = from_text_mode(read_file(dir / "stdout"));
    r.err = from_text_mode(read_file(err_path));
    fs::remove_all(dir);
    return r;
}

#endif

}  // namespace pkt64::test
