#include "repair.h"

#include "progress.h"

#include <pkt64/pkt64.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace pkt64::info {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- signals

// What the handler needs, set up before it is installed: plain bytes, as a
// handler may touch nothing else. `pending` is "" when there is no file to
// remove.
char pending[4096];
int pending_fd = -1;
char interrupted[4096];  // "pkt64info: OUT: interrupted by "
std::size_t interrupted_size;

#if defined(_WIN32)
constexpr int caught[] = {SIGINT, SIGTERM};
#else
constexpr int caught[] = {SIGINT, SIGTERM, SIGHUP};
#endif

void say(char const* s, std::size_t n)
{
#if defined(_WIN32)
    [[maybe_unused]] int const w = ::_write(2, s, static_cast<unsigned>(n));
#else
    [[maybe_unused]] ssize_t const w = ::write(2, s, n);
#endif
}

// Removes the temporary file and ends the process with status 1, wherever
// the signal found it: scanning, blocked on a full pipe, or copying.
void on_signal(int sig)
{
#if defined(_WIN32)
    if (pending_fd >= 0) ::_close(pending_fd);  // an open file cannot be removed there
    if (pending[0] != '\0') ::_unlink(pending);
#else
    if (pending[0] != '\0') ::unlink(pending);
#endif
    char const* const name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    if (progress::shown()) say("\n", 1);  // below the progress line
    say(interrupted, interrupted_size);
    say(name, std::strlen(name));
    char const tail[] = "; nothing written\n";
    say(tail, sizeof tail - 1);
    ::_exit(1);
}

void catch_signals()
{
#if defined(_WIN32)
    for (int const s : caught) std::signal(s, on_signal);
#else
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int const s : caught) sigaddset(&sa.sa_mask, s);
    for (int const s : caught) {
        // A signal ignored from the start (nohup, a background job) stays so.
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
    // A reader of the report that went away, or a limit on file sizes, is
    // then a failed write, after which the temporary file is removed, rather
    // than the end of the process with the file left behind.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// Keeps the handler from running while the temporary file is made, named
// or removed, so that it never removes a file this process did not make.
void hold_signals(bool hold)
{
#if defined(_WIN32)
    for (int const s : caught) std::signal(s, hold ? SIG_IGN : on_signal);
#else
    sigset_t set;
    sigemptyset(&set);
    for (int const s : caught) sigaddset(&set, s);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
#endif
}

// ---------------------------------------------------------------- files

#if defined(_WIN32)
using Stat = struct _stat64;
int stat_fd(int fd, Stat& st) { return ::_fstat64(fd, &st); }
FileIdentity identity_of(Stat const& st)
{
    return {0, 0, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime), 0};
}
#else
using Stat = struct stat;
int stat_fd(int fd, Stat& st) { return ::fstat(fd, &st); }
int stat_path(char const* path, Stat& st) { return ::stat(path, &st); }
FileIdentity identity_of(Stat const& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}
#endif

int last_error() { return errno != 0 ? errno : EIO; }

int create_exclusive(char const* path)
{
#if defined(_WIN32)
    return ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd;
    do fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

int write_all(int fd, unsigned char const* p, std::size_t n)
{
    while (n > 0) {
#if defined(_WIN32)
        int const k = ::_write(fd, p, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
#else
        ssize_t const k = ::write(fd, p, n);
#endif
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return k < 0 ? last_error() : EIO;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return 0;
}

// Syncs the data of the file and closes it. Returns 0 or an errno value.
int sync_and_close(int fd)
{
#if defined(_WIN32)
    int err = ::_commit(fd) != 0 ? last_error() : 0;
    if (::_close(fd) != 0 && err == 0) err = last_error();
#else
    int err = ::fdatasync(fd) != 0 ? last_error() : 0;
    if (::close(fd) != 0 && err == 0) err = last_error();
#endif
    return err;
}

// Gives `from` the name `to` unless `to` exists: EEXIST then, and `from`
// keeps its name.
int rename_no_replace(char const* from, char const* to)
{
#if defined(_WIN32)
    // Windows' rename never replaces a file.
    return std::rename(from, to) == 0 ? 0 : last_error();
#else
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
#endif
    // Where the file system cannot do that in one step: a link never
    // replaces a name either, and the temporary name goes after it.
    if (::link(from, to) != 0) return last_error();
    ::unlink(from);
    return 0;
#endif
}

// Syncs the directory that now holds the name, so that the name too
// reaches the disk; a failure here changes nothing that was done.
void sync_directory([[maybe_unused]] fs::path const& dir)
{
#if !defined(_WIN32)
    int const fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#endif
}

bool exists(char const* path)
{
    std::error_code ec;
    fs::file_type const t = fs::symlink_status(path, ec).type();  // a dangling link exists too
    return t != fs::file_type::not_found && t != fs::file_type::none;
}

// Removes the temporary file, then says why on standard error and returns 1.
[[gnu::format(printf, 2, 3)]] int fail(Repair& rp, char const* why, ...)
{
    progress::end();
    abandon_repair(rp);
    std::fprintf(stderr, "pkt64info: %s: ", rp.out);
    std::va_list ap;
    va_start(ap, why);
    std::vfprintf(stderr, why, ap);
    va_end(ap);
    std::fprintf(stderr, "; nothing written\n");
    return 1;
}

int changed(Repair& rp) { return fail(rp, "%s changed while it was read", rp.in_name); }

}  // namespace

int start_repair(Repair& rp, PacketFile const& in, char const* in_name, char const* out)
{
    rp = Repair{&in, in_name, out, {}, {}, -1, 0};
    std::error_code ec;
    if (fs::equivalent(out, in_name, ec)) {
        std::fprintf(stderr, "pkt64info: %s: is the input file; nothing written\n", out);
        return 1;
    }
    if (exists(out)) {
        std::fprintf(stderr, "pkt64info: %s: exists; not overwritten\n", out);
        return 1;
    }
    Stat st;
    if (stat_fd(in.fd, st) != 0) return fail(rp, "cannot read %s: %s", in_name, std::strerror(last_error()));
    rp.identity = identity_of(st);
    if (rp.identity.size != in.size) return changed(rp);

    std::snprintf(interrupted, sizeof interrupted, "pkt64info: %s: interrupted by ", out);
    interrupted_size = std::strlen(interrupted);
    catch_signals();
    // In OUT's directory, so that the rename stays on one file system.
#if defined(_WIN32)
    long const pid = ::_getpid();
#else
    long const pid = ::getpid();
#endif
    fs::path const dir = fs::path(out).parent_path();
    for (unsigned n = 0;; ++n) {
        std::string const name = ".pkt64info-" + std::to_string(pid) + "-" + std::to_string(n) + ".part";
        std::string const temp = (dir / name).string();
        if (temp.size() >= sizeof pending) {
            std::fprintf(stderr, "pkt64info: %s: cannot create: %s\n", out, std::strerror(ENAMETOOLONG));
            return 1;
        }
        hold_signals(true);
        std::memcpy(pending, temp.c_str(), temp.size() + 1);
        int const fd = create_exclusive(pending);
        int const err = fd < 0 ? last_error() : 0;
        if (fd < 0) pending[0] = '\0';
        pending_fd = fd;
        hold_signals(false);
        if (fd >= 0) {
            rp.temp = temp;
            rp.fd = fd;
            return 0;
        }
        if (err != EEXIST || n == 99) {  // 100 names of this process left behind: something else is wrong
            std::fprintf(stderr, "pkt64info: %s: cannot create: %s\n", out, std::strerror(err));
            return 1;
        }
    }
}

int write_repair(Repair& rp, Report const& r)
{
    std::uint64_t total = 0;
    for (Segment const& g : r.segments) total += g.packets;
    if (total == 0) return fail(rp, "%s holds no packet in sync", rp.in_name);

    // Each packet is checked as it is copied: in sync, and of the kinds the
    // scan counted, so that a packet changed in place since the scan is
    // never written.
    static Packet64 buf[block_packets];
    static unsigned char bytes[sizeof buf];
    KindCounts copied{};
    progress::begin(rp.out, "writing", total);
    for (Segment const& g : r.segments) {
        for (std::uint64_t done = 0; done < g.packets;) {
            std::size_t const want =
                static_cast<std::size_t>(std::min<std::uint64_t>(std::size(buf), g.packets - done));
            ReadAt const got = read_packets_at(*rp.in, g.offset + done * packet_size, {buf, want});
            if (got.error != 0) return fail(rp, "cannot read %s: %s", rp.in_name, std::strerror(got.error));
            if (got.packets < want) return changed(rp);
            for (std::size_t i = 0; i < want; ++i) {
                if (!is_in_sync(buf[i])) return changed(rp);
                store_packet(buf[i], bytes + i * packet_size);
            }
            copied += count_kinds({buf, want});
            if (int const err = write_all(rp.fd, bytes, want * packet_size))
                return fail(rp, "cannot write: %s", std::strerror(err));
            done += want;
            rp.written += want;
            progress::advance(want);
        }
    }
    progress::end();
    if (copied != r.sum.counts) return changed(rp);
    int const err = sync_and_close(rp.fd);
    rp.fd = -1;
    pending_fd = -1;
    if (err != 0) return fail(rp, "cannot write: %s", std::strerror(err));
    return 0;
}

int commit_repair(Repair& rp)
{
    // The input still what it was at the start, and still under its name
    // (Windows, which has no inode to compare, will not replace an open file).
    Stat now;
    if (stat_fd(rp.in->fd, now) != 0 || identity_of(now) != rp.identity) return changed(rp);
#if !defined(_WIN32)
    Stat named;
    if (stat_path(rp.in_name, named) != 0 || identity_of(named) != rp.identity) return changed(rp);
#endif
    hold_signals(true);
    int const err = rename_no_replace(rp.temp.c_str(), rp.out);
    if (err == 0) {
        // Done: the signals stay held, as the repair can no longer be undone.
        pending[0] = '\0';
        rp.temp.clear();
        sync_directory(fs::path(rp.out).parent_path());
        return 0;
    }
    hold_signals(false);
    if (err == EEXIST) {  // since the start
        abandon_repair(rp);
        std::fprintf(stderr, "pkt64info: %s: exists; not overwritten\n", rp.out);
        return 1;
    }
    std::string const temp = rp.temp;
    return fail(rp, "cannot rename %s to it: %s", temp.c_str(), std::strerror(err));
}

void abandon_repair(Repair& rp)
{
    if (rp.temp.empty()) return;
    hold_signals(true);
#if defined(_WIN32)
    if (rp.fd >= 0) ::_close(rp.fd);
    ::_unlink(rp.temp.c_str());
#else
    if (rp.fd >= 0) ::close(rp.fd);
    ::unlink(rp.temp.c_str());
#endif
    pending[0] = '\0';
    pending_fd = -1;
    hold_signals(false);
    rp.fd = -1;
    rp.temp.clear();
}

}  // namespace pkt64::info
