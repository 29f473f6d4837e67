#include <pkt64/parallel.h>

#include "bits.h"
#include "map.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace pkt64 {
namespace {

// Below this many packets a second thread costs more than it saves.
constexpr std::uint64_t packets_per_thread = 1 << 16;

std::uint64_t input_size(Input in)
{
    std::uint64_t const all = in.file != nullptr ? in.file->size : in.bytes.size();
    std::uint64_t const left = all - std::min(all, in.begin);
    return std::min(left, in.length);
}

bool stopped(ParallelOptions const& o) { return o.stop != nullptr && o.stop->load(std::memory_order_relaxed); }

// Adds `bytes` to the caller's progress counter, if it gave one.
void advance(ParallelOptions const& o, std::uint64_t bytes)
{
    if (o.progress != nullptr) o.progress->fetch_add(bytes, std::memory_order_relaxed);
}

// Up to out.size() packets of `in` from byte `offset` on.
ReadAt read_input(Input in, std::uint64_t offset, std::span<Packet64> out)
{
    std::uint64_t const size = input_size(in);
    std::uint64_t const left = offset < size ? size - offset : 0;
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left / packet_size));
    if (in.file != nullptr) {
        ReadAt r = read_packets_at(*in.file, in.begin + offset, out.first(n));
        if (r.error == 0 && r.packets == n && n < out.size())
            r.fragment = static_cast<std::uint8_t>(left - n * packet_size);
        return r;
    }
    unsigned char const* b = in.bytes.data() + in.begin + offset;
    for (std::size_t i = 0; i < n; ++i) out[i] = load_packet(b + i * packet_size);
    std::uint8_t const fragment = n < out.size() ? static_cast<std::uint8_t>(left - n * packet_size) : 0;
    return {n, fragment, 0};
}

// The threads parallel_for hands work to, kept from one call to the next:
// a pass over a window of a file takes a few milliseconds, of which
// starting and ending a thread for each core would be a tenth. A call posts
// a job with room for so many helpers; an idle thread takes a place in it,
// runs it and goes back to waiting. The caller runs the job too and then
// closes it, so that it waits only for the helpers that did take a place:
// a call never waits for a thread busy elsewhere, nested calls included.
// Threads are started as calls need more (while the system will start
// them) and are never ended: the pool is left to the process's end, its
// threads named pkt64-pool where the system names threads.
class Pool {
public:
    struct Job {
        void (*run)(void*);
        void* ctx;
        std::size_t places;   // helpers it can still take
        std::size_t running;  // helpers inside run
        bool closed;
        std::condition_variable done;
        Job* next;
    };

    // Runs fn(ctx) on the calling thread and on up to `helpers` others,
    // and returns once all of them have returned.
    void run(void (*fn)(void*), void* ctx, std::size_t helpers)
    {
        Job job{fn, ctx, helpers, 0, false, {}, nullptr};
        {
            std::unique_lock<std::mutex> lock(m_);
            start(helpers, lock);
            job.next = jobs_;
            jobs_ = &job;
        }
        if (helpers == 1)
            work_.notify_one();
        else
            work_.notify_all();
        fn(ctx);
        std::unique_lock<std::mutex> lock(m_);
        job.closed = true;
        for (Job** j = &jobs_; *j != nullptr; j = &(*j)->next)
            if (*j == &job) {
                *j = job.next;
                break;
            }
        job.done.wait(lock, [&] { return job.running == 0; });
    }

    // The pool of this process (a child made by fork has none of its
    // parent's threads, so it makes a pool of its own).
    static Pool& of_process()
    {
        static std::atomic<Pool*> pool{nullptr};
        static std::mutex making;
        Pool* p = pool.load(std::memory_order_acquire);
        if (p != nullptr && p->pid_ == process_id()) return *p;
        std::lock_guard<std::mutex> lock(making);
        p = pool.load(std::memory_order_relaxed);
        if (p == nullptr || p->pid_ != process_id()) {
            p = new Pool;  // left to the process's end, as its threads are
            pool.store(p, std::memory_order_release);
        }
        return *p;
    }

private:
    static long process_id()
    {
#if defined(_WIN32)
        return 0;
#else
        return static_cast<long>(::getpid());
#endif
    }

    // Starts threads until `helpers` are idle or the system starts no more.
    void start(std::size_t helpers, std::unique_lock<std::mutex>&)
    {
        constexpr std::size_t most_threads = 256;
        while (idle_ < helpers && threads_ < most_threads) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (std::system_error const&) {
                return;
            }
            ++idle_;
            ++threads_;
        }
    }

    void serve()
    {
#if defined(__linux__)
        // Named, so that whoever lists a process's threads can tell the
        // pool's, idle between passes, from threads still at work.
        pthread_setname_np(pthread_self(), "pkt64-pool");
#endif
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            Job* job = nullptr;
            work_.wait(lock, [&] {
                for (job = jobs_; job != nullptr && job->places == 0; job = job->next) {
                }
                return job != nullptr;
            });
            --job->places;
            ++job->running;
            --idle_;
            lock.unlock();
            job->run(job->ctx);
            lock.lock();
            ++idle_;
            if (--job->running == 0 && job->closed) job->done.notify_one();
        }
    }

    std::mutex m_;
    std::condition_variable work_;
    Job* jobs_ = nullptr;  // the open jobs, the latest first
    std::size_t idle_ = 0, threads_ = 0;
    long pid_ = process_id();
};

// Runs work(i) for every i below n on up to `threads` threads, the caller's
// among them; each thread takes the next i as it becomes free. Fewer threads
// run when the pool has no more to give.
template <typename Work>
void parallel_for(std::size_t n, unsigned threads, Work work)
{
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i);
    };
    std::size_t const helpers = std::min<std::size_t>(threads, n) > 0 ? std::min<std::size_t>(threads, n) - 1 : 0;
    if (helpers == 0) {
        run();
        return;
    }
    Pool::of_process().run([](void* f) { (*static_cast<decltype(run)*>(f))(); }, &run, helpers);
}

// The processors this process may run on: those of its affinity mask where
// the system tells (taskset, a container's cpuset), else all of them.
unsigned usable_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned choose_threads(ParallelOptions const& o, std::uint64_t packets)
{
    unsigned t = o.threads;
    if (t == 0) {
        t = usable_cpus();
        t = static_cast<unsigned>(std::min<std::uint64_t>(t, std::max<std::uint64_t>(1, packets / packets_per_thread)));
    }
    return std::max(1u, t);
}

// ---------------------------------------------------------------- pass 1
//
// The stream is a walk over the input's bytes: in sync, packet after packet
// up to one out of sync; then, with recovery, a search byte after byte for
// the first offset from which resync_packets packets in a row are in sync,
// and in sync again from there. The input is cut into chunks of whole
// packets' bytes, one slice's worth each, and every chunk is walked on a
// thread of its own as though the stream came into it searching: a stream
// that does come in searching finds what that walk finds. The join takes
// the chunks in stream order, as they are walked, with the state the stream
// really has at each edge. Coming in searching, or in sync at the packet
// the chunk's walk took first, the stream is the chunk's walk; coming in
// sync elsewhere, the stream is walked on the join's thread until it
// searches where the chunk's walk was searching too, which is after the
// next packet out of sync unless the chunk's bytes are in sync at two
// alignments at once, and is the chunk's walk from there. So every byte is
// read once, but for a few packets at a chunk's edge.

constexpr std::uint64_t none = UINT64_MAX;
constexpr std::uint64_t run_bytes = resync_packets * packet_size;

// The eight bytes at b as a little-endian number: byte i as bits 8i..8i+7.
std::uint64_t load_le64(unsigned char const* b)
{
    std::uint64_t x;
    std::memcpy(&x, b, sizeof x);
    if constexpr (std::endian::native != std::endian::little) {
        x = 0;
        for (unsigned i = 0; i < 8; ++i) x |= std::uint64_t{b[i]} << (8 * i);
    }
    return x;
}

// Bit 7 of each of the `n` bytes at b (at most 64), byte i as bit i; the
// bits of bytes past n are 0.
std::uint64_t top_bits(unsigned char const* b, std::size_t n)
{
    std::uint64_t m = 0;
    if (n >= 64) {
        // Each byte's bit 7 gathered into the top byte by one multiply: the
        // bits, 8 apart, are moved 7 apart at once and never meet.
        for (unsigned i = 0; i < 8; ++i) {
            std::uint64_t const x = load_le64(b + 8 * i) & 0x8080808080808080u;
            m |= ((x * 0x0002040810204081u) >> 56) << (8 * i);
        }
        return m;
    }
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(b[i] >> 7) << i;
    return m;
}

// The first i below n such that the resync_packets packets from b + i on
// are in sync, or SIZE_MAX; the caller has the `avail` bytes from b on, and
// i + run_bytes <= avail for every i below n. A packet at b + i is in sync
// when bit 7 of byte i + 3 (ew1's top bit) is clear and that of byte i + 7
// (ew2's) is set: one bit per offset, 64 offsets a word, and a run of 16
// found by four shifts and ands (offsets 8, 16, 32 and 64 bytes on) over a
// few words at a time, more each round, so that a run near the start is
// found after reading little.
std::size_t first_run(unsigned char const* b, std::size_t avail, std::size_t n)
{
    constexpr std::size_t most = 32;  // words of offsets a round, at most
    std::uint64_t t[most + 3], g[most + 3];
    std::size_t k = 1;
    for (std::size_t p = 0; p < n; k = std::min(2 * k, most)) {
        std::size_t const m = std::min(64 * k, n - p);
        // The offsets p..p+m-1 need the bits of bytes up to p + m + 126, and
        // a word past them that stays 0.
        std::size_t const words = (m + 63) / 64 + 2;
        for (std::size_t w = 0; w < words; ++w) {
            std::size_t const at = p + 64 * w;
            t[w] = at < avail ? top_bits(b + at, std::min<std::size_t>(64, avail - at)) : 0;
        }
        t[words] = 0;
        for (std::size_t w = 0; w < words; ++w) g[w] = ~(t[w] >> 3 | t[w + 1] << 61) & (t[w] >> 7 | t[w + 1] << 57);
        g[words] = 0;
        for (unsigned s : {8u, 16u, 32u})
            for (std::size_t w = 0; w < words; ++w) g[w] &= g[w] >> s | g[w + 1] << (64 - s);
        for (std::size_t w = 0; w * 64 < m; ++w) {
            std::uint64_t bits = g[w] & g[w + 1];
            if (m - 64 * w < 64) bits &= (std::uint64_t{1} << (m - 64 * w)) - 1;
            if (bits != 0) return p + 64 * w + static_cast<std::size_t>(std::countr_zero(bits));
        }
        p += m;
    }
    return SIZE_MAX;
}

// The bytes of the input that a walk reads: for a file read by offset, a
// window of them at a time (first a small one, as a walk that starts in a
// damaged place may need only a few bytes); in memory or in a file's map,
// all of them. Nothing past `cap` is read: the end of the input, or the
// last byte a walk of a chunk may need.
struct Window {
    Input in;
    std::uint64_t cap;
    unsigned char const* mem;                  // bytes in memory or mapped, from the stream's byte 0
    bool mapped;                               // mem is a file's map
    std::uint64_t lo = 0, hi = 0;              // the window: bytes lo..hi-1
    static constexpr unsigned full_reads = 4;  // reads before the window is the whole buffer
    unsigned reads = 0;
    Packet64 buf[block_packets];  // a file's window, packets from lo on where lo is a packet's first byte
    Packet64 copy[512];           // packets copied out of the bytes at any other alignment

    Window(Input i, std::uint64_t c, unsigned char const* map)
        : in(i), cap(c), mem(map != nullptr                                   ? map
                             : i.file == nullptr && i.begin <= i.bytes.size() ? i.bytes.data() + i.begin
                                                                              : nullptr),
          mapped(map != nullptr), hi(i.file == nullptr || map != nullptr ? c : 0)
    {
    }

    bool by_offset() const { return in.file != nullptr && !mapped; }

    unsigned char const* bytes() const
    {
        return !by_offset() ? mem : reinterpret_cast<unsigned char const*>(static_cast<Packet64 const*>(buf));
    }

    // A new window of the file from `at` on. Returns 0, an errno value of
    // the read, or input_changed when the file has become shorter.
    int fill(std::uint64_t at)
    {
        std::size_t const size = std::min<std::size_t>(sizeof buf, std::size_t{4096} << std::min(reads++, full_reads));
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(size, cap - at));
        int err = 0;
        std::size_t const got =
            read_bytes_at(*in.file, in.begin + at, reinterpret_cast<unsigned char*>(buf), want, err);
        lo = at;
        hi = at + got;
        if (err != 0) return err;
        return got < want ? input_changed : 0;
    }

    // Up to `want` packets from byte `at` on (at least one; fewer where the
    // window ends), into `out`: where they lie, when they lie there as the
    // host holds packets (a file's window, or its map at a packet's
    // alignment, on a little-endian host), else copied.
    int packets(std::uint64_t at, std::uint64_t want, std::span<Packet64 const>& out)
    {
        if (by_offset() && (at < lo || at + packet_size > hi))
            if (int const err = fill(at)) return err;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, (hi - at) / packet_size));
        std::uint64_t const rel = at - lo;
        if (std::endian::native == std::endian::little) {
            if (by_offset() && rel % packet_size == 0) {
                out = {buf + rel / packet_size, n};
                return 0;
            }
            if (mapped && reinterpret_cast<std::uintptr_t>(mem + rel) % alignof(Packet64) == 0) {
                // A block at a time, as from a window: the sync check and
                // the count then read it from the cache, not from memory.
                out = {reinterpret_cast<Packet64 const*>(mem + rel), std::min(n, block_packets)};
                return 0;
            }
        }
        // Copied up to the first packet out of sync, which ends the run:
        // after a resync in a damaged stretch that is often soon.
        n = std::min(n, std::size(copy));
        unsigned char const* b = bytes() + rel;
        std::size_t i = 0;
        while (i < n) {
            copy[i] = load_packet(b + i * packet_size);
            if (!is_in_sync(copy[i++])) break;
        }
        out = {copy, i};
        return 0;
    }

    // The first offset from `from` on and below `limit` at which a run of
    // resync_packets in-sync packets starts, or none; positions + run_bytes
    // must lie within cap.
    int find_run(std::uint64_t from, std::uint64_t limit, ParallelOptions const& o, std::uint64_t& found)
    {
        found = none;
        for (std::uint64_t p = from; p < limit;) {
            if (stopped(o)) return ECANCELED;
            if (by_offset() && (p < lo || p + run_bytes > hi))
                if (int const err = fill(p)) return err;
            std::uint64_t const stop = std::min({limit, hi - run_bytes + 1, p + (std::uint64_t{1} << 20)});
            std::size_t const i =
                first_run(bytes() + (p - lo), static_cast<std::size_t>(hi - p), static_cast<std::size_t>(stop - p));
            if (i != SIZE_MAX) {
                found = p + i;
                advance(o, i);
                return 0;
            }
            advance(o, stop - p);
            p = stop;
        }
        return 0;
    }
};

// A packet out of sync that a walk found, and where its search found a run:
// none when the search went past the chunk's end.
struct LocalGap {
    std::uint64_t offset;
    Packet64 packet;
    std::uint64_t resync;
};

// How a walk ended.
enum class Exit : std::uint8_t {
    searching,     // at the chunk's end, still looking for a run
    in_sync,       // at the chunk's end, in sync: `at` is the next packet, in the next chunk
    end_of_input,  // `at` is the fragment (0 to 7 bytes) that ends the input
    out_of_sync,   // without recovery: `at` is the packet out of sync
    read_error,    // reading the packet `at`, in sync
    search_error,  // reading while searching
    shrank,        // the file is shorter than at its open
    cancelled,
    no_memory,  // for its list of gaps
    met,        // searching, where the walk it was given finds the same run: see meets()
    refused,    // the visitor of scan_visit_blocks returned `error`
};

// The counts, the time and the elapsed times of some of a walk's packets.
struct Tally {
    KindCounts counts{};
    TimeState last{};  // after its last packet: no_ms, no_hbp where it had none
    MsBounds ms{};
};

// A walk keeps a tally for each of its first few in-sync stretches and one
// for all the rest, so that the join can take it from the start of any of
// them.
constexpr std::size_t tallies = 4;

// What a walk over a chunk found: where it first was in sync, the packets
// out of sync it found after that, the tallies of the in-sync packets it
// went over (of the stretch from `first`, of the one after gaps[0], ...),
// and how it ended.
struct Walk {
    bool done = false;
    std::uint64_t first = none;  // the first packet it took as in sync, if any
    std::vector<LocalGap> gaps;
    Tally tally[tallies];
    Exit exit = Exit::searching;
    std::uint64_t at = 0;
    Packet64 packet{};    // out_of_sync
    int error = 0;        // read_error, search_error
    std::size_t met = 0;  // met: the stretch of the other walk it goes on as
};

// Whether a stream that searches from `t`, an offset of a chunk that `w`
// walked from its start searching, finds what `w` finds: when `w` was
// searching there too, and so finds the same run after it. Returns the
// stretch of `w` that the stream goes on as (0: from w.first; k: from
// w.gaps[k - 1].resync), or `tallies` when `w` was not searching at `t`, or
// went on too far for its tallies to tell the rest apart.
std::size_t meets(Walk const& w, std::uint64_t t)
{
    if (w.first == none || t <= w.first) return 0;
    for (std::size_t k = 1; k < tallies && k <= w.gaps.size(); ++k) {
        LocalGap const& g = w.gaps[k - 1];
        if (t <= g.offset) break;
        if (g.resync == none || t <= g.resync) return k;
    }
    return tallies;
}

// The visitor of scan_visit_blocks, the piece a walk's blocks are of, and
// the caller's stop flag, seen before each block (the walk's own flag
// stops the other walks when one of them finds the stream not in sync).
struct Visiting {
    BlockVisitor v;
    std::size_t piece;
    std::atomic<bool> const* stop;
};

// walk(), reading a file's bytes from `map` (its stream's byte 0) when it
// is mapped; with `visiting`, its blocks are handed to that visitor as they
// are counted (packets numbered as in a stream in sync from byte 0).
void walk_bytes(Walk& w, Input in, unsigned char const* map, std::uint64_t size, bool in_sync, std::uint64_t from,
                std::uint64_t end, bool recover, ParallelOptions const& o, Walk const* other, Visiting const* visiting)
{
    w.done = true;
    Window win(in, std::min(size, end + run_bytes - 1), map);
    // A walk that starts searching may need a few bytes only, and reads a
    // small window first; one that starts in sync reads whole windows.
    if (in_sync) win.reads = Window::full_reads;
    std::uint64_t pos = from;
    if (in_sync) w.first = from;
    std::uint64_t const run_limit = std::min(end, size >= run_bytes ? size - run_bytes + 1 : 0);
    for (;;) {
        if (!in_sync) {
            std::uint64_t y = none;
            if (int const err = win.find_run(pos, run_limit, o, y)) {
                w.exit = err == ECANCELED ? Exit::cancelled : err == input_changed ? Exit::shrank : Exit::search_error;
                w.error = err;
                return;
            }
            if (y == none) {
                w.exit = Exit::searching;
                return;
            }
            (w.gaps.empty() ? w.first : w.gaps.back().resync) = y;
            pos = y;
        }
        // In sync at pos: the packets from there that start before `end`.
        Packet64 bad{};
        for (;;) {
            if (pos >= end) {
                w.exit = Exit::in_sync;
                w.at = pos;
                return;
            }
            if (size - pos < packet_size) {
                w.exit = Exit::end_of_input;
                w.at = pos;
                return;
            }
            if (stopped(o)) {
                w.exit = Exit::cancelled;
                return;
            }
            std::uint64_t const want =
                std::min((end - pos + packet_size - 1) / packet_size, (size - pos) / packet_size);
            std::span<Packet64 const> block;
            if (int const err = win.packets(pos, want, block)) {
                w.exit = err == input_changed ? Exit::shrank : Exit::read_error;
                w.error = err;
                w.at = pos;
                return;
            }
            std::size_t const n = find_out_of_sync(block);
            Tally& t = w.tally[std::min(w.gaps.size(), tallies - 1)];
            KindCounts const at = t.counts;
            TimeState const time = t.last;
            std::uint64_t masks[block_packets / 64];
            std::span<std::uint64_t> const tags(masks, n <= block_packets ? (n + 63) / 64 : 0);
            KindCounts const c = count_kinds(block.first(n), t.last, t.ms, tags);
            t.counts += c;
            if (visiting != nullptr && n != 0) {
                Block const b{block.first(n), pos / packet_size + 1, at, c, visiting->piece, time, tags};
                bool const cancelled = visiting->stop != nullptr && visiting->stop->load(std::memory_order_relaxed);
                if (int const err = cancelled ? ECANCELED : visiting->v.call(visiting->v.ctx, b)) {
                    w.exit = Exit::refused;
                    w.error = err;
                    return;
                }
            }
            pos += n * packet_size;
            advance(o, n * packet_size);
            if (n < block.size()) {
                bad = block[n];
                break;
            }
        }
        if (!recover) {
            w.exit = Exit::out_of_sync;
            w.at = pos;
            w.packet = bad;
            return;
        }
        try {
            w.gaps.push_back({pos, bad, none});
        } catch (std::bad_alloc const&) {
            w.exit = Exit::no_memory;  // on a thread of its own, where nothing may be thrown
            return;
        }
        pos += 1;
        in_sync = false;
        if (other != nullptr && (w.met = meets(*other, pos)) < tallies) {
            w.exit = Exit::met;
            return;
        }
    }
}

// Walks the stream from `from`, in sync there or searching from there, over
// the packets and offsets that start before `end`, going on searching after
// a packet out of sync when `recover` is set; `size` is the input's. With
// `other`, a walk of the same chunk from its start, the walk stops where a
// search would find what `other` found (Exit::met). A file is read from
// `map` when it is mapped (from the input's first byte on), and a page of
// it that the file has lost since ends the walk as Exit::shrank.
void walk(Walk& w, map::Mapping const& map, Input in, std::uint64_t size, bool in_sync, std::uint64_t from,
          std::uint64_t end, bool recover, ParallelOptions const& o, Walk const* other = nullptr,
          Visiting const* visiting = nullptr)
{
    w = Walk{};
    auto body = [&] { walk_bytes(w, in, map.data, size, in_sync, from, end, recover, o, other, visiting); };
    if (map::guarded(map, body) != 0) {
        w.exit = Exit::shrank;
        w.error = input_changed;
    }
}

// The join: the chunks' walks taken in stream order into the scan, with the
// state the stream is in at each chunk's edge.
struct Join {
    Scan& s;
    map::Mapping const& map;
    std::uint64_t size;
    std::size_t chunks;
    bool in_sync = true;           // else searching after the packet out of sync `bad`
    bool ended = false;            // the stream's end is known
    std::uint64_t pos = 0;         // in sync: the next packet; searching: `bad`'s offset
    Packet64 bad{};                // searching
    std::uint64_t seg_offset = 0;  // the open segment's first byte and pkt_cnt
    std::uint64_t seg_first = 1;
    std::uint64_t packets = 0;  // in-sync packets so far
    TimeState time{};           // as of the next packet
    int err = 0;                // what the scan returns

    // A chunk's slice, being made.
    std::uint64_t slice_offset = none;
    KindCounts counts{};
    MsBounds ms{};

    // Packets in sync from `pos` up to byte `to`.
    void take_to(std::uint64_t to)
    {
        if (to > pos && slice_offset == none) slice_offset = pos;
        packets += (to - pos) / packet_size;
        pos = to;
    }

    void close_segment()
    {
        if (packets >= seg_first) s.segments.push_back({seg_offset, packets - seg_first + 1, seg_first});
    }

    // The packet out of sync at `at`: the segment ends there, and a gap
    // begins, the end as one stream without recovery would see it.
    void fall_out(std::uint64_t at, Packet64 p)
    {
        take_to(at);
        close_segment();
        in_sync = false;
        bad = p;
        ReadEnd& e = s.end;
        e.kind = EndKind::out_of_sync;
        e.offset = at;
        e.packet = p;
        e.pkt_cnt = packets;
        if (!s.options.recover) ended = true;
    }

    // The search after `bad` found a run at `at`.
    void resync(std::uint64_t at)
    {
        s.gaps.push_back({pos, at - pos, packets, bad, true});
        in_sync = true;
        pos = seg_offset = at;
        seg_first = packets + 1;
    }

    void end_of_input(std::uint64_t at)
    {
        take_to(at);
        close_segment();
        s.end.kind = EndKind::end_of_input;
        s.end.fragment = static_cast<std::uint8_t>(size - at);
        s.end.pkt_cnt = packets;
        ended = true;
    }

    // Takes walk `w` from its stretch `k` on (see meets()): the stream is
    // in sync where that stretch starts, or searching before it.
    void take(Walk const& w, std::size_t k = 0)
    {
        if (!in_sync) {
            std::uint64_t const r = k == 0 ? w.first : w.gaps[k - 1].resync;
            if (r != none) resync(r);
        }
        for (std::size_t i = k; i < w.gaps.size(); ++i) {
            fall_out(w.gaps[i].offset, w.gaps[i].packet);
            if (w.gaps[i].resync != none) resync(w.gaps[i].resync);
        }
        for (std::size_t i = k; i < tallies; ++i) {
            Tally const& t = w.tally[i];
            counts += t.counts;
            ms = {std::min(ms.least, t.ms.least), std::max(ms.greatest, t.ms.greatest)};
            if (t.last.ms != no_ms) time.ms = t.last.ms;
            if (t.last.hbp_se != no_hbp) time.hbp_se = t.last.hbp_se;
        }
        ReadEnd& e = s.end;
        switch (w.exit) {
        case Exit::searching:
        case Exit::met: break;
        case Exit::in_sync: take_to(w.at); break;
        case Exit::end_of_input: end_of_input(w.at); break;
        case Exit::out_of_sync: fall_out(w.at, w.packet); break;
        case Exit::read_error:
            take_to(w.at);
            close_segment();
            e.kind = EndKind::read_error;
            e.error = w.error;
            e.pkt_cnt = packets;
            err = w.error;
            ended = true;
            break;
        case Exit::search_error:
            e = {EndKind::read_error, 0, w.error, packets, 0, {}};
            err = w.error;
            ended = true;
            break;
        case Exit::shrank:
            err = input_changed;
            ended = true;
            break;
        case Exit::cancelled:
            err = ECANCELED;
            ended = true;
            break;
        case Exit::no_memory:
            err = ENOMEM;
            ended = true;
            break;
        case Exit::refused:
            err = w.error;
            ended = true;
            break;
        }
    }

    // Room for the gaps and segments of chunk `j` and, as far as the chunks
    // so far tell, of those after it, so that the records of an input with
    // many gaps are moved seldom. Never more than the input can hold: a gap
    // takes a byte at least, the segment after it a run.
    void make_room(std::size_t more, std::size_t j)
    {
        std::size_t const need = s.gaps.size() + more + 1;
        if (need <= s.gaps.capacity()) return;
        std::size_t const seen = s.gaps.size() + more;
        std::size_t guess = seen / (j + 1) * chunks;
        guess = static_cast<std::size_t>(std::min<std::uint64_t>(guess + guess / 8, size / (run_bytes + 1) + 2));
        std::size_t const room = std::max({guess, need, s.gaps.capacity() + s.gaps.capacity() / 2});
        try {
            s.gaps.reserve(room);
            s.segments.reserve(room + 1);
        } catch (std::bad_alloc const&) {
            s.gaps.reserve(need);  // the guess was too much to ask
            s.segments.reserve(need + 1);
        }
    }

    // Chunk `j`, [lo, hi), walked by `w` from its own start when `w.done`:
    // the stream's part of it, and the chunk's slice.
    void chunk(Walk& w, std::size_t j, std::uint64_t lo, std::uint64_t hi)
    {
        bool const recover = s.options.recover;
        make_room(w.gaps.size(), j);
        slice_offset = none;
        counts = {};
        ms = {};
        std::uint64_t const before = packets;
        TimeState const time_before = time;
        KindCounts const at = s.counts;
        if (!w.done) {
            walk(w, map, s.in, size, in_sync, in_sync ? pos : lo, hi, recover,
                 s.options);  // not walked: the stream ended
            take(w);
        } else if (in_sync ? w.first == pos : w.first == none || w.first >= lo) {
            take(w);  // the walk came in searching, or in sync where the stream is
        } else {
            // In sync at another packet than the walk's first: the stream is
            // walked here, on this thread, until it searches where the walk
            // was searching too (after a few packets, unless the chunk's
            // bytes are in sync at more than one alignment), and is the
            // walk from there on.
            Walk h;
            walk(h, map, s.in, size, true, pos, hi, recover, s.options, recover && lo != 0 ? &w : nullptr);
            take(h);
            if (h.exit == Exit::met) take(w, h.met);
        }
        std::vector<LocalGap>().swap(w.gaps);
        if (packets != before) {
            s.slices.push_back({{slice_offset, packets - before, before + 1}, counts, at, time_before, ms});
            s.counts += counts;
        }
    }

    // After the last chunk.
    void finish()
    {
        if (ended) return;
        if (in_sync) {
            end_of_input(pos);
            return;
        }
        // The last gap runs to the end; the end stays out of sync.
        s.gaps.push_back({pos, size - pos, packets, bad, false});
        s.end.pkt_cnt = packets;
        ended = true;
    }
};

// ---------------------------------------------------------------- pass 2

// The in-sync packets of a range, cut along the slices of a scan: whole
// slices, whose counts the scan has, and at either end of the range a part
// of one, whose counts are known once it has been read.
struct Piece {
    PacketRange where;  // its packets, by index from 0
    KindCounts counts;
    bool counted;
    KindCounts at;     // where the piece's packets go: the range's packets by kind before it
    TimeState time;    // as of its first packet, when it starts where its slice does
    PacketRange head;  // the part of its slice before it: read for its time when that is asked for
};

std::vector<Piece> pieces_of(Scan const& s, PacketRange r)
{
    std::vector<Piece> out;
    std::uint64_t const end = r.first + std::min(r.count, s.counts.packets - std::min(r.first, s.counts.packets));
    for (Slice const& sl : s.slices) {
        std::uint64_t const lo = sl.first_pkt_cnt - 1, hi = lo + sl.packets;
        std::uint64_t const a = std::max(lo, r.first), b = std::min(hi, end);
        if (a >= b) continue;
        bool const whole = a == lo && b == hi;
        out.push_back({{a, b - a}, whole ? sl.counts : KindCounts{}, whole, {}, sl.time, {lo, a - lo}});
    }
    return out;
}

// The segment that holds in-sync packet `i` (by index from 0).
std::size_t segment_of(Scan const& s, std::uint64_t i)
{
    auto const it = std::upper_bound(s.segments.begin(), s.segments.end(), i,
                                     [](std::uint64_t v, Segment const& g) { return v < g.first_pkt_cnt - 1; });
    return static_cast<std::size_t>(it - s.segments.begin()) - 1;
}

// The first byte of in-sync packet `i` (by index from 0) in the input.
std::uint64_t offset_of(Scan const& s, std::uint64_t i)
{
    Segment const& g = s.segments[segment_of(s, i)];
    return g.offset + (i - (g.first_pkt_cnt - 1)) * packet_size;
}

// How the second pass reads a file: from its map where it could be mapped
// (the bytes of the range), else by offset. With `in_place` the blocks
// handed on lie in the map where they can, so that whoever reads them must
// run guarded (map::guarded) and must not keep them; without it they are
// copied out of it, guarded, a block at a time.
struct Pass {
    map::Mapped own;                    // mapped for this pass
    map::Mapping const* map = nullptr;  // own.m, or the scan's map; null when the file is read by offset
    std::shared_ptr<void const> keep;   // the scan's map, held while it is read
    std::uint64_t from = 0;             // the input's byte at map->data
    bool in_place = false;

    // The mapped bytes from the input's byte `offset` on, `n` of them, or
    // null when they are not all mapped.
    unsigned char const* bytes(std::uint64_t offset, std::uint64_t n) const
    {
        if (map == nullptr || offset < from || offset - from > map->size || n > map->size - (offset - from))
            return nullptr;
        return map->data + (offset - from);
    }

    // Runs work() guarded when the blocks it is handed may lie in the map.
    // Returns 0, or input_changed when the file lost a page that it read.
    template <typename Work>
    int run(Work& work) const
    {
        if (in_place && map != nullptr) return map::guarded(*map, work);
        work();
        return 0;
    }
};

// The map a scan read its file from, kept for the second pass: the input
// it maps and the file's identity then, so that a scan whose input has been
// changed since, or whose file was closed and another opened in its place,
// is not read from it.
struct ScanMap {
    map::Mapping m;
    Input in;
    map::Identity id;
    ScanMap() = default;
    ScanMap(ScanMap const&) = delete;
    ScanMap& operator=(ScanMap const&) = delete;
    ~ScanMap() { map::unmap(m); }
};

// Maps the bytes of a file's packets `first` to `last` (by index, `last`
// included) for the second pass, to be read as `a` says, or takes them from
// the scan's map.
void map_range(Pass& p, Scan const& s, std::uint64_t first, std::uint64_t last, bool in_place, map::Advice a)
{
    if (s.in.file == nullptr || !s.options.read_mapped || s.segments.empty() || last < first ||
        last >= s.counts.packets)
        return;
    if (auto const* sm = static_cast<ScanMap const*>(s.map.get())) {
        Input const& in = sm->in;
        if (in.file == s.in.file && in.begin == s.in.begin && in.length == s.in.length &&
            map::same_file(sm->id, *s.in.file)) {
            p.keep = s.map;
            p.map = &sm->m;
            p.in_place = in_place;
            return;
        }
    }
    std::uint64_t const lo = offset_of(s, first), hi = offset_of(s, last) + packet_size;
    if (map::map_file(p.own.m, *s.in.file, s.in.begin + lo, hi - lo, a)) {
        p.map = &p.own.m;
        p.from = lo;
        p.in_place = in_place;
    }
}

// Reads the in-sync packets `r` a block at a time, segment after segment
// (a block runs on across the gaps between them, as the stream's packets
// do), and gives each block to use(block), which says whether it took it
// whole. They must all be there and in sync, as the scan found them.
// Segments a few bytes apart, as in a file with many small gaps, are read
// from a file in one read. Returns 0, ECANCELED, the errno value of a read,
// or input_changed when the input no longer matches the scan; stops early
// once another thread has `failed`.
template <typename Use>
int for_each_block(Scan const& s, Pass const& pass, PacketRange r, std::atomic<int> const& failed, Use use)
{
    struct Part {
        std::uint64_t offset;
        std::size_t packets;
    };
    constexpr std::size_t most_parts = 64;
    constexpr std::uint64_t most_skipped = 4096;  // bytes of a gap read over rather than a read more
    Input const& in = s.in;
    Packet64 buf[block_packets];
    unsigned char raw[16384];  // parts read at once, before they are put together
    std::uint64_t i = r.first;
    std::uint64_t const end = r.first + r.count;
    std::size_t k = r.count != 0 ? segment_of(s, r.first) : 0;
    while (i < end && failed.load(std::memory_order_relaxed) == 0) {
        if (stopped(s.options)) return ECANCELED;
        Part parts[most_parts];
        std::size_t np = 0, n = 0;
        for (std::uint64_t at = i;;) {
            Segment const& g = s.segments[k];
            std::uint64_t const lo = g.first_pkt_cnt - 1;
            std::uint64_t const from = g.offset + (at - lo) * packet_size;
            std::uint64_t m = std::min({lo + g.packets - at, end - at, std::uint64_t{block_packets - n}});
            if (np != 0 && in.file != nullptr) {
                Part const& last = parts[np - 1];
                std::uint64_t const room = parts[0].offset + sizeof raw;
                if (from - (last.offset + last.packets * packet_size) > most_skipped || from + packet_size > room)
                    break;
                m = std::min(m, (room - from) / packet_size);
            }
            parts[np++] = {from, static_cast<std::size_t>(m)};
            n += static_cast<std::size_t>(m);
            at += m;
            if (at != lo + g.packets) break;  // the block is full
            ++k;
            if (at == end || np == most_parts) break;
        }
        std::span<Packet64 const> block(buf, n);
        std::uint64_t const first = parts[0].offset;
        std::uint64_t const span = parts[np - 1].offset + parts[np - 1].packets * packet_size - first;
        if (unsigned char const* const b = pass.bytes(first, span)) {
            // Mapped: packets lie in the map as the host holds them (the
            // file is mapped only on a little-endian host), where a packet's
            // alignment lets them be handed on there.
            if (pass.in_place && np == 1 && reinterpret_cast<std::uintptr_t>(b) % alignof(Packet64) == 0) {
                block = {reinterpret_cast<Packet64 const*>(b), n};
            } else {
                auto copy = [&] {
                    std::size_t o = 0;
                    for (std::size_t p = 0; p < np; o += parts[p++].packets)
                        std::memcpy(buf + o, b + (parts[p].offset - first), parts[p].packets * packet_size);
                };
                if (pass.in_place)
                    copy();  // the caller runs guarded
                else if (map::guarded(*pass.map, copy) != 0)
                    return input_changed;
            }
        } else if (in.file == nullptr || np == 1) {
            std::size_t o = 0;
            for (std::size_t p = 0; p < np; o += parts[p++].packets) {
                ReadAt const rd = read_input(in, parts[p].offset, {buf + o, parts[p].packets});
                if (rd.error != 0) return rd.error;
                if (rd.packets < parts[p].packets) return input_changed;
            }
        } else {
            std::size_t const want = static_cast<std::size_t>(span);
            if (first + want > input_size(in)) return input_changed;
            int err = 0;
            if (read_bytes_at(*in.file, in.begin + first, raw, want, err) < want) return err != 0 ? err : input_changed;
            std::size_t o = 0;
            for (std::size_t p = 0; p < np; ++p)
                for (std::size_t j = 0; j < parts[p].packets; ++j)
                    buf[o++] = load_packet(raw + (parts[p].offset - first) + j * packet_size);
        }
        if (find_out_of_sync(block) < n) return input_changed;
        if (!use(block)) return input_changed;
        advance(s.options, n * packet_size);
        i += n;
    }
    return 0;
}

// Whether `a`, kind by kind, is at most `b`.
bool within(KindCounts const& a, KindCounts const& b)
{
    return a.packets <= b.packets && a.events <= b.events && a.elapsed_time <= b.elapsed_time &&
           a.horiz_bed_pos <= b.horiz_bed_pos && a.lost_event_tally <= b.lost_event_tally &&
           a.unrecognised <= b.unrecognised;
}

// The sum of a and b, kind by kind, held at the greatest value where it
// would pass it (so that an unbounded room stays unbounded).
KindCounts plus(KindCounts const& a, KindCounts const& b)
{
    auto add = [](auto x, auto y) {
        return x > std::numeric_limits<decltype(x)>::max() - y ? std::numeric_limits<decltype(x)>::max() : x + y;
    };
    return {add(a.packets, b.packets),
            add(a.events, b.events),
            add(a.elapsed_time, b.elapsed_time),
            add(a.horiz_bed_pos, b.horiz_bed_pos),
            add(a.lost_event_tally, b.lost_event_tally),
            add(a.unrecognised, b.unrecognised)};
}

// Reads piece `i` a block at a time and hands each block to `v`: each block
// is counted before it is handed out and must lie within the piece's counts
// when the scan counted it (else input_changed; they lie within `room`, and
// must be filled exactly by its end), else within `room` (else EOVERFLOW). A piece
// that was not counted receives its counts. Returns 0 or the error that
// ended it.
int run_piece(Scan const& s, Pass const& pass, Piece& p, std::size_t i, KindCounts const& room, BlockVisitor v,
              std::atomic<int> const& failed)
{
    KindCounts const end = p.counted ? plus(p.at, p.counts) : room;
    KindCounts at = p.at;
    TimeState time = p.time;
    MsBounds ms{};
    if (v.time && p.head.count != 0) {
        // The piece starts inside its slice: the stream's time as of its
        // first packet is the slice's, carried over the packets before it.
        int const err = for_each_block(s, pass, p.head, failed, [&](std::span<Packet64 const> b) {
            count_kinds(b, time, ms);
            return true;
        });
        if (err != 0) return err;
    }
    int visit_err = 0;
    bool over = false;
    int err = for_each_block(s, pass, p.where, failed, [&](std::span<Packet64 const> b) {
        TimeState const before = time;
        std::uint64_t masks[block_packets / 64];
        std::span<std::uint64_t> const tags(masks, b.size() <= block_packets ? (b.size() + 63) / 64 : 0);
        KindCounts const c = count_kinds(b, time, ms, tags);
        KindCounts const next = plus(at, c);
        if (!within(next, end)) {
            over = !p.counted;  // past the caller's room; a counted piece's end lies within it
            return false;
        }
        visit_err = v.call(v.ctx, {b, p.where.first + 1 + (at.packets - p.at.packets), at, c, i, before, tags});
        at = next;
        return visit_err == 0;
    });
    if (visit_err != 0) return visit_err;
    if (over) return EOVERFLOW;
    if (err == 0 && p.counted && at != end && failed.load() == 0) err = input_changed;
    if (err == 0 && !p.counted) {
        KindCounts c = at;
        c.packets -= p.at.packets;
        c.events -= p.at.events;
        c.elapsed_time -= p.at.elapsed_time;
        c.horiz_bed_pos -= p.at.horiz_bed_pos;
        c.lost_event_tally -= p.at.lost_event_tally;
        c.unrecognised -= p.at.unrecognised;
        p.counts = c;
        p.counted = true;
    }
    return err;
}

// run_piece, guarded when the pass hands out blocks in the map.
int run_piece_guarded(Scan const& s, Pass const& pass, Piece& p, std::size_t i, KindCounts const& room, BlockVisitor v,
                      std::atomic<int> const& failed)
{
    int err = 0;
    auto work = [&] { err = run_piece(s, pass, p, i, room, v, failed); };
    return pass.run(work) != 0 ? input_changed : err;
}

// visit_blocks, with the blocks handed out in the map of a file where they
// can be (`in_place`) for a visitor that may be run guarded: one of the
// library's own.
int visit_pieces(Scan const& s, PacketRange r, KindCounts const& room, BlockVisitor v, KindCounts* visited,
                 bool in_place)
{
    if (visited != nullptr) *visited = {};
    std::vector<Piece> pieces;
    try {
        pieces = pieces_of(s, r);
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    if (pieces.empty()) return 0;
    Pass pass;
    PacketRange const& head = pieces.front().head;
    map_range(pass, s, v.time && head.count != 0 ? head.first : pieces.front().where.first,
              pieces.back().where.first + pieces.back().where.count - 1, in_place, map::Advice::will_need);
    std::atomic<int> failed{0};
    // A range that starts inside a slice: that part is read first, alone, as
    // where every later piece goes depends on its counts. Every other piece
    // then has its place, whatever the last one holds, and each byte of the
    // range is read once.
    std::size_t first = 0;
    if (!pieces[0].counted) {
        if (int const err = run_piece_guarded(s, pass, pieces[0], 0, room, v, failed)) return err;
        first = 1;
    }
    KindCounts at = first == 1 ? pieces[0].counts : KindCounts{};
    for (std::size_t i = first; i < pieces.size(); ++i) {
        pieces[i].at = at;
        at = plus(at, pieces[i].counts);
    }
    if (!within(at, room)) return EOVERFLOW;  // the counted pieces alone need more room
    parallel_for(pieces.size() - first, s.options.threads, [&](std::size_t k) {
        if (int const err = run_piece_guarded(s, pass, pieces[first + k], first + k, room, v, failed)) failed = err;
    });
    if (int const err = failed.load()) return err;
    if (visited != nullptr)
        for (Piece const& p : pieces) *visited += p.counts;
    return 0;
}

}  // namespace

unsigned threads_for(ParallelOptions const& o, std::uint64_t packets) { return choose_threads(o, packets); }

namespace {

// How a scan cuts its input: into `chunks` chunks of `chunk` bytes (the
// last one shorter), one slice each, walked on `threads` threads.
struct Chunking {
    std::uint64_t size;
    unsigned threads;
    std::uint64_t chunk;
    std::size_t chunks;
};

Chunking chunking(Input in, ParallelOptions const& o)
{
    std::uint64_t const size = input_size(in);
    std::uint64_t const n = size / packet_size;
    unsigned const threads = choose_threads(o, n);
    std::uint64_t const per = std::min(
        o.slice_packets != 0 ? o.slice_packets : std::max<std::uint64_t>(packets_per_thread, n / (4 * threads) + 1),
        n + 1);  // a chunk larger than the input is the input
    std::uint64_t const chunk = per * packet_size;
    return {size, threads, chunk, static_cast<std::size_t>(size / chunk + (size % chunk != 0 ? 1 : 0))};
}

}  // namespace

std::size_t most_slices(Input in, ParallelOptions const& o) { return chunking(in, o).chunks; }

int scan_visit_blocks(Scan& s, Input in, ParallelOptions const& o, BlockVisitor v)
{
    s = Scan{};
    s.in = in;
    s.options = o;
    s.options.read_mapped = false;
    Chunking const c = chunking(in, o);
    s.options.threads = c.threads;
    map::Mapping const none_mapped{};
    try {
        // Each chunk is walked in sync from its first byte and handed to the
        // visitor as it goes; a walk that ends in any other way than at its
        // chunk's end or at the end of the input stops the others soon.
        std::vector<Walk> walks(c.chunks);
        std::atomic<bool> broken{false};
        ParallelOptions wo = s.options;
        wo.stop = &broken;
        parallel_for(c.chunks, c.threads, [&](std::size_t j) {
            if (broken.load(std::memory_order_relaxed) || stopped(o)) {
                broken = true;
                return;
            }
            Visiting const visiting{v, j, o.stop};
            std::uint64_t const lo = j * c.chunk;
            walk(walks[j], none_mapped, in, c.size, true, lo, lo + c.chunk, false, wo, nullptr, &visiting);
            if (walks[j].exit != Exit::in_sync && walks[j].exit != Exit::end_of_input) broken = true;
        });
        if (stopped(o)) return ECANCELED;
        if (broken.load()) {
            // A visitor's error is the call's; anything else is read again
            // by scan_packets, which tells the stream as it is.
            for (Walk const& w : walks)
                if (w.exit == Exit::refused) return w.error;
            return not_in_sync;
        }
        Join join{s, none_mapped, c.size, c.chunks};
        for (std::size_t j = 0; j < c.chunks && !join.ended; ++j)
            join.chunk(walks[j], j, j * c.chunk, (j + 1) * c.chunk);
        join.finish();
        return join.err;
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
}

namespace {

// scan_packets, once its input is cut.
int scan_chunks(Scan& s, Input in, ParallelOptions const& o, Chunking const& c)
{
    std::uint64_t const size = c.size;
    std::uint64_t const chunk = c.chunk;
    std::size_t const chunks = c.chunks;
    // A file is read where it lies in the page cache, each chunk once from
    // its start to its end, when it can be mapped; else by offset.
    // The map is kept in the scan for the second pass, which then reads the
    // pages the scan mapped.
    std::shared_ptr<ScanMap> mapped;
    if (in.file != nullptr && o.read_mapped) {
        try {
            mapped = std::make_shared<ScanMap>();
        } catch (std::bad_alloc const&) {
        }
        if (mapped && (!map::identify(mapped->id, *in.file) ||
                       !map::map_file(mapped->m, *in.file, in.begin, size, map::Advice::sequential)))
            mapped.reset();
        if (mapped) mapped->in = in;
    }
    map::Mapping const none_mapped{};
    map::Mapping const& mapping = mapped ? mapped->m : none_mapped;
    try {
        std::vector<Walk> walks(chunks);
        auto const ready = std::make_unique<std::atomic<bool>[]>(chunks);  // walked, or left for the join
        // Without recovery the first chunk where the stream ends ends the
        // work; with it, the first where a read failed, or where the join
        // ended. A chunk after it is walked by the join if the stream gets
        // there after all.
        std::atomic<std::size_t> first_end{SIZE_MAX};
        auto end_at = [&](std::size_t j) {
            std::size_t cur = first_end.load();
            while (j < cur && !first_end.compare_exchange_weak(cur, j)) {
            }
        };
        std::atomic<bool> cancelled{false};
        // The join runs as the chunks are walked, on whichever thread has
        // just walked the next one it needs, so that a chunk's list of gaps
        // is gone soon after it was made.
        Join join{s, mapping, size, chunks};
        std::atomic<std::size_t> joined{0};
        std::atomic<bool> joining{false}, over{false};
        auto join_ready = [&] {
            for (;;) {
                if (joining.exchange(true)) return;  // the thread that is joining sees this chunk too
                std::size_t j = joined.load();
                try {
                    for (; j < chunks && !over.load() && ready[j].load(); joined = ++j) {
                        join.chunk(walks[j], j, j * chunk, (j + 1) * chunk);
                        if (join.ended) over = true;
                    }
                } catch (std::bad_alloc const&) {
                    join.err = ENOMEM;
                    over = true;
                }
                if (over.load()) end_at(j);
                joining = false;
                j = joined.load();
                if (over.load() || j >= chunks || !ready[j].load()) return;
            }
        };
        parallel_for(chunks, s.options.threads, [&](std::size_t j) {
            if (j <= first_end.load(std::memory_order_relaxed)) {
                Walk& w = walks[j];
                std::uint64_t const lo = j * chunk;
                // The first chunk starts in sync, as the stream does; without
                // recovery every chunk does, at its first byte.
                walk(w, mapping, in, size, j == 0 || !o.recover, lo, lo + chunk, o.recover, o);
                if (w.exit == Exit::cancelled) cancelled = true;
                bool const failed = w.exit == Exit::read_error || w.exit == Exit::search_error ||
                                    w.exit == Exit::shrank || w.exit == Exit::no_memory;
                if (failed || (!o.recover && w.exit != Exit::in_sync)) end_at(j);
            }
            ready[j] = true;
            join_ready();
        });
        join_ready();  // every chunk is ready now: what is left, if anything
        if (cancelled.load()) return ECANCELED;
        join.finish();
        // A file cut short while it was read may have been read as zeros
        // (packets out of sync) where it now ends: through a map, up to the
        // end of that page; by offset, by a read that raced the cut. A file
        // that no longer holds what the scan read has changed.
        if (join.err == 0 && in.file != nullptr && !map::still_holds(*in.file, in.begin + size)) return input_changed;
        if (join.err == 0) s.map = std::move(mapped);
        return join.err;
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
}

}  // namespace

int scan_packets(Scan& s, Input in, ParallelOptions const& o)
{
    s = Scan{};
    s.in = in;
    s.options = o;
    Chunking const c = chunking(in, o);
    s.options.threads = c.threads;
    return scan_chunks(s, in, o, c);
}

int count_range(Scan const& s, PacketRange r, KindCounts& out)
{
    out = {};
    std::vector<Piece> pieces;
    try {
        pieces = pieces_of(s, r);
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    if (pieces.empty()) return 0;
    // The pieces at the ends are the ones read: what lies between is mapped
    // too, but never touched.
    Pass pass;
    map_range(pass, s, pieces.front().where.first, pieces.back().where.first + pieces.back().where.count - 1, true,
              map::Advice::normal);
    std::atomic<int> failed{0};
    parallel_for(pieces.size(), s.options.threads, [&](std::size_t i) {
        Piece& p = pieces[i];
        if (p.counted) return;
        int err = 0;
        auto work = [&] {
            err = for_each_block(s, pass, p.where, failed, [&](std::span<Packet64 const> b) {
                p.counts += count_kinds(b);
                return true;
            });
        };
        if (pass.run(work) != 0) err = input_changed;
        if (err != 0) failed = err;
    });
    if (int const err = failed.load()) return err;
    for (Piece const& p : pieces) out += p.counts;
    return 0;
}

KindCounts range_room(Scan const& s, PacketRange r)
{
    KindCounts room{};
    try {
        for (Piece const& p : pieces_of(s, r)) {
            std::uint64_t const n = p.where.count;
            // Counts of elements are size_t: on a 32-bit host, at most SIZE_MAX.
            auto const e = static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX));
            KindCounts const most{n, e, e, e, e, e};
            room += p.counted ? p.counts : most;
        }
    } catch (std::bad_alloc const&) {
        return unbounded;
    }
    return room;
}

int visit_blocks(Scan const& s, PacketRange r, KindCounts const& room, BlockVisitor v, KindCounts* visited)
{
    // A caller's visitor may hold what a jump out of it would leak, and may
    // read a block's packets more than once: its blocks are copies.
    return visit_pieces(s, r, room, v, visited, false);
}

int decode_range(Scan const& s, PacketRange r, EventColumns const& ev, TagColumns const& tags, KindCounts* decoded)
{
    // Each block goes to its own place in each column, for its own packets
    // of each kind: the library has checked that it lies within the room.
    auto decode = [&](Block const& b) {
        TimeState time = b.time;
        KindCounts const got = decode_columns(b.packets, b.first_pkt_cnt, events_from(ev, b.at.events, b.counts.events),
                                              tags_from(tags, b.at, b.counts), &time);
        // The columns were given room for the block's counts, so what they
        // got differs only where the packets changed since they were
        // counted: a file's, rewritten as its map is read.
        return got == b.counts ? 0 : input_changed;
    };
    // decode_columns holds nothing that a jump out of it leaks and writes
    // each column within the room it is given, whatever the packets it
    // reads say: it may read them in the file's map.
    using D = decltype(decode);
    bool const timed = ev.ms.data() != nullptr || ev.hbp_se.data() != nullptr;
    BlockVisitor const v{&decode, [](void* ctx, Block const& b) -> int { return (*static_cast<D*>(ctx))(b); }, timed};
    return visit_pieces(s, r, columns_room(ev, tags), v, decoded, true);
}

}  // namespace pkt64
