// pkt64dump end to end: the built program on small fixture files, checked
// for its exact standard output, standard error and exit status.
#include "support/run.h"
#include "support/worked_example.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

using namespace pkt64::test;
namespace fs = std::filesystem;

namespace {

std::string const dump = PKT64DUMP_PATH;

class DumpCli : public testing::Test {
protected:
    fs::path dir = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    void TearDown() override { fs::remove_all(dir); }

    std::string file(std::string const& name, std::string const& bytes)
    {
        write_file(dir / name, bytes);
        return (dir / name).string();
    }
    Result dump_file(std::string const& bytes) { return run(dump, {"pkt64dump", file("in.bin", bytes)}); }
};

// Two in-sync packets and their lines.
std::vector<Words> const two = {{0x00010000, 0xc0000000}, {0x40000008, 0x80008000}};
std::string const two_out =
    event1 + " TAG64_ElapsedTime:    pkt_cnt: 2 ew2 ew1(h): 80008000 40000008 ms(h):       8 ms(d):         8\n";

}  // namespace

TEST_F(DumpCli, worked_example)
{
    Result const r = dump_file(le_bytes(example));
    EXPECT_EQ(r.out, example_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DumpCli, empty_file_and_lone_fragments_print_nothing)
{
    // 0xff bytes would fail the sync test if they were ever tested.
    for (std::size_t n = 0; n <= 7; ++n) {
        SCOPED_TRACE(n);
        Result const r = dump_file(std::string(n, '\xff'));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(DumpCli, a_fragment_after_whole_packets_is_ignored)
{
    for (std::size_t n = 0; n <= 7; ++n) {
        SCOPED_TRACE(n);
        Result const r = dump_file(le_bytes(two) + std::string(n, '\xff'));
        EXPECT_EQ(r.out, two_out);
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(DumpCli, the_first_packet_out_of_sync_stops_the_run_with_the_in_sync_count)
{
    struct Case {
        Words bad;
        std::string words;  // as the sync-error line shows them, ew1 first
    };
    Case const cases[] = {
        {{0x80010000, 0xc0000000}, "80010000 c0000000"},
        {{0x00010000, 0x40000000}, "10000 40000000"},
        {{0x80010000, 0x40000000}, "80010000 40000000"},
    };
    auto line = [](char const* n, std::string const& words) {
        return std::string(" PACKET SYNC ERROR 64_bit_word_cnt: ") + n + " ew1 ew2: " + words + "\n";
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.words);
        // Nothing after the bad packet is read: a good packet follows it.
        Result r = dump_file(le_bytes({c.bad, two[0]}));
        EXPECT_EQ(r.out, line("0", c.words));
        EXPECT_EQ(r.status, 1);

        r = dump_file(le_bytes({two[0], two[1], c.bad, two[0]}));
        EXPECT_EQ(r.out, two_out + line("2", c.words));
        EXPECT_EQ(r.status, 1);
    }
    // Words exchanged in every packet: the first packet already fails.
    Result const r = dump_file(le_bytes({{0xc0000000, 0x00010000}, {0x80008000, 0x40000008}}));
    EXPECT_EQ(r.out, " PACKET SYNC ERROR 64_bit_word_cnt: 0 ew1 ew2: c0000000 10000\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DumpCli, unrecognised_tags_are_counted_but_not_printed)
{
    Words const unknown{0x40000000, 0x80000000};
    Words const also_unknown{0x40000000, 0x8000a000};
    Result r = dump_file(le_bytes({two[0], unknown, also_unknown, unknown, two[1]}));
    EXPECT_EQ(r.out,
              event1 +
                  " TAG64_ElapsedTime:    pkt_cnt: 5 ew2 ew1(h): 80008000 40000008 ms(h):       8 ms(d):         8\n");
    EXPECT_EQ(r.status, 0);

    r = dump_file(le_bytes({unknown, also_unknown, unknown}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(DumpCli, values_wider_than_their_fields_push_the_line_right)
{
    Result const r = dump_file(le_bytes({
        {0x3fffffff, 0xdfffffff},  // every event field at its widest
        {0x00016400, 0xc0007f00},  // ay 100, by 127
        {0x40001234, 0x8000c4f0},  // hbp 0xf01234 made elsewhere
        {0x4000ffff, 0x8000bfff},  // lost 16777215 made elsewhere
        {0x20010000, 0x80000000},  // tof -256, prompt 0
    }));
    EXPECT_EQ(
        r.out,
        " EVENT: pkt_cnt: 1 ew2 ew1(h): dfffffff 3fffffff ax bx: 63 63 xe 255 ay by: 127 127 ae,be: 255 255 tof(h): 1ff tof_se(d):   -1 prompt: 1\n"
        " EVENT: pkt_cnt: 2 ew2 ew1(h): c0007f00    16400 ax bx:  0  0 xe   1 ay by: 100 127 ae,be:   0   0 tof(h):   0 tof_se(d):    0 prompt: 1\n"
        " TAG64_HorizBedPos:    pkt_cnt: 3 ew2 ew1(h): 8000c4f0 40001234 hbp(h):   f01234 hbp_se(d): 15733300\n"
        " TAG64_LostEventTally: pkt_cnt: 4 ew2 ew1(h): 8000bfff 4000ffff lost(d): 16777215\n"
        " EVENT: pkt_cnt: 5 ew2 ew1(h): 80000000 20010000 ax bx:  0  0 xe   1 ay by:  0  0 ae,be:   0   0 tof(h): 100 tof_se(d): -256 prompt: 0\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(DumpCli, command_line)
{
    file("in.bin", le_bytes(example));
    struct Case {
        char const* what;
        std::vector<std::string> argv;
        std::string out;
        int status;
        bool shows_argv0 = false;
    };
    std::string const missing = (dir / "missing.bin").string();
    Case const cases[] = {
        {"no argument", {"pkt64dump"}, "usage: pkt64dump in_file_name\n", 1, true},
        {"invoked name as given", {"./bin/dump"}, "usage: ./bin/dump in_file_name\n", 1, true},
        {"no argument vector", {}, "usage: pkt64dump in_file_name\n", 1, true},
        {"missing file", {"pkt64dump", missing}, "No file opened " + missing + "\n", 1},
        {"missing file, relative name", {"pkt64dump", "missing.bin"}, "No file opened missing.bin\n", 1},
        {"extra arguments ignored", {"pkt64dump", "in.bin", "missing.bin", "-"}, example_out, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.shows_argv0 && under_valgrind()) continue;
        if (c.argv.empty() && !posix) continue;  // Windows always passes a command line
        Result const r = run(dump, c.argv, {.cwd = dir});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(DumpCli, a_file_larger_than_4_gib_opens_and_reads)
{
    // One event, then zero bytes up to 4 GiB and 16 bytes: the zero packet
    // after the event is out of sync. Sparse, so it costs no disk.
    std::string const big = file("big.bin", le_bytes({two[0]}));
    fs::resize_file(big, (std::uintmax_t{1} << 32) + 16);
    Result const r = run(dump, {"pkt64dump", big});
    EXPECT_EQ(r.out, event1 + " PACKET SYNC ERROR 64_bit_word_cnt: 1 ew1 ew2: 0 0\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DumpCli, a_lone_dash_is_a_file_name)
{
    file("-", le_bytes(two));
    Result const r = run(dump, {"pkt64dump", "-"}, {.cwd = dir});
    EXPECT_EQ(r.out, two_out);
    EXPECT_EQ(r.status, 0);
}

TEST_F(DumpCli, a_read_error_is_not_an_end_of_input)
{
    // A directory opens for reading on Linux but cannot be read; Windows
    // refuses to open it.
    Result const r = run(dump, {"pkt64dump", dir.string()});
    if (posix)
        EXPECT_EQ(r.out, "Read error " + dir.string() + "\n");
    else
        EXPECT_TRUE(r.out == "Read error " + dir.string() + "\n" || r.out == "No file opened " + dir.string() + "\n")
            << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DumpCli, standard_output_that_cannot_be_written)
{
    if (!posix) GTEST_SKIP() << "no full device or closed descriptor to give a Windows program";
    std::string big;
    for (int i = 0; i < 20000; ++i) big += le_bytes(two);
    std::string const small = file("small.bin", le_bytes(two));
    std::string const large = file("large.bin", big);
    std::string const sync_error = file("bad.bin", le_bytes({{0x80000000, 0}}));
    Options const full{.stdout_kind = Stdout::to_path, .stdout_path = "/dev/full"};
    struct Case {
        char const* what;
        std::vector<std::string> argv;
        Options opt;
    };
    Case const cases[] = {
        {"small output, full device", {"pkt64dump", small}, full},
        {"large output, full device", {"pkt64dump", large}, full},
        {"sync error, full device", {"pkt64dump", sync_error}, full},
        {"usage, full device", {"pkt64dump"}, full},
        {"closed", {"pkt64dump", small}, {.stdout_kind = Stdout::closed}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Result const r = run(dump, c.argv, c.opt);
        EXPECT_EQ(r.err, "Write error on standard output\n");
        EXPECT_EQ(r.status, 1);
    }
}

#if !defined(_WIN32)  // pipes, named pipes and terminals as POSIX has them

TEST_F(DumpCli, a_closed_pipe_ends_the_run_quietly)
{
    Result const r = run(dump, {"pkt64dump", file("in.bin", le_bytes(two))}, {.stdout_kind = Stdout::broken_pipe});
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
}

TEST_F(DumpCli, a_named_pipe_reads_as_a_file_does)
{
    // Fed in pieces that split packets and words, with the fragment at the end.
    std::string const fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string const bytes = le_bytes(two) + le_bytes(two) + "\x01\x02\x03";
    signal(SIGPIPE, SIG_IGN);  // should the program stop early, fail here rather than die
    std::thread feeder([&] {
        std::FILE* f = std::fopen(fifo.c_str(), "wb");
        if (f == nullptr) return;
        for (std::size_t i = 0; i < bytes.size(); i += 5) {
            std::fwrite(bytes.data() + i, 1, std::min<std::size_t>(5, bytes.size() - i), f);
            std::fflush(f);
        }
        std::fclose(f);
    });
    Result const r = run(dump, {"pkt64dump", fifo});
    feeder.join();
    EXPECT_EQ(r.out,
              two_out + " EVENT: pkt_cnt: 3" + event1.substr(18) +
                  " TAG64_ElapsedTime:    pkt_cnt: 4 ew2 ew1(h): 80008000 40000008 ms(h):       8 ms(d):         8\n");
    EXPECT_EQ(r.status, 0);
}

namespace {

// Polls `done` every 10 ms for up to 30 s; false on timeout.
template <typename F>
bool wait_until(F done)
{
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// True when process `pid` sleeps, waiting for an event such as input.
bool sleeping(pid_t pid)
{
    std::string const stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t const end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && stat.compare(end_of_name, 3, ") S") == 0;
}

}  // namespace

TEST_F(DumpCli, a_device_that_fails_inside_a_packet_ends_the_run_with_the_read_error_line)
{
    // A terminal whose other side has gone: a read that waits for input when
    // that happens fails with EIO. It holds two packets and half of a third.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The program must not hold the other side open itself.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);  // bytes as they are, no line editing
    tcsetattr(slave, TCSANOW, &raw);
    std::string const name = ttyname(slave);
    std::string const bytes = le_bytes(two) + "\x01\x02\x03\x04";
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto queued = [&] {
        int n = -1;
        ioctl(slave, FIONREAD, &n);
        return n;
    };
    // The bytes reach the terminal's queue a moment later.
    ASSERT_TRUE(wait_until([&] { return static_cast<std::size_t>(queued()) == bytes.size(); }));

    fs::path const out = dir / "stdout", err = dir / "stderr";
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int const o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int const e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        exec_program(dump, {"pkt64dump", name});
        _exit(127);
    }
    // Once the program has taken every byte and waits for more, the other
    // side goes. (A read begun after that would see the end of the input.)
    EXPECT_TRUE(wait_until([&] { return queued() == 0 && sleeping(pid); }));
    close(master);
    int ws = 0;
    waitpid(pid, &ws, 0);
    close(slave);
    EXPECT_EQ(read_file(out), two_out + "Read error " + name + "\n");
    EXPECT_EQ(read_file(err), "");
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws;
}

namespace {

// Reads from fd up to and including the next newline; empty on timeout or end.
std::string read_line(int fd)
{
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1 || read(fd, &c, 1) != 1) return {};
        line.push_back(c);
    }
    return line;
}

}  // namespace

// On a terminal each line goes out as soon as it is made; into a pipe lines
// are collected, but go out whenever the input has nothing more for now, so
// that a reader following a live stream is never left waiting for lines of
// packets that have come.
TEST_F(DumpCli, a_following_reader_gets_each_line_while_the_input_stays_open)
{
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "to a terminal" : "into a pipe");
        std::string const fifo = (dir / (terminal ? "fifo_tty" : "fifo_pipe")).string();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int master = -1, slave = -1;
        if (terminal) {
            ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            termios raw{};
            tcgetattr(slave, &raw);
            cfmakeraw(&raw);  // no newline translation
            tcsetattr(slave, TCSANOW, &raw);
        } else {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            master = p[0];
            slave = p[1];
        }

        pid_t const pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(slave, 1);
            close(master);
            close(slave);
            exec_program(dump, {"pkt64dump", fifo});
            _exit(127);
        }
        close(slave);
        signal(SIGPIPE, SIG_IGN);
        // Read-write, so that the open cannot wait forever for a reader.
        int const in = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(in, 0);
        // One packet at a time: its line must arrive while the input stays open.
        std::string const first = le_bytes({two[0]});
        ASSERT_EQ(write(in, first.data(), first.size()), 8);
        EXPECT_EQ(read_line(master), event1);
        std::string const second = le_bytes({two[1]});
        ASSERT_EQ(write(in, second.data(), second.size()), 8);
        EXPECT_EQ(read_line(master), two_out.substr(event1.size()));
        close(in);
        int ws = 0;
        waitpid(pid, &ws, 0);
        close(master);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    }
}

#endif
